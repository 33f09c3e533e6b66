/*
 * Checks what becomes of reminders, scheduled prompts, handed-over chats and home widget updates,
 * both when they succeed and when they are refused or fail. The reminder tests mostly run
 * handleBackgroundTask on fake services that log into a Recorded. The screen tests first make a
 * SchedulesScreen, which resets the shared singletons and points the session at a local Ollama
 * peer, and then a HostWindow with the main screen in it. That order matters, because the window
 * is then destroyed before the fixture resets the state the screen uses. Prompts come due by
 * moving the fixture's clock, and the tests answer them by clicking the dialog's buttons.
 */
#include "agents/agent_chat_handoff.h"
#include "chat_session/session_state.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/chat_store_testing.h"
#include "chat_store/stored_chats.h"
#include "chat_turns/stream_resume_manager.h"
#include "chat_turns/turn_completion.h"
#include "chat_turns/turn_dispatch.h"
#include "common/temp_home.h"
#include "l10n/localization.h"
#include "local_inference/inference_manager.h"
#include "ollama_peer.h"
#include "platform/method_channel.h"
#include "platform/preferences.h"
#include "schedules/background_task_entry.h"
#include "schedules/desktop_notifications.h"
#include "schedules/home_widget_manager.h"
#include "schedules/scheduled_prompt_manager.h"
#include "shell/main_app.h"
#include "shell/themes/app_theme.h"
#include "startup/message_rendering_wiring.h"
#include "widgets/desktop_surfaces.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::test::runTask;

namespace {

// What the fake services saw, in call order: ids holds the notifications asked for, fired the
// reminders moved on. notifyOk is the answer the fake notification gives.
struct Recorded {
  QList<int> ids;
  QStringList fired;
  bool notifyOk = true;
};

// The fakes keep a reference to r, so it must outlive the services and any task that still runs on
// them. Only the services a reminder needs are filled in.
BackgroundTaskServices fakeServices(Recorded& r) {
  BackgroundTaskServices services;
  services.getReminder = [](QString id) -> QCoro::Task<std::optional<Reminder>> {
    // The id "missing" plays a reminder that is no longer stored; any other id yields one with the
    // text "Stretch".
    if (id == QLatin1String("missing")) co_return std::nullopt;
    co_return Reminder{id, QStringLiteral("Stretch")};
  };
  services.handleFire = [&r](QString id) -> QCoro::Task<> {
    r.fired << id;
    co_return;
  };
  services.notify = [&r](int id, QString title, QString body) -> QCoro::Task<bool> {
    // Logged before the answer, so an attempt that fails also leaves its id here.
    r.ids << id;
    EXPECT_EQ(title, QStringLiteral("Reminder"));
    EXPECT_EQ(body, QStringLiteral("Stretch"));
    co_return r.notifyOk;
  };
  return services;
}

// Runs one background task to its end and returns its answer. The inputs go in as coroutine
// parameters, which are copied into the coroutine's frame; captures would live in the temporary
// lambda instead. The answer starts as false, so a task that never finishes does not read as a
// success.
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
  // Each character is added to 31 times the hash so far, starting from 0. So "a" gives 97, and
  // "ab" gives 97 * 31 + 98 = 3105.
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
  // The two entries are indexed next, so a shorter list has to end the test here.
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
  // The notification comes first and the reminder moves on only after it succeeded. A false answer
  // therefore fails the run and leaves fired empty.
  EXPECT_FALSE(run(QStringLiteral("reminder_fire"), input, fakeServices(failing)));
  EXPECT_TRUE(failing.fired.isEmpty());
}

TEST(ReminderNotifications, OtherTasksRunTheirConfiguration) {
  QStringList ran;
  BackgroundTaskServices services;
  // The only service supplied, so the task has to get here without using any of the reminder
  // services.
  services.runScheduledTask = [&ran](QString id) -> QCoro::Task<> {
    ran << id;
    co_return;
  };
  // Input without a configId is not an error: the run succeeds and starts nothing.
  EXPECT_TRUE(run(QStringLiteral("agent_task"), QVariantMap{}, services));
  EXPECT_TRUE(ran.isEmpty());
  EXPECT_TRUE(
      run(QStringLiteral("agent_task"), QVariantMap{{QStringLiteral("configId"), QStringLiteral("c7")}}, services));
  EXPECT_EQ(ran, QStringList({QStringLiteral("c7")}));
}

TEST(ReminderNotifications, WithoutASessionBusTheCallReportsFailure) {
  const QByteArray previous = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  // No bus listens at this path, so connecting fails whether or not the machine has a desktop
  // session.
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvelle-test-bus");
  // Starts as true, so the false expected below can only come from the call's own answer.
  bool shown = true;
  EXPECT_TRUE(runTask([](bool* out) -> QCoro::Task<> {
    *out = co_await DesktopNotifications::instance().show(5, QStringLiteral("Reminder"), QStringLiteral("x"));
  }(&shown)));
  EXPECT_FALSE(shown);
  // The environment belongs to the whole process, so the old address goes back for the tests that
  // follow.
  qputenv("DBUS_SESSION_BUS_ADDRESS", previous);
}

namespace {

// The window around the main screen; it keeps the snack bars shown over it.
class HostWindow : public QWidget, public SnackBarHost {
 public:
  QStringList snacks;
  // Owned by the window: adding it to the layout makes it a child, so it is destroyed with the
  // window.
  MainApp* screen = nullptr;
  void showSnackBar(const QString& text, int, const QString&, std::function<void()>) override { snacks << text; }
  void build() {
    AppTheme::apply();
    resize(1100, 760);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    screen = new MainApp();
    layout->addWidget(screen);
    // The spy has to listen before show(), since a startup that finishes while the window is being
    // shown would otherwise be missed and the wait would time out.
    QSignalSpy started(screen, &MainApp::startupFinished);
    show();
    EXPECT_TRUE(corvelle::test::waitUntil([&started]() { return !started.isEmpty(); }));
  }
};

// A screenshot of a widget when CORVELLE_SCREENSHOTS names a folder.
void shoot(QWidget* widget, const char* name) {
  const QString folder = qEnvironmentVariable("CORVELLE_SCREENSHOTS");
  if (folder.isEmpty() || !widget) return;
  QDir().mkpath(folder);
  // Lets pending layout and paint events run, so the picture shows the widget's current state.
  QApplication::processEvents();
  widget->grab().save(folder + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png"));
}

// Searches the application's top-level windows, so the caller needs no link to whoever opened the
// dialog. A hidden dialog does not count, which lets the tests use a null result as the sign that
// it has closed.
QDialog* shownPromptDialog() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->objectName() == QStringLiteral("scheduledPromptDialog")) return qobject_cast<QDialog*>(w);
  return nullptr;
}

// Makes one prompt due now and waits for its dialog.
QDialog* duePrompt(QDateTime& now, const QString& text) {
  // The prompt is set 60 seconds ahead and the clock then moves 90, which leaves it 30 seconds
  // overdue. From 8:00:00 it is due at 8:01:00 and checked at 8:01:30. The clock stays moved, so a
  // second call starts from 8:01:30.
  const auto id = ScheduledPromptManager::schedulePrompt(text, now.addSecs(60), QStringLiteral("Morning"));
  EXPECT_TRUE(id);
  now = now.addSecs(90);
  ScheduledPromptManager::checkForDuePrompts();
  QDialog* dialog = nullptr;
  // The dialog may appear only once the event loop runs, so this polls for it and keeps the
  // pointer it finds. On a timeout the result is null, which callers must check before they use
  // it.
  EXPECT_TRUE(corvelle::test::waitUntil([&dialog]() { return (dialog = shownPromptDialog()) != nullptr; }));
  return dialog;
}

// Puts the app's shared state at a known start for one test and clears it again afterwards.
// Members are destroyed in reverse order, so the temporary home outlasts the peer.
struct SchedulesScreen {
  corvelle::test::TempHome home;
  corvelle::test::OllamaPeer peer;
  QDateTime now = QDateTime(QDate(2026, 3, 2), QTime(8, 0));

  SchedulesScreen() {
    resetChatStoresForTesting();
    resetSessionForTesting();
    TurnDispatch::instance().resetForTesting();
    StreamResumeManager::instance().clearResumeState();
    InferenceManager::instance().resetForTesting();
    InferenceManager::instance().setModeSync(InferenceMode::Online);
    ScheduledPromptManager::resetForTesting();
    // Set after the reset, so that the reset cannot undo it. The clock reads this object's now, so
    // the manager must not use it once the fixture is gone; the destructor resets the manager
    // first.
    ScheduledPromptManager::setClockForTesting([this]() { return now; });
    // The scripted reply is one line of text followed by the line that ends the stream, so a turn
    // can run to completion without a real model.
    peer.stream = {{corvelle::test::OllamaPeer::line("Here is your plan.")}, {corvelle::test::OllamaPeer::doneLine()}};
    auto& prefs = corvelle::platform::Preferences::instance();
    session().sharedPrefs = &prefs;
    session().ollamaHost = peer.url();
    // Title generation could send requests of its own, and the tests count the peer's requests
    // exactly.
    prefs.setBool(QStringLiteral("generateTitles"), false);
  }
  ~SchedulesScreen() {
    ScheduledPromptManager::resetForTesting();
    resetChatStoresForTesting();
    resetSessionForTesting();
  }
};

}  // namespace

TEST(ScheduledPromptDialog, DismissAndSendNowAnswerTheManagerOnTheMainScreen) {
  SchedulesScreen fixture;
  HostWindow window;
  window.build();
  ScheduledPromptManager::initialize();

  // Dismiss: off the due list, neither pending nor completed, nothing sent.
  QDialog* dialog = duePrompt(fixture.now, QStringLiteral("Plan my day"));
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("scheduledPromptTitle"))->text(), QStringLiteral("Morning"));
  EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("scheduledPromptText"))->text(), QStringLiteral("Plan my day"));
  // Shows the time the prompt was set for, 8:01, although the clock already stands at 8:01:30.
  EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("scheduledPromptWhen"))->text(),
            QStringLiteral("Scheduled for 8:01 AM on Mar 2"));
  shoot(dialog, "scheduled_prompt_dialog");
  // Escape does not close it: only its buttons answer.
  QTest::keyClick(dialog, Qt::Key_Escape);
  EXPECT_TRUE(dialog->isVisible());
  // The prompt counts as pending for as long as its dialog waits for an answer.
  EXPECT_EQ(ScheduledPromptManager::pendingNotifications().size(), 1);
  dialog->findChild<QPushButton*>(QStringLiteral("scheduledDismiss"))->click();
  EXPECT_TRUE(corvelle::test::waitUntil([]() { return shownPromptDialog() == nullptr; }));
  EXPECT_TRUE(ScheduledPromptManager::pendingNotifications().isEmpty());
  EXPECT_TRUE(ScheduledPromptManager::completedPrompts().isEmpty());
  // Dismissing does not delete the prompt; it stays in the full list.
  EXPECT_EQ(ScheduledPromptManager::allPrompts().size(), 1);

  // Send Now without a model, or while a reply runs: not sent, said so, and not lost: not
  // completed, and shown again at the next check.
  const QString selectModel = QStringLiteral("Please select a model first to execute the prompt");
  // Each case breaks just one condition: the first has no model but is idle, the second has a
  // model but a reply is running. Both are expected to show the same message.
  const struct {
    std::optional<QString> model;
    bool replyIdle;
  } refused[] = {{std::nullopt, true}, {QStringLiteral("llama3"), false}};
  for (const auto& c : refused) {
    session().currentModelName = c.model;
    session().replyIdle = c.replyIdle;
    window.snacks.clear();
    dialog = duePrompt(fixture.now, QStringLiteral("Refused"));
    ASSERT_NE(dialog, nullptr);
    dialog->findChild<QPushButton*>(QStringLiteral("scheduledSendNow"))->click();
    // Checked right after the click without waiting, so the refusal has to be reported during the
    // click itself.
    EXPECT_EQ(window.snacks, QStringList({selectModel}));
    EXPECT_TRUE(ScheduledPromptManager::completedPrompts().isEmpty());
    EXPECT_TRUE(ScheduledPromptManager::pendingNotifications().isEmpty());
    EXPECT_TRUE(corvelle::test::waitUntil([]() { return shownPromptDialog() == nullptr; }));
    // The clock needs no further move, because the refused prompt is already overdue.
    ScheduledPromptManager::checkForDuePrompts();
    EXPECT_TRUE(corvelle::test::waitUntil([&dialog]() { return (dialog = shownPromptDialog()) != nullptr; }));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("scheduledPromptText"))->text(), QStringLiteral("Refused"));
    // Takes the prompt out of the way; otherwise it could come up again in the next round in place
    // of the one scheduled there.
    dialog->findChild<QPushButton*>(QStringLiteral("scheduledDismiss"))->click();
    EXPECT_TRUE(corvelle::test::waitUntil([]() { return shownPromptDialog() == nullptr; }));
  }
  // Covers everything up to here: neither the dismissals nor the refused sends reached the peer.
  EXPECT_TRUE(fixture.peer.requests().empty());

  // Send Now with a model and no reply running: the text goes out as the person's message
  // of the open chat through the normal send path.
  session().currentModelName = QStringLiteral("llama3");
  session().replyIdle = true;
  window.snacks.clear();
  dialog = duePrompt(fixture.now, QStringLiteral("Plan my week"));
  ASSERT_NE(dialog, nullptr);
  dialog->findChild<QPushButton*>(QStringLiteral("scheduledSendNow"))->click();
  // Both parts are needed. replyIdle is still true just before the send starts, and a request
  // alone does not mean that the reply has ended.
  EXPECT_TRUE(
      corvelle::test::waitUntil([&fixture]() { return !fixture.peer.requests().empty() && session().replyIdle; }));
  ASSERT_EQ(fixture.peer.requests().size(), 1u);
  // Searches the whole request as text, so the check does not depend on where the message sits in
  // it.
  EXPECT_NE(fixture.peer.requests()[0].dump().find("Plan my week"), std::string::npos);
  ASSERT_FALSE(messages().isEmpty());
  bool asked = false;
  for (const auto& m : messages())
    asked = asked || (m.authorId == user().id && m.text == QStringLiteral("Plan my week"));
  EXPECT_TRUE(asked);
  EXPECT_TRUE(window.snacks.isEmpty());
  // Only the prompt that was sent counts; the dismissed and the refused ones were never completed.
  EXPECT_EQ(ScheduledPromptManager::completedPrompts().size(), 1);
}

TEST(ScheduledPromptDialog, APromptDueWhileNoScreenIsShownWaitsForTheNextScreen) {
  SchedulesScreen fixture;
  {
    // The inner block destroys the window while the fixture lives on, which leaves the manager
    // without a screen.
    HostWindow window;
    window.build();
    ScheduledPromptManager::initialize();
    EXPECT_TRUE(ScheduledPromptManager::isChecking());
  }
  // The screen stopped the check when it went; a due prompt that reaches no one stays due.
  EXPECT_FALSE(ScheduledPromptManager::isChecking());
  ASSERT_TRUE(ScheduledPromptManager::schedulePrompt(QStringLiteral("Later"), fixture.now.addSecs(60)));
  fixture.now = fixture.now.addSecs(90);
  // Called by hand because the regular check has stopped.
  ScheduledPromptManager::checkForDuePrompts();
  // Gives a dialog that was only queued the chance to appear, so that finding none means
  // something.
  QApplication::processEvents();
  EXPECT_EQ(shownPromptDialog(), nullptr);
  EXPECT_TRUE(ScheduledPromptManager::pendingNotifications().isEmpty());
  // The flag has to stay false, or the next check would pass over the prompt. The fixture reset
  // the manager, so the first entry is the one scheduled above.
  EXPECT_FALSE(ScheduledPromptManager::allPrompts()[0].hasBeenNotified);

  HostWindow window;
  window.build();
  ScheduledPromptManager::checkForDuePrompts();
  QDialog* dialog = nullptr;
  EXPECT_TRUE(corvelle::test::waitUntil([&dialog]() { return (dialog = shownPromptDialog()) != nullptr; }));
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("scheduledPromptText"))->text(), QStringLiteral("Later"));
  dialog->findChild<QPushButton*>(QStringLiteral("scheduledDismiss"))->click();
}

TEST(ChatHandoff, TheMainScreenOpensAHandedOverChatOnceAndAfterARunningReply) {
  SchedulesScreen fixture;
  auto& prefs = corvelle::platform::Preferences::instance();
  // The messages are stored as a string that itself holds JSON, not as a nested array.
  nlohmann::ordered_json entry = {{"title", "Trip"},
                                  {"uuid", "chat-42"},
                                  {"messages", R"([{"role":"user","content":"Where to?"}])"},
                                  {"createdAt", "2026-03-01T08:00:00.000"}};
  ASSERT_TRUE(ChatListStore::instance().append(QString::fromStdString(entry.dump())));
  // A setting of this one chat. The check below expects thinking to be off, which shows that
  // opening the chat also loads its own settings.
  prefs.setBool(thinkingEnabledKey(QStringLiteral("chat-42")), false);
  HostWindow window;
  window.build();
  auto& handoff = AgentChatHandoff::instance();
  const QString chat = QStringLiteral("chat-42");
  // True only when the whole chat has arrived: its id, its single message and its thinking
  // setting. The size is tested before the index, so an empty list is never read.
  auto opened = [&chat]() {
    return session().currentChatUuid == chat && messages().size() == 1 &&
           messages()[0].text == QStringLiteral("Where to?") && !session().chatThinkingEnabled;
  };

  handoff.setPendingOpenChatUuid(chat);
  // No waiting here: with the screen shown and no reply running, the chat has to open within the
  // call that hands it over.
  EXPECT_TRUE(opened());
  EXPECT_FALSE(handoff.pendingOpenChatUuid());

  // Consumed once: a new chat afterwards is not undone by the old hand-off.
  startNewChat();
  // Makes the screen look for a hand-off again, which would bring the old chat back if it had not
  // been consumed.
  window.screen->refresh();
  QApplication::processEvents();
  EXPECT_FALSE(session().currentChatUuid);

  // A chat that is not stored leaves the open chat as it is.
  handoff.setPendingOpenChatUuid(QStringLiteral("gone"));
  EXPECT_FALSE(session().currentChatUuid);
  // The unknown id is consumed too, so it is not tried again on later refreshes.
  EXPECT_FALSE(handoff.pendingOpenChatUuid());

  // While a reply runs the chat is not switched under it; it opens once the reply is done.
  session().replyIdle = false;
  handoff.setPendingOpenChatUuid(chat);
  QApplication::processEvents();
  EXPECT_FALSE(session().currentChatUuid);
  // Still pending after the events have run, so the hand-off is put off and not dropped.
  EXPECT_EQ(handoff.pendingOpenChatUuid(), chat);
  session().replyIdle = true;
  window.screen->refresh();
  EXPECT_TRUE(corvelle::test::waitUntil(opened));
  EXPECT_FALSE(handoff.pendingOpenChatUuid());
  // The hand-off object is shared by the whole process, so nothing may stay pending for the next
  // test.
  handoff.setPendingOpenChatUuid(std::nullopt);
}

TEST(HomeWidget, UpdateWithoutAHandlerFailsQuietlyAndWithOneSendsThePayload) {
  // Starts as true, so that false has to come from the update, which finds no handler on the
  // channel yet.
  bool taken = true;
  EXPECT_TRUE(runTask([](bool* out) -> QCoro::Task<> { *out = co_await HomeWidgetManager::updateWidget(); }(&taken)));
  EXPECT_FALSE(taken);

  corvelle::platform::MethodChannel host(QString::fromLatin1(HomeWidgetManager::kChannel));
  QVariantMap received;
  host.setMethodCallHandler(
      [&received](const corvelle::platform::MethodCall& call, corvelle::platform::MethodResult result) {
        // Each call replaces the one before, so the checks see the latest payload.
        received = call.arguments.toMap();
        result.success();
      });
  EXPECT_TRUE(runTask(HomeWidgetManager::updateLastInteraction()));
  EXPECT_EQ(received.value(QStringLiteral("lastResponse")).toString(), QStringLiteral("Start a conversation!"));
  EXPECT_EQ(received.value(QStringLiteral("quickPrompts")).toStringList().size(), 4);
  // The widget's texts follow the app's language.
  Localization::instance().apply(QLocale(QStringLiteral("de")));
  EXPECT_TRUE(runTask(HomeWidgetManager::updateLastInteraction()));
  // Back to English before the results are compared; the payload received above keeps its German
  // texts.
  Localization::instance().apply(QLocale(QStringLiteral("en")));
  EXPECT_EQ(received.value(QStringLiteral("lastResponse")).toString(),
            lookupAppLocalizations(QLocale(QStringLiteral("de")))->homeWidgetStartConversation());
  // If the German text were missing and fell back to English, the comparison above would still
  // pass; this one would not.
  EXPECT_NE(received.value(QStringLiteral("lastResponse")).toString(), QStringLiteral("Start a conversation!"));
  EXPECT_EQ(received.value(QStringLiteral("quickPrompts")).toStringList().value(0),
            lookupAppLocalizations(QLocale(QStringLiteral("de")))->homeWidgetPromptFocus());
  // The handler writes to a local that is destroyed before the channel, so it is removed first.
  host.setMethodCallHandler(nullptr);
}

TEST(HomeWidget, EachCompletedTurnTellsTheWidgetItsLastInteraction) {
  SchedulesScreen fixture;
  HostWindow window;
  window.build();
  wireMessageRendering();
  ScheduledPromptManager::initialize();
  corvelle::platform::MethodChannel host(QString::fromLatin1(HomeWidgetManager::kChannel));
  int updates = 0;
  host.setMethodCallHandler(
      [&updates](const corvelle::platform::MethodCall& call, corvelle::platform::MethodResult result) {
        // Other calls on the channel are answered as well but not counted.
        if (call.method == QStringLiteral("updateWidget")) ++updates;
        result.success();
      });

  session().currentModelName = QStringLiteral("llama3");
  session().replyIdle = true;
  for (const QString& text : {QStringLiteral("First"), QStringLiteral("Second")}) {
    // Ties the updates to the requests. In the first round both are 0 and one update must follow;
    // in the second both must be 1. A surplus update from the first turn that has arrived by then
    // fails the check before the second send.
    const std::size_t before = fixture.peer.requests().size();
    QDialog* dialog = duePrompt(fixture.now, text);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(updates, static_cast<int>(before));
    dialog->findChild<QPushButton*>(QStringLiteral("scheduledSendNow"))->click();
    EXPECT_TRUE(corvelle::test::waitUntil([&updates, before]() { return updates == static_cast<int>(before) + 1; }));
  }
  EXPECT_EQ(fixture.peer.requests().size(), 2u);
  host.setMethodCallHandler(nullptr);
  // The hook is shared by the whole process; left in place, turns in later tests would still call
  // it.
  TurnHooks::instance().lastInteraction = nullptr;
}
