// The chip through the real composer of a chat column (typed, copied, sent, dismissed), and
// the Skills tab over the built-ins of a fresh skills folder; pictures in light, dark and
// Arabic when CORVELLE_SCREENSHOT_DIR is set.

#include "skills/ui/skill_suggester_chip.h"
#include "agents/agent_runtime.h"
#include "agents/ui/screen_tasks.h"
#include "chat_session/session_state.h"
#include "common/temp_home.h"
#include "conversation/ui/chat_column.h"
#include "conversation/ui/message_input_area.h"
#include "l10n/localization.h"
#include "platform/preferences.h"
#include "shell/themes/app_theme.h"
#include "skills/skill_registry.h"
#include "skills/skill_suggester.h"
#include "skills/ui/skill_launch_sheet.h"
#include "skills/ui/skills_tab.h"
#include "widgets/desktop_surfaces.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDialog>
#include <QDir>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::platform::Preferences;
using corvelle::test::waitUntil;

namespace {

// Takes its colours from the theme in force at the call, so PicturesInEveryLook calls it after
// AppTheme::apply(). The colours are copied by value: a later theme change does not reach a column
// already given this one.
ChatColumnTheme columnTheme() {
  const auto& theme = AppTheme::current();
  const auto& sc = theme.scheme;
  ChatColumnTheme t;
  t.dark = theme.dark;
  t.surface = QColor::fromRgba(sc.surface);
  t.onSurface = QColor::fromRgba(sc.onSurface);
  t.onSurfaceVariant = QColor::fromRgba(sc.onSurfaceVariant);
  t.primary = QColor::fromRgba(sc.primary);
  t.surfaceContainerHigh = QColor::fromRgba(sc.surfaceContainerHigh);
  t.surfaceContainerHighest = QColor::fromRgba(sc.surfaceContainerHighest);
  t.outline = QColor::fromRgba(sc.outline);
  t.onPrimary = QColor::fromRgba(sc.onPrimary);
  t.primaryContainer = QColor::fromRgba(sc.primaryContainer);
  t.composerSurface = QColor::fromRgba(sc.surfaceContainerHigh);
  return t;
}

// Does nothing unless the picture folder is set, so a caller need not check first. The pending
// events are run before the grab, so that layout and paint requests still in the queue show in the
// picture.
void shoot(QWidget* widget, const QString& name) {
  const QString folder = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  if (folder.isEmpty()) return;
  QDir().mkpath(folder);
  QApplication::processEvents();
  widget->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

// The main screen's slots around a real chat column, wired as start-up wires the suggester,
// with a send route that records what would reach the model.
class ColumnHost : public QWidget, public SnackBarHost {
 public:
  QStringList snacks;
  // Texts that took the plain send route, in order. A text that became a skill launch leaves no
  // entry here, which is how the tests tell the two ways apart.
  QStringList sent;
  // Being a member of this class, the column is destroyed before the QWidget base deletes its
  // children, so the widgets handed to it outlive it.
  std::unique_ptr<ChatColumn> chat;
  void showSnackBar(const QString& text, int, const QString&, std::function<void()>) override { snacks << text; }

  ColumnHost() {
    auto* root = new QVBoxLayout(this);
    auto* column = new QWidget(this);
    auto* c = new QVBoxLayout(column);
    auto* list = new QWidget(column);
    new QVBoxLayout(list);
    auto* composer = new QWidget(column);
    new QVBoxLayout(composer);
    c->addWidget(list, 1);
    c->addWidget(composer);
    root->addWidget(column);
    resize(720, 420);
    // The order matters: the suggester is installed before the column and its composer wiring
    // exist, while the routes can be added only afterwards because they take the column itself.
    installSkillSuggester();
    chat = std::make_unique<ChatColumn>(this, column, list, composer);
    installSkillSuggesterRoutes(*chat);
    // Assigned after the suggester's routes, so this recorder is the send route in force. The text
    // is taken by value and so lives in the coroutine's own frame.
    chat->router().routes().send = [this](QString text, std::optional<QString>) -> QCoro::Task<> {
      sent << text;
      co_return;
    };
    show();
    chat->refresh();
  }
  QPlainTextEdit* field() { return findChild<QPlainTextEdit*>(QStringLiteral("composerField")); }
  // Searched by object name on each call and null when there is no such child, which is why both
  // waits below test the pointer before using it.
  SkillSuggesterChip* chip() { return findChild<SkillSuggesterChip*>(QStringLiteral("skillSuggesterChip")); }
  // Typed text is looked at only after a debounce, so the chip cannot be checked straight after
  // setPlainText(). This polls for up to three seconds and wants both visibility and the exact
  // label, so a chip still showing an earlier skill does not pass.
  bool chipShows(const QString& text) {
    return waitUntil([this, text]() { return chip() && chip()->isVisible() && chip()->shownText() == text; }, 3000);
  }
  // A chip that does not exist counts as a failure, not as hidden, so the wait cannot succeed on a
  // composer that never got one.
  bool chipHidden() {
    return waitUntil([this]() { return chip() && !chip()->isVisible(); }, 3000);
  }
};

// The suggester, session, preferences and composer hooks are shared by the whole process, so SetUp
// and TearDown reset state on both sides of a test. Otherwise a snooze or a language from one test
// would decide what the next one sees.
struct SkillSuggesterChipTest : ::testing::Test {
  corvelle::test::TempHome home;
  QDateTime now = QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC);
  void SetUp() override {
    resetSessionForTesting();
    Preferences::setPrefix(QStringLiteral("ollama."));
    session().sharedPrefs = &Preferences::instance();
    SkillSuggester::instance().resetForTesting();
    // The clock reads the fixture's time at each call, so a test ages a snooze by moving `now` and
    // never has to sleep. It is set after the reset, so the reset cannot undo it.
    SkillSuggester::instance().clock = [this]() { return now; };
    // A focused field offers copied text, so anything left on the clipboard could bring up a chip
    // the test did not ask for.
    QGuiApplication::clipboard()->clear();
  }
  void TearDown() override {
    SkillSuggester::instance().resetForTesting();
    composerSkillHooks() = {};
    // PicturesInEveryLook ends on its Arabic look and leaves the language that way; this puts it
    // back.
    Localization::instance().apply(QLocale(QStringLiteral("en")));
    resetSessionForTesting();
  }
};

}  // namespace

TEST_F(SkillSuggesterChipTest, ChipFollowsTypedAndCopiedTextAndEscapeSnoozesIt) {
  ColumnHost host;
  ASSERT_TRUE(host.chip());
  EXPECT_FALSE(host.chip()->isVisible());  // nothing on show takes no space

  host.field()->setPlainText(QStringLiteral("keep https://example.org/read for later"));
  ASSERT_TRUE(host.chipShows(QStringLiteral("Run skill: Quick Capture")));
  EXPECT_EQ(QString::fromStdString(host.chip()->current()->params.at(QStringLiteral("source")).get<std::string>()),
            QStringLiteral("https://example.org/read"));
  // A text that no longer matches hides it.
  host.field()->setPlainText(QStringLiteral("hi"));
  ASSERT_TRUE(host.chipHidden());

  // A copied e-mail is offered when the field gains the focus.
  QString mail = QStringLiteral("Hello,\nSubject: the offsite\n");
  while (mail.size() < 240) mail += QStringLiteral("Could we move it a week later? ");
  // The loop above pads the mail to at least 240 characters because a header alone is not enough:
  // the suggester's own tests take one in 250 characters and refuse one in 150.
  QGuiApplication::clipboard()->setText(mail);
  host.chat->composer()->focusField();
  // Focus is also delivered by hand, since a window that the desktop has not made active may get
  // no focus event from focusField(). sendEvent() does not take ownership, so the same stack
  // object serves for each later focus.
  QFocusEvent focusIn(QEvent::FocusIn, Qt::MouseFocusReason);
  QApplication::sendEvent(host.field(), &focusIn);
  ASSERT_TRUE(host.chipShows(QStringLiteral("Run skill: Inbox Reply Draft")));

  // Escape in the field closes the chip and snoozes the skill: a new copy is not offered.
  QTest::keyClick(host.field(), Qt::Key_Escape);
  EXPECT_FALSE(host.chip()->isVisible());
  // The clipboard still holds the same mail, so the snooze is what keeps the chip away here. The
  // same event brings it back once the clock has moved.
  QApplication::sendEvent(host.field(), &focusIn);
  QApplication::processEvents();
  EXPECT_FALSE(host.chip()->isVisible());
  // It has to be 31 seconds, as the snooze still holds in the 30th.
  now = now.addSecs(31);
  QApplication::sendEvent(host.field(), &focusIn);
  EXPECT_TRUE(host.chipShows(QStringLiteral("Run skill: Inbox Reply Draft")));

  // While a reply runs the chip neither closes nor launches.
  session().replyIdle = false;
  // Changing the session flag alone does not update the chip; refresh() carries the new state to
  // it, so each change of replyIdle is followed by one.
  host.chat->refresh();
  EXPECT_TRUE(host.chip()->launchDisabled());
  EXPECT_FALSE(host.chip()->dismissShown());
  // Calls the launch directly, past the disabled button, to show that the chip itself refuses: it
  // would not stay visible after a launch.
  host.chip()->launchCurrent();
  EXPECT_TRUE(host.chip()->isVisible());
  session().replyIdle = true;
  host.chat->refresh();
  EXPECT_FALSE(host.chip()->launchDisabled());
}

TEST_F(SkillSuggesterChipTest, ReminderIsLaunchedInsteadOfSentUnlessSwitchedOff) {
  // Both callbacks answer at once: each approval is denied, and the other call returns a final
  // answer, so the task can come to an end without a real model.
  AgentRuntime::instance().configure(
      [](QString, int) -> QCoro::Task<ApprovalOutcome> { co_return ApprovalOutcome::deny; },
      [](QString, nlohmann::ordered_json, std::optional<QString>,
         std::shared_ptr<ToolCancelToken>) -> QCoro::Task<QString> { co_return QStringLiteral("Final Answer: done"); });
  ColumnHost host;
  host.field()->setPlainText(QStringLiteral("remind me to call mom at 5"));
  // Sent right after typing, with no wait for the debounce, so the reminder has to be caught by
  // the send itself and not by a chip already on show.
  host.chat->composer()->sendCurrent();
  // The reminder skill goes to the agent runtime; with no chat model it runs on "mock",
  // which is below the skill's tier, and the person is told so.
  auto reminderTask = []() -> std::optional<AgentTask> {
    for (const AgentTask& task : AgentRuntime::instance().listTasks())
      if (task.skillId == QStringLiteral("smart-reminder")) return task;
    return std::nullopt;
  };
  ASSERT_TRUE(waitUntil([&]() { return reminderTask().has_value(); }, 5000)) << host.snacks.join(u'\n').toStdString();
  EXPECT_TRUE(host.sent.isEmpty());
  EXPECT_EQ(reminderTask()->goal.statement.contains(QStringLiteral("remind me to call mom at 5")), true)
      << reminderTask()->goal.statement.toStdString();
  // Waits for the task to leave the queue and stop running before the next message is sent. Which
  // end state it reaches is left open, and a task no longer listed would not pass.
  ASSERT_TRUE(waitUntil([&]() {
    const auto task = reminderTask();
    return task && task->status != TaskStatus::running && task->status != TaskStatus::queued;
  }));

  // A reminder holding a web address is sent as a message.
  host.field()->setPlainText(QStringLiteral("remind me to read https://example.org"));
  host.chat->composer()->sendCurrent();
  ASSERT_TRUE(waitUntil([&host]() { return host.sent.size() == 1; }, 3000));

  Preferences::instance().setBool(QStringLiteral("skill_suggester_enabled"), false);
  host.field()->setPlainText(QStringLiteral("remind me to call mom at 5"));
  // The condition is never true, so this is a plain pause of two debounce periods with events
  // still running. Without it the chip would be hidden merely because the text had not been looked
  // at yet.
  waitUntil([]() { return false; }, 2 * MessageInputArea::kSuggestDebounceMs);  // past the debounce
  EXPECT_FALSE(host.chip()->isVisible());
  host.chat->composer()->sendCurrent();
  ASSERT_TRUE(waitUntil([&host]() { return host.sent.size() == 2; }, 3000));
  EXPECT_EQ(host.sent.last(), QStringLiteral("remind me to call mom at 5"));
}

TEST_F(SkillSuggesterChipTest, SkillsTabAndFollowUpChipsOpenTheLaunchSheet) {
  QWidget window;
  window.resize(520, 640);
  auto* layout = new QVBoxLayout(&window);
  auto* tab = new SkillsTab(&window);
  layout->addWidget(tab);
  window.show();
  // The tab fills after it is shown, so the test waits for the full number of built-ins before it
  // reads any row.
  ASSERT_TRUE(waitUntil([tab]() { return tab->skills().size() == SkillRegistry::builtinIds().size(); }));
  // Sorted by name; each row a name and a description.
  for (qsizetype i = 1; i < tab->skills().size(); ++i) EXPECT_LT(tab->skills()[i - 1].name, tab->skills()[i].name);
  EXPECT_EQ(tab->list()->model()->rowCount(), tab->skills().size());
  EXPECT_EQ(skillIconGlyph(QStringLiteral("no-such-icon")), skillIconGlyph(QString()));  // the robot

  // Enter on the second row opens its launch sheet at the skill-capable tier; Escape closes it.
  tab->list()->setFocus();
  tab->list()->setCurrentIndex(tab->list()->model()->index(1, 0));
  QTest::keyClick(tab->list(), Qt::Key_Return);
  SkillLaunchSheet* sheet = nullptr;
  ASSERT_TRUE(waitUntil([&]() { return (sheet = window.findChild<SkillLaunchSheet*>()) != nullptr; }));
  EXPECT_EQ(sheet->skill().id, tab->skills()[1].id);
  EXPECT_EQ(sheet->modelTier(), AgentModelTier::skillCapable);
  auto* dialog = qobject_cast<QDialog*>(sheet->window());
  ASSERT_TRUE(dialog);
  QTest::keyClick(dialog, Qt::Key_Escape);
  // Either ending is accepted, a deleted sheet or a hidden dialog. The sheet is looked up first,
  // so that a dialog deleted together with its sheet is not touched through the old pointer.
  ASSERT_TRUE(waitUntil([&]() { return window.findChild<SkillLaunchSheet*>() == nullptr || !dialog->isVisible(); }));

  // The menu key offers the row's action on the current row.
  std::optional<QString> opened;
  // Replaces the opening of a sheet with a recorder, so the menu's action can be checked by the
  // skill id it passes on.
  tab->open = [&opened](QWidget*, const Skill& skill) { opened = skill.id; };
  // The event points near the top left corner of the list, yet the row expected below is the
  // current one, index 1: a menu opened by key goes by the selection, not by a position.
  QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(10, 10), tab->list()->mapToGlobal(QPoint(10, 10)));
  QApplication::sendEvent(tab->list(), &key);
  QMenu* menu = nullptr;
  // A popup menu is a window of its own, so it is looked for by name among the top-level widgets.
  ASSERT_TRUE(waitUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == QLatin1String("skillsRowMenu") && w->isVisible()) menu = qobject_cast<QMenu*>(w);
    return menu != nullptr;
  }));
  menu->actions().value(0)->trigger();
  menu->close();
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, tab->skills()[1].id);

  // A finished task's follow-up chips each open the same skill's sheet; a skill without
  // follow-ups gives no section.
  EXPECT_EQ(skillFollowUps(QStringLiteral("daily-journal"), &window), nullptr);
  EXPECT_EQ(skillFollowUps(QStringLiteral("no-such-skill"), &window), nullptr);
  QWidget* followUps = skillFollowUps(QStringLiteral("summarize-folder"), &window);
  ASSERT_TRUE(followUps);
  layout->addWidget(followUps);
  const auto chips = followUps->findChildren<QPushButton*>(QStringLiteral("skillFollowUpChip"));
  ASSERT_EQ(chips.size(), 2);
  EXPECT_EQ(chips[0]->text(), QStringLiteral("Summarize another folder"));
  // The second chip is clicked, so that a section where only the first one works would fail.
  chips[1]->click();
  ASSERT_TRUE(waitUntil([&]() {
    // The sheet closed earlier may still exist as a hidden child, so the pointer is cleared on
    // each try and only a sheet in a visible window counts.
    sheet = nullptr;
    for (auto* shown : window.findChildren<SkillLaunchSheet*>())
      if (shown->window()->isVisible()) sheet = shown;
    return sheet != nullptr;
  }));
  EXPECT_EQ(sheet->skill().id, QStringLiteral("summarize-folder"));
  EXPECT_EQ(sheet->modelTier(), AgentModelTier::skillCapable);
  QTest::keyClick(sheet->window(), Qt::Key_Escape);
}

// The tab and the chip in light, dark and Arabic.
TEST_F(SkillSuggesterChipTest, PicturesInEveryLook) {
  if (qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR").isEmpty()) GTEST_SKIP() << "no picture folder";
  struct Look {
    const char* name;
    bool dark;
    const char* language;
  };
  for (const Look look : {Look{"light", false, "en"}, Look{"dark", true, "en"}, Look{"arabic", false, "ar"}}) {
    // The preference has to be written before AppTheme::apply() for the look to take effect, and
    // theme and language are both set before any widget is built. The two blocks below destroy
    // their widgets before the next look begins.
    Preferences::instance().setString(QStringLiteral("brightness"), QString::fromLatin1(look.dark ? "dark" : "light"));
    AppTheme::apply();
    Localization::instance().apply(QLocale(QString::fromLatin1(look.language)));
    {
      installSkillScreens();
      ScreenTasks screen;
      screen.resize(520, 720);
      screen.show();
      screen.findChild<QTabWidget*>(QStringLiteral("tasksTabs"))->setCurrentIndex(1);
      auto* tab = screen.findChild<SkillsTab*>();
      ASSERT_TRUE(tab);
      ASSERT_TRUE(waitUntil([tab]() { return !tab->skills().isEmpty() && tab->list()->isVisible(); }));
      shoot(&screen, QStringLiteral("skills_tab_") + QString::fromLatin1(look.name));
    }
    {
      ColumnHost host;
      host.chat->setTheme(columnTheme());
      host.field()->setPlainText(QStringLiteral("please make me a wiki page about black holes"));
      ASSERT_TRUE(waitUntil([&host]() { return host.chip()->isVisible(); }, 3000));
      shoot(&host, QStringLiteral("skill_chip_") + QString::fromLatin1(look.name));
    }
  }
  Preferences::instance().setString(QStringLiteral("brightness"), QStringLiteral("light"));
  AppTheme::apply();
}
