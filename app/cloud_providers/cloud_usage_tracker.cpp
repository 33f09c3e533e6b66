/*
 * Estimates what each cloud answer costs and keeps a log of them in SQLite. logUsage prices the
 * tokens through cloud_pricing, inserts one row and rebuilds the summary of today, which is kept
 * as JSON text in the preferences. getTodaySummary serves that text while its date is still today
 * and otherwise recomputes it from the log. The remaining queries aggregate the log directly, and
 * they reach the database through db(), which opens it on first use.
 */
#include "cloud_providers/cloud_usage_tracker.h"

#include "cloud_providers/sqlite_database.h"
#include "platform/app_paths.h"
#include "platform/preferences.h"

#include <QDate>
#include <QTime>

#include <array>

namespace corvelle::app {

namespace cloud_pricing {

namespace {
// Dollars per million tokens. The id is a whole model id in kPrices but only a lower-case fragment
// in kFallbacks.
struct Price {
  const char* id;
  double input;
  double output;
};
// The array size is written out, so a new row needs the count raised too: too many rows do not
// compile.
constexpr std::array<Price, 41> kPrices{{
    {"claude-opus-5", 5.0, 25.0},
    {"claude-sonnet-5", 2.0, 10.0},
    {"claude-opus-4-8", 5.0, 25.0},
    {"claude-opus-4-7", 5.0, 25.0},
    {"claude-opus-4-6", 5.0, 25.0},
    {"claude-sonnet-4-6", 3.0, 15.0},
    {"claude-sonnet-4-5-20250929", 3.0, 15.0},
    {"claude-haiku-4-5-20251001", 1.0, 5.0},
    {"claude-3-5-sonnet-20241022", 3.0, 15.0},
    {"claude-3-5-haiku-20241022", 0.8, 4.0},
    {"gpt-6-astra", 10.0, 50.0},
    {"gpt-5.6-sol", 4.0, 20.0},
    {"gpt-5.6-terra", 2.0, 12.0},
    {"gpt-5.6-luna", 0.2, 1.2},
    {"gpt-5.5", 5.0, 30.0},
    {"gpt-5.4", 2.5, 15.0},
    {"gpt-5.4-mini", 0.75, 4.5},
    {"gpt-5.4-nano", 0.2, 1.25},
    {"gpt-5", 1.25, 10.0},
    {"gpt-4.1", 2.0, 8.0},
    {"gpt-4.1-mini", 0.4, 1.6},
    {"gpt-4.1-nano", 0.1, 0.4},
    {"gpt-4o", 2.5, 10.0},
    {"gpt-4o-mini", 0.15, 0.6},
    {"gpt-4-turbo", 10.0, 30.0},
    {"o3", 2.0, 8.0},
    {"o3-mini", 1.1, 4.4},
    {"o4-mini", 1.1, 4.4},
    {"o1", 15.0, 60.0},
    {"o1-mini", 1.1, 4.4},
    {"gemini-3.8-flash", 0.75, 3.75},
    {"gemini-3.7-flash", 0.75, 3.75},
    {"gemini-3.6-flash", 0.75, 3.75},
    {"gemini-3.5-flash", 1.5, 9.0},
    {"gemini-3.5-flash-lite", 0.3, 2.5},
    {"gemini-3.1-pro-preview", 2.0, 12.0},
    {"gemini-3.1-flash-lite", 0.25, 1.5},
    {"gemini-3-flash-preview", 0.5, 3.0},
    {"gemini-2.5-pro", 1.25, 10.0},
    {"gemini-2.5-flash", 0.3, 2.5},
    {"gemini-2.5-flash-lite", 0.1, 0.4},
}};
// Order matters because the first fragment found wins. "claude-opus" stands before "claude", so an
// unlisted opus id gets 5/25 rather than the general 3/15. Keep the count equal to the rows: a
// surplus slot would hold an empty fragment, which every id contains, and would price unknown
// models at zero.
constexpr std::array<Price, 10> kFallbacks{{
    {"gpt-6", 10.0, 50.0},
    {"gpt-5", 1.25, 10.0},
    {"gpt-4", 2.5, 10.0},
    {"gpt-3", 0.5, 1.5},
    {"claude-opus", 5.0, 25.0},
    {"claude-haiku", 1.0, 5.0},
    {"claude", 3.0, 15.0},
    {"gemini", 0.5, 3.0},
    {"llama", 0.2, 0.2},
    {"mistral", 0.25, 0.25},
}};
}  // namespace

std::optional<QPair<double, double>> getPricing(const QString& modelId) {
  // Exact and case-sensitive, so "gpt-4o-mini" gets its own 0.15/0.6 and never reaches the broader
  // "gpt-4" fragment.
  for (const auto& price : kPrices)
    if (modelId == QLatin1String(price.id)) return QPair<double, double>{price.input, price.output};
  const QString lower = modelId.toLower();
  // The fragment may stand anywhere in the id, so prefixed or dated names still find a price:
  // "gpt-4o-2024-08-06" contains "gpt-4" and gets 2.5/10.
  for (const auto& price : kFallbacks)
    if (lower.contains(QLatin1String(price.id))) return QPair<double, double>{price.input, price.output};
  return std::nullopt;
}

// The model id stands between the two token counts; swapping the counts would compile and give a
// wrong cost.
std::optional<double> calculateCost(qint64 inputTokens, const QString& modelId, qint64 outputTokens) {
  const auto pricing = getPricing(modelId);
  if (!pricing) return std::nullopt;
  // For 1000 input and 500 output tokens of "gpt-4o" this is 0.0025 + 0.005 = 0.0075 dollars.
  return double(inputTokens) * pricing->first / 1000000.0 + double(outputTokens) * pricing->second / 1000000.0;
}

}  // namespace cloud_pricing

using Json = nlohmann::ordered_json;

CloudUsageTracker& CloudUsageTracker::instance() {
  static CloudUsageTracker tracker;
  return tracker;
}

// Constructor and destructor are defined here because the unique_ptr member needs the complete
// SqliteDatabase type, which the header only forward-declares.
CloudUsageTracker::CloudUsageTracker() = default;
CloudUsageTracker::~CloudUsageTracker() = default;

QString CloudUsageTracker::databasePath() {
  return platform::AppPaths::dataFile(QStringLiteral("databases/cloud_usage.db"));
}

void CloudUsageTracker::initialize() {
  // Repeated calls cost nothing. If opening throws, _db stays empty and the next call tries again.
  if (_db) return;
  _db = SqliteDatabase::openStore(databasePath(), QStringLiteral("CloudUsageTracker"), [](SqliteDatabase& db) {
    // A new SQLite file has user_version 0, so this runs once per file. Files already at version 1
    // skip the block, so a later schema change needs its own step with a higher version instead of
    // an edit to this text.
    if (db.userVersion() < 1) {
      db.exec(
          "CREATE TABLE IF NOT EXISTS cloud_usage ("
          "id INTEGER PRIMARY KEY AUTOINCREMENT, "
          "timestamp INTEGER NOT NULL, "
          "provider TEXT NOT NULL, "
          "model TEXT NOT NULL, "
          "input_tokens INTEGER NOT NULL, "
          "output_tokens INTEGER NOT NULL, "
          "estimated_cost REAL, "
          "latency_ms INTEGER, "
          "chat_id TEXT);"
          "CREATE INDEX IF NOT EXISTS idx_usage_timestamp ON cloud_usage (timestamp);"
          "CREATE INDEX IF NOT EXISTS idx_usage_provider ON cloud_usage (provider);"
          "PRAGMA user_version = 1;");
    }
  });
}

SqliteDatabase& CloudUsageTracker::db() {
  initialize();
  return *_db;
}

void CloudUsageTracker::resetForTesting() { _db.reset(); }

void CloudUsageTracker::logUsage(const QString& providerId, const QString& modelId, qint64 inputTokens,
                                 qint64 outputTokens, std::optional<qint64> latencyMs) {
  // The cost is fixed when the answer is logged, so a later price change leaves old rows as they
  // are. An unknown model stores NULL, which SUM skips: the row counts towards messages and tokens
  // but not towards cost.
  const auto cost = cloud_pricing::calculateCost(inputTokens, modelId, outputTokens);
  // The bound values follow the order of the column list; chat_id is always written as NULL.
  db().run(
      "INSERT INTO cloud_usage (timestamp, provider, model, input_tokens, output_tokens, estimated_cost, latency_ms, "
      "chat_id) VALUES (?, ?, ?, ?, ?, ?, ?, NULL)",
      {QVariant::fromValue(QDateTime::currentMSecsSinceEpoch()), providerId, modelId, QVariant::fromValue(inputTokens),
       QVariant::fromValue(outputTokens), cost ? QVariant(*cost) : QVariant(),
       latencyMs ? QVariant::fromValue(*latencyMs) : QVariant()});
  // Runs after the insert so that the cached summary already includes the new row.
  refreshTodaySummary();
}

Json CloudUsageTracker::refreshTodaySummary() {
  // Midnight in local time, the same day boundary the 'localtime' queries below use.
  const qint64 midnight = QDateTime(QDate::currentDate(), QTime(0, 0)).toMSecsSinceEpoch();
  const Json rows = db().query(
      "SELECT COUNT(*) AS message_count, COALESCE(SUM(estimated_cost), 0.0) AS total_cost, "
      "COALESCE(SUM(input_tokens), 0) AS total_input, COALESCE(SUM(output_tokens), 0) AS total_output "
      "FROM cloud_usage WHERE timestamp >= ?",
      {QVariant::fromValue(midnight)});
  // An aggregate without GROUP BY yields exactly one row even when nothing matches, so index 0
  // exists; COALESCE turns the NULL sums of an empty day into zeros.
  const Json& row = rows.at(0);
  Json summary = Json::object();
  // getTodaySummary compares this date to tell whether the cached text is still current, so both
  // must use the same format.
  summary["date"] = QDate::currentDate().toString(Qt::ISODate).toStdString();
  summary["message_count"] = row["message_count"];
  summary["total_cost"] = row["total_cost"].is_number() ? row["total_cost"].get<double>() : 0.0;
  summary["total_input"] = row["total_input"];
  summary["total_output"] = row["total_output"];
  platform::Preferences::instance().setString(QString::fromLatin1(kSummaryKey), QString::fromStdString(summary.dump()));
  return summary;
}

Json CloudUsageTracker::getTodaySummary() {
  initialize();
  const auto stored = platform::Preferences::instance().getString(QString::fromLatin1(kSummaryKey));
  if (stored) {
    // Parsing without exceptions turns damaged text into a value that is not an object, which
    // leads to a recomputation just as an outdated date does.
    const Json summary = Json::parse(stored->toStdString(), nullptr, false);
    if (summary.is_object() &&
        summary.value("date", std::string()) == QDate::currentDate().toString(Qt::ISODate).toStdString())
      return summary;
  }
  return refreshTodaySummary();
}

namespace {
QVariant daysAgo(int days) {
  // The widening to qint64 comes first because 30 days are 2,592,000,000 ms, more than a 32-bit
  // int holds. The window rolls back from the present moment, not from midnight.
  return QVariant::fromValue(QDateTime::currentMSecsSinceEpoch() - qint64(days) * 24 * 3600 * 1000);
}
}  // namespace

// Providers whose rows all lack a price show a cost of 0.0 and so sort behind those with a
// positive cost.
Json CloudUsageTracker::getProviderDistribution() {
  return db().query(
      "SELECT provider, COUNT(*) AS message_count, COALESCE(SUM(estimated_cost), 0.0) AS total_cost, "
      "COALESCE(SUM(input_tokens + output_tokens), 0) AS total_tokens FROM cloud_usage WHERE timestamp >= ? "
      "GROUP BY provider ORDER BY total_cost DESC",
      {daysAgo(30)});
}

// Timestamps are in milliseconds while 'unixepoch' expects seconds, hence the division. The
// rolling window can touch eight calendar dates, the oldest only in part, and a day without
// messages has no row.
Json CloudUsageTracker::getWeeklyTrend() {
  return db().query(
      "SELECT date(timestamp / 1000, 'unixepoch', 'localtime') AS day, "
      "COALESCE(SUM(estimated_cost), 0.0) AS total_cost, COUNT(*) AS message_count, "
      "COALESCE(SUM(input_tokens + output_tokens), 0) AS total_tokens FROM cloud_usage WHERE timestamp >= ? "
      "GROUP BY day ORDER BY day ASC",
      {daysAgo(7)});
}

// The cost has no COALESCE here, so a model without any known price yields NULL instead of zero.
// AVG leaves out rows logged without a latency.
Json CloudUsageTracker::getModelStats() {
  return db().query(
      "SELECT provider, model, COUNT(*) AS message_count, SUM(input_tokens) AS input_tokens, "
      "SUM(output_tokens) AS output_tokens, SUM(estimated_cost) AS total_cost, AVG(latency_ms) AS avg_latency "
      "FROM cloud_usage WHERE timestamp >= ? GROUP BY provider, model ORDER BY message_count DESC",
      {daysAgo(30)});
}

// Both bounds are inclusive. Each day has one row per provider used, newest day first.
Json CloudUsageTracker::getDailyUsage(const QDateTime& from, const QDateTime& to) {
  return db().query(
      "SELECT date(timestamp / 1000, 'unixepoch', 'localtime') AS day, provider, COUNT(*) AS message_count, "
      "SUM(input_tokens) AS input_tokens, SUM(output_tokens) AS output_tokens, SUM(estimated_cost) AS total_cost "
      "FROM cloud_usage WHERE timestamp >= ? AND timestamp <= ? GROUP BY day, provider ORDER BY day DESC",
      {QVariant::fromValue(from.toMSecsSinceEpoch()), QVariant::fromValue(to.toMSecsSinceEpoch())});
}

}  // namespace corvelle::app
