#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

namespace corvelle::platform {
class Preferences;
}

namespace corvelle::app {

// One note of a version. `icon` is a name that the screens map to an icon (unknown names
// show sparkles).
struct NewFeature {
  QString title;
  QString description;
  QString icon;
  std::optional<QString> actionLabel;
  std::optional<QString> actionRoute;
  std::optional<QString> requiresFlag;
};

// The notes per app version from the bundled :/whats_new.json, and which of them the person
// has not seen yet (the last seen version is stored). One instance; UI thread only.
class WhatsNewManager {
 public:
  static WhatsNewManager& instance();
  // Tests: a fresh instance; the asset path and version overrides are kept.
  static void resetForTesting();
  static void setAssetPathForTesting(const QString& path);
  static void setCurrentVersionForTesting(const std::optional<QString>& version);

  static constexpr const char* kLastSeenKey = "whats_new_last_seen_version";
  static constexpr const char* kAssetPath = ":/whats_new.json";

  // Keeps the store, reads the app's version and loads the notes (every flag accepted).
  void initialize(platform::Preferences* prefs);

  using FlagResolver = std::function<bool(const QString&)>;
  using NotesByVersion = QList<std::pair<QString, QList<NewFeature>>>;
  // The asset's notes in its order, the flagged ones only when `accepts` them; an asset that
  // is missing or has any wrong shape gives none at all. Never throws.
  static NotesByVersion loadFeaturesByVersion(const FlagResolver& accepts);
  // 1, 0 or -1 over the first three dot-separated numbers (a piece that is no number is 0).
  static int compareVersions(const QString& a, const QString& b);
  // Whether a flag named by a note is switched on in this run.
  static bool defaultFlagResolver(const QString& flag);

  std::optional<QString> currentVersion() const { return _currentVersion; }
  const NotesByVersion& notesByVersion() const { return _notes; }
  bool hasNewFeatures() const;
  std::optional<QString> lastSeenVersion() const;
  void markAsSeen();
  QList<NewFeature> getNewFeatures() const;
  QList<NewFeature> getFeaturesForCurrentVersion() const;

 private:
  WhatsNewManager() = default;
  static QList<NewFeature> shown(const QList<NewFeature>& notes);

  platform::Preferences* _prefs = nullptr;
  std::optional<QString> _currentVersion;
  NotesByVersion _notes;
};

}  // namespace corvelle::app
