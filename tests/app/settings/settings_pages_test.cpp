// The settings hub's server section, the Behaviour page and the licence list.

#include "app_services/secure_storage_manager.h"
#include "characters/user_persona.h"
#include "chat_session/session_state.h"
#include "cloud_services/cloud_backend.h"
#include "common/temp_home.h"
#include "common/unreachable_keychain.h"
#include "l10n/localization.h"
#include "local_inference/inference_manager.h"
#include "platform/atomic_file.h"
#include "platform/keychain.h"
#include "platform/preferences.h"
#include "servers/ollama_profiles.h"
#include "servers/ui/screen_ollama_server_profiles.h"
#include "settings/licence_list.h"
#include "settings/support_config.h"
#include "settings/ui/desktop_settings_dialog.h"
#include "settings/ui/screen_licenses.h"
#include "settings/ui/screen_settings.h"
#include "settings/ui/screen_settings_about.h"
#include "settings/ui/screen_settings_behavior.h"
#include "settings/ui/server_profile_section.h"
#include "shell/themes/app_theme.h"
#include "shell/themes/screen_theme_selector.h"
#include "telemetry/firebase_analytics_manager.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/navigator.h"
#include "widgets/settings_rows.h"

#include "settings_fixture.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::platform::Keychain;
using corvelle::platform::Preferences;
using corvelle::test::SettingsHost;
using corvelle::test::toggleNamed;
namespace kit = corvelle::app::screen_settings;

namespace {

class SettingsPagesTest : public corvelle::test::SettingsTest {
 protected:
  // The storage manager keeps state across tests, so it is reset once the fresh home is in place
  // and starts from that home.
  void SetUp() override {
    SettingsTest::SetUp();
    SecureStorageManager::resetForTesting();
  }
  // A test may have installed a keychain of its own. It is removed here, after the manager that
  // uses it is reset and before the base class drops the home.
  void TearDown() override {
    SecureStorageManager::resetForTesting();
    Keychain::setInstance(nullptr);
    SettingsTest::TearDown();
  }
};

// Fills in the fields these tests look at and leaves the others at their defaults. The token
// matters because it shows up in the session's host headers, which tells whose credentials are in
// use.
OllamaProfile profile(const QString& id, const QString& host, const QString& token) {
  OllamaProfile p;
  p.id = id;
  p.name = QStringLiteral("Server ") + id;
  p.host = host;
  p.authValue = token;
  return p;
}

}  // namespace

TEST_F(SettingsPagesTest, AFirstStartCreatesTheLoopbackDefaultAndProfilesWithoutAnActiveOneTakeTheFirst) {
  {
    // The scope destroys this section before the stored list is replaced, so the one built further
    // down has to read the new list itself.
    SettingsHost host;
    auto* section = new ServerProfileSection(&host);
    // Loading is finished when the constructor returns, so the checks below need no event loop.
    EXPECT_FALSE(section->loading());
    ASSERT_TRUE(section->activeProfile());
    EXPECT_EQ(section->activeProfile()->id, QStringLiteral("default"));
    EXPECT_EQ(section->activeProfile()->host, QStringLiteral("http://127.0.0.1:11434"));
    // The section's own state, the stored profiles and the session are three separate places; a
    // default shown in the section alone would be lost to the rest of the app.
    EXPECT_EQ(OllamaProfileManager::getActiveProfile()->id, QStringLiteral("default"));
    EXPECT_EQ(session().ollamaHost, QStringLiteral("http://127.0.0.1:11434"));
    EXPECT_EQ(section->dropdown()->currentText(), QStringLiteral("Default"));
    // The host is not shown, so isVisible() would be false for any child. isVisibleTo() asks
    // whether the label would appear if its section did.
    EXPECT_FALSE(section->findChild<QLabel*>(QStringLiteral("authorizationConfigured"))->isVisibleTo(section));
  }
  // Two stored profiles, none active: the first becomes active, in the store too.
  prefs().setString(QStringLiteral("ollama_profiles"),
                    QStringLiteral(R"([{"id":"a","name":"A","host":"http://127.0.0.1:1"},)"
                                   R"({"id":"b","name":"B","host":"http://127.0.0.1:2"}])"));
  // The first half stored "default" as the active profile; without this the list would have a
  // leftover active id instead of none.
  prefs().remove(QString::fromLatin1(OllamaProfileManager::kActiveKey));
  SettingsHost host;
  auto* section = new ServerProfileSection(&host);
  ASSERT_TRUE(section->activeProfile());
  EXPECT_EQ(section->activeProfile()->id, QStringLiteral("a"));
  EXPECT_EQ(OllamaProfileManager::getActiveProfile()->id, QStringLiteral("a"));
  // The loopback default is made for an empty store only; here the two stored profiles stay as
  // they are.
  EXPECT_EQ(section->profiles().size(), 2);
}

TEST_F(SettingsPagesTest, ASwitchWhoseHostStoreFailsKeepsTheEarlierProfileWholeAndSaysSo) {
  OllamaProfileManager::addProfile(profile(QStringLiteral("a"), QStringLiteral("http://127.0.0.1:1"), "token-a"));
  OllamaProfileManager::addProfile(profile(QStringLiteral("b"), QStringLiteral("http://127.0.0.1:2"), "token-b"));
  SettingsHost host;
  auto* section = new ServerProfileSection(&host);
  // One complete switch first, so that there is a known host and token to fall back to.
  section->switchProfile(QStringLiteral("a"));
  ASSERT_EQ(session().ollamaHost, QStringLiteral("http://127.0.0.1:1"));
  ASSERT_TRUE(session().hostHeadersJson.contains(QStringLiteral("token-a")));

  // The keyring goes away: the credential store cannot take the new host.
  SecureStorageManager::resetForTesting();
  // The manager was reset just before, so it meets the unreachable keychain afresh and does not go
  // on with what it had from the working one.
  Keychain::setInstance(std::make_unique<corvelle::test::UnreachableKeychain>());
  section->switchProfile(QStringLiteral("b"));

  // Host and headers have to move together. If the address of "b" were kept with the headers of
  // "a", token-a would be sent to the wrong server.
  EXPECT_EQ(session().ollamaHost, QStringLiteral("http://127.0.0.1:1"));
  EXPECT_TRUE(session().hostHeadersJson.contains(QStringLiteral("token-a")));
  EXPECT_FALSE(session().hostHeadersJson.contains(QStringLiteral("token-b")));
  EXPECT_EQ(section->activeProfile()->id, QStringLiteral("a"));
  // The dropdown had already been able to move to the new entry; it has to be set back, and its
  // data holds the profile's id.
  EXPECT_EQ(section->dropdown()->currentData().toString(), QStringLiteral("a"));
  EXPECT_EQ(prefs().getString(QString::fromLatin1(OllamaProfileManager::kActiveKey)), QStringLiteral("a"));
  // One failed switch gives one message, not one for each step that was undone.
  ASSERT_EQ(host.bars.size(), 1);

  // Back: the switch goes through whole.
  SecureStorageManager::resetForTesting();
  Keychain::setInstance(nullptr);
  section->switchProfile(QStringLiteral("b"));
  EXPECT_EQ(session().ollamaHost, QStringLiteral("http://127.0.0.1:2"));
  EXPECT_TRUE(session().hostHeadersJson.contains(QStringLiteral("token-b")));
  // After a switch that worked, the credential store holds the new host as well as the session.
  EXPECT_EQ(SecureStorageManager::getHost(), QStringLiteral("http://127.0.0.1:2"));
}

// No host was stored before, and the disk fills between the host and the headers: the undo
// removes the new host instead of leaving it beside no headers of its own.
TEST_F(SettingsPagesTest, ASwitchWhoseHeadersCannotBeStoredLeavesNoNewHostBehind) {
  OllamaProfileManager::addProfile(profile(QStringLiteral("a"), QStringLiteral("http://127.0.0.1:1"), "token-a"));
  // The token's 3000 characters make the difference: the write limit set below is the present file
  // size plus 1000 bytes, so the short host address still fits and the headers do not.
  OllamaProfileManager::addProfile(
      profile(QStringLiteral("b"), QStringLiteral("http://127.0.0.1:2"), QString(3000, QLatin1Char('t'))));
  SettingsHost host;
  auto* section = new ServerProfileSection(&host);
  ASSERT_EQ(section->activeProfile()->id, QStringLiteral("a"));
  const QString hostKey = QString::fromLatin1(SecureStorageManager::kHostKey);
  const QString headersKey = QString::fromLatin1(SecureStorageManager::kHostHeadersKey);
  // Opening the section on "a" has stored neither key. The undo therefore has no earlier value to
  // write back and must remove the key, which is the case under test.
  ASSERT_FALSE(prefs().containsKey(hostKey));
  ASSERT_FALSE(prefs().containsKey(headersKey));

  // Room for the host, not for the long headers after it.
  corvelle::platform::setAtomicWriteLimitForTesting(QFileInfo(prefs().filePath()).size() + 1000);
  section->switchProfile(QStringLiteral("b"));
  // A limit of -1 lifts the restriction. It applies to the process, so it is lifted before the
  // checks and before any later test writes.
  corvelle::platform::setAtomicWriteLimitForTesting(-1);

  EXPECT_FALSE(prefs().containsKey(hostKey));
  EXPECT_FALSE(prefs().containsKey(headersKey));
  EXPECT_FALSE(SecureStorageManager::getHost().has_value());
  // The session and the active profile stay with "a", matching a store that holds no trace of "b".
  EXPECT_EQ(session().ollamaHost, QStringLiteral("http://127.0.0.1:1"));
  EXPECT_EQ(section->activeProfile()->id, QStringLiteral("a"));
  EXPECT_EQ(OllamaProfileManager::getActiveProfile()->id, QStringLiteral("a"));
  ASSERT_EQ(host.bars.size(), 1);
  // What the file holds after a restart says the same.
  Preferences::resetForTesting();
  EXPECT_FALSE(Preferences::instance().containsKey(hostKey));
  EXPECT_EQ(OllamaProfileManager::getActiveProfile()->id, QStringLiteral("a"));
}

// The section's list was read before the profile manager deleted "b": picking it says so,
// stores nothing and shows the list as stored now. An edited profile is used as stored.
TEST_F(SettingsPagesTest, APickOfAProfileDeletedMeanwhileSaysSoAndStoresNothing) {
  OllamaProfileManager::addProfile(profile(QStringLiteral("a"), QStringLiteral("http://127.0.0.1:1"), "token-a"));
  OllamaProfileManager::addProfile(profile(QStringLiteral("b"), QStringLiteral("http://127.0.0.1:2"), "token-b"));
  OllamaProfileManager::addProfile(profile(QStringLiteral("c"), QStringLiteral("http://127.0.0.1:3"), "token-c"));
  SettingsHost host;
  auto* section = new ServerProfileSection(&host);
  ASSERT_EQ(section->dropdown()->count(), 3);
  // Deleted behind the section's back: its dropdown still lists a, b and c.
  OllamaProfileManager::deleteProfile(QStringLiteral("b"));
  // With "b" gone the last profile is "c". The copy gets a new port, 4 in place of 3, while the
  // section still holds the old one.
  auto edited = OllamaProfileManager::getProfiles().last().copyWith(
      QStringLiteral("Server c"), QStringLiteral("http://127.0.0.1:4"), OnlineBackendType::ollama, false);
  OllamaProfileManager::updateProfile(edited);

  // Emits the dropdown's signal as a user's pick would. Index 1 was "b" in the old list and is "c"
  // in the stored one, so a pick looked up by position in the new list would quietly switch to the
  // wrong server.
  section->dropdown()->activated(1);  // "Server b", from the list read before
  EXPECT_EQ(OllamaProfileManager::getActiveProfile()->id, QStringLiteral("a"));
  EXPECT_EQ(prefs().getString(QString::fromLatin1(OllamaProfileManager::kActiveKey)), QStringLiteral("a"));
  EXPECT_EQ(section->activeProfile()->id, QStringLiteral("a"));
  EXPECT_EQ(session().ollamaHost, QStringLiteral("http://127.0.0.1:1"));
  ASSERT_EQ(host.bars.size(), 1);
  EXPECT_TRUE(host.bars.first().contains(QStringLiteral("Server b"))) << host.bars.first().toStdString();
  // The dropdown was filled again from the store: two entries are left and "b" cannot be found by
  // its id.
  EXPECT_EQ(section->dropdown()->count(), 2);
  EXPECT_EQ(section->dropdown()->findData(QStringLiteral("b")), -1);

  section->switchProfile(QStringLiteral("c"));
  // Port 4 comes from the edited profile; port 3 would mean the section used the copy it read at
  // the start.
  EXPECT_EQ(session().ollamaHost, QStringLiteral("http://127.0.0.1:4"));
  EXPECT_EQ(section->activeProfile()->host, QStringLiteral("http://127.0.0.1:4"));
}

// Right-click and the menu key on a profile row offer using, editing and deleting it; a delete
// asks first, and a "no" keeps the profile.
TEST_F(SettingsPagesTest, AProfileRowsMenuOffersItsActionsAndDeletingAsksFirst) {
  OllamaProfileManager::addProfile(profile(QStringLiteral("a"), QStringLiteral("http://127.0.0.1:1"), "token-a"));
  OllamaProfileManager::addProfile(profile(QStringLiteral("b"), QStringLiteral("http://127.0.0.1:2"), "token-b"));
  SettingsHost host;
  auto* screen = new OllamaServerProfilesScreen(&host);
  host.layout()->addWidget(screen);
  host.show();
  int asked = 0;
  // Replaces the question with a hook that counts and answers "no", so no dialog has to be worked
  // here.
  screen->confirmDelete = [&](QWidget*, const OllamaProfile&) {
    ++asked;
    return false;
  };
  QWidget* card = nullptr;
  // The cards appear some time after the screen is built, so they are polled for. The assignment
  // inside the condition leaves `card` set for the code below.
  ASSERT_TRUE(corvelle::test::waitUntil(
      [&] { return (card = screen->findChild<QWidget*>(QStringLiteral("profileCard_b"))) != nullptr; }));
  QStringList offered;
  // The menu runs its own event loop inside sendEvent below, so the code that works it has to be
  // scheduled beforehand. An ASSERT in here leaves the lambda, not the test.
  QTimer::singleShot(100, [&]() {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    for (QAction* action : menu->actions()) offered << action->text();
    menu->actions().last()->trigger();  // Delete
    // Ends the menu's event loop; without it sendEvent would not return.
    menu->close();
  });
  card->setFocus();
  // A context menu event with the keyboard as its reason, which is what the menu key produces.
  QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(4, 4), card->mapToGlobal(QPoint(4, 4)));
  QApplication::sendEvent(card, &key);
  // The menu is closed by now, so the list is complete: use, edit and delete.
  EXPECT_EQ(offered.size(), 3) << offered.join(u',').toStdString();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(OllamaProfileManager::getProfiles().size(), 2);
}

// The question before a delete shows the profile's name as typed (no markup), and Return
// answers it with "keep": the delete needs its own press.
TEST_F(SettingsPagesTest, TheDeleteQuestionNamesTheProfileAsTypedAndReturnKeepsIt) {
  // The tags would be rendered by a label that detects rich text by itself, and the name would
  // then read "Lab box".
  const QString marked = QStringLiteral("<b>Lab</b> <i>box</i>");
  OllamaProfileManager::addProfile(profile(QStringLiteral("a"), QStringLiteral("http://127.0.0.1:1"), "token-a"));
  auto b = profile(QStringLiteral("b"), QStringLiteral("http://127.0.0.1:2"), "token-b");
  b.name = marked;
  OllamaProfileManager::addProfile(b);
  SettingsHost host;
  auto* screen = new OllamaServerProfilesScreen(&host);
  host.layout()->addWidget(screen);
  host.show();
  QWidget* card = nullptr;
  ASSERT_TRUE(corvelle::test::waitUntil(
      [&] { return (card = screen->findChild<QWidget*>(QStringLiteral("profileCard_b"))) != nullptr; }));
  // What a label shows (and a screen reader says) is its text as typed, tags included.
  auto shownText = [](QLabel* label) {
    // QLabel::text() returns the source string whether or not it is rendered as rich text. The
    // accessible name of a rich text label has its tags removed, so it tells the two apart.
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(label);
    return face ? face->text(QAccessible::Name) : QString();
  };
  auto* name = card->findChild<QLabel*>(QStringLiteral("profileName"));
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(shownText(name), marked);

  QStringList asked;
  bool answered = false;
  // Two timers, one inside the other: the first works the menu, the second the question that the
  // menu opens. Both run in the event loops that those two start for themselves.
  QTimer::singleShot(100, [&]() {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    // Started before Delete is triggered, since the trigger may not return until the question has
    // been answered.
    QTimer::singleShot(200, [&]() {
      QWidget* question = QApplication::activeModalWidget();
      ASSERT_NE(question, nullptr);
      for (auto* label : question->findChildren<QLabel*>()) asked << shownText(label);
      if (const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR"); !dir.isEmpty())
        question->grab().save(dir + QStringLiteral("/settings_profile_delete_question.png"));
      answered = true;
      // The key goes to whatever holds the focus, as it would for a user, and to the question
      // itself if nothing does.
      QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : question, Qt::Key_Return);
    });
    menu->actions().last()->trigger();  // Delete
    menu->close();
  });
  card->setFocus();
  QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(4, 4), card->mapToGlobal(QPoint(4, 4)));
  QApplication::sendEvent(card, &key);
  // A failed ASSERT in a timer ends only that lambda. This flag proves the question was reached,
  // so the profile count below cannot pass because nothing happened.
  ASSERT_TRUE(answered);
  EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [&](const QString& t) { return t.contains(marked); }))
      << asked.join(u'|').toStdString();
  EXPECT_EQ(OllamaProfileManager::getProfiles().size(), 2);
}

// The menu key on the server section offers every other profile by its name as typed, and
// choosing one uses it.
TEST_F(SettingsPagesTest, TheSectionsMenuNamesTheOtherProfilesAsTypedAndUsesTheChosenOne) {
  OllamaProfileManager::addProfile(profile(QStringLiteral("a"), QStringLiteral("http://127.0.0.1:1"), "token-a"));
  auto b = profile(QStringLiteral("b"), QStringLiteral("http://127.0.0.1:2"), "token-b");
  // In a menu text a single "&" marks the shortcut letter and vanishes from view, so the name has
  // to be escaped when the action is made.
  b.name = QStringLiteral("R&D");
  OllamaProfileManager::addProfile(b);
  SettingsHost host;
  auto* section = new ServerProfileSection(&host);
  host.layout()->addWidget(section);
  host.show();
  QStringList offered;
  QTimer::singleShot(100, [&]() {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    // iconText() is the action's text with the shortcut marks taken out: an escaped name reads
    // "R&D" again, an unescaped one would come out as "RD".
    for (QAction* action : menu->actions()) offered << action->iconText();
    for (QAction* action : menu->actions())
      if (action->iconText().contains(QStringLiteral("R&D"))) action->trigger();
    menu->close();
  });
  QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(4, 4), section->mapToGlobal(QPoint(4, 4)));
  QApplication::sendEvent(section, &key);
  // The active profile "a" is not offered. One entry is for "b", the first, and one is for
  // something other than a profile.
  EXPECT_EQ(offered.size(), 2) << offered.join(u'|').toStdString();
  EXPECT_TRUE(offered.first().endsWith(QStringLiteral(": R&D"))) << offered.join(u'|').toStdString();
  EXPECT_EQ(section->activeProfile()->id, QStringLiteral("b"));
  EXPECT_EQ(session().ollamaHost, QStringLiteral("http://127.0.0.1:2"));
}

TEST_F(SettingsPagesTest, TheHubKeepsOnlineModelsClosedUntilAServerIsSet) {
  // One pixel below the 1000 at which the hub turns to its wide layout.
  SettingsHost host(999);
  auto* hub = new ScreenSettings(&host);
  host.layout()->addWidget(hub);
  host.show();
  EXPECT_FALSE(hub->wideLayout());
  auto* online = hub->entry(QStringLiteral("onlineModels"));
  ASSERT_NE(online, nullptr);
  EXPECT_FALSE(online->isRowDisabled());  // the loopback default is a server
  session().ollamaHost.reset();
  // The host was cleared directly in the session, which tells nobody; this notice makes the hub
  // look at it again.
  hub->serverSection()->hostChanged();
  EXPECT_FALSE(hub->open(QStringLiteral("onlineModels")));
  ASSERT_TRUE(online->isRowDisabled());
  online->tap();
  // Counts both attempts together: open() is refused through its return value, and the tap on the
  // disabled row brings the one message.
  EXPECT_EQ(host.bars.size(), 1);
  host.resize(1000, 760);
  // The layout follows the resize event, so it is polled for up to 2 seconds.
  QTRY_VERIFY_WITH_TIMEOUT(hub->wideLayout(), 2000);
  // A new or removed hub entry has to be matched by this number.
  EXPECT_EQ(settingsHubEntries().size(), 18);
}

TEST_F(SettingsPagesTest, TheBehaviourPageShowsTheFreshInstallDefaults) {
  SettingsHost host;
  auto* page = new ScreenSettingsBehavior(&host);
  host.layout()->addWidget(page);
  host.show();
  auto* online = page->findChild<QAbstractButton*>(QStringLiteral("modeSegment0"));
  ASSERT_NE(online, nullptr);
  EXPECT_TRUE(online->isChecked());
  EXPECT_FALSE(page->findChild<QAbstractButton*>(QStringLiteral("modeSegment1"))->isChecked());
  // The button belongs to the cloud mode and is hidden in the default one.
  EXPECT_FALSE(page->findChild<QPushButton*>(QStringLiteral("configureCloudModels"))->isVisibleTo(page));
  EXPECT_EQ(page->findChild<QPlainTextEdit*>(QStringLiteral("systemMessage"))->toPlainText(),
            defaultAssistantInstructions());
  const struct {
    // The preference key is also the object name of the row. `on` is what the row must show while
    // nothing is stored under that key.
    const char* key;
    bool on;
  } switches[] = {{"skill_suggester_enabled", true}, {"useSystem", true},
                  {"url_context_enabled", true},     {"noMarkdown", false},
                  {"allowSelfSignedCerts", false},   {"snorrel_enabled", false},
                  {"snorrel_all_tiers", false},      {"decision_engine_enabled", false},
                  {"moe_android_enabled", false},    {"email_product_updates_enabled", true}};
  for (const auto& s : switches) {
    SCOPED_TRACE(s.key);
    auto* row = toggleNamed(page, s.key);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->value(), s.on);
  }
  EXPECT_TRUE(
      page->findChild<QPushButton*>(QStringLiteral("roleplayIdentityRow"))->text().contains(QStringLiteral("Not set")));
  // Saving an emptied field stores the default instructions.
  page->findChild<QPlainTextEdit*>(QStringLiteral("systemMessage"))->clear();
  // The field was emptied just above. An empty text is not stored as it is, so the assistant
  // cannot be left without instructions.
  page->findChild<QAbstractButton*>(QStringLiteral("saveSystemMessage"))->click();
  EXPECT_EQ(prefs().getString(QStringLiteral("system")), defaultAssistantInstructions());
}

TEST_F(SettingsPagesTest, AStoredAutoModeSelectsNoSegmentAndDependentTilesKeepTheirValuesWhileOff) {
  // Mode 2 is the automatic mode, which has no segment of its own. Segment numbers are not mode
  // numbers: the third segment, number 2, stores mode 3.
  prefs().setInt(QStringLiteral("inference_mode"), 2);
  prefs().setBool(QStringLiteral("snorrel_all_tiers"), true);
  SettingsHost host;
  auto* page = new ScreenSettingsBehavior(&host);
  host.layout()->addWidget(page);
  host.show();
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(page->findChild<QAbstractButton*>(QStringLiteral("modeSegment%1").arg(i))->isChecked());
  EXPECT_TRUE(page->findChild<QLabel*>(QStringLiteral("modeHelp"))->text().startsWith(QStringLiteral("Automatically")));

  auto* allTiers = toggleNamed(page, "snorrel_all_tiers");
  // This row depends on "snorrel_enabled", which is off on a fresh install.
  ASSERT_TRUE(allTiers->isRowDisabled());
  allTiers->tap();
  // The switch box is a widget of its own inside the row, so a click on it is tried besides the
  // tap on the whole row.
  QTest::mouseClick(allTiers->switchBox(), Qt::LeftButton);
  // The default passed here is the opposite of the expected value, so a key that had been removed
  // would fail the check. The same holds for the true in the last check below.
  EXPECT_TRUE(prefs().getBool(QStringLiteral("snorrel_all_tiers"), false));
  EXPECT_TRUE(allTiers->value());
  toggleNamed(page, "snorrel_enabled")->tap();
  // The dependent row opens as soon as the other one is switched on, without a refresh of the
  // page.
  EXPECT_FALSE(allTiers->isRowDisabled());
  allTiers->tap();
  EXPECT_FALSE(prefs().getBool(QStringLiteral("snorrel_all_tiers"), true));
}

namespace {

// Keeps the names of the analytics events and user properties that reach the back end.
class RecordingCloud : public CloudBackend, public AnalyticsBackend {
 public:
  QCoro::Task<> initializeApp() override { co_return; }
  // The cloud object is its own analytics back end, so one object collects everything; the
  // services this test does not need are returned as null.
  AnalyticsBackend* analytics() override { return this; }
  CrashReportBackend* crashReports() override { return nullptr; }
  AuthBackend* auth() override { return nullptr; }
  QCoro::Task<> callFunction(const QString&, const QVariantMap&) override { co_return; }
  void setCollectionEnabled(bool) override {}
  void logEvent(const QString& name, const AnalyticsParams&) override { events << name; }
  // Kept as one "name=value" text, so that a single lookup checks both parts.
  void setUserProperty(const QString& name, const QString& value) override { properties << name + u'=' + value; }
  void setUserId(const std::optional<QString>&) override {}
  QStringList events, properties;
};

}  // namespace

TEST_F(SettingsPagesTest, ChoosingAModeStoresItAndLogsOneEventForTheChange) {
  auto& analytics = FirebaseAnalyticsManager::instance();
  // Analytics and the inference manager are singletons; what an earlier test left in them could
  // add or swallow an event.
  analytics.resetForTesting();
  InferenceManager::instance().resetForTesting();
  RecordingCloud cloud;
  // Set before analytics starts, so that it finds this back end while it initialises. The pointer
  // refers to a local variable and is cleared at the end of the test.
  CloudBackend::setInstance(&cloud);
  ASSERT_TRUE(corvelle::test::runTask(analytics.initialize()));
  {
    // The inner scope destroys the page while the cloud object is still installed, so nothing on
    // the page outlives the back end it may report to.
    SettingsHost host;
    auto* page = new ScreenSettingsBehavior(&host);
    host.layout()->addWidget(page);
    host.show();
    page->findChild<QAbstractButton*>(QStringLiteral("modeSegment2"))->click();  // Cloud
    // Segment 2 stores mode 3. The default of 0 keeps a missing key from ending the wait early.
    ASSERT_TRUE(corvelle::test::waitUntil([&] { return prefs().getInt(QStringLiteral("inference_mode"), 0) == 3; }));
    QTRY_VERIFY_WITH_TIMEOUT(page->findChild<QPushButton*>(QStringLiteral("configureCloudModels"))->isVisibleTo(page),
                             2000);
    // Leaves time for a second event to arrive; counting at once could miss a duplicate.
    QTest::qWait(50);
    EXPECT_EQ(cloud.events.count(QStringLiteral("inference_mode_changed")), 1) << cloud.events.join(u',').toStdString();
    EXPECT_TRUE(cloud.properties.contains(QStringLiteral("inference_mode=cloud")));
  }
  CloudBackend::setInstance(nullptr);
  analytics.resetForTesting();
  InferenceManager::instance().resetForTesting();
}

TEST_F(SettingsPagesTest, FetchUrlContentNamesTheConfiguredPageReaderOrSaysNoneIsSet) {
  EXPECT_FALSE(ScreenSettingsBehavior::fetchUrlExplanation().contains(QStringLiteral("Jina")));
  EXPECT_TRUE(ScreenSettingsBehavior::fetchUrlExplanation().contains(QStringLiteral("No page reader is set")));
  prefs().setString(QStringLiteral("chat.page_reader_base_url"), QStringLiteral("http://127.0.0.1:8080/read/"));
  // Just the host name of the address is shown: the port 8080 and the path /read/ are left out.
  EXPECT_TRUE(ScreenSettingsBehavior::fetchUrlExplanation().contains(QStringLiteral("(127.0.0.1)")));
}

TEST_F(SettingsPagesTest, EditingTheIdentityKeepsItsIdMovesItLastAndKeepsItActive) {
  // The identity to be edited comes first in the list, so that its move to the end can be seen.
  UserPersonaStore::saveAll({{QStringLiteral("id-1"), QStringLiteral("Ada"), QString()},
                             {QStringLiteral("id-2"), QStringLiteral("Bo"), QString()}});
  UserPersonaStore::setActive(QStringLiteral("id-1"));
  SettingsHost host;
  auto* page = new ScreenSettingsBehavior(&host);
  host.layout()->addWidget(page);
  host.show();
  // The click on the row blocks in the sheet's own event loop, so the typing is scheduled before
  // the click. The name is captured by value because the timer fires after this helper has
  // returned.
  auto fill = [](const QString& name) {
    QTimer::singleShot(50, [name]() {
      auto* sheet = QApplication::activeModalWidget();
      ASSERT_NE(sheet, nullptr);
      sheet->findChild<QLineEdit*>(QStringLiteral("rpIdentityName"))->setText(name);
      sheet->findChild<QPushButton*>(QStringLiteral("rpIdentitySave"))->click();
    });
  };
  fill(QStringLiteral("  Ada Lovelace "));
  page->findChild<QPushButton*>(QStringLiteral("roleplayIdentityRow"))->click();
  auto stored = UserPersonaStore::load();
  ASSERT_EQ(stored.size(), 2);
  // The list was id-1, id-2 and is now id-2, id-1: the edited identity keeps its id but is stored
  // last. Code that remembers a position in this list would point to the wrong one after an edit.
  EXPECT_EQ(stored[1].id, QStringLiteral("id-1"));
  // The spaces typed around the name are trimmed on saving.
  EXPECT_EQ(stored[1].name, QStringLiteral("Ada Lovelace"));
  EXPECT_EQ(UserPersonaStore::active()->id, QStringLiteral("id-1"));

  // With no active identity a save makes a new one and makes it active.
  prefs().remove(QString::fromLatin1(UserPersonaStore::kActiveKey));
  fill(QStringLiteral("Cy"));
  page->findChild<QPushButton*>(QStringLiteral("roleplayIdentityRow"))->click();
  stored = UserPersonaStore::load();
  // Nothing was active, so neither stored identity is overwritten and a third is appended.
  ASSERT_EQ(stored.size(), 3);
  EXPECT_EQ(stored[2].name, QStringLiteral("Cy"));
  EXPECT_EQ(UserPersonaStore::active()->id, stored[2].id);
}

TEST_F(SettingsPagesTest, AboutShowsTheWebsiteAndIssueRowsOnlyForSetAddresses) {
  const struct {
    // Left empty, an address is stored as an empty text below and counts as not set. So does one
    // with a scheme such as javascript: or file:, since these rows are for web addresses.
    QString website, contact;
    bool websiteRow, reportRow;
  } cases[] = {
      {{}, {}, false, false},
      {QStringLiteral("https://example.invalid/"), {}, true, false},
      {QStringLiteral("javascript:alert(1)"), QStringLiteral("file:///etc/passwd"), false, false},
      {QStringLiteral("https://example.invalid/"), QStringLiteral("https://example.invalid/api/contact"), true, true},
      // A report carries the person's name and address: plain HTTP only to this machine, as the form sends.
      {{}, QStringLiteral("http://example.invalid/api/contact"), false, false},
      {{}, QStringLiteral("http://127.0.0.1:9/api/contact"), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.website.toStdString() + " " + c.contact.toStdString());
    prefs().setString(QStringLiteral("support.website_url"), c.website);
    prefs().setString(QStringLiteral("support.contact_endpoint"), c.contact);
    // A new page for each case, built after the addresses are stored, because the rows are made or
    // left out while the page is built.
    ScreenSettingsAbout page;
    EXPECT_EQ(page.findChild<QWidget*>(QStringLiteral("aboutWebsite")) != nullptr, c.websiteRow);
    EXPECT_EQ(page.findChild<QWidget*>(QStringLiteral("aboutReportIssue")) != nullptr, c.reportRow);
    // The licence row does not depend on any address and is there in each case.
    EXPECT_NE(page.findChild<QWidget*>(QStringLiteral("aboutLicenses")), nullptr);
  }
}

TEST(LicenceList, EveryEntryCarriesItsSpdxIdNoticeAndTextAndTheTotalsCountTheScreen) {
  const LicenceList list = loadLicenceList();
  // Stops the test on a list that failed to load, as the loop below would pass over an empty one
  // without checking anything.
  ASSERT_GE(list.entries.size(), 20);
  QStringList ids;
  for (const auto& e : list.entries) {
    SCOPED_TRACE(e.id.toStdString());
    ids << e.id;
    EXPECT_FALSE(e.spdx.isEmpty());
    EXPECT_FALSE(e.notice.isEmpty());
    // Asked of the list and not of the entry, so an entry whose text cannot be found in the list
    // shows up here.
    EXPECT_FALSE(list.fullText(e).isEmpty());
  }
  for (const char* id : {"qt",          "qcoro",       "llama.cpp",     "sqlite", "openssl", "poppler",  "espeak-ng",
                         "sherpa-onnx", "onnxruntime", "libarchive",    "libzip", "libxml2", "muparser", "md4c",
                         "libsecret",   "cpp-httplib", "nlohmann-json", "brotli", "zlib",    "taglib",   "qtwebengine"})
    EXPECT_TRUE(ids.contains(QString::fromLatin1(id))) << id;
  EXPECT_FALSE(list.models.isEmpty());

  ScreenLicenses screen;
  const auto cards = screen.findChildren<LicenceCard*>();
  // Models and fonts have cards as well, so the screen shows more cards than there are entries.
  EXPECT_EQ(cards.size(), list.entries.size() + list.models.size() + list.fonts.size());
  EXPECT_TRUE(screen.totalsText().contains(QString::number(list.entries.size())));
  // The full text is laid out only when a card is opened, in a fixed-width font.
  LicenceCard* qt = cards.first();
  // The first card is taken to be Qt's, as the text looked for below shows; that entry has to stay
  // at the head of the list.
  EXPECT_EQ(qt->textView(), nullptr);
  qt->setExpanded(true);
  ASSERT_NE(qt->textView(), nullptr);
  EXPECT_TRUE(qt->textView()->toPlainText().contains(QStringLiteral("The Qt Company")));
  // Asks for the font really in use, since a fixed-width family that is not installed would be
  // replaced silently.
  EXPECT_TRUE(QFontInfo(qt->textView()->font()).fixedPitch());
}

// The licence list against what the build brings: the repository passes, and a package, an
// npm tarball or a font without an entry fails, as does an entry for something not brought.
TEST(LicenceList, CheckDepsHoldsTheListToTheBuildsPackages) {
  const QString source = QStringLiteral(CORVELLE_SOURCE_DIR);
  // Runs the script that lies under the given root, so that a changed copy of the tree can be
  // checked in the same way as the repository. It waits up to 60 seconds and returns the exit code
  // with the standard output.
  auto run = [](const QString& root) {
    QProcess p;
    p.start(QStringLiteral("python3"),
            {root + QStringLiteral("/scripts/check-deps"), QStringLiteral("--licences-only")});
    p.waitForFinished(60000);
    return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()));
  };
  EXPECT_EQ(run(source).first, 0) << run(source).second.toStdString();

  // The faults are planted in a small temporary tree with the files listed below; the repository
  // itself is only read.
  QTemporaryDir tree;
  QDir().mkpath(tree.filePath(QStringLiteral("scripts")));
  QDir().mkpath(tree.filePath(QStringLiteral("app/resources/fonts")));
  for (const char* f : {"scripts/check-deps", "scripts/npm-deps.lock", "app/resources/licences.json"})
    ASSERT_TRUE(QFile::copy(source + QLatin1Char('/') + QLatin1String(f), tree.filePath(QLatin1String(f))));
  QFile bootstrap(source + QStringLiteral("/scripts/bootstrap"));
  ASSERT_TRUE(bootstrap.open(QIODevice::ReadOnly));
  QByteArray text = bootstrap.readAll();
  // Adds a package just before the closing bracket of a list. The text searched for must match
  // scripts/bootstrap to the letter: if that list changes its last line, nothing is replaced and
  // the check for libfoo-dev fails.
  text.replace("  libxml2-dev\n)", "  libxml2-dev\n  libfoo-dev\n)");
  // The opposite fault: the licence list still names libzip-dev, but the build no longer brings
  // it.
  text.replace("libzip-dev ", "");
  QFile out(tree.filePath(QStringLiteral("scripts/bootstrap")));
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(text);
  // Closing writes out what is still buffered, so the script reads the whole file.
  out.close();
  QFile lock(tree.filePath(QStringLiteral("scripts/npm-deps.lock")));
  ASSERT_TRUE(lock.open(QIODevice::Append));
  // An archive in the lock file with no licence entry to match it.
  lock.write("left-pad 1.3.0 sha512-x\n");
  lock.close();
  QFile font(tree.filePath(QStringLiteral("app/resources/fonts/Stray.ttf")));
  ASSERT_TRUE(font.open(QIODevice::WriteOnly));
  // The file stays empty, as its name is enough for the check to report it.
  font.close();

  const auto [code, output] = run(tree.path());
  // One run has to report all four faults, so the script must carry on after the first one it
  // finds.
  EXPECT_NE(code, 0);
  EXPECT_TRUE(output.contains(QStringLiteral("'libfoo-dev' of scripts/bootstrap has no entry")))
      << output.toStdString();
  EXPECT_TRUE(output.contains(QStringLiteral("'libzip' names libzip-dev"))) << output.toStdString();
  EXPECT_TRUE(output.contains(QStringLiteral("npm tarball 'left-pad' has no entry"))) << output.toStdString();
  EXPECT_TRUE(output.contains(QStringLiteral("font Stray.ttf has no entry"))) << output.toStdString();
}

// Each page built here, in light, dark and Arabic, at 999 and 1000 pixels: only when
// CORVELLE_SCREENSHOT_DIR names a folder.
TEST_F(SettingsPagesTest, ScreenshotsOfTheSettingsPagesInEachLook) {
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  // Skipped, not passed, so that a normal run shows that no pictures were made.
  if (dir.isEmpty()) GTEST_SKIP() << "no CORVELLE_SCREENSHOT_DIR";
  OllamaProfileManager::addProfile(profile(QStringLiteral("a"), QStringLiteral("http://127.0.0.1:11434"), "token-a"));
  prefs().setString(QStringLiteral("support.website_url"), QStringLiteral("https://example.invalid/"));
  prefs().setString(QStringLiteral("support.contact_endpoint"), QStringLiteral("https://example.invalid/api/contact"));
  const struct {
    const char* name;
    const char* brightness;
    const char* language;
  } looks[] = {{"light", "light", "en"}, {"dark", "dark", "en"}, {"arabic", "light", "ar"}};
  const struct {
    const char* name;
    // A function and not a finished widget: each picture needs a page built in the current look,
    // and its host deletes it afterwards. Three looks, six pages and two widths make 36 pictures.
    std::function<QWidget*()> make;
  } pages[] = {
      {"hub", [] { return new ScreenSettings(); }},
      {"behavior", [] { return new ScreenSettingsBehavior(); }},
      {"about", [] { return new ScreenSettingsAbout(); }},
      {"licences",
       [] {
         auto* screen = new ScreenLicenses();
         // One card is opened so that the picture shows a licence text too.
         screen->findChildren<LicenceCard*>().value(3)->setExpanded(true);
         return screen;
       }},
      {"dialog", [] { return new DesktopSettingsDialog(1); }},
      {"themes", [] { return new ThemeSelectorScreen(); }},
  };
  for (const auto& look : looks) {
    prefs().setString(QStringLiteral("brightness"), QString::fromLatin1(look.brightness));
    // Theme and language are applied before the pages are made, so each page is built in its look
    // from the start.
    AppTheme::apply();
    Localization::instance().apply(QLocale(QString::fromLatin1(look.language)));
    for (const auto& page : pages) {
      // The two sides of the hub's switch to its wide layout.
      for (int width : {999, 1000}) {
        SettingsHost host(width);
        host.layout()->setContentsMargins(0, 0, 0, 0);
        host.layout()->addWidget(page.make());
        host.show();
        // Gives the page time to load and settle before it is drawn.
        QTest::qWait(350);
        // The first arg() call fills its three places in one go, so a percent sign with a digit in
        // the folder's name is not taken for a place to fill. A result is, for example,
        // settings_hub_dark_999.png.
        host.grab().save(QStringLiteral("%1/settings_%2_%3_%4.png")
                             .arg(dir, QLatin1String(page.name), QLatin1String(look.name))
                             .arg(width));
      }
    }
  }
  // The last look was Arabic; the language is shared by the whole process, so later tests would
  // otherwise run in it.
  Localization::instance().apply(QLocale(QStringLiteral("en")));
}
