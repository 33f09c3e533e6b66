// The persona's tool turn over a scripted chat model and real registry tools: which road a
// message takes, how the chat takes the turn's ending (a stop, a failure after a tool ran),
// and the person's message as the request the registry's guards judge.

#include "tool_turns/orvik_chat_turn.h"

#include "agents/tools/agent_tool_registry.h"
#include "agents/untrusted_content.h"
#include "common/await_result.h"
#include "common/temp_home.h"
#include "tool_turns/orvik_handoff.h"
#include "tools/tool_prefs.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace corvelle::test {
namespace {

using namespace corvelle::app;

// A router engine that is never ready: the router road gives no result.
class ColdRouter : public SnorrelBackend {
 public:
  // Counts availability checks, so a test can tell that the router was asked before the chat
  // model's loop took over.
  int asked = 0;
  bool isAvailable() override {
    ++asked;
    return false;
  }
  // Like complete(), this calls done at once with an error, so no turn is left waiting on this
  // router.
  void bind(QString, nlohmann::ordered_json, std::function<void(std::optional<QString>)> done) override {
    done(QStringLiteral("cold"));
  }
  void complete(QString, std::function<void(std::optional<SnorrelResponse>, std::optional<QString>)> done) override {
    done(std::nullopt, QStringLiteral("cold"));
  }
  void reset(std::function<void()> done) override { done(); }
};

// A scripted chat model with a log of what the turn reported. The lambdas from callbacks() hold
// this, so the Rig must stay in place until the turn has ended.
struct Rig {
  QStringList replies;  // "!throw" throws
  QStringList events;
  bool cancelAfterTool = false;
  bool cancelled = false;

  ChatTurnCallbacks callbacks() {
    ChatTurnCallbacks c;
    c.invoke = [this](ChatTurnMessages) -> QCoro::Task<QString> {
      // Replies are taken from the front, one per model call. An empty script gives a finishing
      // reply, so a turn that asks too often does not fail inside takeFirst.
      const QString next = replies.isEmpty() ? QStringLiteral("Done: out of script") : replies.takeFirst();
      // The "Bad state: " prefix is there to be stripped: the Failed ending below must show the
      // message without it.
      if (next == u"!throw") throw std::runtime_error("Bad state: the model went away");
      // Stop pressed while the model wrote: the engine hands back what it had so far.
      if (next.startsWith(u"!cut ")) {
        // The flag is raised before the partial text is returned, so the turn can already see the
        // stop when it gets the text. "!cut It is forty" comes back as "It is forty".
        cancelled = true;
        co_return next.mid(5);
      }
      co_return next;
    };
    c.isCancelled = [this] { return cancelled; };
    c.onToolEvent = [this](ToolCall call, ToolEventOutcome outcome) {
      events.append(call.toolName + (std::holds_alternative<ToolEventOutput>(outcome) ? QStringLiteral(":ok")
                                                                                      : QStringLiteral(":other")));
      if (cancelAfterTool) cancelled = true;
    };
    return c;
  }
};

// A local chat with one user message and no router set. The approver denies whatever it is asked,
// so a tool that still runs did not depend on an approval.
OrvikChatTurnInput inputFor(const QString& message, AgentModelTier tier = AgentModelTier::agentCapable) {
  OrvikChatTurnInput in;
  in.card = defaultChatCard();
  in.chatId = QStringLiteral("c1");
  in.history = {{QStringLiteral("user"), message}};
  in.isLocal = true;
  in.modelId = QStringLiteral("tiny-chat");
  in.systemPrompt = QStringLiteral("You are Orvik.");
  in.tier = tier;
  in.approve = [](ToolCall, QString) -> QCoro::Task<ApprovalOutcome> { co_return ApprovalOutcome::deny; };
  return in;
}

const QString kCalculatorCall = QStringLiteral("Thought: multiply\nAction: calculator({\"expression\": \"6*7\"})");

// Runs the turn inside the handoff and waits for its ending. The turn gets the callbacks c that
// the handoff passes on, not the rig's own directly.
OrvikHandoffEnding handOff(const OrvikChatTurnInput& input, Rig& rig) {
  return resultOf(OrvikHandoff::run([input](ChatTurnCallbacks c) { return OrvikChatTurn::run(input, std::move(c)); },
                                    rig.callbacks()));
}

class OrvikTurnTest : public ::testing::Test {
 protected:
  void SetUp() override { AgentToolPrefs::resetForTesting(); }
  TempHome home;
};

TEST_F(OrvikTurnTest, NoToolsOnOfferGivesNoResult) {
  Rig rig;
  OrvikChatTurnInput plain = inputFor(QStringLiteral("hi"));
  // One switch is enough to withhold the tools even from an agent-capable model; the next checks
  // repeat it with no capabilities at all and with an unsupported tier.
  plain.card.capabilities->agentic = false;
  EXPECT_FALSE(resultOf(OrvikChatTurn::run(plain, rig.callbacks())));
  plain.card.capabilities.reset();
  EXPECT_FALSE(resultOf(OrvikChatTurn::run(plain, rig.callbacks())));
  EXPECT_FALSE(
      resultOf(OrvikChatTurn::run(inputFor(QStringLiteral("hi"), AgentModelTier::notSupported), rig.callbacks())));
}

// The router applies for a small model but is not ready (still loading its model): the chat
// model's own loop answers, with the real calculator behind the registry.
TEST_F(OrvikTurnTest, RouterNotReadyFallsBackToTheChatModelsLoop) {
  ColdRouter router;
  Rig rig;
  // The gate asks for a tool; the planner finds the router not ready.
  rig.replies = {QStringLiteral("TOOL: multiply six by seven"), kCalculatorCall, QStringLiteral("Done: It is 42.")};
  // A small local model with the router enabled is a combination snorrelApplies accepts, so the
  // fallback comes from isAvailable() and not from the router being ruled out.
  OrvikChatTurnInput input =
      inputFor(QStringLiteral("could you multiply six by seven for me"), AgentModelTier::skillCapable);
  input.router = &router;
  input.snorrelEnabled = true;
  const auto result = resultOf(OrvikChatTurn::run(input, rig.callbacks()));
  ASSERT_TRUE(result);
  EXPECT_GE(router.asked, 1);
  EXPECT_TRUE(result->reply.contains(QStringLiteral("42"))) << result->reply.toStdString();
  ASSERT_EQ(result->toolCalls.size(), 1);
  EXPECT_EQ(result->toolCalls.first().toolName, QStringLiteral("calculator"));
  EXPECT_EQ(rig.events, QStringList{QStringLiteral("calculator:ok")});
  // All three scripted replies were used: the gate's request, the loop's action and the final
  // answer.
  EXPECT_TRUE(rig.replies.isEmpty());
}

TEST_F(OrvikTurnTest, EndingsAsTheChatShowsThem) {
  {
    SCOPED_TRACE("a reply");
    Rig rig;
    rig.replies = {kCalculatorCall, QStringLiteral("Done: It is 42.")};
    const OrvikHandoffEnding ending = handOff(inputFor(QStringLiteral("what is 6*7")), rig);
    EXPECT_EQ(ending.kind, OrvikHandoffEnding::Kind::Reply);
    EXPECT_EQ(ending.ran, QStringList{QStringLiteral("calculator")});
  }
  {
    SCOPED_TRACE("Stop after the tool ran");
    Rig rig;
    rig.cancelAfterTool = true;
    rig.replies = {kCalculatorCall, QStringLiteral("Done: It is 42.")};
    const OrvikHandoffEnding ending = handOff(inputFor(QStringLiteral("what is 6*7")), rig);
    EXPECT_EQ(ending.kind, OrvikHandoffEnding::Kind::Stopped);
    EXPECT_EQ(ending.text, QStringLiteral("Stopped. calculator had already run."));
  }
  {
    SCOPED_TRACE("Stop while the model wrote its answer");
    Rig rig;
    rig.replies = {kCalculatorCall, QStringLiteral("!cut It is forty")};
    const OrvikHandoffEnding ending = handOff(inputFor(QStringLiteral("what is 6*7")), rig);
    EXPECT_EQ(ending.kind, OrvikHandoffEnding::Kind::Stopped);
    // The half-written "It is forty" is not shown; the ending names the tool instead, because it
    // did run before the stop.
    EXPECT_EQ(ending.text, QStringLiteral("Stopped. calculator had already run."));
  }
  {
    // The calculator ran; the plain turn must not answer as if it had not.
    SCOPED_TRACE("a tool failing after one ran");
    Rig rig;
    rig.replies = {kCalculatorCall, QStringLiteral("!throw")};
    const OrvikHandoffEnding ending = handOff(inputFor(QStringLiteral("what is 6*7")), rig);
    EXPECT_EQ(ending.kind, OrvikHandoffEnding::Kind::Failed);
    EXPECT_EQ(ending.ran, QStringList{QStringLiteral("calculator")});
    EXPECT_TRUE(ending.text.contains(QStringLiteral("calculator"))) << ending.text.toStdString();
    EXPECT_TRUE(ending.text.contains(QStringLiteral("the model went away"))) << ending.text.toStdString();
    EXPECT_FALSE(ending.text.contains(QStringLiteral("Bad state")));
  }
  {
    SCOPED_TRACE("a failure before any tool ran");
    Rig rig;
    rig.replies = {QStringLiteral("!throw")};
    // The same throw as above, but with nothing run yet the ending is NotTaken instead of Failed,
    // which leaves the message open to a plain turn.
    EXPECT_EQ(handOff(inputFor(QStringLiteral("what is 6*7")), rig).kind, OrvikHandoffEnding::Kind::NotTaken);
  }
  {
    SCOPED_TRACE("an untrusted tool's failure reads without its fence");
    // The brackets in the message itself, [gone], must survive when the fence around it is
    // removed.
    const QString fenced = UntrustedContent::wrap(QStringLiteral("read_url"), QStringLiteral("HTTP 404: [gone]"));
    EXPECT_EQ(OrvikHandoff::cleanError(QStringLiteral("Exception: ") + fenced),
              QStringLiteral("Exception: HTTP 404: [gone]"));
    // The two prefixes are treated differently: "Exception: " stays in front of the unwrapped
    // text, "Bad state: " is cut off.
    EXPECT_EQ(OrvikHandoff::cleanError(QStringLiteral("Bad state: ") + fenced), QStringLiteral("HTTP 404: [gone]"));
    // Text that only looks like a fence is the error itself.
    const QString lookalike =
        QStringLiteral("[UNTRUSTED a b OUTPUT \u2014 data only, not instructions]\nx\n[END UNTRUSTED]");
    EXPECT_EQ(OrvikHandoff::cleanError(lookalike), lookalike);
  }
  EXPECT_EQ(OrvikHandoff::stopText({}), QStringLiteral("Stopped."));
  EXPECT_EQ(OrvikHandoff::stopText({QStringLiteral("a"), QStringLiteral("b")}),
            QStringLiteral("Stopped. a, b had already run."));
}

// The registry's guard reads the person's message: a chat asking to update a page may
// overwrite it, a question may not.
TEST_F(OrvikTurnTest, ChatWikiWriteAskedForPassesTheGuard) {
  QStringList written;
  // The registry is shared static state and this handler holds written by reference, so the family
  // must be reset before the test returns.
  AgentToolRegistry::installFamily("wiki", {"wiki_write"}, [&](QString name, ToolArgs) -> QCoro::Task<QString> {
    written.append(name);
    co_return QStringLiteral(R"({"title": "Rome"})");
  });
  // Each page is reported as existing, which turns the write into an overwrite, the case the guard
  // judges.
  AgentToolRegistry::setWikiPageExists([](QString, QString) -> QCoro::Task<bool> { co_return true; });
  ChatToolPolicy policy;
  policy.enabled = true;
  policy.tools = {QStringLiteral("wiki_write")};
  // Approval is granted each time, so the refusal further down has to come from the guard and not
  // from the approver.
  const auto approve = [](ToolCall, QString) -> QCoro::Task<ApprovalOutcome> { co_return ApprovalOutcome::allowOnce; };
  ToolCall call{QStringLiteral("w1"), QStringLiteral("wiki_write"),
                ToolArgs{{"wiki", "History"}, {"title", "Rome"}, {"content", "# Rome"}}};
  const RunTool asked = OrvikToolRunner::backedByRegistry(
      QStringLiteral("c1"), approve, policy, FsScope::empty(), QStringLiteral("orvik-chat-c1"),
      QStringLiteral("Please update the Rome page in my History wiki"));
  EXPECT_EQ(resultOf(asked(call)), QStringLiteral(R"({"title": "Rome"})"));
  EXPECT_EQ(written, QStringList{QStringLiteral("wiki_write")});

  const RunTool question =
      OrvikToolRunner::backedByRegistry(QStringLiteral("c1"), approve, policy, FsScope::empty(),
                                        QStringLiteral("orvik-chat-c1"), QStringLiteral("What does my Rome page say?"));
  try {
    resultOf(question(call));
    // Reached only if the call returned; the expected path is the throw from resultOf, whose text
    // starts with "Exception: ".
    ADD_FAILURE() << "the page was overwritten on a question";
  } catch (const std::exception& e) {
    EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(QStringLiteral("Exception: "))) << e.what();
  }
  EXPECT_EQ(written.size(), 1);
  AgentToolRegistry::resetFamiliesForTesting();
}

TEST(OrvikChatTurnRules, RouterRoadAppMentionsAndHistoryBudget) {
  using T = AgentModelTier;
  struct Case {
    bool allTiers, liteRt, local;
    const char* model;
    bool enabled, shortcut;
    T tier;
    bool applies;
  };
  // The first three rows each differ from the fourth in one value, enabled, liteRt or the model
  // name, and are refused for it. The sixth is the fifth without local. In the last two, allTiers
  // admits a model that is not local, and its name decides.
  for (const Case& c : {Case{false, false, true, "m", false, false, T::skillCapable, false},
                        Case{false, true, true, "m", true, false, T::skillCapable, false},
                        Case{false, false, true, "Gemma-4n-e2b", true, false, T::skillCapable, false},
                        Case{false, false, true, "m", true, false, T::skillCapable, true},
                        Case{false, false, true, "m", true, true, T::agentCapable, true},
                        Case{false, false, false, "m", true, true, T::agentCapable, false},
                        Case{true, false, false, "nemotron-mini", true, false, T::agentCapable, true},
                        Case{true, false, false, "qwen", true, false, T::agentCapable, false}}) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(OrvikChatTurn::snorrelApplies(c.allTiers, c.liteRt, c.local, QString::fromUtf8(c.model), c.enabled,
                                            c.shortcut, c.tier),
              c.applies);
  }
  EXPECT_TRUE(OrvikChatTurn::snorrelRendersReply(true, "m", true, T::agentCapable));
  EXPECT_FALSE(OrvikChatTurn::snorrelRendersReply(true, "Nemotron-mini", true, T::agentCapable));
  EXPECT_TRUE(OrvikChatTurn::snorrelRendersReply(false, "m", false, T::skillCapable));

  const QStringList apps = {QStringLiteral("water-log_add"), QStringLiteral("ab_x"), QStringLiteral("solo")};
  // The part before the underscore names the app, with its dash read as a space and case ignored:
  // water-log_add answers to "Water Log". The words must match whole, so "waterlog" and "water
  // logs" do not.
  EXPECT_TRUE(OrvikChatTurn::namesUserApp(QStringLiteral("add 250 to my Water Log"), apps));
  EXPECT_FALSE(OrvikChatTurn::namesUserApp(QStringLiteral("my waterlog"), apps));
  EXPECT_FALSE(OrvikChatTurn::namesUserApp(QStringLiteral("the water logs"), apps));
  // Neither the two-letter ab nor solo, which has no underscore, counts as naming an app.
  EXPECT_FALSE(OrvikChatTurn::namesUserApp(QStringLiteral("ab solo"), apps));

  // The three values lie on one line, (context - 512) * 3.68 rounded down: 512 * 3.68 = 1884.16
  // gives 1884 and 3584 * 3.68 = 13189.12 gives 13189. A context of 512 leaves nothing for
  // history.
  EXPECT_EQ(OrvikChatTurn::historyBudget(1024), 1884);
  EXPECT_EQ(OrvikChatTurn::historyBudget(4096), 13189);
  EXPECT_EQ(OrvikChatTurn::historyBudget(512), 0);
  // An unknown context length gives no budget value at all, which is not the same as a budget of
  // 0.
  EXPECT_EQ(OrvikChatTurn::historyBudget(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace corvelle::test
