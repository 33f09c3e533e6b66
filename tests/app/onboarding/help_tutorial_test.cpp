// The /tutorial dialog and the Help & Tutorial page over the real main screen: what they list
// and show, the quick guides against the English texts they copy, the reset's question, and a
// walkthrough started from either of them showing over the main screen.

#include "app/shell/main_screen_window.h"
#include "common/temp_home.h"

#include "characters/character_manager.h"
#include "chat_session/session_state.h"
#include "chat_store/chat_store_testing.h"
#include "conversation/ui/chat_column.h"
#include "conversation/ui/message_input_area.h"
#include "l10n/gen/app_localizations.h"
#include "l10n/localization.h"
#include "onboarding/quick_guides.h"
#include "onboarding/tutorial_manager.h"
#include "onboarding/ui/feature_discovery_banner.h"
#include "onboarding/ui/screen_settings_help_tutorial.h"
#include "onboarding/ui/tutorial_dialog.h"
#include "onboarding/ui/walkthrough_overlay.h"
#include "onboarding/walkthrough_catalogue.h"
#include "onboarding/whats_new_manager.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "settings/ui/desktop_settings_dialog.h"
#include "shell/keyboard_shortcuts.h"
#include "shell/main_app.h"
#include "shell/themes/app_theme.h"
#include "shell/tours_wiring.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/navigator.h"
#include "widgets/settings_rows.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace corvelle::app {
namespace {

using platform::Preferences;
using test::waitUntil;

using Window = test::MainScreenWindow;

// Returns the first match among the visible top-level windows, or a visible descendant of one, and
// null when nothing by that name is on screen. The tests therefore use it both to wait for a
// dialog to open and, compared with null, to wait for it to go. A window whose own name matches
// ends the search even if it is not a T, and the result is then null.
template <typename T = QWidget>
T* shown(const QString& name) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (!w->isVisible()) continue;
    if (w->objectName() == name) return qobject_cast<T*>(w);
    // A dialog is a child of its window: only one that is shown counts.
    for (T* found : w->findChildren<T*>(name))
      if (found->isVisible()) return found;
  }
  return nullptr;
}

// Makes three passes and runs pending events after each, so a window that a closing one leaves
// behind or brings up is met by the next pass. Passing null keeps no window.
void closeOthers(QWidget* keep) {
  for (int round = 0; round < 3; ++round) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w == keep || !w->isVisible()) continue;
      // A dialog is rejected, so whatever waits on its result gets a no.
      if (auto* dialog = qobject_cast<QDialog*>(w))
        dialog->reject();
      else
        w->close();
    }
    QApplication::processEvents();
  }
}

// A null container or a missing label yields an empty text, so a failed lookup shows up as a
// mismatch in the comparison and not as a crash. An expected text that is itself empty could not
// tell the two apart.
QString labelText(QWidget* in, const QString& name) {
  auto* label = in ? in->findChild<QLabel*>(name) : nullptr;
  return label ? label->text() : QString();
}

// The code under test keeps its state in singletons, so both ends of a test reset them. The home
// is a member: it is made before SetUp and goes after TearDown, and so outlasts every step of
// both.
struct ToursFixture : ::testing::Test {
  test::TempHome home;
  void SetUp() override {
    resetChatStoresForTesting();
    resetSessionForTesting();
    session().sharedPrefs = &Preferences::instance();
    AppTheme::resetForTesting();
    TutorialManager::resetForTesting();
    TutorialManager::instance().initialize(&Preferences::instance());
    // The test of the counts leaves this switch on after its last round and TearDown does not
    // touch it, so each test turns it off here and starts from the shorter list.
    CharacterFeature::setEnabledForTesting(false);
    wireTours();
  }
  void TearDown() override {
    // Windows go before the managers are reset, so none is still on screen while the state it
    // shows is torn down.
    closeOthers(nullptr);
    syncWalkthroughOverlay(nullptr);
    TutorialManager::resetForTesting();
    resetChatStoresForTesting();
    resetSessionForTesting();
  }
};

TEST_F(ToursFixture, PageAndDialogListTheWalkthroughsAndABeginnersCounts) {
  for (bool characters : {false, true}) {
    SCOPED_TRACE(characters ? "characters on" : "characters off");
    CharacterFeature::setEnabledForTesting(characters);
    // The characters walkthrough is the only one that depends on the switch: seven rows without
    // it, eight with it.
    const int expected = characters ? 8 : 7;
    ScreenSettingsHelpTutorial page;
    int rows = 0;
    // The page is never shown in this test, so its rows are counted by name prefix over all
    // descendants. A search that asks for visible widgets would find none.
    for (auto* w : page.findChildren<QWidget*>())
      if (w->objectName().startsWith(QStringLiteral("tutorialTile_"))) ++rows;
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(page.findChild<QWidget*>(QStringLiteral("tutorialTile_image_studio")) != nullptr, true);
    EXPECT_EQ(page.findChild<QWidget*>(QStringLiteral("tutorialTile_characters")) != nullptr, characters);
    EXPECT_EQ(labelText(&page, QStringLiteral("tutorialLevelName")), QStringLiteral("Beginner"));
    EXPECT_EQ(labelText(&page, QStringLiteral("tutorialLevelBadge")), QStringLiteral("Level 1"));
    EXPECT_EQ(labelText(&page, QStringLiteral("tutorialMessagesChipText")), QStringLiteral("0 messages"));
    EXPECT_EQ(labelText(&page, QStringLiteral("tutorialChatsChipText")), QStringLiteral("0 chats"));
    int guides = 0;
    for (auto* w : page.findChildren<QWidget*>())
      if (w->objectName().startsWith(QStringLiteral("guide_"))) ++guides;
    // Twelve is the eleven guides of the golden file plus the keyboard guide, which is built from
    // the bound keys.
    EXPECT_EQ(guides, 12);

    // The dialog is handed its list where the page finds its own. The list is read after the
    // switch is set, so both must reach the same count in each round.
    TutorialDialog dialog(getAllWalkthroughs(), {});
    int dialogRows = 0;
    for (auto* b : dialog.findChildren<QPushButton*>())
      if (b->objectName().startsWith(QStringLiteral("tutorialRow_"))) ++dialogRows;
    EXPECT_EQ(dialogRows, expected);
    EXPECT_EQ(labelText(&dialog, QStringLiteral("tutorialLevelName")), QStringLiteral("Beginner"));
    EXPECT_EQ(labelText(&dialog, QStringLiteral("tutorialCounts")), QStringLiteral("0 messages • 0 chats"));
  }
}

// The golden file holds the English texts of the guides as they were written for the page;
// the keyboard guide is not among them, as it is built from the keys the app binds.
QMap<QString, QString> goldenGuides() {
  QFile file(QStringLiteral(CORVELLE_TOURS_GOLDENS));
  // An ASSERT cannot be used in a function that returns a value. If the file does not open, the
  // map comes back empty and the caller's check on its size ends the test.
  EXPECT_TRUE(file.open(QIODevice::ReadOnly));
  QMap<QString, QString> texts;
  QString title;
  QStringList lines;
  // Stores the section gathered so far under its title and starts a new one. Lines ahead of the
  // first heading are dropped, as there is no title yet, and blank lines at a section's end are
  // trimmed. For example "== A", "x", "", "== B", "y" gives A the text "x" and B the text "y".
  auto flush = [&] {
    if (!title.isEmpty()) {
      while (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
      texts.insert(title, lines.join(QLatin1Char('\n')));
    }
    lines.clear();
  };
  for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
    if (line.startsWith(QStringLiteral("== "))) {
      flush();
      // Skips the three characters of the marker, so "== Benchmark" becomes the key "Benchmark".
      title = line.mid(3);
    } else {
      lines << line;
    }
  }
  // No heading follows the last section, so it has to be stored here or it would be lost.
  flush();
  return texts;
}

TEST_F(ToursFixture, QuickGuidesMatchTheirEnglishTextsAndTheKeyboardGuideListsTheBoundKeys) {
  // The golden texts are English, so the language is fixed and does not depend on the machine that
  // runs the test.
  Localization::instance().apply(QLocale(QStringLiteral("en")));
  const QMap<QString, QString> golden = goldenGuides();
  // A title that occurs twice in the file would overwrite its first text and show up here as a
  // smaller count.
  ASSERT_EQ(golden.size(), 11);
  const QList<QuickGuide> guides = quickGuides();
  // This has to stop the test on a mismatch: the loop below indexes the labels by the guides'
  // positions, and the keyboard guide is later taken by its index.
  ASSERT_EQ(guides.size(), 12);
  // The labels stand in the order of the list, so a guide that moved fails as well as one that was
  // renamed. The label is separate from the title, which is the key into the golden texts.
  const QStringList labels{"Slash Commands Guide",
                           "Keyboard Shortcuts",
                           "Inference Modes",
                           "RidazUzoda (longer context)",
                           "Device hardware",
                           "Tools & Functions",
                           "Cloud AI Providers",
                           "Online Server Models",
                           "Benchmark",
                           "AI Personas",
                           "MCP Servers",
                           "Chat Organization"};
  for (int i = 0; i < guides.size(); ++i) {
    SCOPED_TRACE(guides[i].label.toStdString());
    EXPECT_EQ(guides[i].label, labels[i]);
    // Skipped only after its label was checked; its text is compared with the bound keys below.
    if (guides[i].id == QLatin1String("keyboard_shortcuts")) continue;
    ASSERT_TRUE(golden.contains(guides[i].title));
    EXPECT_EQ(guides[i].text, golden.value(guides[i].title));
  }
  const QuickGuide& keys = guides[1];
  // A heading, a blank line, then one bullet for each shortcut. The whole list of lines is
  // compared, so a missing, extra or reordered key fails.
  QStringList expected{QStringLiteral("Desktop keyboard shortcuts:"), QString()};
  for (const ShortcutInfo& row : KeyboardShortcutsManager::getShortcutInfo())
    expected << QStringLiteral("• ") + row.keyLabel + QStringLiteral(" - ") + row.actionLabel;
  EXPECT_EQ(keys.text.split(QLatin1Char('\n')), expected);
  // Keys the main screen does not bind are not offered.
  EXPECT_FALSE(keys.text.contains(QStringLiteral("Ctrl + L")));
  EXPECT_FALSE(keys.text.contains(QStringLiteral("Shift + V")));
  // The guide dialog shows the text and closes with its one button.
  ScreenSettingsHelpTutorial page;
  page.show();
  auto* row = page.findChild<screen_settings::SettingsButton*>(QStringLiteral("guide_keyboard_shortcuts"));
  ASSERT_NE(row, nullptr);
  row->tap();
  ASSERT_TRUE(waitUntil([] { return shown(QStringLiteral("guideDialog")) != nullptr; }));
  EXPECT_EQ(labelText(shown(QStringLiteral("guideDialog")), QStringLiteral("guideDialogText")), keys.text);
  shown<QPushButton>(QStringLiteral("guideDialogClose"))->click();
  ASSERT_TRUE(waitUntil([] { return shown(QStringLiteral("guideDialog")) == nullptr; }));
}

TEST_F(ToursFixture, ResetAsksFirstAndCancelChangesNothing) {
  auto& prefs = Preferences::instance();
  // Two stored marks tell whether a reset ran: a confirmed one removes the first and leaves the
  // second reading false.
  prefs.setBool(QStringLiteral("coachmark_shown_cm_presets"), true);
  prefs.setBool(QString::fromLatin1(TutorialManager::kSkippedKey), true);
  Window window;
  window.build();
  auto* page = new ScreenSettingsHelpTutorial();
  // The push is detached so the test can go on while the page is open. The page is made
  // beforehand, which gives the test a pointer to it.
  platform::detach(window.navigator->push([page](QDialog*) -> QWidget* { return page; }), "help page");
  ASSERT_TRUE(waitUntil([&] { return page->isVisible(); }));
  auto* reset = page->findChild<screen_settings::SettingsButton*>(QStringLiteral("resetAllTutorials"));
  ASSERT_NE(reset, nullptr);

  reset->tap();
  ASSERT_TRUE(waitUntil([] { return shown(QStringLiteral("resetTutorialsQuestion")) != nullptr; }));
  shown<QPushButton>(QStringLiteral("resetTutorialsCancel"))->click();
  ASSERT_TRUE(waitUntil([] { return shown(QStringLiteral("resetTutorialsQuestion")) == nullptr; }));
  // Gives a reset that was started by mistake time to do its work. Without the pause the checks
  // that nothing changed could pass too early.
  QTest::qWait(50);
  EXPECT_TRUE(prefs.getBool(QStringLiteral("coachmark_shown_cm_presets"), false));
  EXPECT_TRUE(prefs.getBool(QString::fromLatin1(TutorialManager::kSkippedKey), false));
  EXPECT_TRUE(window.snacks.isEmpty());

  // Escape is a no too.
  reset->tap();
  ASSERT_TRUE(waitUntil([] { return shown(QStringLiteral("resetTutorialsQuestion")) != nullptr; }));
  // The name may belong to a widget inside the dialog, so the dialog is reached through window().
  // QDialog answers the Escape key with this same reject().
  qobject_cast<QDialog*>(shown(QStringLiteral("resetTutorialsQuestion"))->window())->reject();
  QTest::qWait(50);
  EXPECT_TRUE(prefs.getBool(QStringLiteral("coachmark_shown_cm_presets"), false));

  reset->tap();
  ASSERT_TRUE(waitUntil([] { return shown(QStringLiteral("resetTutorialsQuestion")) != nullptr; }));
  shown<QPushButton>(QStringLiteral("resetTutorialsConfirm"))->click();
  ASSERT_TRUE(waitUntil([&] { return window.snacks.contains(QStringLiteral("All tutorials have been reset")); }));
  // Read without a default, an empty result shows that the key is gone and not merely stored as
  // false.
  EXPECT_FALSE(prefs.getBool(QStringLiteral("coachmark_shown_cm_presets")).has_value());
  // The default is true here, so a missing key would fail: the reset has to leave a stored false.
  EXPECT_FALSE(prefs.getBool(QString::fromLatin1(TutorialManager::kSkippedKey), true));
}

TEST_F(ToursFixture, StartOnThePageClosesTheSettingsAndTheOverlayShowsStepOne) {
  Window window;
  window.build();
  QDialog* settings = showDesktopSettingsDialog(window.screen, {}, 16);
  ASSERT_NE(settings, nullptr);
  ScreenSettingsHelpTutorial* page = nullptr;
  // The condition also stores the pointer it finds, which the rest of the test uses once the wait
  // has succeeded.
  ASSERT_TRUE(waitUntil([&] {
    page = settings->findChild<ScreenSettingsHelpTutorial*>();
    return page && page->isVisible();
  })) << "the settings' Help & Tutorial section shows the page";
  auto* tile = page->findChild<QWidget*>(QStringLiteral("tutorialTile_first_chat"));
  ASSERT_NE(tile, nullptr);
  tile->findChild<QPushButton*>(QStringLiteral("tutorialStart"))->click();
  ASSERT_TRUE(waitUntil([&] { return !settings->isVisible(); }));
  auto& manager = TutorialManager::instance();
  EXPECT_EQ(manager.activeWalkthroughId(), QStringLiteral("first_chat"));
  EXPECT_EQ(manager.stepIndex(), 0);
  WalkthroughOverlay* overlay = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    overlay = window.findChild<WalkthroughOverlay*>();
    return overlay && overlay->isVisible();
  }));
  EXPECT_EQ(overlay->geometry(), window.rect()) << "one layer over the whole window";
  EXPECT_EQ(labelText(overlay, QStringLiteral("walkthroughCounter")),
            QStringLiteral("Step 1 of %1").arg(manager.steps().size()));
  // The second step spotlights the model selector the shell entered.
  overlay->findChild<QPushButton*>(QStringLiteral("walkthroughNext"))->click();
  // Waits for the second step to be fully faded in, so that the spotlight is measured after the
  // change of step and not in the middle of it.
  ASSERT_TRUE(waitUntil([&] { return overlay->shownStepIndex() == 1 && overlay->fade() >= 1.0; }, 3000));
  ASSERT_TRUE(overlay->spotlight());
  QWidget* selector = window.findChild<QWidget*>(QStringLiteral("modelSelector"));
  ASSERT_NE(selector, nullptr);
  // The selector's box is taken in the window's coordinates. The overlay covers exactly the
  // window, so its spotlight can be compared without further mapping.
  const QRect box(selector->mapTo(&window, QPoint(0, 0)), selector->size());
  // The spotlight leaves eight pixels on each side: a selector at (100, 20) of 200 by 40 is lit
  // from (92, 12) at 216 by 56.
  EXPECT_EQ(overlay->spotlight()->toAlignedRect(), box.adjusted(-8, -8, 8, 8));
  // Skip: the main screen redraws without the layer.
  overlay->findChild<QPushButton*>(QStringLiteral("walkthroughSkip"))->click();
  EXPECT_FALSE(manager.isActive());
  EXPECT_FALSE(overlay->isVisible());
  // The test's own loop level keeps deferred deletions back: run them here.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(window.findChild<WalkthroughOverlay*>(), nullptr);
}

TEST_F(ToursFixture, TheTutorialCommandStartsTheChosenWalkthroughOrResets) {
  Window window;
  window.build();
  std::optional<QString> said;
  bool done = false;
  // Runs the command directly, past the composer, so its returned text can be read. It returns
  // once the dialog is up, with the command still waiting for an answer; done turns true only
  // after that answer was handled.
  auto run = [&]() {
    // Cleared for every run, or the next wait would be met by the run before it.
    done = false;
    platform::detach(
        [](QWidget* context, std::optional<QString>* out, bool* finished) -> QCoro::Task<> {
          *out = co_await runTutorialCommand(context);
          *finished = true;
        }(window.screen, &said, &done),
        "tutorial command");
    return waitUntil([] { return shown(QStringLiteral("tutorialDialog")) != nullptr; });
  };
  // Typed on the main screen, each of the command's names opens the dialog.
  for (const char* typed : {"/tutorial", "/guide", "/help-guide", "/tour"}) {
    SCOPED_TRACE(typed);
    window.findChild<QPlainTextEdit*>(QStringLiteral("composerField"))->setPlainText(QString::fromLatin1(typed));
    window.screen->chatColumn()->composer()->sendCurrent();
    ASSERT_TRUE(waitUntil([] { return shown(QStringLiteral("tutorialDialog")) != nullptr; }));
    shown<QPushButton>(QStringLiteral("tutorialDialogClose"))->click();
    ASSERT_TRUE(waitUntil([] { return shown(QStringLiteral("tutorialDialog")) == nullptr; }));
  }
  EXPECT_TRUE(window.snacks.isEmpty()) << "Close reports nothing";

  ASSERT_TRUE(run());
  shown<QPushButton>(QStringLiteral("tutorialDialogClose"))->click();
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_FALSE(said.has_value()) << "Close reports nothing";

  ASSERT_TRUE(run());
  // The walkthrough started here is left running on purpose for the last check of the test.
  shown<QPushButton>(QStringLiteral("tutorialRow_voice_mode"))->click();
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_EQ(said, QStringLiteral("Starting Voice Mode tutorial..."));
  EXPECT_EQ(TutorialManager::instance().activeWalkthroughId(), QStringLiteral("voice_mode"));
  ASSERT_TRUE(waitUntil([&] { return window.findChild<WalkthroughOverlay*>() != nullptr; }));

  // The reset row asks first; Cancel changes and reports nothing.
  Preferences::instance().setBool(QStringLiteral("coachmark_shown_cm_presets"), true);
  // Cancel has to come first: it needs the mark still stored, and Confirm removes it.
  for (const char* answer : {"resetTutorialsCancel", "resetTutorialsConfirm"}) {
    SCOPED_TRACE(answer);
    ASSERT_TRUE(run());
    shown<QPushButton>(QStringLiteral("tutorialResetRow"))->click();
    ASSERT_TRUE(waitUntil([] { return shown(QStringLiteral("resetTutorialsQuestion")) != nullptr; }));
    // Holds in both rounds, as the question is still open and nothing may change before it is
    // answered.
    EXPECT_TRUE(Preferences::instance().getBool(QStringLiteral("coachmark_shown_cm_presets"), false));
    shown<QPushButton>(QString::fromLatin1(answer))->click();
    ASSERT_TRUE(waitUntil([&] { return done; }));
    if (QLatin1String(answer) == QLatin1String("resetTutorialsCancel")) {
      EXPECT_FALSE(said.has_value());
      EXPECT_TRUE(Preferences::instance().getBool(QStringLiteral("coachmark_shown_cm_presets"), false));
    }
  }
  // Confirm was the last round, so this is the text it returned.
  EXPECT_EQ(said, QStringLiteral("All tutorials have been reset"));
  EXPECT_FALSE(Preferences::instance().getBool(QStringLiteral("coachmark_shown_cm_presets")).has_value());
  EXPECT_TRUE(TutorialManager::instance().isActive()) << "a reset leaves the running walkthrough";
}

}  // namespace
}  // namespace corvelle::app

namespace corvelle::app {
namespace {

// A widget of that name that is shown (a rebuilt page keeps its old content until it is deleted).
QWidget* visibleChild(QWidget* in, const QString& name) {
  for (QWidget* w : in->findChildren<QWidget*>(name))
    if (w->isVisible()) return w;
  return nullptr;
}

TEST_F(ToursFixture, TheNotesOfThisVersionShowWithABadgeThatGoesOnceOneIsOpened) {
  // Puts the version and the manager back even when an ASSERT leaves the test early, as the
  // fixture does not reset them. Declared first, it is destroyed last, after the page.
  struct Restore {
    ~Restore() {
      WhatsNewManager::setCurrentVersionForTesting(std::nullopt);
      WhatsNewManager::resetForTesting();
    }
  } restore;
  auto& prefs = Preferences::instance();
  WhatsNewManager::resetForTesting();
  WhatsNewManager::setCurrentVersionForTesting(QStringLiteral("9.9.9"));
  WhatsNewManager::instance().initialize(&prefs);
  {
    ScreenSettingsHelpTutorial page;
    EXPECT_EQ(page.findChild<QWidget*>(QStringLiteral("whatsNewSection")), nullptr) << "no notes, no section";
  }
  WhatsNewManager::resetForTesting();
  WhatsNewManager::setCurrentVersionForTesting(QStringLiteral("0.1.0"));
  WhatsNewManager::instance().initialize(&prefs);
  const QList<NewFeature> notes = WhatsNewManager::instance().getFeaturesForCurrentVersion();
  ASSERT_FALSE(notes.isEmpty());
  ASSERT_TRUE(WhatsNewManager::instance().hasNewFeatures());
  ScreenSettingsHelpTutorial page;
  page.resize(900, 700);
  page.show();
  ASSERT_NE(visibleChild(&page, QStringLiteral("whatsNewSection")), nullptr);
  EXPECT_NE(visibleChild(&page, QStringLiteral("whatsNewBadge")), nullptr);
  EXPECT_EQ(labelText(visibleChild(&page, QStringLiteral("whatsNewSection")), QStringLiteral("whatsNewVersion")),
            QStringLiteral("v0.1.0"));
  qobject_cast<QPushButton*>(visibleChild(&page, QStringLiteral("whatsNewTile_0")))->click();
  ASSERT_TRUE(waitUntil([] { return shown(QStringLiteral("guideDialog")) != nullptr; }));
  EXPECT_EQ(labelText(shown(QStringLiteral("guideDialog")), QStringLiteral("guideDialogTitle")), notes[0].title);
  EXPECT_EQ(labelText(shown(QStringLiteral("guideDialog")), QStringLiteral("guideDialogText")), notes[0].description);
  // The opened note leads to a rebuilt page whose old badge may linger hidden, so the wait is for
  // no visible badge and not for none at all.
  ASSERT_TRUE(waitUntil([&] { return visibleChild(&page, QStringLiteral("whatsNewBadge")) == nullptr; }));
  EXPECT_FALSE(WhatsNewManager::instance().hasNewFeatures());
  shown<QPushButton>(QStringLiteral("guideDialogClose"))->click();
  ASSERT_TRUE(waitUntil([] { return shown(QStringLiteral("guideDialog")) == nullptr; }));
  // Opened again: the note shows and nothing more is stored.
  const auto lastSeen = WhatsNewManager::instance().lastSeenVersion();
  // The tile is looked up again because the one clicked before may belong to the content that was
  // replaced.
  qobject_cast<QPushButton*>(visibleChild(&page, QStringLiteral("whatsNewTile_0")))->click();
  ASSERT_TRUE(waitUntil([] { return shown(QStringLiteral("guideDialog")) != nullptr; }));
  EXPECT_EQ(WhatsNewManager::instance().lastSeenVersion(), lastSeen);
  shown<QPushButton>(QStringLiteral("guideDialogClose"))->click();
}

TEST_F(ToursFixture, ATourRowStartsFromItsMenuOnRightClickOrTheMenuKey) {
  Window window;
  window.build();
  for (auto reason : {QContextMenuEvent::Mouse, QContextMenuEvent::Keyboard}) {
    SCOPED_TRACE(int(reason));
    // Drops the walkthrough the previous round started, so the check of the active one cannot pass
    // on a leftover.
    TutorialManager::resetForTesting();
    auto* page = new ScreenSettingsHelpTutorial();
    platform::detach(window.navigator->push([page](QDialog*) -> QWidget* { return page; }), "help page");
    ASSERT_TRUE(waitUntil([&] { return page->isVisible(); }));
    QWidget* row = page->findChild<QWidget*>(QStringLiteral("tutorialTile_knowledge_bases"));
    ASSERT_NE(row, nullptr);
    bool offered = false;
    // The menu runs its own loop: pick its entry from inside it.
    QTimer::singleShot(200, [&offered] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      if (!menu) return;
      offered = menu->objectName() == QLatin1String("tutorialRowMenu") && menu->actions().size() == 1;
      // A freshly opened menu has no entry selected: Down moves to its single one and Return
      // triggers it.
      QTest::keyClick(menu, Qt::Key_Down);
      QTest::keyClick(menu, Qt::Key_Return);
    });
    // Carries the row's centre both in its own and in screen coordinates; only the reason differs
    // between the two rounds.
    QContextMenuEvent event(reason, row->rect().center(), row->mapToGlobal(row->rect().center()));
    QApplication::sendEvent(row, &event);
    EXPECT_TRUE(offered);
    EXPECT_EQ(TutorialManager::instance().activeWalkthroughId(), QStringLiteral("knowledge_bases"));
    EXPECT_EQ(window.navigator->depth(), 1) << "starting closes the pages over the main screen";
  }
}

}  // namespace
}  // namespace corvelle::app
