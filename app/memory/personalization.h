#pragma once

#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace corvelle::app {

// Counts under text keys, in the order each key was first counted.
struct KeyCounts {
  QList<QPair<QString, qint64>> entries;
  void add(const QString& key);
  qint64 value(const QString& key) const;
};

struct UserPreferences {
  KeyCounts languageUsage;
  KeyCounts topicUsage;
  KeyCounts responseLengthPreference;
  KeyCounts feedbackHistory;
  qint64 formalityScore = 5;

  nlohmann::ordered_json toJson() const;
  // Throws for a value of the wrong type.
  static UserPreferences fromJson(const nlohmann::ordered_json& json);
};

struct UsageStats {
  qint64 totalMessages = 0;
  qint64 voiceModeUsageCount = 0;
  qint64 templateUsageCount = 0;
  qint64 personaChangeCount = 0;
  qint64 shortcutUsageCount = 0;
  qint64 averageResponseTimeMs = 0;
  std::optional<QDateTime> lastInteractionTime;

  nlohmann::ordered_json toJson() const;
  static UsageStats fromJson(const nlohmann::ordered_json& json);
};

// A small keyword profile of how the person uses the assistant, learnt from the texts of
// online-server turns and from message feedback, kept in `user_preferences` and
// `usage_stats`. A stored record that cannot be read is copied to "<key>_unreadable" before
// anything is saved over it.
class PersonalizationManager {
 public:
  static constexpr const char* kPreferencesKey = "user_preferences";
  static constexpr const char* kStatsKey = "usage_stats";

  static void initialize();
  static void trackInteraction(const QString& reply, const QString& userMessage);
  // The feedback kind's name ("notHelpful" …).
  static void recordFeedback(const QString& kind);

  static const UserPreferences& preferences();
  static const UsageStats& stats();
  static QString lengthBucket(const QString& reply);
  static void resetForTesting();
};

}  // namespace corvelle::app
