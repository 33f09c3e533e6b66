/*
 * Exercises the usage log, a list of JSON texts in the preferences, through recording, reading,
 * totals and grouping by day. Entries that cannot be read are left out of every figure checked
 * here but stay in the stored list, which is capped at 1000 entries. The manager reaches the store
 * through the session's pointer, so SetUp has to fill it in; with a null pointer, recording writes
 * nothing and reading gives an empty list.
 */
#include "usage/usage_stats.h"
#include "chat_session/session_state.h"
#include "common/temp_home.h"
#include "platform/preferences.h"

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::platform::Preferences;

namespace {

struct UsageStatsTest : ::testing::Test {
  corvelle::test::TempHome home;
  Preferences* prefs = nullptr;
  void SetUp() override {
    resetSessionForTesting();
    Preferences::setPrefix(QStringLiteral("ollama."));
    prefs = &Preferences::instance();
    session().sharedPrefs = prefs;
  }
  void TearDown() override { resetSessionForTesting(); }
};

// extra is pasted in right after the model, so it must start with a comma and hold valid JSON
// members. The default gives a point with only a time and a model.
QString point(const char* timestamp, const char* model, const char* extra = "") {
  return QStringLiteral(R"({"timestamp":"%1","model":"%2"%3})")
      .arg(QLatin1String(timestamp), QLatin1String(model), QLatin1String(extra));
}

}  // namespace

TEST_F(UsageStatsTest, ABadEntryIsSkippedAndKept) {
  // Only the first and last entries are readable. The others fail in three ways: text that is not
  // JSON, a timestamp that is not a date, and a count given as a string. The last one also shows
  // that a six-digit fraction is accepted.
  const QStringList stored = {
      point("2026-03-07T14:05:09.120", "Local (Offline)",
            R"(,"promptTokens":10,"responseTokens":5,"tokensPerSecond":12)"),
      QStringLiteral("not json"),
      point("yesterday", "x"),
      point("2026-03-07T15:00:00.000", "llama3", R"(,"promptTokens":"ten")"),
      point("2026-03-08T09:00:00.000456", "llama3", R"(,"responseTokens":7)"),
  };
  prefs->setStringList(QStringLiteral("usage_analytics"), stored);

  const auto points = AnalyticsManager::getAnalyticsData();
  ASSERT_EQ(points.size(), 2);
  EXPECT_EQ(points[0].tokensPerSecond, 12.0);  // an integer speed reads as a real number
  EXPECT_EQ(points[1].promptTokens, 0);        // absent counts read as 0
  EXPECT_EQ(AnalyticsManager::getTotalApiCalls(), 2);
  // 10 prompt and 5 response tokens from the first point plus 7 from the second give 22.
  EXPECT_EQ(AnalyticsManager::getTotalTokens(), 22);
  // The second point has no speed, which counts as 0 and still enters the divisor: (12 + 0) / 2 =
  // 6.
  EXPECT_DOUBLE_EQ(AnalyticsManager::getAverageTokensPerSecond(), 6.0);
  const auto usage = AnalyticsManager::getModelUsage();
  ASSERT_EQ(usage.size(), 2);
  EXPECT_EQ(usage[0].first, QStringLiteral("Local (Offline)"));

  // A new point keeps the unreadable entries as they were stored.
  AnalyticsManager::recordUsage(QStringLiteral("llama3"), 1, 2, 3.5);
  const auto after = *prefs->getStringList(QStringLiteral("usage_analytics"));
  // The five stored entries plus the new one make six. Rewriting the list from the parsed points
  // alone would have lost three of them.
  ASSERT_EQ(after.size(), 6);
  EXPECT_EQ(after.mid(0, 5), stored);
  EXPECT_EQ(AnalyticsManager::getTotalApiCalls(), 3);
}

TEST_F(UsageStatsTest, CapRangesAndDays) {
  QStringList many;
  for (int i = 0; i < 1000; ++i) many.append(point("2026-01-01T00:00:00.000", "old"));
  prefs->setStringList(QStringLiteral("usage_analytics"), many);
  // The log is already full, so adding this point pushes out an old one: the size stays at 1000
  // and the new entry is last.
  AnalyticsManager::recordUsage(QStringLiteral("new"), 0, 0, 0);
  const auto stored = *prefs->getStringList(QStringLiteral("usage_analytics"));
  EXPECT_EQ(stored.size(), 1000);
  EXPECT_TRUE(stored.last().contains(QStringLiteral("\"new\"")));

  // A fixed time keeps the result independent of the clock; noon leaves room for the points one
  // and two hours earlier to fall on the same day.
  const QDateTime now(QDate(2026, 3, 7), QTime(12, 0));
  const QList<AnalyticsDataPoint> points = {
      {now.addDays(-7), QStringLiteral("a"), 1, 1, 1},  // exactly at the start: outside
      {now.addSecs(-3600), QStringLiteral("a"), 1, 1, 1},
      {now.addSecs(-7200), QStringLiteral("b"), 1, 1, 1},
      {now.addDays(-2), QStringLiteral("a"), 1, 1, 1},
  };
  // The points from 11:00 and 10:00 count as 2 for 7 March, and the one two days back as 1 for 5
  // March. The newest day comes first, and 6 March, having no use, gets no entry.
  const auto daily = AnalyticsManager::dailyUsage(points, now, 7);
  ASSERT_EQ(daily.size(), 2);
  EXPECT_EQ(daily[0], (QPair<QString, qint64>(QStringLiteral("2026-03-07"), 2)));
  EXPECT_EQ(daily[1], (QPair<QString, qint64>(QStringLiteral("2026-03-05"), 1)));

  EXPECT_EQ(AnalyticsDataPoint::formatTimestamp(QDateTime(QDate(2026, 3, 7), QTime(14, 5, 9, 120))),
            QStringLiteral("2026-03-07T14:05:09.120"));
}

TEST_F(UsageStatsTest, EmptyLogAndClosedStore) {
  const auto costs = AnalyticsManager::getCostComparison();
  // The comparison keeps its seven entries even without usage, each at zero, and the average is 0
  // instead of a division by zero points.
  ASSERT_EQ(costs.size(), 7);
  for (const auto& [key, value] : costs) EXPECT_EQ(value.toDouble(), 0.0) << key.toStdString();
  EXPECT_EQ(AnalyticsManager::getAverageTokensPerSecond(), 0.0);

  session().sharedPrefs = nullptr;
  // Without a store in the session this must return quietly. The fixture's own pointer still
  // reaches the preferences, so the test can see that nothing was written.
  AnalyticsManager::recordUsage(QStringLiteral("m"), 1, 1, 1);
  EXPECT_FALSE(prefs->containsKey(QStringLiteral("usage_analytics")));
  EXPECT_TRUE(AnalyticsManager::getAnalyticsData().isEmpty());
}
