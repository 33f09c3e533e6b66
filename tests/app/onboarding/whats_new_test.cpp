// What's new: version order, which notes are new, flags, assets that cannot be used, the
// shipped notes of this build, and the dialog's ways out.

#include "chat_session/session_state.h"
#include "onboarding/ui/tutorial_icons.h"
#include "onboarding/ui/whats_new_dialog.h"
#include "onboarding/whats_new_manager.h"

#include "characters/character_manager.h"
#include "l10n/localization.h"
#include "platform/preferences.h"
#include "shell/main_app_startup.h"
#include "startup/auth_gate.h"
#include "telemetry/firebase_analytics_manager.h"

#include "common/temp_home.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace corvelle::app {
namespace {

using platform::Preferences;

// Gives each test its own home and puts the process-wide state back before and after it. The
// manager, the session and the character flag outlive a test, so what one test leaves there would
// reach the next. Tests that need notes call start(), and the others work on the loader or the
// manager directly.
struct WhatsNew : ::testing::Test {
  test::TempHome home;
  void SetUp() override {
    // Earlier tests' homes are gone, and so is the store the session points at.
    resetSessionForTesting();
    Localization::instance().apply(QLocale(QStringLiteral("en_US")));
    WhatsNewManager::resetForTesting();
  }
  void TearDown() override {
    resetSessionForTesting();
    // These overrides are static and outlive resetForTesting(): start() sets them first and resets
    // afterwards. They therefore have to be cleared one by one, or the next test would read a file
    // in a deleted home.
    WhatsNewManager::setAssetPathForTesting({});
    WhatsNewManager::setCurrentVersionForTesting(std::nullopt);
    WhatsNewManager::resetForTesting();
    CharacterFeature::setEnabledForTesting(false);
  }
  // Writes the asset and starts the manager as the main screen does.
  WhatsNewManager& start(const QByteArray& asset, const std::optional<QString>& version) {
    const QString path = home.file(QStringLiteral("whats_new.json"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(asset);
    // Closing flushes the buffered bytes, so the manager reads the whole asset and not a part of
    // it.
    file.close();
    WhatsNewManager::setAssetPathForTesting(path);
    WhatsNewManager::setCurrentVersionForTesting(version);
    // The reset drops what an earlier start() loaded, so one test can call start() again with
    // another asset or version. The preferences are not reset, so the last seen version carries
    // over from one call to the next like it does between two runs of the app.
    WhatsNewManager::resetForTesting();
    WhatsNewManager::instance().initialize(&Preferences::instance());
    return WhatsNewManager::instance();
  }
  // Keeps the order of the notes, so comparing the result checks the order as well as the
  // selection.
  static QStringList titles(const QList<NewFeature>& notes) {
    QStringList out;
    for (const auto& n : notes) out << n.title;
    return out;
  }
};

// The newest version holds one note and the one before it holds two. "C" names an unknown icon and
// has a label without a route, yet it still counts as a note. With 2.2.0 as last seen the new
// notes are B, C and D at index 0, 1 and 2, which is why the dialog test looks for D's button
// under number 2.
const QByteArray kThreeVersions = R"({
  "2.1.0": {"features": [{"title": "A", "description": "a", "icon": "star"}]},
  "2.3.0": {"features": [{"title": "B", "description": "b", "icon": "code"},
                         {"title": "C", "description": "c", "icon": "nope", "actionLabel": "Go"}]},
  "2.3.1": {"features": [{"title": "D", "description": "d", "icon": "star", "actionLabel": "Open", "actionRoute": "/wiki"}]}
})";

// Parts compare as numbers, so 2.10 is above 2.9.9 although "1" sorts before "9" as text. A
// missing part counts as 0, and so does one that is no plain number: in "2.3+45" the second part
// is "3+45", which makes it equal to 2.0. A negative part counts as 0 too, and a fourth part is
// ignored.
TEST(WhatsNewVersions, CompareTheFirstThreeNumbers) {
  struct Case {
    const char *a, *b;
    int result;
  } cases[] = {
      {"2.10", "2.9.9", 1}, {"2", "2.0.0", 0}, {"2.3.1.4", "2.3.1", 0},  {"2.3.1", "2.3.2", -1}, {"2.3+45", "2.0", 0},
      {"abc", "0.0.0", 0},  {"", "0", 0},      {"10.0.0", "9.99.99", 1}, {"1.-1", "1.0", 0},     {"0.1.0", "0.0.9", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(WhatsNewManager::compareVersions(QString::fromLatin1(c.a), QString::fromLatin1(c.b)), c.result);
  }
}

TEST_F(WhatsNew, AFreshInstallSeesItsVersionsNotesOnceAndNewerVersionsFollowInOrder) {
  // Nothing is stored yet, so only the notes of the running version are new. B and C belong to an
  // earlier version and stay out.
  auto& manager = start(kThreeVersions, QStringLiteral("2.3.1"));
  EXPECT_TRUE(manager.hasNewFeatures());
  EXPECT_EQ(titles(manager.getNewFeatures()), QStringList{QStringLiteral("D")});
  manager.markAsSeen();
  EXPECT_EQ(manager.lastSeenVersion(), QStringLiteral("2.3.1"));
  EXPECT_FALSE(manager.hasNewFeatures());
  // The notes of the running version can still be read after they were seen. Only the question of
  // what is new depends on the stored version.
  EXPECT_EQ(titles(manager.getFeaturesForCurrentVersion()), QStringList{QStringLiteral("D")});

  // Written behind the manager's back and without a new start, so the next checks hold only if the
  // manager reads the stored version when asked. 2.1.0 lies below 2.2.0 and its note "A" is left
  // out.
  Preferences::instance().setString(QString::fromLatin1(WhatsNewManager::kLastSeenKey), QStringLiteral("2.2.0"));
  EXPECT_TRUE(manager.hasNewFeatures());
  EXPECT_EQ(titles(manager.getNewFeatures()),
            QStringList({QStringLiteral("B"), QStringLiteral("C"), QStringLiteral("D")}));

  // A fourth number is not a newer version.
  Preferences::instance().setString(QString::fromLatin1(WhatsNewManager::kLastSeenKey), QStringLiteral("2.3.1"));
  EXPECT_FALSE(start(kThreeVersions, QStringLiteral("2.3.1.4")).hasNewFeatures());
  // No version known: nothing is new once something was seen, and nothing is stored.
  auto& unknown = start(kThreeVersions, std::nullopt);
  EXPECT_FALSE(unknown.hasNewFeatures());
  unknown.markAsSeen();
  // Without a version there is nothing to write, and the value stored earlier must not be erased.
  EXPECT_EQ(unknown.lastSeenVersion(), QStringLiteral("2.3.1"));
}

TEST_F(WhatsNew, FlaggedNotesShowOnlyWhileTheirFlagIsOn) {
  // One note has no flag, one has a flag that is on here, one has a flag nobody knows, and one
  // follows the character switch. An unknown flag hides its note.
  const QByteArray asset = R"({"1.0.0": {"features": [
    {"title": "Plain", "description": "p", "icon": "star"},
    {"title": "Notes", "description": "n", "icon": "star", "requiresFlag": "notes_enabled"},
    {"title": "Unknown", "description": "u", "icon": "star", "requiresFlag": "made_up_flag"},
    {"title": "Characters", "description": "c", "icon": "star", "requiresFlag": "rp_characters_enabled"}]}})";
  auto& manager = start(asset, QStringLiteral("1.0.0"));
  // Loading keeps every flagged note; showing asks the flags.
  ASSERT_EQ(manager.notesByVersion().size(), 1);
  EXPECT_EQ(manager.notesByVersion().at(0).second.size(), 4);
  CharacterFeature::setEnabledForTesting(false);
  EXPECT_EQ(titles(manager.getNewFeatures()), QStringList({QStringLiteral("Plain"), QStringLiteral("Notes")}));
  // The manager is not started again, so the flag has to be asked at each call and not once while
  // loading.
  CharacterFeature::setEnabledForTesting(true);
  EXPECT_EQ(titles(manager.getNewFeatures()),
            QStringList({QStringLiteral("Plain"), QStringLiteral("Notes"), QStringLiteral("Characters")}));
  // A resolver given to the loader leaves out what it refuses.
  const auto refused = WhatsNewManager::loadFeaturesByVersion([](const QString&) { return false; });
  ASSERT_EQ(refused.size(), 1);
  EXPECT_EQ(titles(refused.at(0).second), QStringList{QStringLiteral("Plain")});
}

TEST_F(WhatsNew, AnAssetWithAnyWrongShapeGivesNoNotesAtAll) {
  // A complete note, placed in some of the cases beside the wrong part. In "no icon" it comes
  // first and would load alone, so an empty result shows that one bad note discards the whole
  // asset.
  const QByteArray good = R"({"title": "T", "description": "d", "icon": "star"})";
  const struct Case {
    const char* name;
    QByteArray asset;
  } cases[] = {
      {"no icon", R"({"1.0.0": {"features": [)" + good + R"(, {"title": "T", "description": "d"}]}})"},
      {"not json", "{\"1.0.0\": "},
      {"an array", "[]"},
      {"features not a list", R"({"1.0.0": {"features": {}}})"},
      {"no features", R"({"1.0.0": {}})"},
      {"a label that is no text",
       R"({"1.0.0": {"features": [{"title": "T", "description": "d", "icon": "star", "actionLabel": 3}]}})"},
      {"a note that is no object", R"({"1.0.0": {"features": ["note"]}})"},
      {"too large", R"({"1.0.0": {"features": [)" + good + "]}, \"pad\": \"" + QByteArray(1 << 20, 'x') + "\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& manager = start(c.asset, QStringLiteral("1.0.0"));
    EXPECT_TRUE(manager.notesByVersion().isEmpty());
    EXPECT_TRUE(manager.getNewFeatures().isEmpty());
  }
  // A file that does not exist gives an empty list just like a broken one. The loader is static
  // and finds the path through the override, so no start is needed.
  WhatsNewManager::setAssetPathForTesting(home.file(QStringLiteral("missing.json")));
  EXPECT_TRUE(WhatsNewManager::loadFeaturesByVersion([](const QString&) { return true; }).isEmpty());
}

// The reset leaves the manager without a store because initialize() is not called afterwards. The
// preferences themselves still exist, so the last check shows that the manager does not reach for
// them on its own.
TEST_F(WhatsNew, WithoutAStoreEverythingIsNewAndNothingIsStored) {
  WhatsNewManager::resetForTesting();
  auto& manager = WhatsNewManager::instance();
  EXPECT_TRUE(manager.hasNewFeatures());
  EXPECT_FALSE(manager.lastSeenVersion().has_value());
  manager.markAsSeen();
  EXPECT_FALSE(Preferences::instance().containsKey(QString::fromLatin1(WhatsNewManager::kLastSeenKey)));
}

// The notes this build ships: they load, name icons and routes the app knows, and take their
// texts from the catalogue.
TEST_F(WhatsNew, TheShippedNotesAreUsable) {
  // An empty path selects the asset that ships with the build.
  WhatsNewManager::setAssetPathForTesting({});
  // Saying yes to every flag keeps the flagged notes in the list, so their icons, texts and routes
  // are checked too, even where the flag is off.
  const auto notes = WhatsNewManager::loadFeaturesByVersion([](const QString&) { return true; });
  ASSERT_FALSE(notes.isEmpty());
  // The last entry must belong to the version being built. Raising the project version without
  // adding notes for it fails here.
  EXPECT_EQ(notes.last().first, QStringLiteral(CORVELLE_PROJECT_VERSION));
  // The icon names a shipped note may use. A note with a new icon needs its name added here.
  const QStringList icons = {"psychology_outlined",
                             "task_alt_outlined",
                             "travel_explore_outlined",
                             "auto_awesome_outlined",
                             "shield_outlined",
                             "account_tree_outlined",
                             "dns_outlined",
                             "remove_red_eye_outlined",
                             "mic_outlined",
                             "bolt_outlined",
                             "speed_outlined",
                             "developer_board_outlined",
                             "hub_outlined",
                             "memory_outlined",
                             "palette_outlined",
                             "speed",
                             "star",
                             "build_outlined",
                             "article_outlined",
                             "theater_comedy_outlined",
                             "image_outlined",
                             "desktop_windows_outlined",
                             "translate_outlined",
                             "tune_outlined",
                             "favorite_outline",
                             "record_voice_over_outlined",
                             "menu_book_outlined",
                             "code"};
  const AppLocalizations& l = AppLocalizations::current();
  QStringList shown;
  for (const auto& [version, list] : notes) {
    for (const NewFeature& note : list) {
      SCOPED_TRACE(note.title.toStdString());
      shown << note.title;
      EXPECT_TRUE(icons.contains(note.icon));
      EXPECT_FALSE(note.description.isEmpty());
      // A label without a route gives no button, as "C" shows in the dialog test, so shipped notes
      // must have both or neither.
      EXPECT_EQ(note.actionLabel.has_value(), note.actionRoute.has_value());
      if (note.actionRoute) {
        EXPECT_NE(whatsNewTarget(*note.actionRoute), WhatsNewTarget::None);
      }
    }
  }
  // Two titles looked up through the catalogue, which proves that the notes carry the translated
  // text and not a key.
  EXPECT_TRUE(shown.contains(l.onboardingTutorialsNoteImageStudioTitle()));
  EXPECT_TRUE(shown.contains(l.onboardingTutorialsNoteToursTitle()));
}

// Runs showWhatsNewDialog and answers the route handed on; `act` works the dialog.
struct DialogRun {
  // Shared with the coroutine, which holds its own references and can still write to them while it
  // finishes.
  std::shared_ptr<bool> done = std::make_shared<bool>(false);
  std::shared_ptr<QStringList> routes = std::make_shared<QStringList>();
  WhatsNewDialog* dialog = nullptr;
  std::optional<QCoro::Task<>> task;
  explicit DialogRun(QWidget* context) {
    // The lambda captures nothing and takes its values as parameters. Parameters are copied into
    // the coroutine's frame, while captures would live in this local object and be gone once the
    // constructor returns.
    auto wrapper = [](QWidget* context, std::shared_ptr<bool> done,
                      std::shared_ptr<QStringList> routes) -> QCoro::Task<> {
      co_await showWhatsNewDialog(context, [routes](const QString& route) { *routes << route; });
      *done = true;
    };
    task.emplace(wrapper(context, done, routes));
    // Ends when a dialog is visible or when the task is over without one. After that a null
    // `dialog` together with a finished task means that nothing was offered.
    test::waitUntil(
        [&] {
          // The task returns no value, so the dialog has to be looked for among the top-level
          // windows.
          for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<WhatsNewDialog*>(w); d && d->isVisible()) dialog = d;
          return dialog != nullptr || *done;
        },
        3000);
  }
  // False means the dialog call was still waiting after 3 seconds. Stored version and routes are
  // worth reading only after this returned true.
  bool finish() {
    return test::waitUntil([this] { return *done; }, 3000);
  }
};

TEST_F(WhatsNew, EachWayOutOfTheDialogStoresTheVersionAndRoutesGoToTheScreen) {
  QWidget window;
  window.resize(900, 700);
  window.show();
  const QString lastSeen = QString::fromLatin1(WhatsNewManager::kLastSeenKey);
  struct Case {
    const char* name;
    std::function<void(WhatsNewDialog*)> act;
    QStringList routes;
  } cases[] = {
      {"got it", [](WhatsNewDialog* d) { d->findChild<QPushButton*>(QStringLiteral("whatsNewGotIt"))->click(); }, {}},
      {"escape", [](WhatsNewDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }, {}},
      {"email",
       [](WhatsNewDialog* d) { d->findChild<QPushButton*>(QStringLiteral("whatsNewManageEmail"))->click(); },
       {QStringLiteral("/settings/behavior")}},
      {"note",
       [](WhatsNewDialog* d) { d->findChild<QPushButton*>(QStringLiteral("whatsNewNoteAction2"))->click(); },
       {QStringLiteral("/wiki")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before stored 2.3.1, which would leave nothing new and no dialog. Going back to
    // 2.2.0 makes every case begin with the same three notes.
    Preferences::instance().setString(lastSeen, QStringLiteral("2.2.0"));
    start(kThreeVersions, QStringLiteral("2.3.1"));
    DialogRun run(&window);
    ASSERT_NE(run.dialog, nullptr);
    // "C" has a label but no route: no button.
    EXPECT_EQ(run.dialog->findChild<QPushButton*>(QStringLiteral("whatsNewNoteAction1")), nullptr);
    EXPECT_EQ(run.dialog->findChild<QPushButton*>(QStringLiteral("whatsNewNoteAction2"))->text(),
              QStringLiteral("Open"));
    c.act(run.dialog);
    ASSERT_TRUE(run.finish());
    EXPECT_EQ(Preferences::instance().getString(lastSeen), QStringLiteral("2.3.1"));
    // The whole list is compared: closing the dialog hands on no route, and each button hands on
    // exactly one.
    EXPECT_EQ(*run.routes, c.routes);
  }

  // Newer than last seen, but no note applies: no dialog, nothing stored.
  Preferences::instance().setString(lastSeen, QStringLiteral("2.3.0"));
  start(R"({"2.3.1": {"features": [{"title": "X", "description": "x", "icon": "star", "requiresFlag": "off"}]}})",
        QStringLiteral("2.3.1"));
  // This asks only whether the version is newer, and 2.3.1 is above 2.3.0. The flag that hides the
  // only note is not considered, so true here does not promise a dialog.
  EXPECT_TRUE(WhatsNewManager::instance().hasNewFeatures());
  DialogRun none(&window);
  EXPECT_EQ(none.dialog, nullptr);
  // Tells a call that ended by itself from one that timed out, since `dialog` is null in both
  // cases.
  EXPECT_TRUE(none.finish());
  EXPECT_EQ(Preferences::instance().getString(lastSeen), QStringLiteral("2.3.0"));
}

// The app's own start-up: the main screen offers this build's notes some seconds after it
// started, once; "Got it!" stores the version and the next start offers nothing.
TEST_F(WhatsNew, TheMainScreenOffersTheShippedNotesOnceAfterStartUp) {
  WhatsNewManager::setAssetPathForTesting({});
  WhatsNewManager::setCurrentVersionForTesting(QStringLiteral(CORVELLE_PROJECT_VERSION));
  // Both flags mark the welcome as done, so the gate goes on to the main screen instead of the
  // onboarding.
  Preferences::instance().setBool(QStringLiteral("welcomeSlidesShown"), true);
  Preferences::instance().setBool(QStringLiteral("welcomeFinished"), true);
  const auto shownDialog = [] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<WhatsNewDialog*>(w); d && d->isVisible()) return d;
    // The cast gives both return statements the same type, which the lambda needs to deduce its
    // result.
    return static_cast<WhatsNewDialog*>(nullptr);
  };
  {
    // The block destroys this gate before the second start, so only one main screen exists at a
    // time.
    AuthGate gate;
    gate.resize(1200, 800);
    gate.show();
    QElapsedTimer started;
    started.start();
    ASSERT_TRUE(test::waitUntil([&] { return shownDialog() != nullptr; }, 15000));
    // Not at once: the start-up's own work comes first.
    EXPECT_GE(started.elapsed(), 1900);
    WhatsNewDialog* dialog = shownDialog();
    EXPECT_NE(dialog->findChild<QPushButton*>(QStringLiteral("whatsNewNoteAction1")), nullptr);
    dialog->findChild<QPushButton*>(QStringLiteral("whatsNewGotIt"))->click();
    ASSERT_TRUE(test::waitUntil([&] { return shownDialog() == nullptr; }));
    // The version may be written a moment after the dialog has disappeared, so the check waits for
    // it.
    EXPECT_TRUE(test::waitUntil([] {
      return Preferences::instance().getString(QString::fromLatin1(WhatsNewManager::kLastSeenKey)) ==
             QStringLiteral(CORVELLE_PROJECT_VERSION);
    }));
  }
  // Drops what the manager holds in memory, as the end of the process would. The stored version
  // stays in the preferences and is the only thing that can keep the dialog away now.
  WhatsNewManager::resetForTesting();
  {
    AuthGate gate;
    gate.resize(1200, 800);
    gate.show();
    // Waits well past the 1.9 seconds the first start was held to, because a shorter look would
    // prove nothing.
    EXPECT_FALSE(test::waitUntil([&] { return shownDialog() != nullptr; }, 3500));
  }
}

}  // namespace
}  // namespace corvelle::app
