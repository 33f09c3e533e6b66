/*
 * Checks tool registration, the enabled list kept in preferences, the JSON forms of tools and
 * results, and the separate stores for agent switches and approvals. The registry is one shared
 * object that keeps tools in registration order, each with a switch. loadEnabledState applies the
 * stored list once, and setToolEnabled writes it back, so the tests register first, then load,
 * then switch. A missing list turns every tool on, while a stored empty list turns every tool off.
 */
#include "tool_test_support.h"

namespace corvelle::test {
namespace {

using app::ToolRegistry;

// Reduces tools to their names in list order, so a comparison checks the order as well as the
// members.
QStringList names(const QList<app::ToolPtr>& tools) {
  QStringList out;
  for (const auto& t : tools) out << t->name;
  return out;
}

class RegistryTest : public ToolTest {};

TEST_F(RegistryTest, FirstRunEnablesAllAndWritesTheListInOrder) {
  auto& reg = ToolRegistry::instance();
  // Registered out of alphabetical order, so a sorted list would fail the comparison with b, a, c.
  for (const char* n : {"b", "a", "c"}) reg.registerTool(fakeTool(n));
  finish(reg.loadEnabledState());
  EXPECT_EQ(reg.enabledToolCount(), 3);
  EXPECT_EQ(prefs().getStringList("enabled_tools").value(), QStringList({"b", "a", "c"}));
}

TEST_F(RegistryTest, StoredListRestoresSwitchesAndDropsUnknownNames) {
  prefs().setStringList("enabled_tools", {"ghost", "c"});
  auto& reg = ToolRegistry::instance();
  for (const char* n : {"a", "b", "c"}) reg.registerTool(fakeTool(n));
  // Only c is both stored and registered: a and b go off because the list lacks them, and ghost
  // gets neither a tool nor a switch.
  finish(reg.loadEnabledState());
  EXPECT_EQ(names(reg.getEnabledTools()), QStringList({"c"}));
  EXPECT_FALSE(reg.isToolEnabled("ghost"));
  EXPECT_EQ(reg.getTool("ghost"), nullptr);

  // A tool registered after the load starts enabled; the next save drops the unknown name.
  reg.registerTool(fakeTool("mcp_late"));
  EXPECT_TRUE(reg.isToolEnabled("mcp_late"));
  // The saved list follows registration order, not the order of switching. c was on from the load,
  // mcp_late started on and a joins now, which gives a, c, mcp_late.
  finish(reg.setToolEnabled("a", true));
  EXPECT_EQ(prefs().getStringList("enabled_tools").value(), QStringList({"a", "c", "mcp_late"}));

  // A second load in the same run does nothing.
  prefs().setStringList("enabled_tools", {});
  // If this load took effect, the empty list just stored would turn all three tools off; the count
  // staying at 3 shows it did not.
  finish(reg.loadEnabledState());
  EXPECT_EQ(reg.enabledToolCount(), 3);
}

TEST_F(RegistryTest, EmptyStoredListStartsEveryToolOff) {
  prefs().setStringList("enabled_tools", {});
  auto& reg = ToolRegistry::instance();
  reg.registerTool(fakeTool("a"));
  finish(reg.loadEnabledState());
  EXPECT_EQ(reg.enabledToolCount(), 0);
  // The Ollama list holds enabled tools only, so a registered tool that is off is not offered to
  // the model.
  EXPECT_TRUE(reg.toOllamaFormat().empty());
}

TEST_F(RegistryTest, ReRegisteringReplacesInPlaceAndKeepsTheSwitch) {
  auto& reg = ToolRegistry::instance();
  for (const char* n : {"a", "b", "c"}) reg.registerTool(fakeTool(n));
  finish(reg.setToolEnabled("b", false));
  // The new tool takes over the slot and the switch of the old one. Without that, b would move to
  // the end and come back on, as a name registered for the first time does.
  reg.registerTool(fakeTool("b", "second"));
  EXPECT_EQ(names(reg.getAllTools()), QStringList({"a", "b", "c"}));
  EXPECT_FALSE(reg.isToolEnabled("b"));
  EXPECT_EQ(reg.getTool("b")->description, "desc b");

  // Unknown names change and write nothing; removal drops record and switch.
  prefs().remove("enabled_tools");
  // Switching b off had written the key, so it was removed just above; its absence after this call
  // proves that an unknown name causes no save.
  finish(reg.setToolEnabled("zzz", true));
  EXPECT_FALSE(prefs().containsKey("enabled_tools"));
  reg.removeTool("a");
  EXPECT_EQ(names(reg.getAllTools()), QStringList({"b", "c"}));
  EXPECT_FALSE(reg.isToolEnabled("a"));
}

TEST_F(RegistryTest, OllamaFormatAndTextForms) {
  const auto tool = fakeTool("calc");
  // The dump pins the key order, and shows that a tool without parameters still sends an empty
  // properties object and an empty required list.
  EXPECT_EQ(
      QString::fromStdString(tool->toOllamaFormat().dump()),
      R"({"type":"function","function":{"name":"calc","description":"desc calc","parameters":{"type":"object","properties":{},"required":[]}}})");
  EXPECT_EQ(tool->toString(), "Tool(name: calc, category: ToolCategory.utility, requiresConfirmation: false)");
  // fakeTool passes no icon, so this is the fallback.
  EXPECT_EQ(tool->iconOrDefault(), QString::fromUtf8("🔧"));
}

TEST_F(RegistryTest, ToolResultJsonRoundTrip) {
  app::ToolResult r;
  r.toolName = "calculator";
  r.arguments = {{"expression", "2+2"}, {"n", 3}};
  r.result = "Result: 4";
  // The time has no zone, and neither does its text form; the milliseconds must survive the round
  // trip.
  r.timestamp = QDateTime(QDate(2026, 12, 15), QTime(16, 29, 28, 123));
  const auto json = r.toJson();
  EXPECT_EQ(
      QString::fromStdString(json.dump()),
      R"({"toolName":"calculator","arguments":{"expression":"2+2","n":3},"result":"Result: 4","success":true,"error":null,"timestamp":"2026-12-15T16:29:28.123"})");
  const auto back = app::ToolResult::fromJson(json);
  EXPECT_EQ(back.timestamp, r.timestamp);
  // The argument must stay an integer: 3 must not come back as 3.0 or as text.
  EXPECT_TRUE(back.arguments["n"].is_number_integer());

  // A missing success reads as true and a six-digit fraction is accepted, whereas a missing
  // toolName is an error.
  auto noSuccess = json;
  noSuccess.erase("success");
  noSuccess["timestamp"] = "2026-12-15T16:29:28.123456";
  EXPECT_TRUE(app::ToolResult::fromJson(noSuccess).success);
  auto broken = json;
  broken.erase("toolName");
  EXPECT_THROW(app::ToolResult::fromJson(broken), std::invalid_argument);
}

TEST_F(RegistryTest, AgentSwitchesAndApprovals) {
  // This store keeps the disabled names, the reverse of the registry's list. Three names go off
  // and calculator comes back on, which leaves advanced_calculator and web_search, in alphabetical
  // order rather than the order of switching.
  finish(app::AgentToolPrefs::setAllEnabled({"web_search", "calculator"}, false));
  finish(app::AgentToolPrefs::setEnabled("advanced_calculator", false));
  finish(app::AgentToolPrefs::setEnabled("calculator", true));
  EXPECT_EQ(prefs().getStringList("disabled_agent_tools").value(), QStringList({"advanced_calculator", "web_search"}));
  // Dropping the switches held in memory makes the next check depend on what load() reads back.
  app::AgentToolPrefs::resetForTesting();
  finish(app::AgentToolPrefs::load());
  EXPECT_FALSE(app::AgentToolPrefs::isEnabled("web_search"));

  finish(app::ToolApprovalPrefs::setAlwaysAllow("web_search", true));
  // Only a true boolean counts as an approval. A stored false and a string such as "yes" are both
  // left out, and the wrong type raises no error.
  prefs().setBool("tool_always_allow_other", false);
  prefs().setString("tool_always_allow_odd", "yes");
  EXPECT_EQ(resultOf(app::ToolApprovalPrefs::alwaysAllowed()), QStringList({"web_search"}));
  EXPECT_EQ(app::tool_catalog::familyOf("show_on_map")->id, "place");
  EXPECT_FALSE(app::tool_catalog::familyOf("summarize_file"));
  EXPECT_EQ(app::tool_catalog::catalogedTools().size(), 75);
}

}  // namespace
}  // namespace corvelle::test
