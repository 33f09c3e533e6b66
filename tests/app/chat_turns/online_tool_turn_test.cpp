// The online-server turn with tools switched on, through sender::send against a loopback
// server: the model asks for a tool, the executor runs it, the result goes back and the answer
// is saved; refusals, failures and models without tools fall back to the plain request.

#include "ollama_peer.h"

#include "app_services/http_client.h"
#include "chat_session/session_state.h"
#include "chat_store/chat_list_store.h"
#include "chat_turns/sender.h"
#include "chat_turns/stream_resume_manager.h"
#include "chat_turns/turn_dispatch.h"
#include "common/temp_home.h"
#include "local_inference/inference_manager.h"
#include "platform/preferences.h"
#include "tools/tool_executor.h"
#include "tools/tool_prefs.h"
#include "tools/tool_registry.h"

#include <QNetworkAccessManager>

#include <gtest/gtest.h>

namespace corvelle::test {
namespace {

using namespace corvelle::app;
using nlohmann::json;
using platform::Preferences;

// Builds the body of a whole, non-streamed reply whose message has empty text and a single
// lookup_code call. The arguments go in as given, so json::object() yields a call that names no
// item.
std::string toolCallReply(const json& arguments) {
  json call{{"function", {{"name", "lookup_code"}, {"arguments", arguments}}}};
  return json{{"message", {{"role", "assistant"}, {"content", ""}, {"tool_calls", json::array({call})}}},
              {"done", true}}
      .dump();
}

// Has no tool_calls, so it ends an exchange wherever it stands in the queue: as the only reply it
// answers at once, as the second it follows a tool result.
const std::string kAnswer =
    R"({"message":{"role":"assistant","content":"The code is 42."},"done":true,"prompt_eval_count":9,"eval_count":5,"eval_duration":1000000000})";

// Runs real turns against a loopback peer, with one harmless tool registered. Tests queue the
// peer's replies, call send(), then compare three records: what the server received, what the tool
// was given, and what the stream callback saw.
class OnlineToolTurnTest : public ::testing::Test {
 protected:
  // The session, stores and registries are process-wide, so they are reset first and configured
  // afterwards; the other order would wipe the settings made here.
  void SetUp() override {
    resetSessionForTesting();
    ChatListStore::resetForTesting();
    TurnDispatch::instance().resetForTesting();
    StreamResumeManager::instance().clearResumeState();
    InferenceManager::instance().resetForTesting();
    InferenceManager::instance().setModeSync(InferenceMode::Online);
    ToolRegistry::instance().resetForTesting();
    ToolExecutor::resetForTesting();
    AgentToolPrefs::resetForTesting();
    session().sharedPrefs = &Preferences::instance();
    session().ollamaHost = peer.url();
    session().currentModelName = QStringLiteral("llama3.1:8b");
    // A title request would also land in the peer's list and upset the exact request counts below.
    Preferences::instance().setBool("generateTitles", false);
    Preferences::instance().setBool("tools_globally_enabled", true);
    Preferences::instance().setString("system", "You are the Corvelle test assistant.");
    registerLookup(false);
    options.onStream = [this](const QString& text, bool done) { streamed.append({text, done}); };
  }
  void TearDown() override {
    // The tool requests' kept-alive connections would hold the peer's shutdown for seconds.
    httpClient().clearConnectionCache();
    // The registered tool holds a lambda that captures this fixture, so it has to leave the
    // registry before the fixture is destroyed.
    ToolRegistry::instance().resetForTesting();
    ToolExecutor::resetForTesting();
    ChatListStore::resetForTesting();
    resetSessionForTesting();
  }

  // Calling this again under the same name makes the newer confirm setting count, which is how the
  // refusal test turns confirmation on after SetUp registered the tool without it.
  void registerLookup(bool confirm) {
    // The arguments are taken by value because a coroutine may outlive its caller's temporaries.
    // The item "blue" returns "code 42 for blue"; without an item the text ends after "for ".
    auto run = [this](ToolArgs arguments) -> QCoro::Task<QString> {
      toolArguments.push_back(arguments);
      co_return QStringLiteral("code 42 for ") + QString::fromStdString(arguments.value("item", std::string()));
    };
    ToolRegistry::instance().registerTool(std::make_shared<Tool>(
        QStringLiteral("lookup_code"), QStringLiteral("Looks up an item's code"),
        toolParameters({{QStringLiteral("item"), QStringLiteral("string"), QStringLiteral("the item"), true}}), run,
        ToolCategory::utility, confirm));
  }

  // Drives one whole turn to its end before returning. The lambda's captures are references to
  // locals, which works because the closure and reply both live until runTask returns. A turn that
  // does not finish fails the expectation and gives an empty string.
  QString send(const QString& text) {
    QString reply;
    EXPECT_TRUE(runTask([&]() -> QCoro::Task<> { reply = co_await sender::send(text, view, options); }(), 20000));
    return reply;
  }
  // Model probes are not in this list; showRequests() counts them. The list grows over the whole
  // test, so loops must compare against an earlier size.
  std::vector<json> chatRequests() { return peer.requests(); }

  // Declared first, so it is set up before the peer and removed after it.
  TempHome home;
  OllamaPeer peer;
  TurnView view;
  SendOptions options;
  QList<QPair<QString, bool>> streamed;
  // One entry for each run of the tool; empty means that the handler was never reached.
  std::vector<ToolArgs> toolArguments;
};

TEST_F(OnlineToolTurnTest, ToolCallRunsAndItsResultReachesTheServerBeforeTheSavedAnswer) {
  peer.replies = {{200, toolCallReply({{"item", "blue"}})}, {200, kAnswer}};
  const QString reply = send("What is the code of blue?");
  EXPECT_EQ(reply, "The code is 42.");

  ASSERT_EQ(toolArguments.size(), 1u);
  EXPECT_EQ(toolArguments[0], ToolArgs({{"item", "blue"}}));
  EXPECT_EQ(peer.showRequests(), 1);

  const auto requests = chatRequests();
  ASSERT_EQ(requests.size(), 2u);
  // The first request offers the enabled tools and carries the built system prompt.
  const json& first = requests[0];
  // A turn that offers tools asks for a whole reply, although no requestType is set and a plain
  // turn would then stream.
  EXPECT_EQ(first["stream"], false);
  EXPECT_EQ(first["keep_alive"], 300);
  ASSERT_EQ(first["tools"].size(), 1u);
  EXPECT_EQ(first["tools"][0]["function"]["name"], "lookup_code");
  EXPECT_EQ(first["messages"][0]["role"], "system");
  EXPECT_TRUE(first["messages"][0]["content"].get<std::string>().find("Corvelle test assistant") != std::string::npos);
  EXPECT_EQ(first["messages"].back()["content"], "What is the code of blue?");
  // The second carries the call and its result, and no tools.
  const json& second = requests[1];
  EXPECT_FALSE(second.contains("tools"));
  const json& sent = second["messages"];
  // Sizes are unsigned, so size() - 2 below would wrap round on a shorter list.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[sent.size() - 2]["role"], "assistant");
  EXPECT_EQ(sent[sent.size() - 2]["tool_calls"][0]["function"]["name"], "lookup_code");
  EXPECT_EQ(sent.back(), json({{"role", "tool"}, {"content", "code 42 for blue"}}));

  // The answer is saved with its figures; the stream callback sees it once, as done.
  ASSERT_EQ(messages().size(), 2);
  // Messages are kept newest first: the answer is at 0 and the question at 1. The tool call and
  // its result are not kept as chat messages.
  EXPECT_EQ(messages().first().authorId, assistant().id);
  EXPECT_EQ(messages().first().text, "The code is 42.");
  EXPECT_EQ(messages()[1].text, "What is the code of blue?");
  EXPECT_EQ(session().lastCompletionTokens, 5);
  // 5 tokens in 1000000000 nanoseconds is 5.0 tokens per second.
  EXPECT_NEAR(*session().lastTokensPerSecond, 5.0, 1e-9);
  EXPECT_EQ(streamed, (QList<QPair<QString, bool>>{{reply, true}}));
  // A negative index means the chat was not stored, so the check must stop the test before
  // entryAt.
  const int at = ChatListStore::instance().firstIndexOf(*session().currentChatUuid);
  ASSERT_GE(at, 0);
  EXPECT_TRUE(ChatListStore::instance().entryAt(at).contains("The code is 42."));
  EXPECT_TRUE(session().replyIdle);
}

// A refusal does not end the turn: its text takes the place of the tool's result, and the model
// still gets to answer.
TEST_F(OnlineToolTurnTest, RefusedConfirmationSendsTheFailureBack) {
  registerLookup(true);
  QStringList asked;
  view.confirmTool = [&asked](QString name, QVariantMap arguments) -> QCoro::Task<bool> {
    asked << name + ":" + arguments.value("item").toString();
    co_return false;
  };
  peer.replies = {{200, toolCallReply({{"item", "red"}})}, {200, kAnswer}};
  EXPECT_EQ(send("Code of red?"), "The code is 42.");
  EXPECT_EQ(asked, QStringList{"lookup_code:red"});
  EXPECT_TRUE(toolArguments.empty());
  const auto requests = chatRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["messages"].back()["content"],
            "Tool execution failed: User cancelled tool execution: lookup_code");
}

// The cases share one chat and one peer. Once the queued replies run out, the peer gives its
// default "One reply.", so that text shows that the plain fallback answered.
TEST_F(OnlineToolTurnTest, WithoutToolCallsOrOnFailureTheTurnAnswersPlainly) {
  struct Case {
    const char* name;
    std::deque<std::pair<int, std::string>> replies;
    std::size_t requests;  // chat requests made
    // Looks at the final request alone: true when the tool offer itself was answered, false when a
    // plain request followed.
    bool lastHasTools;
    std::string answer;
  };
  const std::vector<Case> cases = {
      // The model answered straight away: its first reply is the answer, no second request.
      {"no call", {{200, kAnswer}}, 1, true, "The code is 42."},
      // The tool request fails: the plain request without tools answers.
      {"first fails", {{500, R"({"error":"no tools"})"}}, 2, false, "One reply."},
      // A malformed call fails the exchange: the plain request answers.
      {"malformed call",
       {{200,
         R"({"message":{"role":"assistant","tool_calls":[{"function":{"name":"lookup_code","arguments":"x"}}]}})"}},
       2,
       false,
       "One reply."},
      // The answer request fails after the tool ran: the plain request answers.
      {"final fails", {{200, toolCallReply(json::object())}, {502, "bad gateway"}}, 3, false, "One reply."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Totals carry over from case to case: the second case starts at 1 and ends at 3, which makes
    // its 2 requests.
    const std::size_t before = chatRequests().size();
    ToolExecutor::resetForTesting();
    peer.replies = c.replies;
    EXPECT_EQ(send("Code?").toStdString(), c.answer);
    const auto requests = chatRequests();
    ASSERT_EQ(requests.size() - before, c.requests);
    EXPECT_EQ(requests.back().contains("tools"), c.lastHasTools);
    EXPECT_EQ(messages().first().text.toStdString(), c.answer);
  }
}

TEST_F(OnlineToolTurnTest, ToolsAreOfferedOnlyWhenSwitchedOnAndTheModelTakesThem) {
  struct Case {
    const char* name;
    bool globallyOn;
    bool toolEnabled;
    const char* model;
    const char* requestType;
    int probes;
    // Also tells which answer to expect. The small model gets a single reply even though its
    // requestType is "stream", since tools are on and enabled and only the model is turned down.
    bool streamed;
  };
  const std::vector<Case> cases = {
      {"switched off, streaming", false, true, "llama3.1:8b", "stream", 0, true},
      {"switched off, single", false, true, "llama3.1:8b", "single", 0, false},
      {"no enabled tool", true, false, "llama3.1:8b", "stream", 0, true},
      {"small model refused by name", true, true, "smollm2:1.7b", "stream", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Preferences::instance().setBool("tools_globally_enabled", c.globallyOn);
    Preferences::instance().setString("requestType", c.requestType);
    // The switch persists between cases, so each case sets it; the last one turns the tool back on
    // after the case that disabled it.
    EXPECT_TRUE(runTask(ToolRegistry::instance().setToolEnabled(QStringLiteral("lookup_code"), c.toolEnabled)));
    session().currentModelName = QString::fromLatin1(c.model);
    // The streamed and the single path are given different texts, "Plain." and "One reply.", so
    // the reply alone shows which was taken.
    peer.stream = {{OllamaPeer::line("Plain.")}, {OllamaPeer::doneLine()}};
    const int probesBefore = peer.showRequests();
    const QString reply = send("Hello");
    EXPECT_EQ(reply, c.streamed ? "Plain." : "One reply.");
    EXPECT_EQ(peer.showRequests() - probesBefore, c.probes);
    // Copied, because chatRequests() returns a temporary and a reference into it would dangle
    // after this line.
    const json last = chatRequests().back();
    EXPECT_FALSE(last.contains("tools"));
    EXPECT_EQ(last["stream"], c.streamed);
    EXPECT_TRUE(toolArguments.empty());
  }
}

}  // namespace
}  // namespace corvelle::test
