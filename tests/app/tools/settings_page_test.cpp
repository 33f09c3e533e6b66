/*
 * Drives the tool settings page through its widgets, found by object name, and checks the labels
 * together with the stored preferences. Each test starts with the built-in tools registered, sets
 * up any stored state, then opens the page and waits for its load. Changes are asynchronous and
 * may rebuild the page, so widgets are looked up again after a change and outcomes are polled
 * instead of read at once.
 */
#include "tool_test_support.h"

#include "common/http_peer.h"
#include "tools/builtin/mem0.h"
#include "tools/code_executor.h"
#include "tools/tools_init.h"
#include "tools/ui/tool_settings_page.h"

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

namespace corvelle::test {
namespace {

using app::ToolSettingsPage;

class SettingsPageTest : public ToolTest {
 protected:
  void SetUp() override {
    // The base step empties the registry, so it has to run before the built-in tools are
    // registered.
    ToolTest::SetUp();
    app::RuntimeDetector::clearCache();
    for (const auto& tool : app::builtinTools()) app::ToolRegistry::instance().registerTool(tool);
  }
  std::unique_ptr<ToolSettingsPage> open() {
    auto page = std::make_unique<ToolSettingsPage>();
    page->resize(800, 1000);
    page->show();
    // EXPECT rather than ASSERT, because gtest's fatal checks need a function returning void.
    // After a timeout the test goes on with a page that is still loading.
    EXPECT_TRUE(waitUntil([&] { return !page->isLoading(); }, 20000));
    return page;
  }
  template <typename T>
  T* find(QWidget* root, const QString& name) {
    // Searches all descendants but not root itself, and gives null when nothing matches; some
    // tests use that null to show that a widget is absent.
    return root->findChild<T*>(name);
  }
  // Polls for up to three seconds, since a dialog may open some time after the click, and returns
  // null if none shows. The search starts at the page's window, not at the page.
  QDialog* dialog(ToolSettingsPage* page, const char* name) {
    QDialog* found = nullptr;
    // The shown one: a closed dialog may wait for its deletion.
    waitUntil(
        [&] {
          // The loop does not stop at the first match, so of several visible dialogs with one name
          // the last is returned.
          for (auto* d : page->window()->findChildren<QDialog*>(QString::fromLatin1(name)))
            if (d->isVisible()) found = d;
          return found != nullptr;
        },
        3000);
    return found;
  }
  // Does nothing unless the screenshot directory is set, so ordinary runs skip the extra wait as
  // well.
  void shot(QWidget* w, const char* name) {
    if (!qEnvironmentVariableIsSet("CORVELLE_SCREENSHOT_DIR")) return;
    // The condition is never true, so this waits for the full 300 ms.
    waitUntil([] { return false; }, 300);  // let the layouts settle
    if (qEnvironmentVariableIsSet("CORVELLE_SCREENSHOT_DIR"))
      w->grab().save(qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR") + u'/' + QString::fromLatin1(name));
  }
};

TEST_F(SettingsPageTest, FirstOpenAndTheGlobalSwitch) {
  auto page = open();
  shot(page.get(), "tools_page_off.png");
  auto* global = find<QCheckBox>(page.get(), "toolsGlobalSwitch");
  ASSERT_TRUE(global);
  // With nothing stored, the global switch is off and disables the tool rows and family buttons.
  // The code switch does not depend on it and starts on.
  EXPECT_FALSE(global->isChecked());
  EXPECT_FALSE(find<QWidget>(page.get(), "toolRow_calculator")->isEnabled());
  EXPECT_FALSE(
      find<QWidget>(page.get(), "toolsFamily_calc")->findChild<QPushButton*>("toolsFamilyButton")->isEnabled());
  EXPECT_TRUE(find<QCheckBox>(page.get(), "toolsCodeSwitch")->isChecked());
  const auto* sh = find<QWidget>(page.get(), "toolsLanguage_bash");
  EXPECT_EQ(sh->findChild<QLabel*>("toolsLanguageSubtitle")->text(), "Ask each time");
  // The card for server tools exists only when such tools are registered, and here there are only
  // built-in ones.
  EXPECT_FALSE(find<QWidget>(page.get(), "toolsDiscoveredCard"));

  // Turning it on asks first; cancelling changes nothing.
  global->click();
  auto* ask = dialog(page.get(), "toolsEnableDialog");
  ASSERT_TRUE(ask);
  shot(ask, "tools_enable_dialog.png");
  ask->findChild<QPushButton*>("toolsEnableCancel")->click();
  // The switch is looked up again on each poll, because a rebuild may have replaced the widget
  // that global points to.
  ASSERT_TRUE(waitUntil([&] { return !find<QCheckBox>(page.get(), "toolsGlobalSwitch")->isChecked(); }));
  // Cancelling leaves the key absent, which is stricter than finding false stored.
  EXPECT_FALSE(prefs().containsKey("tools_globally_enabled"));

  find<QCheckBox>(page.get(), "toolsGlobalSwitch")->click();
  dialog(page.get(), "toolsEnableDialog")->findChild<QPushButton*>("toolsEnableConfirm")->click();
  ASSERT_TRUE(waitUntil([&] { return page->globallyEnabled(); }));
  EXPECT_TRUE(prefs().getBool("tools_globally_enabled", false));
  EXPECT_TRUE(find<QWidget>(page.get(), "toolRow_calculator")->isEnabled());
  shot(page.get(), "tools_page_on.png");
}

TEST_F(SettingsPageTest, FamiliesToolsAndDetails) {
  // Stored before open(), so the page starts switched on and no confirmation dialog appears.
  prefs().setBool("tools_globally_enabled", true);
  auto page = open();
  // Looks the button up on every call, since a change rebuilds the page and would leave a kept
  // pointer stale.
  auto familyButton = [&]() {
    return find<QWidget>(page.get(), "toolsFamily_calc")->findChild<QPushButton*>("toolsFamilyButton");
  };
  // The button names what a click will do: "None" while the family is on, "All" once it is off.
  EXPECT_EQ(familyButton()->text(), "None");
  familyButton()->click();
  ASSERT_TRUE(waitUntil([&] { return familyButton()->text() == "All"; }));
  // One click reaches both stores: calculator goes off in the registry, convert_units in the agent
  // switches.
  EXPECT_FALSE(app::ToolRegistry::instance().isToolEnabled("calculator"));
  EXPECT_FALSE(app::AgentToolPrefs::isEnabled("convert_units"));
  EXPECT_FALSE(page->isEffectivelyEnabled("advanced_calculator"));

  // A registry tool needs both switches; an agent-only tool only its own.
  find<QWidget>(page.get(), "toolRow_calculator")->findChild<QCheckBox*>("toolSwitch")->click();
  // A single click on the row is enough to undo for this tool what the family button did.
  ASSERT_TRUE(waitUntil([&] { return page->isEffectivelyEnabled("calculator"); }));
  // This tool is outside the calc family, so the earlier "None" left it on.
  EXPECT_TRUE(page->isEffectivelyEnabled("notes_search"));

  // Tools of a server appear in their own card, and their details name no family.
  app::ToolRegistry::instance().registerTool(fakeTool("mcp_lookup"));
  // The calculator is already on, so the call serves only to make the page pick up the tool
  // registered just above.
  finish(page->setToolEnabled("calculator", true));  // any change rebuilds the page
  ASSERT_TRUE(find<QWidget>(page.get(), "toolsDiscoveredCard"));
  page->showToolDetailsDialog("mcp_lookup");
  auto* details = dialog(page.get(), "toolsDetailsDialog");
  ASSERT_TRUE(details);
  EXPECT_EQ(details->findChild<QLabel*>("toolsDetailsGroup")->text(), "Connected servers");
  EXPECT_EQ(details->findChild<QLabel*>("toolsDetailsNetwork")->text(), "No");
  details->findChild<QPushButton*>("toolsDialogClose")->click();
  // Waits until the dialog object is gone, not merely hidden, before opening another one under the
  // same name.
  ASSERT_TRUE(waitUntil([&] { return !page->window()->findChild<QDialog*>("toolsDetailsDialog"); }));
  page->showToolDetailsDialog("notes_search");
  details = dialog(page.get(), "toolsDetailsDialog");
  // An agent-only tool has no network line at all, whereas the registry tool above shows "No".
  EXPECT_FALSE(details->findChild<QLabel*>("toolsDetailsNetwork"));
  EXPECT_EQ(details->findChild<QLabel*>("toolsDetailsGroup")->text(), "Voice notes");
  EXPECT_EQ(details->findChild<QLabel*>("toolsDetailsDescription")->text(),
            "Search what the user said in their voice recordings");
  details->close();
}

TEST_F(SettingsPageTest, EveryCataloguedToolIsDescribed) {
  auto page = open();
  shot(find<QWidget>(page.get(), "toolsContent"), "tools_page_descriptions.png");
  // Gives null when either the row or its label is missing, so the loop's ASSERT stops at that
  // tool and the trace names it.
  const auto description = [&](const QString& name) {
    auto* row = find<QWidget>(page.get(), QStringLiteral("toolRow_") + name);
    return row ? row->findChild<QLabel*>("toolRowDescription") : nullptr;
  };
  for (const QString& name : app::tool_catalog::catalogedTools()) {
    SCOPED_TRACE(name.toStdString());
    auto* label = description(name);
    ASSERT_TRUE(label);
    EXPECT_FALSE(label->toolTip().isEmpty());
    // isVisibleTo looks only at the parents up to the page, so the result does not depend on the
    // state of the page's own window.
    EXPECT_TRUE(label->isVisibleTo(page.get()));
  }
  // Tools known only to the catalogue, and one in the registry, which describes itself.
  EXPECT_EQ(description("kb_list")->toolTip(), "List the user's knowledge bases");
  EXPECT_EQ(description("apply_patch")->toolTip(), "Apply a unified diff to a file");
  EXPECT_EQ(description("calculator")->toolTip(), app::ToolRegistry::instance().getTool("calculator")->description);
}

TEST_F(SettingsPageTest, ApprovalsStatisticsAndCodePermissions) {
  // An approval is stored under this prefix plus the tool name. It is set before open() because
  // the page has to load it.
  prefs().setBool("tool_always_allow_web_search", true);
  auto page = open();
  auto* remove = find<QToolButton>(page.get(), "toolsRemoveAllowed_web_search");
  ASSERT_TRUE(remove);
  EXPECT_EQ(remove->toolTip(), "Ask again for web_search");
  remove->click();
  // The label may be missing while the page is being rebuilt, so the poll checks for null before
  // reading its text.
  ASSERT_TRUE(waitUntil([&] {
    auto* s = find<QLabel>(page.get(), "toolsAlwaysAllowedSubtitle");
    return s && s->text().startsWith("No tools are always allowed.");
  }));
  // Withdrawing an approval removes the key instead of storing false.
  EXPECT_FALSE(prefs().containsKey("tool_always_allow_web_search"));

  page->showStatisticsDialog();
  auto* stats = dialog(page.get(), "toolsStatsDialog");
  ASSERT_TRUE(stats);
  // ToolTest resets the executor and nothing has run since, so the total is 0 and the placeholder
  // is shown.
  EXPECT_EQ(stats->findChild<QLabel*>("toolsStatsTotal")->text(), "Total Executions: 0");
  EXPECT_TRUE(stats->findChild<QLabel*>("toolsStatsNone"));
  stats->close();

  finish(page->setLanguageAllowed("bash", true));
  EXPECT_EQ(find<QWidget>(page.get(), "toolsLanguage_bash")->findChild<QLabel*>("toolsLanguageSubtitle")->text(),
            "Always allow");
  // The reset must clear two things, the stored permission for bash and the execution cache, so
  // each is given an entry beforehand.
  app::CodeExecutionCache::put("echo hi", {});
  finish(page->resetPermissions());
  EXPECT_FALSE(prefs().containsKey("code_exec_allow_bash"));
  EXPECT_FALSE(app::CodeExecutionCache::get("echo hi"));
  EXPECT_EQ(find<QWidget>(page.get(), "toolsLanguage_bash")->findChild<QLabel*>("toolsLanguageSubtitle")->text(),
            "Ask each time");
  shot(page.get(), "tools_page_code.png");
}

// Follows a key through its dialog: the stored key appears masked, an edited key must pass a
// connection test before it can be saved, and a further edit demands a new test. The peer answers
// the search request with an empty list, which is enough for the test to succeed.
TEST_F(SettingsPageTest, Mem0KeyDialog) {
  HttpPeer peer;
  peer.server.Post("/v1/memories/search/",
                   [](const httplib::Request&, httplib::Response& res) { res.set_content("[]", "application/json"); });
  peer.start();
  // Sends Mem0 requests to the local peer, so it has to be set before the dialog's connection
  // test.
  prefs().setString("tools.mem0_base_url", peer.url());
  finish(app::Mem0Config::setApiKey("abcdef1234"));
  // Switched off on purpose: saving a key should turn the tool back on, which is the last thing
  // awaited below.
  finish(app::ToolRegistry::instance().setToolEnabled("mem0_delete_memory", false));
  auto page = open();
  EXPECT_EQ(find<QLabel>(page.get(), "toolsMem0Badge")->text(), "Configured");
  finish(page->showMem0ConfigDialog());
  auto* d = dialog(page.get(), "toolsMem0Dialog");
  ASSERT_TRUE(d);
  auto* field = d->findChild<QLineEdit*>("toolsMem0KeyField");
  auto* test = d->findChild<QPushButton*>("toolsMem0Test");
  auto* save = d->findChild<QPushButton*>("toolsMem0Save");
  // Only the last four characters of abcdef1234 are shown. The mask is not a key, so both Test and
  // Save stay disabled until the field is edited.
  EXPECT_EQ(field->text(), QString::fromUtf8("••••••••1234"));
  EXPECT_FALSE(test->isEnabled());
  EXPECT_TRUE(d->findChild<QPushButton*>("toolsMem0Remove"));
  EXPECT_FALSE(save->isEnabled());

  field->setText("new-key");
  // QLineEdit emits textEdited only for typing, not for setText, so the test sends the signal
  // itself; otherwise the dialog would not notice the change.
  Q_EMIT field->textEdited("new-key");
  EXPECT_TRUE(test->isEnabled());
  test->click();
  ASSERT_TRUE(waitUntil([&] { return save->isEnabled(); }));
  EXPECT_TRUE(d->findChild<QLabel*>("toolsMem0Status")->text().contains("Connection successful!"));
  shot(d, "tools_mem0_dialog.png");
  field->setText("new-key2");
  Q_EMIT field->textEdited("new-key2");
  // The earlier success was for "new-key". Locking Save again ensures that the key stored is the
  // one that was tested.
  EXPECT_FALSE(save->isEnabled());
  test->click();
  ASSERT_TRUE(waitUntil([&] { return save->isEnabled(); }));
  save->click();
  // Saving runs asynchronously, so the tool's switch serves as the sign that it has got far enough
  // for the key to be read back.
  ASSERT_TRUE(waitUntil([&] { return app::ToolRegistry::instance().isToolEnabled("mem0_delete_memory"); }));
  EXPECT_EQ(resultOf(app::Mem0Config::getApiKey()).value_or(""), "new-key2");
}

}  // namespace
}  // namespace corvelle::test
