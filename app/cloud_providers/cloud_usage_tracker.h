#pragma once

#include <QDateTime>
#include <QPair>
#include <QString>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>

namespace corvelle::app {

class SqliteDatabase;

// The price list that turns tokens into an estimated cost in US dollars.
namespace cloud_pricing {
// (input, output) dollars per million tokens: the exact id first, then fallbacks by fragment
// of the lower-cased id; none when nothing matches.
std::optional<QPair<double, double>> getPricing(const QString& modelId);
std::optional<double> calculateCost(qint64 inputTokens, const QString& modelId, qint64 outputTokens);
}  // namespace cloud_pricing

// The local log of completed cloud answers in "cloud_usage.db", a cached summary of today in
// the preferences, and the dashboard's queries. Every method opens the database first when
// needed and throws SqliteError when the database fails. UI thread only.
class CloudUsageTracker {
 public:
  static constexpr const char* kSummaryKey = "cloud_usage_today_summary";

  static CloudUsageTracker& instance();
  // The file: <data dir>/databases/cloud_usage.db.
  static QString databasePath();

  void initialize();
  void logUsage(const QString& providerId, const QString& modelId, qint64 inputTokens, qint64 outputTokens,
                std::optional<qint64> latencyMs);
  nlohmann::ordered_json getTodaySummary();
  nlohmann::ordered_json getProviderDistribution();
  nlohmann::ordered_json getWeeklyTrend();
  nlohmann::ordered_json getModelStats();
  nlohmann::ordered_json getDailyUsage(const QDateTime& from, const QDateTime& to);

  // Tests only: close the database so the next call opens the current home's file.
  void resetForTesting();

 private:
  CloudUsageTracker();
  ~CloudUsageTracker();
  nlohmann::ordered_json refreshTodaySummary();
  SqliteDatabase& db();
  std::unique_ptr<SqliteDatabase> _db;
};

}  // namespace corvelle::app
