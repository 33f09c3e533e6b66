/*
 * Checks the path from token counts to prices, from prices to the usage log, and from the log to
 * the dashboard. Usage enters either through the tracker, which prices it and files it under the
 * current day, or through a fixture helper that writes rows with a chosen age and cost into the
 * same SQLite file. The tests read it back through the tracker's queries and the dashboard's named
 * child widgets. The screen loads while it is being constructed, so rows must be in place before a
 * screen is built.
 */
#include "cloud_test_support.h"

#include "cloud_providers/sqlite_database.h"
#include "cloud_providers/ui/screen_cloud_usage.h"
#include "cloud_providers/ui/usage_charts.h"

#include <QApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>

namespace corvelle::test {
namespace {

TEST(CloudPricingTest, ExactThenFallbacksInOrder) {
  // Prices are per million tokens: 2.5 for input plus 10.0 for output gives 12.5.
  EXPECT_DOUBLE_EQ(*cloud_pricing::calculateCost(1000000, QStringLiteral("gpt-4o"), 1000000), 12.5);
  // The counts stand on either side of the model id. Unequal counts catch a swap of the two, which
  // the equal counts above cannot.
  EXPECT_NEAR(*cloud_pricing::calculateCost(500, QStringLiteral("vendor/claude-opus-9"), 1500), 0.04, 1e-12);
  // A vendor prefix can change the price: gemini-3.5-flash costs 1.5 and 9.0, but with "google/"
  // in front it gets 0.5 and 3.0.
  const struct {
    const char* id;
    // Input price, then output price. An empty value means that no price is known, which is not
    // the same as free.
    std::optional<QPair<double, double>> price;
  } table[] = {
      {"GPT-4O", QPair<double, double>{2.5, 10.0}},         // misses the exact entry, takes "gpt-4"
      {"claude-haiku-9", QPair<double, double>{1.0, 5.0}},  // before "claude"
      {"google/gemini-3.5-flash", QPair<double, double>{0.5, 3.0}},
      {"llama-3.1-8b-instant", QPair<double, double>{0.2, 0.2}},
      {"gemini-3.5-flash", QPair<double, double>{1.5, 9.0}},
      {"openai/gpt-oss-20b", std::nullopt},
      {"gemma2-9b-it", std::nullopt},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(cloud_pricing::getPricing(QString::fromUtf8(row.id)), row.price);
  }
  EXPECT_EQ(cloud_pricing::calculateCost(10, QStringLiteral("qwen/qwen-2.5-72b-instruct"), 10), std::nullopt);
}

class UsageLogTest : public CloudTest {
 protected:
  // A row at a chosen moment, written the way the log writes them.
  void insertAt(qint64 msAgo, const char* provider, const char* model, qint64 in, qint64 out,
                std::optional<double> cost, std::optional<qint64> latency) {
    // The insert below does not create the table, so the tracker has to set up the database first.
    CloudUsageTracker::instance().initialize();
    SqliteDatabase db(CloudUsageTracker::databasePath());
    // A missing cost or latency is bound as a null QVariant and stored as SQL NULL, not as zero.
    db.run(
        "INSERT INTO cloud_usage (timestamp, provider, model, input_tokens, output_tokens, estimated_cost, "
        "latency_ms) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {QVariant::fromValue(QDateTime::currentMSecsSinceEpoch() - msAgo), QString::fromUtf8(provider),
         QString::fromUtf8(model), QVariant::fromValue(in), QVariant::fromValue(out),
         cost ? QVariant(*cost) : QVariant(), latency ? QVariant::fromValue(*latency) : QVariant()});
  }
  // Must be 64 bits wide: 40 * kDay is 3,456,000,000 ms, more than a 32-bit int holds.
  static constexpr qint64 kDay = 24LL * 3600 * 1000;
};

TEST_F(UsageLogTest, QueriesOverARealFile) {
  auto& tracker = CloudUsageTracker::instance();
  tracker.logUsage(QStringLiteral("openai"), QStringLiteral("gpt-4o"), 1000, 2000, 800);
  tracker.logUsage(QStringLiteral("groq"), QStringLiteral("gemma2-9b-it"), 10, 20, std::nullopt);  // no price
  insertAt(3 * kDay, "anthropic", "claude-sonnet-5", 100, 100, 1.0, 400);
  insertAt(10 * kDay, "anthropic", "claude-sonnet-5", 100, 100, 2.0, 600);
  insertAt(40 * kDay, "openai", "gpt-4o", 5, 5, 9.0, 1);

  const auto summary = tracker.getTodaySummary();
  EXPECT_EQ(summary["message_count"], 2);
  // 1000 input tokens at 2.5 per million are 0.0025 and 2000 output tokens at 10.0 are 0.02. The
  // unpriced groq row adds nothing.
  EXPECT_NEAR(summary["total_cost"].get<double>(), 0.0225, 1e-12);
  EXPECT_EQ(summary["total_input"], 1010);

  const auto providers = tracker.getProviderDistribution();
  ASSERT_EQ(providers.size(), 3u);
  // Highest cost first: 1.0 + 2.0 makes 3.0. The 40-day-old row must fall outside the window, or
  // openai would lead with 9.0225.
  EXPECT_EQ(providers[0]["provider"], "anthropic");
  EXPECT_EQ(providers[0]["total_cost"], 3.0);
  EXPECT_EQ(providers[2]["provider"], "groq");
  EXPECT_EQ(providers[2]["total_cost"], 0.0);

  const auto weekly = tracker.getWeeklyTrend();
  // Only today and the row from 3 days ago are within the week, oldest first.
  ASSERT_EQ(weekly.size(), 2u);
  EXPECT_EQ(weekly[1]["day"], QDate::currentDate().toString(Qt::ISODate).toStdString());
  EXPECT_LT(weekly[0]["day"].get<std::string>(), weekly[1]["day"].get<std::string>());

  const auto models = tracker.getModelStats();
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0]["message_count"], 2);
  // The mean of 400 and 600.
  EXPECT_EQ(models[0]["avg_latency"], 500.0);
  for (const auto& row : models) {
    if (row["model"] == "gemma2-9b-it") {
      // An unpriced model keeps a null cost here, while the provider totals above turn it into
      // 0.0.
      EXPECT_TRUE(row["total_cost"].is_null());
    }
  }

  const QDateTime now = QDateTime::currentDateTime();
  const auto daily = tracker.getDailyUsage(now.addDays(-30), now);
  // Today gives two rows, since openai and groq are not merged, and the rows aged 3 and 10 days
  // give one each. The newest day comes first.
  ASSERT_EQ(daily.size(), 4u);
  EXPECT_GE(daily[0]["day"].get<std::string>(), daily[3]["day"].get<std::string>());
}

// The stored summary is used only while its date is today. Nothing is logged in this test, so an
// old date must give 0, and the 7 can only come from the stored text.
TEST_F(UsageLogTest, StaleSummaryIsRecomputed) {
  auto& prefs = Preferences::instance();
  prefs.setString(
      QString::fromLatin1(CloudUsageTracker::kSummaryKey),
      QStringLiteral(R"({"date":"2001-01-01","message_count":99,"total_cost":5.0,"total_input":1,"total_output":1})"));
  EXPECT_EQ(CloudUsageTracker::instance().getTodaySummary()["message_count"], 0);
  const QString today = QDate::currentDate().toString(Qt::ISODate);
  prefs.setString(QString::fromLatin1(CloudUsageTracker::kSummaryKey),
                  QStringLiteral(R"({"date":"%1","message_count":7,"total_cost":0.5,"total_input":1,"total_output":1})")
                      .arg(today));
  EXPECT_EQ(CloudUsageTracker::instance().getTodaySummary()["message_count"], 7);
}

// A missing label gives a readable mismatch in the test output instead of a null dereference.
QString labelText(QWidget& screen, const char* name) {
  auto* label = screen.findChild<QLabel*>(QString::fromLatin1(name));
  return label ? label->text() : QStringLiteral("<missing>");
}

TEST_F(UsageLogTest, DashboardShowsTheLog) {
  {
    CloudUsageDashboardScreen empty;
    EXPECT_EQ(labelText(empty, "cloudUsageTodayCost"), QStringLiteral("$0.0000"));
    EXPECT_EQ(labelText(empty, "cloudUsageTodayMessages"), QStringLiteral("0"));
    EXPECT_EQ(empty.findChild<QLabel*>(QStringLiteral("cloudUsageTodayInOut")), nullptr);
    EXPECT_EQ(labelText(empty, "cloudUsageTrendTotal"), QStringLiteral("$0.00"));
    EXPECT_EQ(empty.findChild<QWidget*>(QStringLiteral("cloudUsageDistribution")), nullptr);
    EXPECT_NE(empty.findChild<QLabel*>(QStringLiteral("cloudUsageNoModels")), nullptr);
    EXPECT_NE(empty.findChild<QLabel*>(QStringLiteral("cloudUsageNoHistory")), nullptr);
  }
  auto& tracker = CloudUsageTracker::instance();
  tracker.logUsage(QStringLiteral("openai"), QStringLiteral("gpt-4o"), 1200, 300, 950);
  tracker.logUsage(QStringLiteral("anthropic"),
                   QStringLiteral("claude-sonnet-5-with-a-very-long-model-name-for-ellipsis"), 4000, 900, 1500);
  insertAt(kDay, "google", "gemini-2.5-flash", 100, 100, 0.0002, 300);
  insertAt(2 * kDay, "anthropic", "claude-sonnet-5", 100000, 20000, 0.4, 2100);
  CloudUsageDashboardScreen screen;
  screen.resize(640, 1100);
  EXPECT_EQ(labelText(screen, "cloudUsageTodayMessages"), QStringLiteral("2"));
  // Input is 1200 + 4000 = 5200 and output 300 + 900 = 1200, together 6400. The older rows do not
  // count towards today.
  EXPECT_EQ(labelText(screen, "cloudUsageTodayTokens"), QStringLiteral("6.4K"));
  EXPECT_EQ(labelText(screen, "cloudUsageTodayInOut"), QStringLiteral("In: 5.2K  \u00b7  Out: 1.2K"));
  auto* bar = screen.findChild<ProviderDistributionBar*>(QStringLiteral("cloudUsageDistributionBar"));
  ASSERT_NE(bar, nullptr);
  // The 0.4 row dominates: the gpt-4o usage costs 0.006 and the Google row 0.0002.
  EXPECT_EQ(bar->legendTexts().first(), QStringLiteral("Anthropic 99%"));
  const auto days = screen.findChildren<QLabel*>(QStringLiteral("cloudUsageHistoryDay"));
  // Today's two usages share one day heading, so four rows make three days.
  ASSERT_EQ(days.size(), 3);
  EXPECT_EQ(days[0]->text(), QStringLiteral("Today"));
  EXPECT_EQ(days[1]->text(), QStringLiteral("Yesterday"));
  screen.show();
  QApplication::processEvents();
  screen.grab().save(QStringLiteral("/tmp/cloud_usage_dashboard.png"));
}

TEST_F(UsageLogTest, AFailedLoadOffersRetry) {
  CloudUsageTracker::instance().resetForTesting();
  // A folder where the file should be: it cannot be opened (a damaged file would be moved
  // aside and a fresh one started instead).
  ASSERT_TRUE(QDir().mkpath(CloudUsageTracker::databasePath()));
  CloudUsageDashboardScreen screen;
  auto* body = screen.findChild<QStackedWidget*>();
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->currentWidget()->objectName(), QStringLiteral("cloudUsageError"));
  EXPECT_FALSE(screen.isLoading());
  // The obstacle goes and the tracker is reset before the click, so that the retry starts from a
  // clean state.
  ASSERT_TRUE(QDir(CloudUsageTracker::databasePath()).removeRecursively());
  CloudUsageTracker::instance().resetForTesting();
  // No events are processed between the click and the next check, so the reload has to finish
  // inside the click.
  screen.findChild<QPushButton*>(QStringLiteral("cloudUsageRetry"))->click();
  EXPECT_EQ(body->currentWidget()->objectName(), QStringLiteral("cloudUsageContent"));
}

TEST(UsageChartsTest, SparklineAndBarGeometry) {
  auto points = UsageSparkline::points({2.0}, 200, 56);
  ASSERT_EQ(points.size(), 1);
  EXPECT_DOUBLE_EQ(points[0].x(), 100.0);
  points = UsageSparkline::points({1.0, 3.0}, 200, 100);
  // Values are scaled between the smallest and the largest, and y grows downwards: at height 100
  // the 1.0 lands 7.5 above the bottom and the 3.0 lands 7.5 below the top.
  EXPECT_DOUBLE_EQ(points[0].y(), 92.5);
  EXPECT_DOUBLE_EQ(points[1].y(), 7.5);
  const QList<ProviderSegment> segments{{QStringLiteral("A"), 199.0, Qt::red}, {QStringLiteral("B"), 1.0, Qt::blue}};
  // Shares are in thousandths: 199 of 200 is 995. The other segment's 5 becomes 0, yet it keeps
  // its legend entry.
  EXPECT_EQ(ProviderDistributionBar::flexes(segments), QList<int>({995, 0}));
  EXPECT_EQ(ProviderDistributionBar(segments).legendTexts().size(), 2);
  // The unit is chosen before rounding, so 999.999 thousand shows as 1000.0K and does not move up
  // a unit.
  EXPECT_EQ(CloudUsageDashboardScreen::_formatTokens(999999), QStringLiteral("1000.0K"));
  EXPECT_EQ(CloudUsageDashboardScreen::_formatTokens(1500), QStringLiteral("1.5K"));
  EXPECT_EQ(CloudUsageDashboardScreen::_formatDate(QStringLiteral("2026-03-07"), QDate(2026, 5, 1)),
            QStringLiteral("Mar 7"));
  EXPECT_EQ(CloudUsageDashboardScreen::_formatDate(QStringLiteral("2026-03-28"), QDate(2026, 3, 29)),
            QStringLiteral("Yesterday"));
  // Text that is not a date comes back unchanged.
  EXPECT_EQ(CloudUsageDashboardScreen::_formatDate(QStringLiteral("soon")), QStringLiteral("soon"));
}

}  // namespace
}  // namespace corvelle::test
