/*
 * Opens the usage dashboard over an empty log, then over a log whose only point is older than a
 * week, and follows the switch to 30 days until the charts appear. The session must point at the
 * preferences before a screen is built, because the stored points reach the screen that way.
 * Number formatting and the chart's axis limit are checked at the end.
 */
#include "chat_session/session_state.h"
#include "common/temp_home.h"
#include "platform/preferences.h"
#include "usage/ui/screen_analytics.h"
#include "usage/usage_stats.h"

#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace corvelle::app;
using corvelle::platform::Preferences;
using corvelle::test::waitUntil;

namespace {

struct ScreensTest : ::testing::Test {
  corvelle::test::TempHome home;
  void SetUp() override {
    resetSessionForTesting();
    Preferences::setPrefix(QStringLiteral("ollama."));
    session().sharedPrefs = &Preferences::instance();
  }
  void TearDown() override { resetSessionForTesting(); }
};

template <typename T>
T* child(QWidget* root, const char* name) {
  return root->findChild<T*>(QString::fromLatin1(name));
}

}  // namespace

TEST_F(ScreensTest, UsageDashboardStates) {
  {
    // The inner scope destroys this screen before any point is stored.
    ScreenAnalytics empty;
    empty.show();
    EXPECT_TRUE(child<QWidget>(&empty, "usageEmptyState")->isVisible());
  }
  // Only points older than a week: the totals show, and a longer period can still be chosen.
  AnalyticsDataPoint old{QDateTime::currentDateTime().addDays(-10), QStringLiteral("qwen"), 10, 10, 10};
  // Ten days back lies outside the week shown at first and inside the 30 days chosen below, so one
  // point serves both states.
  Preferences::instance().setStringList(QStringLiteral("usage_analytics"),
                                        {QString::fromStdString(old.toJson().dump())});

  ScreenAnalytics screen;
  screen.show();
  ASSERT_NE(child<QWidget>(&screen, "usageDailyEmpty"), nullptr);
  auto* thirty = child<QPushButton>(&screen, "usagePeriod30");
  ASSERT_NE(thirty, nullptr);
  thirty->click();
  EXPECT_EQ(screen.period(), 30);
  // The chart does not appear at once after the click, so the test polls for it.
  ASSERT_TRUE(waitUntil([&] { return child<QWidget>(&screen, "usageDailyChart") != nullptr; }));
  // The charts come from their module, loaded on first use: real charts, not empty places.
  EXPECT_STREQ(child<QWidget>(&screen, "usageDailyChart")->metaObject()->className(), "QChartView");
  // The chart type is compared by its meta-object name, so this test needs no chart header.
  ASSERT_NE(child<QWidget>(&screen, "usageModelChart"), nullptr);
  EXPECT_STREQ(child<QWidget>(&screen, "usageModelChart")->metaObject()->className(), "QChartView");
  EXPECT_NE(child<QWidget>(&screen, "usageCostCard"), nullptr);
  EXPECT_NE(child<QWidget>(&screen, "usageModelCard"), nullptr);

  struct Case {
    qint64 n;
    const char* text;
  } numbers[] = {{999, "999"}, {1500, "1.5K"}, {999999, "1000.0K"}, {1000000, "1.0M"}};
  // The unit is chosen before rounding: 999999 is below a million, so it is divided by 1000 and
  // 999.999 rounds to "1000.0K". The M form starts at exactly 1000000.
  for (const auto& c : numbers) EXPECT_EQ(formatCompactCount(c.n), QString::fromLatin1(c.text));
  // The axis ends above the largest value, so the highest point does not touch the top: 1 gives 2
  // and 5 gives 6.
  EXPECT_EQ(ScreenAnalytics::axisMaximum(1), 2);
  EXPECT_EQ(ScreenAnalytics::axisMaximum(5), 6);
}
