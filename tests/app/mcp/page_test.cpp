// The MCP servers page: presets, the key dialog, the custom server, the command question.

#include "common/await_result.h"
#include "l10n/localization.h"
#include "mcp/mcp_persistence.h"
#include "mcp/mcp_presets.h"
#include "mcp/ui/mcp_servers_page.h"
#include "platform/preferences.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace corvelle::app;
using namespace corvelle::test;

namespace {

// Takes the keyring's place with a plain map that tests can read through values. Setting
// isReachable to false changes what reachable() answers and nothing else: write() still stores, so
// a refusal has to come from the code that asks reachable() first.
class MemorySecrets : public MCPSecretStore {
 public:
  std::optional<QString> read(const QString& key) override {
    if (!values.contains(key)) return std::nullopt;
    return values.value(key);
  }
  bool write(const QString& key, const QString& value) override {
    values.insert(key, value);
    return true;
  }
  void remove(const QString& key) override { values.remove(key); }
  bool reachable() override { return isReachable; }
  QHash<QString, QString> values;
  bool isReachable = true;
};

// Each test gets its own secret store, manager and visible page. Actions on the page that open a
// dialog return a task: a test keeps the task, answers the dialog and then calls finish() on it.
// Calling finish() before the answer would wait for a click that nobody makes.
class McpPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = std::make_unique<MemorySecrets>();
    // The plain pointer is taken before the move, because store is empty afterwards. It lets tests
    // look into the store until TearDown replaces the instance.
    secrets = store.get();
    MCPSecretStore::setInstance(std::move(store));
    // The page comes after the store is installed, so whatever it loads already meets the
    // in-memory secrets and not the real keyring.
    page = std::make_unique<MCPServersPage>(&manager);
    page->resize(820, 900);
    page->show();
    // Tests start from a page that has finished loading; otherwise a late load could change the
    // list in the middle of a test.
    ASSERT_TRUE(waitUntil([&] { return !page->isLoading(); }));
  }
  void TearDown() override {
    // The page goes first, while the store and the manager it points to still exist.
    page.reset();
    MCPSecretStore::setInstance(nullptr);
  }

  template <typename T>
  T* waitFor(const char* name) {
    // The lookup is repeated on each poll because the dialogs appear some time after the call that
    // opens them. After 5 seconds the last lookup's result is returned, which is null when no such
    // child exists, so callers check it before use.
    T* found = nullptr;
    waitUntil([&] { return (found = page->findChild<T*>(QString::fromLatin1(name))) && found->isVisible(); }, 5000);
    return found;
  }
  QList<QWidget*> presetCards(const QString& id) {
    QList<QWidget*> out;
    // The cards share one object name and are told apart by their presetId property. Hidden cards
    // are left out, so the count is what a person would see.
    for (auto* w : page->findChildren<QWidget*>(QStringLiteral("mcpPresetCard")))
      if (w->property("presetId") == id && w->isVisible()) out << w;
    return out;
  }
  // Declines the question before a program's first start and returns the command shown.
  QString declineCommand() {
    // Returns an empty text when no question appears, which makes a caller's comparison fail
    // instead of crashing. The command is read before reject(), while the dialog is sure to be
    // there.
    auto* dialog = waitFor<QDialog>("mcpApproveDialog");
    if (!dialog) return {};
    const QString shown = dialog->findChild<QLabel*>(QStringLiteral("mcpApproveCommand"))->text();
    dialog->reject();
    return shown;
  }

  // Members are built in this order and destroyed in reverse. The home is there before the manager
  // is made, and the manager outlives the page that holds a pointer to it.
  TempHome home;
  MemorySecrets* secrets = nullptr;
  MCPManager manager;
  std::unique_ptr<MCPServersPage> page;
};

// For a person to look at, written to $CORVELLE_SCREENSHOT_DIR when set.
void shot(QWidget* w, const char* name) {
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  // A condition that is never true turns waitUntil into a plain pause, here 100 ms before the
  // picture is taken.
  waitUntil([] { return false; }, 100);
  w->grab().save(dir + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png"));
}

}  // namespace

TEST_F(McpPageTest, AddingAPresetAsksBeforeItsCommandRuns) {
  // With no servers there is no statistics card; the check after the adding expects it to exist.
  EXPECT_EQ(page->findChild<QWidget*>(QStringLiteral("mcpStatsCard")), nullptr);
  auto memory = MCPPresets::noConfigRequired()[1];
  auto adding = page->addPreset(memory);
  // The question shows the program and its arguments joined by spaces, with the package version
  // included. A new version in the preset needs the same change here.
  EXPECT_EQ(declineCommand(), QStringLiteral("npx -y @modelcontextprotocol/server-memory@2026.8.31"));
  finish(std::move(adding));
  EXPECT_EQ(page->lastNotice(), QStringLiteral("Added Memory"));
  ASSERT_EQ(manager.servers().size(), 1);
  // Declining the command does not undo the adding. The server stays in the list, disconnected,
  // and its command is still waiting for approval, so a later connect has to ask again.
  EXPECT_EQ(manager.state(QStringLiteral("memory"))->status, MCPServerStatus::disconnected);
  EXPECT_TRUE(manager.needsCommandApproval(QStringLiteral("memory")));
  // The card now says "Added" and offers nothing more; the statistics appear.
  ASSERT_TRUE(waitUntil([&] { return presetCards(QStringLiteral("memory")).size() == 1; }));
  auto* card = presetCards(QStringLiteral("memory"))[0];
  EXPECT_NE(card->findChild<QLabel*>(QStringLiteral("mcpAddedChip")), nullptr);
  EXPECT_EQ(card->findChild<QPushButton*>(QStringLiteral("mcpPresetButton")), nullptr);
  EXPECT_NE(page->findChild<QWidget*>(QStringLiteral("mcpStatsCard")), nullptr);
  // For a person's look at the page: MCP_PAGE_SHOT=<file.png>.
  if (const QString shot = qEnvironmentVariable("MCP_PAGE_SHOT"); !shot.isEmpty()) {
    waitUntil([] { return false; }, 300);
    page->grab().save(shot);
  }

  // Removing brings the button back.
  auto removing = page->showRemoveDialog(QStringLiteral("memory"));
  auto* confirm = waitFor<QPushButton>("mcpRemoveConfirm");
  ASSERT_NE(confirm, nullptr);
  // The removal waits for this click; only then can finish() return.
  confirm->click();
  finish(std::move(removing));
  EXPECT_EQ(page->lastNotice(), QStringLiteral("Memory removed"));
  EXPECT_TRUE(manager.servers().isEmpty());
}

TEST_F(McpPageTest, TheFilesystemServerGetsThePickedFolder) {
  // The picker is replaced by a function that answers at once, so no folder window opens during
  // the test.
  page->setFolderPicker([](QWidget*) { return std::optional<QString>(QStringLiteral("/home/me/notes")); });
  auto adding = page->addPreset(MCPPresets::noConfigRequired()[0]);
  // The space in front of the path shows that the folder is an argument of its own and not glued
  // to the one before. The stored argument list is checked for the same folder below.
  EXPECT_TRUE(declineCommand().endsWith(QStringLiteral(" /home/me/notes")));
  finish(std::move(adding));
  EXPECT_EQ(manager.servers()[0].arguments->last(), QStringLiteral("/home/me/notes"));

  // Cancelling the folder choice adds nothing.
  finish(manager.removeServer(QStringLiteral("filesystem")));
  // An empty optional stands for a cancelled choice. The server added above was removed first, so
  // an empty list at the end shows that this second attempt added nothing. No command question has
  // to be declined on this path.
  page->setFolderPicker([](QWidget*) { return std::optional<QString>(); });
  finish(page->addPreset(MCPPresets::noConfigRequired()[0]));
  EXPECT_TRUE(manager.servers().isEmpty());
}

TEST_F(McpPageTest, KeysAreAskedForTrimmedAndStoredAsSecrets) {
  auto configuring = page->addPreset(MCPPresets::requiresApiKey()[3]);  // Slack, two keys
  auto* dialog = waitFor<QDialog>("mcpApiKeyDialog");
  ASSERT_NE(dialog, nullptr);
  // Each field's object name ends in the environment variable it fills, so the two keys of one
  // dialog can be told apart.
  auto* token = dialog->findChild<QLineEdit*>(QStringLiteral("mcpKeyField_SLACK_BOT_TOKEN"));
  auto* team = dialog->findChild<QLineEdit*>(QStringLiteral("mcpKeyField_SLACK_TEAM_ID"));
  // The token is masked while the team id stays readable: fields are masked by what they hold, not
  // all alike.
  EXPECT_EQ(token->echoMode(), QLineEdit::Password);
  EXPECT_EQ(team->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(token->placeholderText(), QStringLiteral("Enter your Slack Bot Token"));
  auto* confirm = dialog->findChild<QPushButton*>(QStringLiteral("mcpAddAndConnect"));
  // The two values try both sides of trimming. " xoxb-1 " has to be stored as "xoxb-1", while
  // three spaces count as an empty field. The first click therefore names the missing key and
  // leaves the dialog open with its entries, and only the second one goes through.
  token->setText(QStringLiteral(" xoxb-1 "));
  team->setText(QStringLiteral("   "));
  confirm->click();
  EXPECT_EQ(page->lastNotice(), QStringLiteral("Please fill in Slack Team Id"));
  EXPECT_TRUE(dialog->isVisible());
  team->setText(QStringLiteral("T1"));
  confirm->click();
  // The command question follows once the keys are accepted, so the add still needs this answer
  // before finish().
  declineCommand();
  finish(std::move(configuring));
  ASSERT_EQ(manager.servers().size(), 1);
  EXPECT_EQ(manager.servers()[0].env->value(QStringLiteral("SLACK_BOT_TOKEN")), QStringLiteral("xoxb-1"));
  // The secret's name is built from the server id and the variable: mcp_env_ + slack + _ +
  // SLACK_BOT_TOKEN. Changing that pattern would leave keys that are already stored out of reach.
  EXPECT_EQ(secrets->values.value(QStringLiteral("mcp_env_slack_SLACK_BOT_TOKEN")), QStringLiteral("xoxb-1"));
  // The server list itself is kept in the preferences, so not even the beginning of the key may
  // turn up there.
  EXPECT_FALSE(corvelle::platform::Preferences::instance()
                   .getString(QStringLiteral("mcp_server_configs"), QString())
                   .contains(QStringLiteral("xoxb")));

  // A keyless entry of the key list is added at once.
  auto puppeteer = page->addPreset(MCPPresets::requiresApiKey()[5]);
  declineCommand();
  finish(std::move(puppeteer));
  // The second server joins Slack in the list and does not replace it.
  EXPECT_EQ(manager.servers().size(), 2);
}

TEST_F(McpPageTest, CustomServersNeverReplaceEachOther) {
  // The names differ only in case, so both lead to the id custom-my-server. The second server must
  // get a number added instead of overwriting the first.
  for (const auto* typed : {"My Server", "my server"}) {
    auto adding = page->showCustomServerDialog();
    auto* dialog = waitFor<QDialog>("mcpCustomDialog");
    ASSERT_NE(dialog, nullptr);
    auto* add = dialog->findChild<QPushButton*>(QStringLiteral("mcpCustomAdd"));
    // Clicked with the fields still empty. The dialog has to survive the refusal, because the same
    // one is filled in below.
    add->click();
    EXPECT_EQ(page->lastNotice(), QStringLiteral("Please fill required fields"));
    dialog->findChild<QLineEdit*>(QStringLiteral("mcpCustomName"))->setText(QString::fromLatin1(typed));
    // Entry 0 is the local program, for which the target field is read as a command line and not
    // as an address.
    dialog->findChild<QComboBox*>(QStringLiteral("mcpCustomTransport"))->setCurrentIndex(0);
    dialog->findChild<QLineEdit*>(QStringLiteral("mcpCustomTarget"))->setText(QStringLiteral("node  server.js"));
    add->click();
    finish(std::move(adding));
  }
  const auto servers = manager.servers();
  ASSERT_EQ(servers.size(), 2);
  EXPECT_EQ(servers[0].id, QStringLiteral("custom-my-server"));
  EXPECT_EQ(servers[1].id, QStringLiteral("custom-my-server-2"));
  // Only the id is put into lower case and numbered; the name stays as it was typed.
  EXPECT_EQ(servers[1].name, QStringLiteral("my server"));
  EXPECT_EQ(servers[0].command, QStringLiteral("node"));
  // The target is split at each single space and empty pieces are kept. "node  server.js" with two
  // spaces gives the command "node" and the arguments "" and "server.js".
  EXPECT_EQ(servers[0].arguments, (QStringList{QString(), QStringLiteral("server.js")}));
  EXPECT_EQ(servers[0].description, QStringLiteral("Custom MCP server"));
  EXPECT_EQ(servers[0].iconEmoji, QStringLiteral("🔧"));
}

// A remote server's token can be given as a header, masked as it is typed, refused when it
// could not be sent, kept as a secret and edited later from the server's menu.
TEST_F(McpPageTest, RemoteServersTakeHeadersKeptAsSecrets) {
  auto adding = page->showCustomServerDialog();
  auto* dialog = waitFor<QDialog>("mcpCustomDialog");
  ASSERT_NE(dialog, nullptr);
  auto* headersBox = dialog->findChild<QWidget*>(QStringLiteral("mcpCustomHeaders"));
  auto* transport = dialog->findChild<QComboBox*>(QStringLiteral("mcpCustomTransport"));
  // Switching the transport back and forth in one dialog shows that the header box follows the
  // choice at once.
  transport->setCurrentIndex(0);
  EXPECT_FALSE(headersBox->isVisible()) << "a local program takes no headers";
  transport->setCurrentIndex(2);
  EXPECT_TRUE(headersBox->isVisible());
  dialog->findChild<QLineEdit*>(QStringLiteral("mcpCustomName"))->setText(QStringLiteral("Remote"));
  dialog->findChild<QLineEdit*>(QStringLiteral("mcpCustomTarget"))->setText(QStringLiteral("https://mcp.example/mcp"));
  // The click adds a header row, so the name and value fields are looked up after it.
  dialog->findChild<QPushButton*>(QStringLiteral("mcpHeaderAdd"))->click();
  auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("mcpHeaderName"));
  auto* value = dialog->findChild<QLineEdit*>(QStringLiteral("mcpHeaderValue"));
  ASSERT_TRUE(name && value);
  EXPECT_EQ(value->echoMode(), QLineEdit::Password);
  name->setText(QStringLiteral("Authorization"));
  // A line break would end this header and start a second one, here Host. The value must be
  // refused with a notice that names the header, and the dialog stays open for a correction.
  value->setText(QStringLiteral("Bearer a\nHost: elsewhere"));
  auto* add = dialog->findChild<QPushButton*>(QStringLiteral("mcpCustomAdd"));
  add->click();
  EXPECT_TRUE(page->lastNotice().contains(QStringLiteral("Authorization"))) << page->lastNotice().toStdString();
  EXPECT_TRUE(dialog->isVisible());
  // The outer spaces are trimmed and the inner one is kept, so "Bearer tok-9" is what gets stored.
  value->setText(QStringLiteral(" Bearer tok-9 "));
  shot(dialog, "mcp_custom_headers");
  add->click();
  finish(std::move(adding));
  ASSERT_EQ(manager.servers().size(), 1);
  const QString id = manager.servers()[0].id;
  EXPECT_EQ(manager.servers()[0].headers,
            (MCPHeaders{{QStringLiteral("Authorization"), QStringLiteral("Bearer tok-9")}}));
  // The headers of a server are stored under one key derived from its id. The check looks for the
  // token inside the entry and so does not depend on how the entry is written.
  EXPECT_TRUE(secrets->values.value(MCPPersistence::headersEntryKey(id)).contains(QStringLiteral("tok-9")));
  EXPECT_FALSE(corvelle::platform::Preferences::instance()
                   .getString(QStringLiteral("mcp_server_configs"), QString())
                   .contains(QStringLiteral("tok-9")));

  // Edited from the menu: the old header removed, another added.
  auto editing = page->menuAction(QStringLiteral("headers"), id);
  auto* editor = waitFor<QDialog>("mcpHeadersDialog");
  ASSERT_NE(editor, nullptr);
  auto* shown = editor->findChild<QLineEdit*>(QStringLiteral("mcpHeaderValue"));
  ASSERT_NE(shown, nullptr);
  // A stored value stays masked when it is opened again for editing.
  EXPECT_EQ(shown->echoMode(), QLineEdit::Password);
  // Rows share their object names and findChild returns a single match. The old row is removed
  // before the new one is added, so that the lookups below mean the new row.
  editor->findChild<QToolButton*>(QStringLiteral("mcpHeaderRemove"))->click();
  editor->findChild<QPushButton*>(QStringLiteral("mcpHeaderAdd"))->click();
  editor->findChild<QLineEdit*>(QStringLiteral("mcpHeaderName"))->setText(QStringLiteral("X-Api-Key"));
  editor->findChild<QLineEdit*>(QStringLiteral("mcpHeaderValue"))->setText(QStringLiteral("k2"));
  shot(editor, "mcp_headers_dialog");
  editor->findChild<QPushButton*>(QStringLiteral("mcpHeadersSave"))->click();
  finish(std::move(editing));
  EXPECT_EQ(manager.servers()[0].headers, (MCPHeaders{{QStringLiteral("X-Api-Key"), QStringLiteral("k2")}}));
  // Reading the saved list back must give the same headers as the manager holds in memory, which
  // shows that the edit was saved and that the secrets find their way back into the configuration.
  EXPECT_EQ(MCPPersistence::loadServerConfigs()[0].headers, manager.servers()[0].headers);
}

// These functions are static, so no page or store is needed. keyLabel turns underscores into
// spaces and keeps a capital only at the start of each word: API_KEY becomes "Api Key".
TEST(McpPageTexts, KeyLabelsAndMenus) {
  EXPECT_EQ(MCPServersPage::keyLabel(QStringLiteral("GITHUB_PERSONAL_ACCESS_TOKEN")),
            QStringLiteral("Github Personal Access Token"));
  EXPECT_EQ(MCPServersPage::keyLabel(QStringLiteral("API_KEY")), QStringLiteral("Api Key"));
  // The status decides the first entry, while details and remove are offered in all three states
  // checked here.
  EXPECT_EQ(MCPServersPage::menuValues(MCPServerStatus::connected), (QStringList{"disconnect", "details", "remove"}));
  EXPECT_EQ(MCPServersPage::menuValues(MCPServerStatus::error), (QStringList{"connect", "details", "remove"}));
  EXPECT_EQ(MCPServersPage::menuValues(MCPServerStatus::requiresConfiguration),
            (QStringList{"configure", "details", "remove"}));
  EXPECT_EQ(MCPServersPage::statusText(std::nullopt), QStringLiteral("Unknown"));
}

// With the keyring out of reach the list is not saved: the person is told, and the server
// typed in stays on the page (and is saved with the next change once the keyring answers).
TEST_F(McpPageTest, ASaveTheKeyringRefusesIsShownAndKeepsTheServer) {
  auto& prefs = corvelle::platform::Preferences::instance();
  // Switched off after SetUp, so the page has loaded normally and only the save meets the missing
  // keyring.
  secrets->isReachable = false;
  auto adding = page->showCustomServerDialog();
  auto* dialog = waitFor<QDialog>("mcpCustomDialog");
  ASSERT_NE(dialog, nullptr);
  dialog->findChild<QLineEdit*>(QStringLiteral("mcpCustomName"))->setText(QStringLiteral("Notes"));
  dialog->findChild<QLineEdit*>(QStringLiteral("mcpCustomTarget"))->setText(QStringLiteral("https://mcp.example/mcp"));
  dialog->findChild<QPushButton*>(QStringLiteral("mcpCustomAdd"))->click();
  finish(std::move(adding));
  EXPECT_EQ(page->lastNotice(), AppLocalizations::current().mcpSaveRefusedKeyring());
  // Memory and storage differ on purpose here: the manager has the server, while the saved list
  // must not mention it.
  ASSERT_EQ(manager.servers().size(), 1);
  EXPECT_EQ(manager.servers()[0].name, QStringLiteral("Notes"));
  EXPECT_FALSE(prefs.getString(QStringLiteral("mcp_server_configs"), QString()).contains(QStringLiteral("Notes")));
  ASSERT_TRUE(waitUntil([&] {
    for (auto* label : page->findChildren<QLabel*>())
      if (label->isVisible() && label->text() == QStringLiteral("Notes")) return true;
    return false;
  }));
  shot(page.get(), "mcp_save_refused");

  secrets->isReachable = true;
  auto puppeteer = page->addPreset(MCPPresets::requiresApiKey()[5]);  // keyless: saved at once
  declineCommand();
  finish(std::move(puppeteer));
  // A save writes the whole list and not just the new entry. Adding the keyless preset therefore
  // also stores "Notes", which was refused before.
  EXPECT_TRUE(prefs.getString(QStringLiteral("mcp_server_configs"), QString()).contains(QStringLiteral("Notes")));
}

// The texts the page builds from its data are the catalogue's: after a switch to German the
// quick-add lines, a custom server's stand-in description, a category and the status of a
// server without a state are German, while the stored description stays the English stand-in.
TEST_F(McpPageTest, ASwitchToGermanShowsTheQuickAddAndCustomServerTextsInGerman) {
  auto adding = page->showCustomServerDialog();
  auto* dialog = waitFor<QDialog>("mcpCustomDialog");
  ASSERT_NE(dialog, nullptr);
  dialog->findChild<QLineEdit*>(QStringLiteral("mcpCustomName"))->setText(QStringLiteral("Local tools"));
  dialog->findChild<QLineEdit*>(QStringLiteral("mcpCustomTarget"))->setText(QStringLiteral("http://127.0.0.1:9/mcp"));
  dialog->findChild<QPushButton*>(QStringLiteral("mcpCustomAdd"))->click();
  finish(std::move(adding));
  ASSERT_EQ(manager.servers().size(), 1);
  // Copied, because it is used as a template for changed configurations further down.
  const MCPServerConfig custom = manager.servers()[0];
  EXPECT_EQ(custom.description, QStringLiteral("Custom MCP server"));

  // Two steps are needed: apply() changes the catalogue, and the LanguageChange event tells the
  // page to build its texts anew. sendEvent delivers at once, so the same event object can be sent
  // again at the end.
  Localization::instance().apply(QLocale(QStringLiteral("de")));
  QEvent change(QEvent::LanguageChange);
  QApplication::sendEvent(page.get(), &change);
  // Looks for a visible label by its tool tip, not by its text.
  const auto shownLine = [&](const QString& text) {
    return waitUntil([&] {
      for (auto* label : page->findChildren<QLabel*>())
        if (label->isVisible() && label->toolTip() == text) return true;
      return false;
    });
  };
  EXPECT_TRUE(shownLine(QStringLiteral("Dauerhaftes Gedächtnis mit Wissensgraphen")));  // Memory
  EXPECT_TRUE(shownLine(QStringLiteral("Websuche mit Fokus auf Datenschutz")));         // Brave Search
  EXPECT_TRUE(shownLine(QStringLiteral("Eigener MCP-Server")));
  bool retitled = false;
  // Several labels may carry this object name, so one with the German title is enough.
  for (auto* label : page->findChildren<QLabel*>(QStringLiteral("title"))) retitled |= label->text() == "MCP-Server";
  EXPECT_TRUE(retitled);
  EXPECT_EQ(page->findChild<QToolButton*>(QStringLiteral("mcpAddCustomButton"))->toolTip(),
            QStringLiteral("Eigenen Server hinzufügen"));
  EXPECT_EQ(MCPServersPage::statusText(std::nullopt), QStringLiteral("Unbekannt"));
  EXPECT_EQ(MCPServersPage::categoryText(custom.category), QStringLiteral("Eigene"));
  EXPECT_EQ(MCPServersPage::categoryText(std::nullopt), QStringLiteral("Sonstiges"));
  // Every preset's line is translated, and none is left as the English of its data.
  for (const auto* list : {&MCPPresets::requiresApiKey(), &MCPPresets::noConfigRequired()})
    for (const auto& preset : *list) {
      SCOPED_TRACE(preset.id.toStdString());
      // A preset added without a German line, or with one equal to the English text, fails here
      // under its own id.
      EXPECT_NE(MCPServersPage::shownDescription(preset), preset.description);
      EXPECT_FALSE(MCPServersPage::shownDescription(preset).isEmpty());
    }
  // What a person typed, and a preset's line changed in the stored list, are shown as stored.
  MCPServerConfig typed = custom;
  // A description is translated only while it still equals the English text of the data. "Custom
  // MCP server" is shown as "Eigener MCP-Server", but a text that differs from it is shown
  // unchanged.
  typed.description = QStringLiteral("My notes over HTTP");
  EXPECT_EQ(MCPServersPage::shownDescription(typed), QStringLiteral("My notes over HTTP"));
  MCPServerConfig edited = MCPPresets::noConfigRequired()[1];
  edited.description = QStringLiteral("Graph memory, my way");
  EXPECT_EQ(MCPServersPage::shownDescription(edited), QStringLiteral("Graph memory, my way"));

  page->showDetailsDialog(custom.id);
  auto* details = waitFor<QDialog>("mcpDetailsDialog");
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(details->findChild<QLabel*>(QStringLiteral("mcpDetailCategory"))->text(), QStringLiteral("Eigene"));
  shot(details, "mcp_details_de");
  details->close();
  shot(page.get(), "mcp_page_de");
  // Opened after the switch, so its texts must be German from the start and not through the event.
  auto again = page->showCustomServerDialog();
  auto* addDialog = waitFor<QDialog>("mcpCustomDialog");
  ASSERT_NE(addDialog, nullptr);
  EXPECT_EQ(addDialog->windowTitle(), AppLocalizations::current().mcpCustomTitle());
  // The remote server's headers too.
  QStringList buttons;
  for (auto* button : addDialog->findChildren<QPushButton*>()) buttons << button->text();
  EXPECT_TRUE(buttons.contains(QStringLiteral("Header hinzufügen"))) << buttons.join(u'|').toStdString();
  shot(addDialog, "mcp_add_de");
  // The dialog's task ends with an answer, and a cancel is enough for that.
  addDialog->reject();
  finish(std::move(again));
  // The language belongs to the whole process. Without the switch back, later tests that compare
  // English texts would fail.
  Localization::instance().apply(QLocale(QStringLiteral("en")));
  QApplication::sendEvent(page.get(), &change);
}
