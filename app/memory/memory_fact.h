#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVector>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>

namespace corvelle::app {

// A failure of the memory services; textForm() is what a screen shows.
class MemoryError : public std::runtime_error {
 public:
  explicit MemoryError(const QString& message) : std::runtime_error(message.toStdString()) {}
  QString message() const { return QString::fromUtf8(what()); }
  QString textForm() const { return QStringLiteral("Exception: ") + message(); }
};

// Dates as the stored facts carry them: a local time without a zone, a UTC time with "Z".
QString memoryTimestamp(const QDateTime& time);
std::optional<QDateTime> parseMemoryTimestamp(const QString& text);

// One remembered fact about the person. Immutable: changes go through copyWith. Its JSON
// object always holds the same thirteen keys in the same order, unset values as null.
struct MemoryFact {
  QString id;
  QString content;
  QStringList tags;
  std::optional<QString> sourcePersonaId;
  std::optional<QString> sourceChatUuid;
  QDateTime validFrom;
  std::optional<QDateTime> invalidAt;
  std::optional<QString> supersededBy;
  std::optional<QString> replacesId;
  double importance = 0.5;
  QDateTime lastUsedAt;
  qint64 useCount = 0;
  std::optional<QVector<double>> embedding;

  static MemoryFact create(const QString& content, const QString& id, const std::optional<QString>& sourceChatUuid,
                           const std::optional<QString>& sourcePersonaId, const QStringList& tags, double importance,
                           const QDateTime& now, const std::optional<QString>& replacesId = std::nullopt);

  struct Changes {
    std::optional<QVector<double>> embedding;
    std::optional<QDateTime> invalidAt;
    std::optional<QDateTime> lastUsedAt;
    std::optional<QString> supersededBy;
    std::optional<qint64> useCount;
  };
  MemoryFact copyWith(const Changes& changes) const;

  bool isCurrent() const { return !invalidAt.has_value(); }
  bool isPinned() const { return importance >= 1.0; }

  nlohmann::ordered_json toJson() const;
  // None when a required member is missing or of the wrong type.
  static std::optional<MemoryFact> fromJson(const nlohmann::ordered_json& json);
};

}  // namespace corvelle::app
