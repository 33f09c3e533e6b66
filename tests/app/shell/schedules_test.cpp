#include "chat_session/session_state.h"
#include "common/temp_home.h"
#include "platform/method_channel.h"
#include "platform/preferences.h"
#include "schedules/background_task_entry.h"
#include "schedules/desktop_notifications.h"
#include "schedules/home_widget_manager.h"
#include "schedules/scheduled_prompt.h"
#include "shell/main_app.h"

#include <QLabel>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::test::runTask;

namespace {

struct Recorded {
  QList<int> ids;
  QStringList fired;
  bool notifyOk = true;
};

BackgroundTaskServices fakeServices(Recorded& r) {
  BackgroundTaskServices services;
  services.getReminder = [](QString id) -> QCoro::Task<std::optional<Reminder>> {
    if (id == QLatin1String("missing")) co_return std::nullopt;
    co_return Reminder{id, QStringLiteral("Stretch")};
  };
  services.handleFire = [&r](QString id) -> QCoro::Task<> {
    r.fired << id;
    co_return;
  };
  services.notify = [&r](int id, QString title, QString body) -> QCoro::Task<bool> {
    r.ids << id;
    EXPECT_EQ(title, QStringLiteral("Reminder"));
    EXPECT_EQ(body, QStringLiteral("Stretch"));
    co_return r.notifyOk;
  };
  return services;
}

bool run(const QString& task, std::optional<QVariantMap> input, BackgroundTaskServices services) {
  bool answer = false;
  EXPECT_TRUE(
      runTask([](QString t, std::optional<QVariantMap> i, BackgroundTaskServices s, bool* out) -> QCoro::Task<> {
        *out = co_await handleBackgroundTask(t, i, s);
      }(task, input, services, &answer)));
  return answer;
}

}  // namespace

TEST(ReminderNotifications, IdIsAStableHashMaskedTo31Bits) {
  EXPECT_EQ(reminderNotificationId(QString()), 0);
  EXPECT_EQ(reminderNotificationId(QStringLiteral("a")), 97);
  EXPECT_EQ(reminderNotificationId(QStringLiteral("ab")), 97 * 31 + 98);
  // Wraps in 32 bits, then drops the sign bit.
  const int long_ = reminderNotificationId(QStringLiteral("reminder-1700000000000-abcdef"));
  EXPECT_GE(long_, 0);
  EXPECT_EQ(long_, reminderNotificationId(QStringLiteral("reminder-1700000000000-abcdef")));
}

TEST(ReminderNotifications, FiringShowsThenMovesTheReminderOn) {
  Recorded r;
  const QVariantMap input{{QStringLiteral("reminderId"), QStringLiteral("r1")}};
  EXPECT_TRUE(run(QStringLiteral("reminder_fire"), input, fakeServices(r)));
  EXPECT_TRUE(run(QStringLiteral("reminder_fire"), input, fakeServices(r)));
  ASSERT_EQ(r.ids.size(), 2);
  EXPECT_EQ(r.ids[0], r.ids[1]);  // one id for every fire of one reminder
  EXPECT_EQ(r.fired, QStringList({QStringLiteral("r1"), QStringLiteral("r1")}));

  // Not stored, or no id: nothing shown, the run still succeeds.
  Recorded none;
  EXPECT_TRUE(run(QStringLiteral("reminder_fire"),
                  QVariantMap{{QStringLiteral("reminderId"), QStringLiteral("missing")}}, fakeServices(none)));
  EXPECT_TRUE(run(QStringLiteral("reminder_fire"), std::nullopt, fakeServices(none)));
  EXPECT_TRUE(none.ids.isEmpty());

  // A notification that could not be shown keeps the reminder stored.
  Recorded failing;
  failing.notifyOk = false;
  EXPECT_FALSE(run(QStringLiteral("reminder_fire"), input, fakeServices(failing)));
  EXPECT_TRUE(failing.fired.isEmpty());
}

TEST(ReminderNotifications, OtherTasksRunTheirConfiguration) {
  QStringList ran;
  BackgroundTaskServices services;
  services.runScheduledTask = [&ran](QString id) -> QCoro::Task<> {
    ran << id;
    co_return;
  };
  EXPECT_TRUE(run(QStringLiteral("agent_task"), QVariantMap{}, services));
  EXPECT_TRUE(ran.isEmpty());
  EXPECT_TRUE(
      run(QStringLiteral("agent_task"), QVariantMap{{QStringLiteral("configId"), QStringLiteral("c7")}}, services));
  EXPECT_EQ(ran, QStringList({QStringLiteral("c7")}));
}

TEST(ReminderNotifications, WithoutASessionBusTheCallReportsFailure) {
  const QByteArray previous = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvelle-test-bus");
  bool shown = true;
  EXPECT_TRUE(runTask([](bool* out) -> QCoro::Task<> {
    *out = co_await DesktopNotifications::instance().show(5, QStringLiteral("Reminder"), QStringLiteral("x"));
  }(&shown)));
  EXPECT_FALSE(shown);
  qputenv("DBUS_SESSION_BUS_ADDRESS", previous);
}

TEST(ScheduledPrompts, SendNowKeepsThePromptWhileAReplyRuns) {
  EXPECT_EQ(sendNowOutcome(true, true), SendNowOutcome::Send);
  EXPECT_EQ(sendNowOutcome(false, true), SendNowOutcome::NeedsModel);
  EXPECT_EQ(sendNowOutcome(true, false), SendNowOutcome::ReplyRunning);

  corvelle::test::TempHome home;
  resetSessionForTesting();
  session().sharedPrefs = &corvelle::platform::Preferences::instance();
  MainApp screen;
  QStringList executed, sent;
  MainApp::ScheduledPromptActions actions;
  actions.execute = [&executed](QString id) { executed << id; };
  actions.send = [&sent](QString text) { sent << text; };
  const ScheduledPrompt prompt{QStringLiteral("p1"), QStringLiteral("Daily"), QStringLiteral("Plan my day"),
                               QStringLiteral("9:00"), QStringLiteral("Mon")};
  session().currentModelName = QStringLiteral("m");
  session().replyIdle = false;
  screen.sendScheduledPromptNow(prompt, actions);
  EXPECT_TRUE(executed.isEmpty());  // still pending
  EXPECT_TRUE(sent.isEmpty());
  session().replyIdle = true;
  screen.sendScheduledPromptNow(prompt, actions);
  EXPECT_EQ(executed, QStringList({QStringLiteral("p1")}));
  EXPECT_EQ(sent, QStringList({QStringLiteral("Plan my day")}));
  resetSessionForTesting();
}

TEST(HomeWidget, UpdateWithoutAHandlerFailsQuietlyAndWithOneSendsThePayload) {
  bool taken = true;
  EXPECT_TRUE(runTask([](bool* out) -> QCoro::Task<> { *out = co_await HomeWidgetManager::updateWidget(); }(&taken)));
  EXPECT_FALSE(taken);

  corvelle::platform::MethodChannel host(QString::fromLatin1(HomeWidgetManager::kChannel));
  QVariantMap received;
  host.setMethodCallHandler(
      [&received](const corvelle::platform::MethodCall& call, corvelle::platform::MethodResult result) {
        received = call.arguments.toMap();
        result.success();
      });
  EXPECT_TRUE(runTask(HomeWidgetManager::updateLastInteraction()));
  EXPECT_EQ(received.value(QStringLiteral("lastResponse")).toString(), QStringLiteral("Start a conversation!"));
  EXPECT_EQ(received.value(QStringLiteral("quickPrompts")).toStringList().size(), 4);
  host.setMethodCallHandler(nullptr);
}
