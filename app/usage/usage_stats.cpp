/*
 * Keeps the usage log as a list of JSON texts under one preference key and derives totals,
 * rankings and costs from it. recordUsage() appends to the list, and getAnalyticsData() parses it
 * back, skipping entries it cannot read. The static functions that take points or a token total do
 * no reading, so a caller can get many figures from one read; their get counterparts parse the
 * whole log on each call. Without a preferences store the log reads as empty, and writing or
 * clearing does nothing.
 */
#include "usage/usage_stats.h"

#include "chat_session/session_state.h"
#include "platform/preferences.h"

#include <QDebug>
#include <QTimeZone>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace corvelle::app {

namespace {

platform::Preferences* store() { return session().sharedPrefs; }

QString key() { return QString::fromLatin1(AnalyticsManager::kPreferenceKey); }

QStringList storedEntries() {
  auto* prefs = store();
  if (!prefs) return {};
  return prefs->getStringList(key()).value_or(QStringList());
}

// A missing or null count is accepted as 0, but any other value that is not a JSON integer fails,
// even 12.0. On failure *out is left untouched.
bool readCount(const nlohmann::json& json, const char* name, qint64* out, QString* error) {
  auto it = json.find(name);
  if (it == json.end() || it->is_null()) {
    *out = 0;
    return true;
  }
  if (!it->is_number_integer()) {
    if (error) *error = QStringLiteral("\"%1\" is not an integer").arg(QLatin1String(name));
    return false;
  }
  *out = it->get<qint64>();
  return true;
}

}  // namespace

// Examples are 950 as 950, 1500 as 1.5K and 2500000 as 2.5M. Negative values fall under the second
// test and are printed in full.
QString formatCompactCount(qint64 value) {
  if (value > 999999) return QStringLiteral("%1M").arg(double(value) / 1000000.0, 0, 'f', 1);
  if (value < 1000) return QString::number(value);
  return QStringLiteral("%1K").arg(double(value) / 1000.0, 0, 'f', 1);
}

// The text carries no zone offset, so fromJson() reads it back as local time in whatever zone
// applies then.
QString AnalyticsDataPoint::formatTimestamp(const QDateTime& time) {
  return time.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

nlohmann::ordered_json AnalyticsDataPoint::toJson() const {
  return {{"timestamp", formatTimestamp(timestamp).toStdString()},
          {"model", model.toStdString()},
          {"promptTokens", promptTokens},
          {"responseTokens", responseTokens},
          {"tokensPerSecond", tokensPerSecond}};
}

// The time and the model are required, while the numbers may be absent or null. The caller gets
// either a complete point or nullopt, with the reason in *error if that was passed.
std::optional<AnalyticsDataPoint> AnalyticsDataPoint::fromJson(const nlohmann::json& json, QString* error) {
  auto fail = [error](const QString& why) -> std::optional<AnalyticsDataPoint> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (!json.is_object()) return fail(QStringLiteral("not a JSON object"));
  auto ts = json.find("timestamp");
  if (ts == json.end() || !ts->is_string()) return fail(QStringLiteral("no \"timestamp\" text"));
  QDateTime time = QDateTime::fromString(QString::fromStdString(ts->get<std::string>()), Qt::ISODateWithMs);
  if (!time.isValid()) return fail(QStringLiteral("\"timestamp\" is not an ISO 8601 date and time"));
  auto model = json.find("model");
  if (model == json.end() || !model->is_string()) return fail(QStringLiteral("no \"model\" text"));

  AnalyticsDataPoint point;
  // An entry whose text does carry an offset is converted here, so the points share local time.
  point.timestamp = time.toLocalTime();
  point.model = QString::fromStdString(model->get<std::string>());
  if (!readCount(json, "promptTokens", &point.promptTokens, error)) return std::nullopt;
  if (!readCount(json, "responseTokens", &point.responseTokens, error)) return std::nullopt;
  auto tps = json.find("tokensPerSecond");
  if (tps != json.end() && !tps->is_null()) {
    if (!tps->is_number()) return fail(QStringLiteral("\"tokensPerSecond\" is not a number"));
    point.tokensPerSecond = tps->get<double>();
  }
  return point;
}

void AnalyticsManager::recordUsage(const QString& model, qint64 promptTokens, qint64 responseTokens,
                                   double tokensPerSecond) {
  auto* prefs = store();
  if (!prefs) return;
  AnalyticsDataPoint point{QDateTime::currentDateTime(), model, promptTokens, responseTokens, tokensPerSecond};
  // The stored texts are kept as they are: an entry this version cannot read is not
  // dropped by the next write.
  QStringList entries = storedEntries();
  entries.append(QString::fromStdString(point.toJson().dump()));
  // New entries go to the end, so keeping the tail drops the oldest ones.
  if (entries.size() > kMaxPoints) entries = entries.mid(entries.size() - kMaxPoints);
  if (!prefs->setStringList(key(), entries))
    qWarning().noquote() << "AnalyticsManager: the usage log could not be saved";
}

QList<AnalyticsDataPoint> AnalyticsManager::getAnalyticsData() {
  QList<AnalyticsDataPoint> points;
  const QStringList entries = storedEntries();
  int index = 0;
  for (const QString& entry : entries) {
    const std::string text = entry.toStdString();
    // With exceptions turned off, malformed text gives a discarded value instead of throwing, and
    // one bad entry cannot stop the reading of the others.
    auto json = nlohmann::json::parse(text, nullptr, false);
    QString error = QStringLiteral("not JSON");
    std::optional<AnalyticsDataPoint> point;
    if (!json.is_discarded()) point = AnalyticsDataPoint::fromJson(json, &error);
    if (point)
      points.append(*point);
    else
      qWarning().noquote() << "AnalyticsManager: skipped usage entry" << index << "-" << error;
    // Skipped entries count too, so the logged index is the position in the stored list.
    ++index;
  }
  return points;
}

qint64 AnalyticsManager::getTotalApiCalls() { return getAnalyticsData().size(); }

qint64 AnalyticsManager::getTotalTokens() {
  qint64 total = 0;
  for (const auto& p : getAnalyticsData()) total += p.promptTokens + p.responseTokens;
  return total;
}

double AnalyticsManager::getAverageTokensPerSecond() {
  const auto points = getAnalyticsData();
  if (points.isEmpty()) return 0.0;
  double sum = 0.0;
  for (const auto& p : points) sum += p.tokensPerSecond;
  return sum / double(points.size());
}

// Counts calls per model in order of first appearance; sorting is left to the caller.
QList<QPair<QString, qint64>> AnalyticsManager::modelUsage(const QList<AnalyticsDataPoint>& points) {
  QList<QPair<QString, qint64>> usage;
  for (const auto& p : points) {
    auto it = std::find_if(usage.begin(), usage.end(), [&](const auto& e) { return e.first == p.model; });
    if (it == usage.end())
      usage.append({p.model, 1});
    else
      ++it->second;
  }
  return usage;
}

QList<QPair<QString, qint64>> AnalyticsManager::getModelUsage() { return modelUsage(getAnalyticsData()); }

QList<AnalyticsDataPoint> AnalyticsManager::getUsageInRange(const QDateTime& start, const QDateTime& end) {
  QList<AnalyticsDataPoint> inRange;
  for (const auto& p : getAnalyticsData()) {
    // Both bounds are exclusive: a call exactly at start or end is not counted.
    if (p.timestamp > start && p.timestamp < end) inRange.append(p);
  }
  return inRange;
}

QList<QPair<QString, qint64>> AnalyticsManager::dailyUsage(const QList<AnalyticsDataPoint>& points,
                                                           const QDateTime& now, int days) {
  // The window is a multiple of 24 hours back from now, not whole calendar days: 7 days at 15:00
  // begin at 15:00 a week earlier and can touch eight dates. Widening to qint64 first matters, as
  // 30 days are 2,592,000,000 ms, too much for a 32-bit int.
  const QDateTime start = now.addMSecs(-qint64(days) * 24 * 3600 * 1000);
  QList<QPair<QString, qint64>> daily;
  for (const auto& p : points) {
    if (!(p.timestamp > start && p.timestamp < now)) continue;
    const QDate d = p.timestamp.toLocalTime().date();
    // The zero padding makes text order equal date order, which the daily chart relies on when
    // sorting.
    const QString day = QStringLiteral("%1-%2-%3")
                            .arg(d.year())
                            .arg(d.month(), 2, 10, QLatin1Char('0'))
                            .arg(d.day(), 2, 10, QLatin1Char('0'));
    auto it = std::find_if(daily.begin(), daily.end(), [&](const auto& e) { return e.first == day; });
    if (it == daily.end())
      daily.append({day, 1});
    else
      ++it->second;
  }
  return daily;
}

QList<QPair<QString, qint64>> AnalyticsManager::getDailyUsage(int days) {
  return dailyUsage(getAnalyticsData(), QDateTime::currentDateTime(), days);
}

double AnalyticsManager::getEstimatedCloudCost() {
  double cost = 0.0;
  // This rate of 0.02 per 1000 tokens also stands in costComparison() as averageSaved; changing
  // one alone makes the two savings figures disagree.
  for (const auto& p : getAnalyticsData()) cost += double(p.promptTokens + p.responseTokens) / 1000.0 * 0.02;
  return cost;
}

double AnalyticsManager::getMoneySaved() { return getEstimatedCloudCost(); }

QList<QPair<QString, QVariant>> AnalyticsManager::costComparison(qint64 totalTokens) {
  // US dollars per 1000 tokens, prompt and response together.
  const double x = double(totalTokens) / 1000.0;
  // The keys are looked up by name in ScreenAnalytics. For 200,000 tokens x is 200, giving 6.00
  // for gpt4Cost, 0.05 for geminiCost and 4.00 for averageSaved.
  return {{QStringLiteral("totalTokens"), QVariant::fromValue<qint64>(totalTokens)},
          {QStringLiteral("gpt4Cost"), 0.03 * x},
          {QStringLiteral("gpt35Cost"), 0.002 * x},
          {QStringLiteral("claudeCost"), 0.024 * x},
          {QStringLiteral("geminiCost"), 0.00025 * x},
          {QStringLiteral("actualCost"), 0.0},
          {QStringLiteral("averageSaved"), 0.02 * x}};
}

QList<QPair<QString, QVariant>> AnalyticsManager::getCostComparison() { return costComparison(getTotalTokens()); }

void AnalyticsManager::clearAnalytics() {
  // Removes the whole key, including the unreadable entries that recordUsage() preserves.
  if (auto* prefs = store()) prefs->remove(key());
}

}  // namespace corvelle::app
