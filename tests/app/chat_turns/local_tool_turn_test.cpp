// The local turn's tool call on the tiny GGUF model: a pre-detected memory request answered
// without generation, a scripted call whose result a second generation answers, and the
// pieces (labels, direct answers, the follow-up's history).

#include "chat_turns/local_tool_turn.h"
#include "chat_turns/sender.h"
#include "common/http_peer.h"
#include "local_turn_fixture.h"
#include "tools/builtin/mem0.h"
#include "tools/tool_executor.h"
#include "tools/tool_prefs.h"
#include "tools/tool_registry.h"
#include "tools/tools_init.h"

#include <QUuid>

#include <gtest/gtest.h>

namespace corvelle::test {
namespace {

using namespace corvelle::app;
using platform::Preferences;

// The tool prompt alone is over a thousand byte tokens.
QString toolModelPath() { return tinyChatModel(QStringLiteral("corvelle-tiny-tools.gguf"), 4096); }

// The author id alone tells the two sides apart, and each message gets a fresh id, so two with
// equal text stay distinct.
ChatMessage textMessage(const QString& text, bool fromUser) {
  ChatMessage m;
  m.id = QUuid::createUuid().toString();
  m.authorId = fromUser ? user().id : assistant().id;
  m.text = text;
  return m;
}

class LocalToolTurnTest : public LocalTurnFixture {
 protected:
  // The base set-up comes first because it resets the session and prepares the view that this one
  // extends. The registry and the executor are process-wide, so both are emptied before the
  // built-in tools are registered.
  void SetUp() override {
    LocalTurnFixture::SetUp();
    ToolRegistry::instance().resetForTesting();
    ToolExecutor::resetForTesting();
    for (const auto& tool : builtinTools()) ToolRegistry::instance().registerTool(tool);
    Preferences::instance().setBool(QStringLiteral("tools_globally_enabled"), true);
    // The hooks are one shared object: they are copied before install() and written back in
    // TearDown, so a later test finds them as they were.
    saved = LocalToolHooks::instance();
    local_tool_turn::install();
    // Each state change copies the whole message list. Status lines are gone when a turn ends, so
    // these copies are the only place to find them afterwards.
    view.setState = [this] { snapshots.append(messages()); };
    // The person allows every tool.
    view.confirmTool = [](QString, QVariantMap) -> QCoro::Task<bool> { co_return true; };
  }
  void TearDown() override {
    LocalToolHooks::instance() = saved;
    ToolRegistry::instance().resetForTesting();
    LocalTurnFixture::TearDown();
  }
  void load() { loadModel(toolModelPath(), 4096, 16); }
  QString send(const QString& text) {
    QString reply;
    EXPECT_TRUE(runTask(
        [&]() -> QCoro::Task<> {
          auto sending = sender::send(text, view, {});
          reply = co_await std::move(sending);
        }(),
        kTimeout));
    return reply;
  }
  // The metadata flag must be set as well as the prefix matching, so a reply that merely starts
  // with the same text does not count.
  bool sawStatus(const QString& prefix) const {
    for (const auto& snapshot : snapshots)
      for (const auto& m : snapshot)
        if (m.metadata.value("is_tool_status").toBool() && m.text.startsWith(prefix)) return true;
    return false;
  }

  LocalToolHooks saved;
  QList<QList<ChatMessage>> snapshots;
};

// The stored key and the peer's address are what let the memory tool run here; the next test sends
// a memory phrase without a key.
TEST_F(LocalToolTurnTest, PreDetectedMemoryRequestIsAnsweredWithoutGeneration) {
  HttpPeer peer;
  peer.server.Post("/v1/memories/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"results":[{"id":"m"}]})", "application/json");
  });
  peer.start();
  Preferences::instance().setString("tools.mem0_base_url", peer.url());
  ASSERT_TRUE(runTask(Mem0Config::setApiKey("k")));
  load();
  const QString reply = send("Remember that my cat is called Tom");
  EXPECT_EQ(reply, QString::fromUtf8("Got it! I'll remember that. 🧠"));
  ASSERT_EQ(messages().size(), 2);  // the person's message and the answer; no tool lines left
  const ChatMessage& answer = messages().first();
  EXPECT_EQ(answer.metadata.value("tool_used").toString(), "mem0_add_memory");
  EXPECT_TRUE(answer.metadata.value("direct_tool_result").toBool());
  // Only the words after "Remember that" become the tool's argument.
  EXPECT_EQ(answer.metadata.value("tool_result").toMap().value("arguments").toMap().value("content").toString(),
            "my cat is called Tom");
  // A generated reply can carry a speed figure; its absence here shows that the model was not run
  // for the answer.
  EXPECT_FALSE(answer.metadata.contains("tokensPerSecond"));
  EXPECT_TRUE(sawStatus(QString::fromUtf8("🔧 Using MEM0 ADD MEMORY...")));
  EXPECT_TRUE(sawStatus(QString::fromUtf8("✅ MEM0 ADD MEMORY completed.")));
}

// The same set-up without the API key: the phrase must reach the model and leave neither tool
// metadata nor a status line.
TEST_F(LocalToolTurnTest, WithoutAKeyAMemoryPhraseIsOrdinaryChat) {
  load();
  send("i like jazz");
  EXPECT_FALSE(messages().first().metadata.contains("tool_used"));
  EXPECT_FALSE(sawStatus(QString::fromUtf8("🔧")));
}

TEST_F(LocalToolTurnTest, ScriptedCallIsAnsweredByASecondGeneration) {
  load();
  // The tiny model writes noise, so the turn is handed a scripted call directly.
  messages().prepend(textMessage("what is six times seven", true));
  session().replyIdle = false;  // a turn is running
  ReplyWriter writer(QStringLiteral("reply-1"), false);
  LocalToolTurnInput input;
  input.request.text = QStringLiteral("what is six times seven");
  input.request.view = view;
  input.call = LocalToolCall{QStringLiteral("calculator"), QVariantMap{{QStringLiteral("expression"), "6*7"}}};
  input.writer = &writer;
  // The text holds both the prose and the call's markup, as a model would have written them in one
  // go.
  input.textBeforeCall = QStringLiteral("Let me check. <tool>calculator</tool><args>{\"expression\": \"6*7\"}</args>");
  input.modelId = QStringLiteral("llama-3-8b");
  input.contextSize = 4096;
  input.maxTokens = 8;
  input.thinking = false;
  std::optional<LocalToolTurnResult> result;
  // The lambda captures nothing: the input and the result pointer are parameters, which the
  // coroutine frame keeps across suspensions.
  ASSERT_TRUE(runTask(
      [](LocalToolTurnInput in, std::optional<LocalToolTurnResult>* out) -> QCoro::Task<> {
        auto running = local_tool_turn::run(std::move(in));
        *out = co_await std::move(running);
      }(input, &result),
      kTimeout));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind, LocalToolTurnResult::Kind::FollowUp);
  // The prose before the markup is kept, the markup is cut, and the second generation follows
  // after a blank line. Its words are noise, so only the beginning is compared.
  EXPECT_TRUE(result->text.startsWith("Let me check.\n\n")) << result->text.toStdString();
  EXPECT_EQ(result->toolMetadata.value("tool_result").toMap().value("result").toString(), "Result: 42");
  EXPECT_TRUE(sawStatus(QString::fromUtf8("✅ CALCULATOR completed. Generating response...")));
  // Status and execution entries serve only while the tool runs; none may remain in the
  // conversation.
  for (const auto& m : messages()) {
    EXPECT_FALSE(m.metadata.value("is_tool_status").toBool());
    EXPECT_NE(m.metadata.value("type").toString(), "tool_execution");
  }
  // SetUp cleared the statistics, so a count of 1 means this turn executed the calculator exactly
  // once.
  EXPECT_EQ(ToolExecutor::getStatistics()["executions_by_tool"]["calculator"], 1);
}

// The list is newest first, so prepending m1 to m6 leaves m6 nearest the question. The history
// comes back oldest first with the last four messages, m3 to m6; m1 and m2 fall out. Odd numbers
// are the person's.
TEST_F(LocalToolTurnTest, FollowUpSeesTheNewestConversation) {
  for (int i = 1; i <= 6; ++i) messages().prepend(textMessage(QStringLiteral("m%1").arg(i), i % 2 == 1));
  messages().prepend(textMessage("question", true));
  auto reply = textMessage("", false);
  messages().prepend(reply);
  // Neither the empty reply being written, given by its id, nor the question, given by its text,
  // may appear in the history.
  const auto history = local_tool_turn::followUpHistory(reply.id, "question");
  QStringList texts;
  for (const auto& m : history) texts << m.role + u':' + m.content;
  EXPECT_EQ(texts, QStringList({"user:m3", "assistant:m4", "user:m5", "assistant:m6"}));
}

TEST_F(LocalToolTurnTest, DirectAnswersAndLabels) {
  EXPECT_EQ(local_tool_turn::toolLabel("web_search"), "WEB SEARCH");
  ToolResult ok;
  // The heading, the list number and the relevance line are dropped, "The user is" turns into "You
  // are", and a full stop is added.
  ok.result = "Found 1 relevant memories:\n\n1. The user is a pilot\n   Relevance: 90%";
  EXPECT_EQ(local_tool_turn::directAnswer(ok, "mem0_search_memory"), "You are a pilot.");
  ok.result = "42";
  // A tool without wording of its own gets its name with spaces as a bold heading above the raw
  // result.
  EXPECT_EQ(local_tool_turn::directAnswer(ok, "get_weather"), "**get weather completed:**\n\n42");
  EXPECT_EQ(local_tool_turn::directAnswer(ToolResult::failure("x", {}, "boom"), "x"),
            "Sorry, I couldn't complete that action. boom");
  // The ID line is left out, while the unnumbered line "cont" continues entry 2 and is joined to
  // it with a space.
  EXPECT_EQ(local_tool_turn::extractMemoryContents("Your stored memories (2 total):\n\n1. A\n   ID: a\n\n2. B\ncont"),
            QStringList({"A", "B cont"}));
}

}  // namespace
}  // namespace corvelle::test
