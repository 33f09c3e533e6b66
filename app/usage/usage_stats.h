#pragma once

#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>

#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace corvelle::app {

// One usage point: a reply generated on this machine or on an Ollama server.
struct AnalyticsDataPoint {
  QDateTime timestamp;  // local time
  QString model;
  qint64 promptTokens = 0;
  qint64 responseTokens = 0;
  double tokensPerSecond = 0.0;

  nlohmann::ordered_json toJson() const;
  // None (with the reason in `error`) for an entry that is not a usage point.
  static std::optional<AnalyticsDataPoint> fromJson(const nlohmann::json& json, QString* error = nullptr);
  // Local time, ISO 8601 without zone, milliseconds always, microseconds only when not zero.
  static QString formatTimestamp(const QDateTime& time);
};

// A count as the dashboards show it: 999 -> "999", 1500 -> "1.5K", 1000000 -> "1.0M".
QString formatCompactCount(qint64 value);

// The local usage log ("usage_analytics": one JSON text a point, oldest first, at most
// 1000) and the queries of the usage dashboard. It never leaves the machine. An entry
// that cannot be read is skipped and logged; it stays in the stored list. While the
// preferences store is not open the log reads as empty and writes are skipped.
// UI thread only.
class AnalyticsManager {
 public:
  static constexpr int kMaxPoints = 1000;
  static constexpr const char* kPreferenceKey = "usage_analytics";

  static void recordUsage(const QString& model, qint64 promptTokens, qint64 responseTokens, double tokensPerSecond);
  static QList<AnalyticsDataPoint> getAnalyticsData();

  static qint64 getTotalApiCalls();
  static qint64 getTotalTokens();
  static double getAverageTokensPerSecond();
  // Calls per model, models in the order of their first point.
  static QList<QPair<QString, qint64>> getModelUsage();
  // Points strictly after `start` and strictly before `end`.
  static QList<AnalyticsDataPoint> getUsageInRange(const QDateTime& start, const QDateTime& end);
  // Calls per local date ("2026-03-07") over the last `days` × 24 hours, in order of first point.
  static QList<QPair<QString, qint64>> getDailyUsage(int days);
  static double getEstimatedCloudCost();
  static double getMoneySaved();
  // "totalTokens", "gpt4Cost", "gpt35Cost", "claudeCost", "geminiCost", "actualCost", "averageSaved".
  static QList<QPair<QString, QVariant>> getCostComparison();
  static void clearAnalytics();

  // The queries over a given list or total; the static forms above read the stored log.
  static QList<QPair<QString, QVariant>> costComparison(qint64 totalTokens);
  static QList<QPair<QString, qint64>> modelUsage(const QList<AnalyticsDataPoint>& points);
  static QList<QPair<QString, qint64>> dailyUsage(const QList<AnalyticsDataPoint>& points, const QDateTime& now,
                                                  int days);
};

}  // namespace corvelle::app
