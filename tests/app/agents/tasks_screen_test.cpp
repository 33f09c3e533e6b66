// The tasks screen, its cards and the archive over the app's own runtime, which runs tasks
// through a scripted driver and a small tool gate: a launched task shows under "Today"
// without a refresh, a running one can be neither archived nor deleted, and archiving,
// deleting and "Clear all" go through their questions. Screenshots of both screens in light,
// dark and Arabic when CORVELLE_SCREENSHOT_DIR is set.

#include "agent_core_support.h"
#include "agents/agent_runtime.h"
#include "agents/model/agent_model_ref.h"
#include "agents/ui/screen_task_archive.h"
#include "agents/ui/screen_tasks.h"
#include "agents/ui/task_card.h"
#include "chat_store/chat_time.h"
#include "common/await_result.h"
#include "common/temp_home.h"
#include "l10n/localization.h"
#include "platform/preferences.h"
#include "shell/themes/app_theme.h"
#include "startup/persona_turn_wiring.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

using namespace corvelle::app;
using namespace corvelle::test;
using corvelle::platform::StreamChannel;

namespace {

// Stays in place until the program ends, because the runtime that keeps its store there outlives
// this suite.
TempHome* sharedHome = nullptr;

class TasksScreen : public ::testing::Test {
 protected:
  // The steps a driver plays. The factory in SetUp reads the list when it makes a driver, so a
  // test fills it before it launches a task.
  QList<ScriptLine> script;
  // A Hold step in the script waits on this channel, which lets a test look at a task in the
  // middle of its run. Adding a value lets the run go on.
  std::shared_ptr<StreamChannel<int>> hold = StreamChannel<int>::create();

  static void SetUpTestSuite() {
    // The app's one runtime keeps its store for the whole program: one home for every test.
    if (!sharedHome) sharedHome = new TempHome();
  }

  // The runtime is shared by the whole program while the fixture is new for each test. The driver
  // factory captures this fixture, so it has to be set again here; the one from the test before
  // would read the script of a fixture that is gone.
  void SetUp() override {
    Localization::instance().apply(QLocale(QStringLiteral("en_US")));
    auto& runtime = AgentRuntime::instance();
    // The plain callbacks deny an approval and answer a tool call with an empty text, so neither
    // waits for a user.
    runtime.configure([](QString, int) -> QCoro::Task<ApprovalOutcome> { co_return ApprovalOutcome::deny; },
                      [](QString, nlohmann::ordered_json, std::optional<QString>,
                         std::shared_ptr<ToolCancelToken>) -> QCoro::Task<QString> { co_return QString(); });
    runtime.setDriverFactory(
        [this](AgentDriverContext context) { return std::make_unique<ScriptedDriver>(script, std::move(context)); });
    runtime.setToolGateFactory([](const AgentTask& task, AgentApprovalRequest request, std::optional<int>) {
      return std::make_unique<SmallToolGate>(task, std::move(request), QSet<QString>{});
    });
  }

  // Leaves the shared runtime empty for the next test. The order matters: the held run is let go
  // first, then the runs have to end, and then the tasks are deleted, since the runtime refuses to
  // delete one that is running.
  void TearDown() override {
    // Needed even if the test released the run itself: a failed ASSERT can leave the test before
    // that point, and the wait below would then run until its timeout.
    hold->add(1);
    auto& runtime = AgentRuntime::instance();
    waitUntil([&] {
      for (const auto& t : runtime.listTasks())
        if (runtime.isActive(t.id)) return false;
      return true;
    });
    for (const auto& t : runtime.listTasks()) runtime.deleteTask(t.id);
    // Archived tasks are not in the first list, so they need a loop of their own.
    for (const auto& t : runtime.listArchivedTasks()) runtime.deleteTask(t.id);
    // The helpers search the top-level widgets of the whole application, so a dialog left by one
    // test could be taken for the question of the next.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<QDialog*>(w)) w->deleteLater();
    QApplication::processEvents();
  }

  // Uses one text as the goal and as the request, with a model "m", an empty scope and a single
  // tool. The task returned shows the state at launch; use waitForEnd to get the state after the
  // run.
  AgentTask launch(const QString& request) {
    return resultOf(AgentRuntime::instance().launchAdHoc(Goal{request, {}, {}, {}}, QStringLiteral("m"), request,
                                                         emptyScopeJson(), {QStringLiteral("calculator")}));
  }

  // Loads the task again after the run, because the copy from launch doesn't change with it. The
  // task must still be stored, as the result is read without a check.
  AgentTask waitForEnd(const QString& id) {
    auto& runtime = AgentRuntime::instance();
    EXPECT_TRUE(waitUntil([&] { return !runtime.isActive(id); }));
    return *runtime.loadTask(id);
  }

  // Gives null when the screen has no card for the task. The tests look a card up again after the
  // task has changed instead of keeping the old pointer.
  static TaskCard* card(QWidget& screen, const QString& id) {
    return screen.findChild<TaskCard*>(QStringLiteral("taskCard_") + id);
  }

  // The question the screen put up, answered with its red button or its cancel button.
  static bool answer(bool confirm) {
    // The question may come up a little later than the call that asks, so it is waited for. Only a
    // visible one counts, since a closed dialog can remain among the top-level widgets for a
    // while. If none shows up, the result is false and the caller's ASSERT stops the test.
    QDialog* dialog = nullptr;
    waitUntil([&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("taskQuestion") && w->isVisible()) dialog = qobject_cast<QDialog*>(w);
      return dialog != nullptr;
    });
    if (!dialog) return false;
    dialog
        ->findChild<QPushButton*>(confirm ? QStringLiteral("taskQuestionConfirm")
                                          : QStringLiteral("taskQuestionCancel"))
        ->click();
    // Gives the code that waits for the answer a chance to go on before the test checks what it
    // did.
    QApplication::processEvents();
    return true;
  }

  // Reads the labels with the given object name in the order of the widget tree. The test is for
  // labels hidden on purpose, so a header counts even if the screen around it is not shown.
  static QStringList headers(QWidget& screen, const char* name) {
    QStringList out;
    for (auto* label : screen.findChildren<QLabel*>(QLatin1String(name)))
      if (!label->isHidden() && label->parent()) out << label->text();
    return out;
  }

  // Searches from the window and not from the screen, since the message need not be a child of the
  // screen. It returns the first label's text, or an empty text if no message is up.
  static QString snackText(QWidget& screen) {
    for (auto* label : screen.window()->findChildren<QLabel*>(QStringLiteral("snackBarText"))) return label->text();
    return {};
  }
};

TEST_F(TasksScreen, EmptyHistoryOffersTheLaunchSheetAndTheTabsTheirEmptyStates) {
  ScreenTasks screen;
  screen.resize(480, 640);
  screen.show();
  auto* body = screen.findChild<QStackedWidget*>(QStringLiteral("tasksTab"));
  EXPECT_EQ(body->currentWidget()->objectName(), QStringLiteral("tasksEmptyState"));
  EXPECT_TRUE(body->currentWidget()->findChild<QPushButton*>(QStringLiteral("tasksEmptyStart")));
  // Gathers the texts of the current page alone, so a label on another page of the stack can't
  // satisfy the check.
  const QStringList shown = [&] {
    QStringList texts;
    for (auto* label : body->currentWidget()->findChildren<QLabel*>())
      if (!label->isHidden()) texts << label->text();
    return texts;
  }();
  EXPECT_TRUE(shown.contains(QStringLiteral("No agent tasks yet.")));

  auto* tabs = screen.findChild<QTabWidget*>(QStringLiteral("tasksTabs"));
  auto* history = screen.findChild<QToolButton*>(QStringLiteral("tasksHistory"));
  auto* fab = screen.findChild<QPushButton*>(QStringLiteral("tasksNewTask"));
  EXPECT_TRUE(history->isVisible() && fab->isVisible());
  // Index 0 is the history, 1 the skills and 2 the scheduled tasks. The archive and new-task
  // buttons belong to the history: they must go on this tab and come back with index 0.
  tabs->setCurrentIndex(2);
  EXPECT_EQ(screen.findChild<QLabel*>(QStringLiteral("tasksScheduledEmpty"))->text(),
            QStringLiteral("No scheduled tasks yet.\nOpen a completed task and tap ⋮ → Schedule."));
  EXPECT_FALSE(history->isVisible() || fab->isVisible());
  tabs->setCurrentIndex(1);
  EXPECT_EQ(screen.findChild<QLabel*>(QStringLiteral("tasksSkillsEmpty"))->text(), QStringLiteral("No skills yet."));
  tabs->setCurrentIndex(0);
  EXPECT_TRUE(history->isVisible() && fab->isVisible());
}

TEST_F(TasksScreen, ALaunchedTaskShowsUnderTodayAndCannotLeaveWhileItRuns) {
  // As the app opens it: a dialog over the main window, which shows the screen's messages.
  QWidget mainWindow;
  QDialog surface(&mainWindow);
  auto* layout = new QVBoxLayout(&surface);
  auto* shown = new ScreenTasks(&surface);
  layout->addWidget(shown);
  surface.resize(480, 640);
  surface.show();
  ScreenTasks& screen = *shown;
  // The run thinks and then stops at the hold, so the checks up to hold->add see a running task.
  // After that it calls the tool and finishes.
  script = {Think{"Adding."}, Hold{hold}, CallTool{"calculator", ToolArgs{{"expression", "2+2"}}}, Finish{"**4**"}};
  const AgentTask task = launch(QStringLiteral("Add two and two"));

  // Nothing here asks the screen to refresh. The card has to appear through the runtime's own news
  // of the new task.
  ASSERT_TRUE(waitUntil([&] { return card(screen, task.id) != nullptr; }));
  // The history shows its group names in capitals, while the archive shows them as "Today".
  EXPECT_EQ(headers(screen, "tasksGroupHeader"), QStringList{QStringLiteral("TODAY")});
  TaskCard* running = card(screen, task.id);
  EXPECT_TRUE(running->statusLabel().startsWith(QStringLiteral("Running · ")));
  // A running task has no result yet, so the preview falls back to the goal.
  EXPECT_EQ(running->previewText(), QStringLiteral("Goal: Add two and two"));

  // The menu keeps archive and delete off; the keys and drags say why and keep the task.
  std::unique_ptr<QMenu> menu(running->buildMenu(&screen));
  // Looks in the menu that the pointer holds at the time of the call, so the same lambda serves
  // the second menu after the reset below.
  const auto action = [&](const char* name) { return menu->findChild<QAction*>(QLatin1String(name)); };
  EXPECT_FALSE(action("taskCardArchive")->isEnabled());
  EXPECT_FALSE(action("taskCardDelete")->isEnabled());
  running->dismiss(true);
  EXPECT_EQ(snackText(screen), QStringLiteral("Stop the task before archiving/deleting it."));
  running->askDelete();
  running->dismiss(false);
  // A question put up with a delay would appear now. Without this step the loop below could pass
  // simply because it looked too early.
  QApplication::processEvents();
  for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_NE(w->objectName(), QStringLiteral("taskQuestion"));
  // The runtime refuses it too.
  AgentRuntime::instance().deleteTask(task.id);
  AgentRuntime::instance().archiveTask(task.id);
  // Checks that the task is still there before the next line reads its archived flag.
  ASSERT_TRUE(AgentRuntime::instance().loadTask(task.id));
  EXPECT_FALSE(AgentRuntime::instance().loadTask(task.id)->archived);

  hold->add(1);
  waitForEnd(task.id);
  // The runtime can be done before the screen has updated, so the label is waited for, with the
  // card looked up anew on each try.
  ASSERT_TRUE(waitUntil([&] {
    auto* c = card(screen, task.id);
    return c && c->statusLabel() == QLatin1String("Achieved");
  }));
  // The result was "**4**"; the preview shows it without the Markdown signs.
  EXPECT_EQ(card(screen, task.id)->previewText(), QStringLiteral("4"));
  // A menu keeps the state it was built with, so a new one is needed to see the entries of the
  // finished task.
  menu.reset(card(screen, task.id)->buildMenu(&screen));
  EXPECT_TRUE(action("taskCardArchive")->isEnabled());
  EXPECT_TRUE(action("taskCardDelete")->isEnabled());
}

// The launch sheet opened from a chat starts tasks bound to it; one opened from a chat not yet
// stored binds none.
TEST_F(TasksScreen, ATaskLaunchedFromAChatIsBoundToThatChat) {
  script = {Finish{"done"}};
  // The empty text stands for a chat that isn't stored. The task must then have no chat id at all,
  // which is not the same as an empty one.
  for (const QString& chat : {QStringLiteral("c7"), QString()}) {
    TaskLaunchRequest request{Goal{"Sum", {}, {}, {}},
                              QStringLiteral("m"),
                              QStringLiteral("Sum"),
                              FsScope::empty(),
                              {QStringLiteral("calculator")}};
    // The launch gives back just the id, so the bound chat is read from the stored task once the
    // run has ended.
    const QString id = resultOf(agentLaunchForChat(chat)(request));
    const AgentTask task = waitForEnd(id);
    EXPECT_EQ(task.chatId, chat.isEmpty() ? std::nullopt : std::optional<QString>(chat));
  }
}

TEST_F(TasksScreen, ArchiveThenDeleteAndClearAllAskFirst) {
  script = {Finish{"done"}};
  QStringList ids;
  // Each task ends before the next starts, so none is running when the drags and menus below
  // archive them.
  for (const char* request : {"First", "Second", "Third"}) {
    ids << launch(QString::fromLatin1(request)).id;
    waitForEnd(ids.last());
  }
  ScreenTasks screen;
  screen.resize(480, 640);
  screen.show();
  ASSERT_TRUE(card(screen, ids[0]) && card(screen, ids[2]));

  // A drag towards the end edge archives at once; a short one does nothing.
  TaskCard* dragged = card(screen, ids[0]);
  const int y = dragged->height() / 2;
  // The drag covers 30 pixels, from 40 to 70, which is too short to archive. The card must survive
  // it, because the same card is dragged again.
  QTest::mousePress(dragged, Qt::LeftButton, {}, QPoint(40, y));
  QTest::mouseMove(dragged, QPoint(70, y));
  QTest::mouseRelease(dragged, Qt::LeftButton, {}, QPoint(70, y));
  QApplication::processEvents();
  EXPECT_FALSE(AgentRuntime::instance().loadTask(ids[0])->archived);
  QTest::mousePress(dragged, Qt::LeftButton, {}, QPoint(40, y));
  // A step on the way makes this a drag in stages, as from a real mouse. It ends half a card's
  // width from where it began, far enough to archive.
  QTest::mouseMove(dragged, QPoint(120, y));
  QTest::mouseMove(dragged, QPoint(40 + dragged->width() / 2, y));
  QTest::mouseRelease(dragged, Qt::LeftButton, {}, QPoint(40 + dragged->width() / 2, y));
  // Read without waiting: the task must be archived by the time the release returns. The card may
  // leave the screen later, so that is waited for.
  EXPECT_TRUE(AgentRuntime::instance().loadTask(ids[0])->archived);
  ASSERT_TRUE(waitUntil([&] { return !card(screen, ids[0]); }));

  // Archive from the menu: at once, no question; the card leaves the history.
  for (const QString& id : ids.mid(1)) {
    std::unique_ptr<QMenu> menu(card(screen, id)->buildMenu(&screen));
    menu->findChild<QAction*>(QStringLiteral("taskCardArchive"))->trigger();
  }
  ASSERT_TRUE(waitUntil([&] { return !card(screen, ids[0]) && !card(screen, ids[2]); }));
  EXPECT_EQ(AgentRuntime::instance().listArchivedTasks().size(), 3);

  ScreenTaskArchive archive;
  archive.resize(480, 640);
  archive.show();
  EXPECT_EQ(headers(archive, "archiveGroupHeader"), QStringList{QStringLiteral("Today")});
  auto* row = archive.findChild<TaskArchiveRow*>(QStringLiteral("archive_") + ids[1]);
  ASSERT_TRUE(row);
  // The subtitle begins with the model and the status. The test leaves open what follows the
  // second dot.
  EXPECT_TRUE(row->subtitle().startsWith(QStringLiteral("m · done · ")));
  EXPECT_EQ(row->findChild<QLabel*>(QStringLiteral("archiveWhen"))->text(), QStringLiteral("just now"));

  // Deleting a row asks; "Cancel" keeps it, "Delete" removes it.
  row->askDelete();
  ASSERT_TRUE(answer(false));
  // All three are still there after "Cancel", so asking alone has removed nothing.
  EXPECT_EQ(AgentRuntime::instance().listArchivedTasks().size(), 3);
  row->askDelete();
  ASSERT_TRUE(answer(true));
  ASSERT_TRUE(waitUntil([&] { return !archive.findChild<TaskArchiveRow*>(QStringLiteral("archive_") + ids[1]); }));
  // A deleted task is gone from the store itself and not merely from the archive's list.
  EXPECT_FALSE(AgentRuntime::instance().loadTask(ids[1]));

  // "Clear all": cancelled deletes nothing; confirmed empties the archive.
  auto clearing = archive.clearAll();
  // clearAll has put up its question and is waiting. The answer has to come before finish, which
  // would otherwise wait for a question that nobody answers.
  ASSERT_TRUE(answer(false));
  finish(std::move(clearing));
  // Two are left, the first and the third, since the second was deleted from its row above.
  EXPECT_EQ(AgentRuntime::instance().listArchivedTasks().size(), 2);
  clearing = archive.clearAll();
  ASSERT_TRUE(answer(true));
  finish(std::move(clearing));
  EXPECT_TRUE(AgentRuntime::instance().listArchivedTasks().isEmpty());
  ASSERT_TRUE(waitUntil([&] { return archive.findChildren<TaskArchiveRow*>().isEmpty(); }));
  EXPECT_EQ(archive.findChild<QLabel*>(QStringLiteral("archiveEmptyTitle"))->text(),
            QStringLiteral("No archived tasks yet."));
}

TEST_F(TasksScreen, ACardDeletesOnlyAfterTheQuestion) {
  script = {Finish{"done"}};
  const QString id = launch(QStringLiteral("Delete me")).id;
  waitForEnd(id);
  ScreenTasks screen;
  screen.resize(480, 640);
  screen.show();
  ASSERT_TRUE(card(screen, id));
  // The menu key opens the card's menu at the card, with the finished task's entries on.
  QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(), card(screen, id)->mapToGlobal(QPoint()));
  // A keyboard event is sent directly to the card, as the menu key would do, so no right click is
  // needed.
  QApplication::sendEvent(card(screen, id), &key);
  QMenu* menu = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == QLatin1String("taskCardMenu") && w->isVisible()) menu = qobject_cast<QMenu*>(w);
    return menu != nullptr;
  }));
  EXPECT_TRUE(menu->findChild<QAction*>(QStringLiteral("taskCardDelete"))->isEnabled());
  // The menu is closed before the key press below, as an open popup takes keyboard input for
  // itself.
  menu->close();
  card(screen, id)->setFocus();
  QTest::keyClick(card(screen, id), Qt::Key_Delete);
  // The question names the task it deletes.
  QLabel* subject = nullptr;
  // Waits for the question and picks up its subject label in one go. The question stays open for
  // the checks, and answer finds it again afterwards.
  ASSERT_TRUE(waitUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == QLatin1String("taskQuestion") && w->isVisible())
        subject = w->findChild<QLabel*>(QStringLiteral("taskQuestionSubject"));
    return subject != nullptr;
  }));
  EXPECT_EQ(subject->text(), QStringLiteral("Delete me"));
  // Plain text shows a title with tags in it as it was written instead of rendering it.
  EXPECT_EQ(subject->textFormat(), Qt::PlainText);
  ASSERT_TRUE(answer(false));
  EXPECT_TRUE(AgentRuntime::instance().loadTask(id));
  // The card is still there after the cancel, and the same key must be able to ask again.
  QTest::keyClick(card(screen, id), Qt::Key_Delete);
  ASSERT_TRUE(answer(true));
  ASSERT_TRUE(waitUntil([&] { return !card(screen, id); }));
  EXPECT_FALSE(AgentRuntime::instance().loadTask(id));
}

// The empty archive's hint names the way a card archives: rightwards left to right, leftwards
// in Arabic.
TEST_F(TasksScreen, TheEmptyArchiveHintNamesTheWayACardArchives) {
  struct Case {
    const char* locale;
    Qt::LayoutDirection direction;
    QString word;
  };
  script = {Finish{"done"}};
  for (const Case& c : {Case{"en_US", Qt::LeftToRight, QStringLiteral("right")},
                        Case{"ar_EG", Qt::RightToLeft, QStringLiteral("اليسار")}}) {
    SCOPED_TRACE(c.locale);
    // This changes the texts. The layout direction is set by hand on each screen below.
    Localization::instance().apply(QLocale(QLatin1String(c.locale)));
    ScreenTaskArchive archive;
    archive.setLayoutDirection(c.direction);
    archive.show();
    // The hint belongs to the empty archive, so it is read before this round archives a task.
    EXPECT_TRUE(archive.findChild<QLabel*>(QStringLiteral("archiveEmptyHint"))->text().contains(c.word));

    const QString id = launch(QStringLiteral("Swipe me")).id;
    waitForEnd(id);
    ScreenTasks screen;
    screen.setLayoutDirection(c.direction);
    screen.resize(480, 640);
    screen.show();
    TaskCard* dragged = card(screen, id);
    ASSERT_TRUE(dragged);
    const int y = dragged->height() / 2;
    const bool rtl = c.direction == Qt::RightToLeft;
    // The drag starts 40 pixels inside the start edge and covers half the card. On a card 440
    // pixels wide it goes from 40 to 260 left to right, and from 400 to 180 in Arabic.
    const int from = rtl ? dragged->width() - 40 : 40;
    const int to = rtl ? from - dragged->width() / 2 : from + dragged->width() / 2;
    QTest::mousePress(dragged, Qt::LeftButton, {}, QPoint(from, y));
    QTest::mouseMove(dragged, QPoint((from + to) / 2, y));
    QTest::mouseMove(dragged, QPoint(to, y));
    QTest::mouseRelease(dragged, Qt::LeftButton, {}, QPoint(to, y));
    EXPECT_TRUE(AgentRuntime::instance().loadTask(id)->archived);
    // The second round needs an empty archive again, or its hint would not be shown.
    AgentRuntime::instance().deleteTask(id);
  }
  // The language is shared by the program, so Arabic must not stay on for tests that don't set
  // one.
  Localization::instance().apply(QLocale(QStringLiteral("en_US")));
}

// Rerun opens the launch sheet on the old task: its goal as the request and the goal, and its
// model when that is still offered.
TEST_F(TasksScreen, RerunOpensTheLaunchSheetOnTheTasksGoal) {
  const QList<AgentModelOption> options = resultOf(AgentModelCatalog::load());
  ASSERT_FALSE(options.isEmpty());
  script = {Finish{"done"}};
  // Takes the last model offered. With more than one on the list, a sheet that simply kept the
  // first would fail the check.
  const QString model = options.last().ref;
  // Goal and request differ on purpose. Both fields of the sheet must show "Sum the invoices", so
  // a sheet that took over the old request would be noticed.
  const AgentTask task = resultOf(AgentRuntime::instance().launchAdHoc(
      Goal{QStringLiteral("Sum the invoices"), {}, {}, {}}, model, QStringLiteral("Add up what I owe"),
      emptyScopeJson(), {QStringLiteral("calculator")}));
  waitForEnd(task.id);
  ScreenTasks screen;
  screen.resize(480, 640);
  screen.show();
  ASSERT_TRUE(card(screen, task.id));
  std::unique_ptr<QMenu> menu(card(screen, task.id)->buildMenu(&screen));
  QAction* rerun = menu->findChild<QAction*>(QStringLiteral("taskCardRerun"));
  ASSERT_TRUE(rerun);
  rerun->trigger();
  QWidget* sheet = nullptr;
  ASSERT_TRUE(waitUntil(
      [&] {
        // The sheet may sit inside a window of its own, so it is looked for below each top-level
        // widget. The limit of 30000 allows for a slow opening.
        for (QWidget* w : QApplication::topLevelWidgets())
          if (auto* found = w->findChild<QWidget*>(QStringLiteral("agentLaunchSheet")); found && found->isVisible())
            sheet = found;
        return sheet != nullptr;
      },
      30000));
  EXPECT_EQ(sheet->findChild<QPlainTextEdit*>(QStringLiteral("agentLaunchRequest"))->toPlainText(),
            QStringLiteral("Sum the invoices"));
  EXPECT_EQ(sheet->findChild<QLabel*>(QStringLiteral("agentLaunchGoal"))->text(),
            QStringLiteral("Goal: Sum the invoices"));
  auto* models = sheet->findChild<QComboBox*>(QStringLiteral("agentLaunchModels"));
  ASSERT_TRUE(models);
  // Compares the model reference stored with the entry, not the name on display.
  EXPECT_EQ(models->currentData().toString(), model);
  QTest::keyClick(sheet->window(), Qt::Key_Escape);
  // The sheet must be out of sight before the count below, which shows that closing it started no
  // second task.
  EXPECT_TRUE(waitUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* found = w->findChild<QWidget*>(QStringLiteral("agentLaunchSheet")); found && found->isVisible())
        return false;
    return true;
  }));
  // Nothing was started.
  EXPECT_EQ(AgentRuntime::instance().listTasks().size(), 1);
}

// Tasks in every status, written as the runtime stores them, on both screens.
TEST_F(TasksScreen, Screenshots) {
  // Tasks are written straight to the store, since a real run could not hold ten of them in chosen
  // states and at chosen times.
  auto& store = AgentRuntime::instance().persistence();
  const QDateTime now = QDateTime::currentDateTime();
  // Rows without an outcome are unfinished, failed or ended with no verdict. daysAgo spreads them
  // over the groups, and a null preview leaves the card to show something else.
  const struct {
    TaskStatus status;
    std::optional<GoalOutcome> outcome;
    const char* title;
    const char* model;
    int daysAgo;
    const char* preview;
  } rows[] = {
      {TaskStatus::running, {}, "Sort the invoices in Downloads by month", "qwen3-1.7b", 0, nullptr},
      {TaskStatus::queued, {}, "Summarise the meeting notes", "cloud:openai/gpt-4o", 0, nullptr},
      {TaskStatus::paused, {}, "Rename the holiday photos by date taken", "online:home/llama3:8b", 0, nullptr},
      {TaskStatus::done, GoalOutcome::fullyAchieved, "Convert 120 USD to EUR", "qwen3-1.7b", 1,
       "120 USD is 110.40 EUR."},
      {TaskStatus::done, GoalOutcome::partiallyAchieved, "Find duplicate files in Documents and list them all",
       "qwen3-1.7b", 1, "Found 14 duplicates; 3 folders could not be read."},
      {TaskStatus::done, GoalOutcome::notAchieved, "Draft a reply to the landlord", "cloud:anthropic/claude", 3,
       "No draft met the criteria."},
      {TaskStatus::done, {}, "Count the words in report.md", "qwen3-1.7b", 3, "2,318 words."},
      {TaskStatus::error, {}, "Download the quarterly report", "qwen3-1.7b", 9, "The model did not answer."},
      {TaskStatus::cancelled, {}, "Clean up the Desktop folder", "qwen3-1.7b", 9, "Cancelled."},
      {TaskStatus::interrupted, {}, "Translate the README into German", "qwen3-1.7b", 12, "Stopped at step 4."},
  };
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  // The condition is false throughout, so the wait just runs the event loop for its 200 ms and
  // lets layout and painting settle. Without a directory no picture is saved, but the checks
  // further down still run.
  const auto shoot = [&](QWidget& w, const QString& name) {
    w.show();
    waitUntil([] { return false; }, 200);
    if (!dir.isEmpty()) w.grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
  };
  corvelle::platform::Preferences::instance().setString(QStringLiteral("brightness"), QStringLiteral("light"));
  AppTheme::apply();
  {
    // The empty screens come first, while the store has no tasks. The block destroys them before
    // the tasks are written.
    ScreenTasks empty;
    empty.resize(520, 600);
    shoot(empty, QStringLiteral("tasks_screen_empty"));
    ScreenTaskArchive emptyArchive;
    emptyArchive.resize(520, 400);
    shoot(emptyArchive, QStringLiteral("task_archive_empty"));
  }
  QStringList ids;
  int n = 0;
  // Stored oldest first, as they were made: the history lists the index from its end.
  for (const auto& r : std::vector(std::rbegin(rows), std::rend(rows))) {
    AgentTask task =
        AgentTask::adHoc(newUuid(), QString::fromUtf8(r.title), Goal{QString::fromUtf8(r.title), {}, {}, {}},
                         std::nullopt, emptyScopeJson(), {QStringLiteral("calculator")}, QString::fromLatin1(r.model));
    task.status = r.status;
    task.outcome = r.outcome;
    // Tasks are 600 seconds apart and lie before the present time of their day: n = 1 gives 6600
    // seconds earlier, n = 10 gives 1200. The step on n happens here, so this line must stay ahead
    // of the finish time, which uses n too.
    task.createdAt = AgentTime::from(now.addDays(-r.daysAgo).addSecs(600 * ++n - 7200));
    // A queued task hasn't started, so it gets no start time. The others start five seconds after
    // they were made.
    if (r.status != TaskStatus::queued) task.startedAt = AgentTime::from(task.createdAt.local.addSecs(5));
    // The three states that are not over get no end. For the others the run lasts 97 * n seconds,
    // so the durations differ: 97 seconds for n = 1 and 679 for n = 7.
    if (r.status != TaskStatus::queued && r.status != TaskStatus::running && r.status != TaskStatus::paused)
      task.finishedAt = AgentTime::from(task.createdAt.local.addSecs(5 + 97 * n));
    if (r.preview) task.resultPreview = QString::fromUtf8(r.preview);
    store.saveTask(task);
    ids << task.id;
  }
  // The ids are in reverse order of the table, so 4 to 6 are the three rows with an outcome. Seven
  // tasks stay in the history and three go to the archive.
  for (int i = 4; i < 7; ++i) AgentRuntime::instance().archiveTask(ids[i]);

  struct Look {
    const char* name;
    const char* brightness;
    const char* locale;
  };
  // Theme and language are set before the screens are built, so these start out in the right look.
  // The last look is a light one, which leaves the brightness as it was before the loop.
  for (const Look& look : {Look{"light", "light", "en"}, Look{"dark", "dark", "en"}, Look{"arabic", "light", "ar"}}) {
    corvelle::platform::Preferences::instance().setString(QStringLiteral("brightness"),
                                                          QString::fromLatin1(look.brightness));
    AppTheme::apply();
    Localization::instance().apply(QLocale(QString::fromLatin1(look.locale)));
    {
      ScreenTasks screen;
      screen.resize(520, 900);
      shoot(screen, QStringLiteral("tasks_screen_") + QLatin1String(look.name));
      EXPECT_EQ(screen.findChildren<TaskCard*>().size(), 7);
      auto* fab = screen.findChild<QPushButton*>(QStringLiteral("tasksNewTask"));
      // The new-task button must lie wholly within the screen, in the mirrored Arabic layout as
      // well.
      EXPECT_TRUE(screen.rect().contains(fab->geometry()));
      // Catches cards squeezed together when the list is longer than the window. A failure names
      // the task's title.
      for (auto* c : screen.findChildren<TaskCard*>()) EXPECT_GE(c->height(), 60) << c->task().title.toStdString();
    }
    {
      ScreenTaskArchive archive;
      archive.resize(520, 500);
      shoot(archive, QStringLiteral("task_archive_") + QLatin1String(look.name));
      EXPECT_EQ(archive.findChildren<TaskArchiveRow*>().size(), 3);
    }
  }
  Localization::instance().apply(QLocale(QStringLiteral("en_US")));
}

}  // namespace
