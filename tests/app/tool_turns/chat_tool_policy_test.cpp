// Which tools a chat turn offers: tier, switches and folder scope first, then the fitting into
// the preamble budget (compact listing, growth, dropping by priority), and how written names
// map back to offered tools.

#include "tool_turns/chat_tool_policy.h"
#include "common/await_result.h"
#include "common/temp_home.h"
#include "platform/preferences.h"
#include "tool_turns/chat_agent_bridge.h"
#include "tools/tool_prefs.h"

#include <gtest/gtest.h>

namespace corvelle::test {
namespace {

using namespace corvelle::app;

// Each test gets its own TempHome, with the tool preferences reset before and after; the home
// member exists before SetUp and outlives TearDown.
class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override { AgentToolPrefs::resetForTesting(); }
  void TearDown() override { AgentToolPrefs::resetForTesting(); }

  void switchOff(const QStringList& tools) {
    platform::Preferences::instance().setStringList("disabled_agent_tools", tools);
    // resolve() below is a plain synchronous call, so the load has to be finished here for the
    // next policy to see the new list.
    finish(AgentToolPrefs::load());
  }

  // Serves both as the measure callback given to the policy and as the yardstick for the test
  // budgets, which can therefore be exact to one character.
  static qsizetype measureOf(const ChatToolPolicy& policy) { return ChatAgentBridge::buildToolPreamble(policy).size(); }
  // A null caps stands for the default card's capabilities; a test for a character without any has
  // to call ChatToolPolicy::resolve itself.
  static ChatToolPolicy resolve(AgentModelTier tier, std::optional<qsizetype> budget = std::nullopt,
                                bool fsScope = false, std::optional<CharacterCapabilities> caps = std::nullopt,
                                QMap<QString, QString> apps = {}) {
    if (!caps) caps = defaultChatCard().capabilities;
    return ChatToolPolicy::resolve(caps, apps, fsScope, measureOf, budget, false, tier);
  }
  static qsizetype measure(ChatToolPolicy policy, QStringList tools, bool compact) {
    policy.tools = std::move(tools);
    policy.compactTools = compact;
    return ChatAgentBridge::buildToolPreamble(policy).size();
  }

  TempHome home;
};

TEST_F(PolicyTest, TierCapabilitiesSwitchesAndScopeDecideTheOffer) {
  const CharacterCapabilities& caps = *defaultChatCard().capabilities;
  EXPECT_EQ(caps.toolAllowlist.size(), 39);

  const ChatToolPolicy small = resolve(AgentModelTier::skillCapable);
  EXPECT_TRUE(small.enabled);
  EXPECT_TRUE(small.compactTools);
  EXPECT_EQ(small.tools, caps.compactToolAllowlist);
  EXPECT_TRUE(small.notice.isEmpty());

  const ChatToolPolicy big = resolve(AgentModelTier::agentCapable);
  EXPECT_FALSE(big.compactTools);
  // The four device actions are never offered, nor counted as usable.
  EXPECT_EQ(big.tools.size(), 35);
  for (const QString& device : ChatToolPolicy::deviceActionTools()) {
    EXPECT_FALSE(big.tools.contains(device));
    EXPECT_FALSE(big.usableTools.contains(device));
  }
  EXPECT_EQ(big.usableTools, big.tools);
  // usableTools does not shrink with the tier: the small model is offered its compact allowlist,
  // yet reports the same 35 as the big one.
  EXPECT_EQ(small.usableTools, big.tools);

  // Ways to a disabled policy.
  CharacterCapabilities none = caps;
  none.autonomy = CharacterAutonomy::None;
  CharacterCapabilities notAgentic = caps;
  notAgentic.agentic = false;
  CharacterCapabilities onlyDevices = caps;
  onlyDevices.toolAllowlist = ChatToolPolicy::deviceActionTools();
  // The last case calls the policy directly because the fixture's resolve() would fill in default
  // capabilities. It also passes no measure function, so the disabled result has to come without
  // measuring.
  for (const ChatToolPolicy& off :
       {resolve(AgentModelTier::notSupported), resolve(AgentModelTier::agentCapable, std::nullopt, false, none),
        resolve(AgentModelTier::agentCapable, std::nullopt, false, notAgentic),
        resolve(AgentModelTier::agentCapable, std::nullopt, false, onlyDevices),
        ChatToolPolicy::resolve(std::nullopt, {}, false, nullptr, std::nullopt, false, AgentModelTier::agentCapable)}) {
    EXPECT_FALSE(off.enabled);
    EXPECT_TRUE(off.tools.isEmpty());
    EXPECT_TRUE(off.usableTools.isEmpty());
  }

  // File tools need a folder scope; switched-off tools are left out.
  CharacterCapabilities files = caps;
  files.toolAllowlist = {"read_file", "list_dir", "web_search", "calculator"};
  EXPECT_EQ(resolve(AgentModelTier::agentCapable, std::nullopt, false, files).tools,
            (QStringList{"web_search", "calculator"}));
  EXPECT_EQ(resolve(AgentModelTier::agentCapable, std::nullopt, true, files).tools, files.toolAllowlist);
  switchOff({"calculator"});
  EXPECT_EQ(resolve(AgentModelTier::agentCapable, std::nullopt, true, files).tools,
            (QStringList{"read_file", "list_dir", "web_search"}));
}

TEST_F(PolicyTest, FittingGoesCompactThenGrowsThenDropsByPriority) {
  const ChatToolPolicy full = resolve(AgentModelTier::agentCapable);
  const qsizetype fullSize = ChatAgentBridge::buildToolPreamble(full).size();
  // The budget is inclusive: a preamble exactly as long as the budget still counts as fitting in
  // full form.
  EXPECT_EQ(resolve(AgentModelTier::agentCapable, fullSize).tools, full.tools);
  EXPECT_FALSE(resolve(AgentModelTier::agentCapable, fullSize).compactTools);

  // Compact fits, full does not: no notice, and ranked tools grow the offer while they fit.
  const ChatToolPolicy compact = resolve(AgentModelTier::agentCapable, fullSize - 1);
  EXPECT_TRUE(compact.compactTools);
  EXPECT_TRUE(compact.notice.isEmpty());
  EXPECT_EQ(compact.tools, full.tools);

  // A small model: compact allowlist plus ranked tools of the full allowlist, in rank order, up to 16.
  const ChatToolPolicy small = resolve(AgentModelTier::skillCapable, 100000);
  // With room for 100000 characters the cap ends the growth, not the budget: 11 compact tools plus
  // 5 ranked ones make 16.
  EXPECT_EQ(small.tools.size(), 16);
  EXPECT_EQ(small.tools.mid(0, 11), defaultChatCard().capabilities->compactToolAllowlist);
  EXPECT_EQ(small.tools.mid(11), (QStringList{"kb_list", "notes_list", "app_list", "wiki_list", "wiki_read"}));

  // A tool the person switched off is never grown into the offer.
  switchOff({"kb_list", "app_list"});
  const ChatToolPolicy grown = resolve(AgentModelTier::skillCapable, 100000);
  EXPECT_FALSE(grown.tools.contains("kb_list"));
  EXPECT_FALSE(grown.tools.contains("app_list"));
  // The offer still reaches 16, so the places of kb_list and app_list go to the next ranks,
  // wiki_pages and kb_get_chunk.
  EXPECT_EQ(grown.tools.mid(11), (QStringList{"notes_list", "wiki_list", "wiki_read", "wiki_pages", "kb_get_chunk"}));
  // TearDown comes too late for the checks that follow in this same test, so the switches are
  // cleared here.
  switchOff({});

  // Only part of the compact list fits: the least needed go first and the notice counts.
  const QStringList byRank{"memory_search",        "memory_remember", "kb_search",  "notes_search",
                           "get_current_datetime", "read_url",        "web_search", "clipboard_read",
                           "schedule_reminder",    "calculator",      "get_weather"};
  const qsizetype five = measure(small, byRank.mid(0, 5), true);
  const ChatToolPolicy cut = resolve(AgentModelTier::skillCapable, five);
  EXPECT_EQ(cut.tools, byRank.mid(0, 5));
  EXPECT_TRUE(cut.enabled);
  // The total is the 11 tools of the compact allowlist, not the 16 the offer can grow to nor the
  // 35 usable ones.
  EXPECT_EQ(cut.notice, "This model's context window fits 5 of 11 tools.");
  // One character short of five costs one whole tool, the lowest ranked of them,
  // get_current_datetime.
  EXPECT_EQ(resolve(AgentModelTier::skillCapable, five - 1).tools, byRank.mid(0, 4));

  // Not even one tool, or no budget at all.
  for (const qsizetype budget : {qsizetype(0), qsizetype(-5), measure(small, {"memory_search"}, true) - 1})
    EXPECT_FALSE(resolve(AgentModelTier::skillCapable, budget).enabled) << budget;

  EXPECT_EQ(ChatToolPolicy::noticeFor(11, 11), "");
  // Ranks start at 0 and a higher number is dropped sooner: get_weather at 23 ends the byRank list
  // and is the first of it to go.
  EXPECT_EQ(ChatToolPolicy::rank("memory_search"), 0);
  EXPECT_EQ(ChatToolPolicy::rank("wikipedia_search"), 22);
  EXPECT_EQ(ChatToolPolicy::rank("get_weather"), 23);
}

TEST_F(PolicyTest, WrittenNamesResolveAndUnknownOnesGetSuggestions) {
  ChatToolPolicy policy;
  policy.enabled = true;
  policy.tools = {"web_search", "wiki_read", "wiki_list", "memory_search", "calculator"};
  policy.dynamicTools = {{"water_log_add", "water_log_add({})"}, {"water_log_list", "water_log_list({})"}};

  struct Case {
    const char* written;
    std::optional<QString> resolved;
  };
  // Built-in names must match exactly, so Web_Search finds nothing, while mini-app names are
  // compared folded: WATER__LOG--LIST becomes water_log_list. A bare prefix such as water_log is
  // no match.
  for (const Case& c : {Case{"web_search", QString("web_search")}, Case{"Web_Search", std::nullopt},
                        Case{"Water-Log_Add", QString("water_log_add")},
                        Case{"WATER__LOG--LIST", QString("water_log_list")}, Case{"water_log", std::nullopt}})
    EXPECT_EQ(policy.resolveTool(c.written), c.resolved) << c.written;
  // Two mini-app tools that fold alike match neither.
  ChatToolPolicy twins = policy;
  // a_b, A-b and the written a--b all fold to a_b; with two candidates the name stays unresolved
  // instead of going to either.
  twins.dynamicTools = {{"a_b", "a_b({})"}, {"A-b", "A-b({})"}};
  EXPECT_EQ(twins.resolveTool("a--b"), std::nullopt);

  struct Suggest {
    const char* written;
    QStringList expected;
  };
  // An offered name behind a prefix such as Tools- wins alone, so Tools-Wiki_Read gives no
  // wiki_list. Otherwise tools with the same first part are suggested: wiki_search gives the wiki
  // tools in offer order, but not web_search.
  for (const Suggest& c :
       {Suggest{"functions_web_search", {"web_search"}}, Suggest{"wiki_search", {"wiki_read", "wiki_list"}},
        Suggest{"Tools-Wiki_Read", {"wiki_read"}}, Suggest{"water_log_delete", {"water_log_add", "water_log_list"}},
        Suggest{"", {}}, Suggest{"---", {}}, Suggest{"weather", {}}})
    EXPECT_EQ(policy.suggestionsFor(c.written), c.expected) << c.written;
  // Letters go to lower case and each run of dashes and underscores becomes one underscore: --_
  // and _- both shrink to _.
  EXPECT_EQ(ChatToolPolicy::fold("Ab--_c_-D"), "ab_c_d");
}

}  // namespace
}  // namespace corvelle::test
