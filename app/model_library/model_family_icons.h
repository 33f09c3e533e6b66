#pragma once

#include <QColor>
#include <QString>

#include <optional>

namespace corvelle::app {

// A family's avatar: a bundled vector mark (drawn as is, or in white) or a letter.
struct FamilyMark {
  QString svgResource;  // ":/corvelle/model_icons/<name>.svg"; empty for a letter mark
  bool tintWhite = false;
  QString letter;
};

// Marks and colours for model families, cloud providers and server models.
class ModelFamilyIcons {
 public:
  // The first family prefix the trimmed, lower-cased text starts with; none when no match.
  static std::optional<FamilyMark> markFor(const QString& family);
  static QColor bgColorFor(const QString& family, const QColor& fallback);
  static std::optional<FamilyMark> markForProvider(const QString& providerId);
  static QColor bgColorForProvider(const QString& providerId);
  // The family of a server model from its name (the part before the first ":"); "" for none.
  static QString inferOnlineFamily(const QString& modelName);
};

}  // namespace corvelle::app
