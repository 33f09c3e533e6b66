#pragma once

#include <QColor>
#include <QList>
#include <QString>
#include <QStringList>

#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace corvelle::app {

// A named preset: model, sampling values, system prompt, icon and colour.
struct ModelProfile {
  QString name;
  QString model;
  double temperature = 0.7;
  double topP = 0.9;
  QString systemPrompt = QStringLiteral("You are a helpful assistant");
  int maxTokens = 2048;
  QString icon = QStringLiteral("chat");
  QString color = QStringLiteral("#2196F3");

  // Throws std::invalid_argument for a missing "name"/"model" or a mistyped key.
  static ModelProfile fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;
  bool operator==(const ModelProfile&) const = default;
};

QList<ModelProfile> getDefaultProfiles();
// The icon keys that have their own icon; every other key shows "chat".
const QStringList& modelProfileIconKeys();
QString modelProfileIconKey(const QString& key);
// "#RRGGBB" (or "#AARRGGBB"); anything unreadable gives the palette's primary blue.
QColor modelProfileColor(const QString& text);

// The stored list "modelProfiles" (one JSON text a profile). Entries that cannot be read
// are skipped, logged and written back after the readable ones, so no save loses them.
class ModelProfileStore {
 public:
  static constexpr const char* kListKey = "modelProfiles";
  static constexpr const char* kActiveKey = "activeProfile";
  static constexpr const char* kSystemKey = "system";

  // Reads the list, appends the built-in profiles whose names are missing and saves when
  // that changed the count; an empty list becomes the built-in one.
  static QList<ModelProfile> load();
  static void save(const QList<ModelProfile>& profiles);
  static std::optional<QString> activeName();

  // Writes the prompt to "system" and the name to "activeProfile".
  static void apply(const ModelProfile& profile);
  // Removes the one entry at `index`; the active mark goes only when no other profile
  // keeps that name.
  static QList<ModelProfile> remove(QList<ModelProfile> profiles, int index);
  // Replaces the entry at `index` with the dialog's values, keeping the fields the dialog
  // does not show; a rename of the active profile moves the active mark with it.
  static QList<ModelProfile> edit(QList<ModelProfile> profiles, int index, const QString& name, const QString& model,
                                  const QString& systemPrompt, double temperature, double topP);
  static QList<ModelProfile> create(QList<ModelProfile> profiles, const QString& name, const QString& model,
                                    const QString& systemPrompt, double temperature, double topP);
  static QList<ModelProfile> reset();
};

}  // namespace corvelle::app
