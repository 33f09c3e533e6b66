// The OpenAI-compatible server turn: against the app's own local API server on the tiny
// GGUF model (a real server that speaks the OpenAI wire format), and against a scripted
// peer for the tool pass.

#include "chat_turns/openai_compatible_turn.h"
#include "app_services/secure_storage_manager.h"
#include "chat_session/session_state.h"
#include "chat_store/chat_list_store.h"
#include "chat_turns/sender.h"
#include "chat_turns/turn_dispatch.h"
#include "cloud_providers/cloud_tool_host.h"
#include "common/await_result.h"
#include "common/http_peer.h"
#include "common/temp_home.h"
#include "local_api/local_api_server.h"
#include "local_api/local_inference_api_engine.h"
#include "local_inference/inference_manager.h"
#include "local_inference/local_inference.h"
#include "local_inference/runtimes/runtime_registry.h"
#include "platform/preferences.h"
#include "servers/ollama_profiles.h"
#include "tiny_gguf.h"
#include "turn_fixture.h"

#include <QTcpServer>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <mutex>

#include <gtest/gtest.h>

namespace corvelle::test {
namespace {

using namespace corvelle::app;
using platform::Preferences;
using json = nlohmann::ordered_json;

// Passed to each finish() in the local server test, which waits on model loading and on the
// server's start and stop.
constexpr int kTimeout = 120000;

// Asks the system for a free port and returns its number. The probe closes when it goes out of
// scope, so the number is free for another socket to bind; call this just before the server that
// needs it starts.
int freeLocalPort() {
  QTcpServer probe;
  // Port 0 lets the system choose, and serverPort() then tells which port it chose.
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

// Records tool calls and answers each with a fixed text, or a failure for "broken".
class RecordingToolHost : public CloudToolHost {
 public:
  // Only the calculator is offered. The scripted server also asks for "broken", which is not in
  // this list, so the test shows that such a call still reaches the host.
  QList<CloudToolSpec> enabledTools() const override {
    return {CloudToolSpec{QStringLiteral("calculator"), QStringLiteral("Adds numbers"),
                          json{{"type", "object"}, {"properties", json::object()}, {"required", json::array()}}}};
  }
  // Each call is recorded before its outcome is decided, so a failing tool counts as well.
  QCoro::Task<CloudToolOutcome> executeTool(QString name, json arguments, CloudToolConfirmation) override {
    calls << qMakePair(name, arguments);
    // A failure without any text: the turn has to supply its own reason, which shows up as
    // "Unknown error" in the follow-up request.
    if (name == QLatin1String("broken")) co_return CloudToolOutcome{false, QString()};
    co_return CloudToolOutcome{true, QStringLiteral("42")};
  }
  // Name and parsed arguments in the order of execution; the tests index into it.
  QList<QPair<QString, json>> calls;
};

// Runs the shared turn fixture in online mode with the OpenAI-compatible turn installed, so send()
// goes through it once useProfile() has named a server.
class OpenAICompatTurnTest : public TurnFixture {
 protected:
  OpenAICompatTurnTest() : TurnFixture(InferenceMode::Online) {}
  void SetUp() override {
    TurnFixture::SetUp();
    openai_compatible_turn::install();
  }

  // Points the app at the given server. The client is synced after the profile is added, so that
  // it picks up the new host. Leaving maxTokens empty means the profile sets no reply limit.
  void useProfile(const QString& host, std::optional<int> maxTokens = std::nullopt) {
    OllamaProfile p;
    p.id = QStringLiteral("1");
    p.name = QStringLiteral("Compat");
    p.host = host;
    p.backendType = OnlineBackendType::openaiCompatible;
    p.maxTokens = maxTokens;
    OllamaProfileManager::addProfile(p);
    syncActiveOllamaClient();
  }
};

// The verdict depends on length against the token limit and on how the text ends. At a limit of
// 1024, 3700 letters with no closing mark read as cut off, but one added full stop or a closing
// code fence makes the reply complete. A short text is not cut off, and 2000 letters are enough
// once the limit is 512.
TEST_F(OpenAICompatTurnTest, CutOffTest) {
  const QString long3700 = QString(3700, QLatin1Char('a'));
  EXPECT_TRUE(openai_compatible_turn::isCutOff(long3700, 1024));
  EXPECT_FALSE(openai_compatible_turn::isCutOff(long3700 + QStringLiteral("."), 1024));
  EXPECT_FALSE(openai_compatible_turn::isCutOff(QString(3650, QLatin1Char('a')) + QStringLiteral("```\n"), 1024));
  EXPECT_FALSE(openai_compatible_turn::isCutOff(QStringLiteral("short"), 1024));
  EXPECT_TRUE(openai_compatible_turn::isCutOff(QString(2000, QLatin1Char('a')), 512));
}

// A scripted OpenAI-compatible server: the first non-streamed request answers with tool
// calls, the follow-up with text; streamed requests get a short event stream.
struct ScriptedCompatServer {
  HttpPeer peer;
  // Guards bodies: the handler runs on a server thread while the test reads from its own.
  std::mutex mutex;
  // Parsed request bodies in order of arrival; the size after a push is also the number of that
  // request.
  std::vector<json> bodies;
  // Set this to false before the first send to have the unstreamed request answered with plain
  // text.
  bool callTools = true;
  ScriptedCompatServer() {
    // One second, so an idle connection does not hold a server thread for long when the peer shuts
    // down.
    peer.server.set_keep_alive_timeout(1);
    peer.server.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      const json body = json::parse(req.body);
      // Copied out under the lock, so the choice of answer below uses this request's own number
      // even if another arrives meanwhile.
      size_t count = 0;
      {
        std::lock_guard lock(mutex);
        bodies.push_back(body);
        count = bodies.size();
      }
      // Checked before the tool branch, so a streamed request gets the event stream whatever its
      // number.
      if (body["stream"] == true) {
        res.set_content("data: {\"choices\":[{\"delta\":{\"content\":\"Streamed answer.\"}}]}\n\ndata: [DONE]\n\n",
                        "text/event-stream");
        return;
      }
      json message{{"role", "assistant"}, {"content", "Final answer."}};
      // Only the first request gets tool calls; repeating them would leave the follow-up without
      // its text. The arguments field is a string holding JSON, as in the OpenAI format: c1
      // carries a valid object, c2 carries text that does not parse.
      if (callTools && count == 1)
        message = json{
            {"role", "assistant"},
            {"content", nullptr},
            {"tool_calls", json::array({json{{"id", "c1"},
                                             {"type", "function"},
                                             {"function", json{{"name", "calculator"}, {"arguments", "{\"a\":1}"}}}},
                                        json{{"id", "c2"},
                                             {"type", "function"},
                                             {"function", json{{"name", "broken"}, {"arguments", "not json"}}}}})}};
      res.set_content(json{{"choices", json::array({json{{"message", message}}})}}.dump(), "application/json");
    });
    // Started last, once the handler is in place.
    peer.start();
  }
};

// Follows the tool pass through two requests: the first offers tools and gets two calls back, the
// host runs both in order, and the second request carries their results and brings the final text.
TEST_F(OpenAICompatTurnTest, ToolPassRunsEachCallOnceAndAnswersWhole) {
  ScriptedCompatServer server;
  useProfile(server.peer.url(), 512);
  session().currentModelName = QStringLiteral("qwen");
  Preferences::instance().setBool("tools_globally_enabled", true);
  RecordingToolHost host;
  // The instance points at a local object, so the host has to live until send() has returned.
  CloudToolHost::setInstance(&host);
  EXPECT_EQ(send(QStringLiteral("what is 1+41?")), QStringLiteral("Final answer."));
  ASSERT_EQ(host.calls.size(), 2);
  EXPECT_EQ(host.calls[0].second, (json{{"a", 1}}));
  EXPECT_EQ(host.calls[1].second, json::object());  // bad argument text runs with no arguments
  // Held to the end of the test, since followup and lastTwo refer into bodies.
  std::lock_guard lock(server.mutex);
  ASSERT_EQ(server.bodies.size(), 2u);
  EXPECT_TRUE(server.bodies[0].contains("tools"));
  EXPECT_EQ(server.bodies[0]["max_tokens"], 512);  // the profile's limit wins
  // The follow-up offers no tools, so the model has to answer instead of asking for another round.
  EXPECT_FALSE(server.bodies[1].contains("tools"));
  const json& followup = server.bodies[1]["messages"];
  // Despite its name this is the very last message, the result of c2; the result of c1 is the one
  // before it.
  const json& lastTwo = followup[followup.size() - 1];
  EXPECT_EQ(followup[followup.size() - 2]["content"], "42");
  EXPECT_EQ(lastTwo["content"], "Tool execution failed: Unknown error");
  EXPECT_EQ(lastTwo["tool_call_id"], "c2");
  // Messages are stored newest first, so first() is the reply.
  EXPECT_EQ(messages().first().text, QStringLiteral("Final answer."));
  EXPECT_EQ(finalText, QStringLiteral("Final answer."));
}

// When the model asks for no tool, the text of the first, unstreamed reply is not shown. The turn
// sends a second request, streamed and without tools, and its text becomes the answer: "Streamed
// answer." and not "Final answer.".
TEST_F(OpenAICompatTurnTest, NoToolCallMeansAStreamedRequestWithoutTools) {
  ScriptedCompatServer server;
  server.callTools = false;
  useProfile(server.peer.url());
  session().currentModelName = QStringLiteral("qwen");
  Preferences::instance().setBool("tools_globally_enabled", true);
  RecordingToolHost host;
  CloudToolHost::setInstance(&host);
  EXPECT_EQ(send(QStringLiteral("hello")), QStringLiteral("Streamed answer."));
  std::lock_guard lock(server.mutex);
  ASSERT_EQ(server.bodies.size(), 2u);
  EXPECT_EQ(server.bodies[0]["stream"], false);
  EXPECT_TRUE(server.bodies[0].contains("tools"));
  EXPECT_EQ(server.bodies[1]["stream"], true);
  EXPECT_FALSE(server.bodies[1].contains("tools"));
  EXPECT_TRUE(host.calls.isEmpty());
}

// A refused request yields an empty reply and a notice built from method, path, status and
// response body. The user's message stays in the chat and the session returns to idle, so another
// send is possible.
TEST_F(OpenAICompatTurnTest, StatusErrorKeepsTheMessageAndSaysWhy) {
  HttpPeer peer;
  peer.server.set_keep_alive_timeout(1);
  peer.server.Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content("bad key", "text/plain");
  });
  peer.start();
  useProfile(peer.url());
  session().currentModelName = QStringLiteral("m");
  EXPECT_EQ(send(QStringLiteral("hi")), QString());
  // Fatal on purpose, as last() must not be called on an empty list.
  ASSERT_FALSE(snacks.isEmpty());
  EXPECT_EQ(snacks.last(), QStringLiteral("Error: POST /v1/chat/completions returned 401: bad key"));
  EXPECT_TRUE(session().replyIdle);
  EXPECT_EQ(messages().last().text, QStringLiteral("hi"));
}

// No model name is set here, so the turn stops with a notice.
TEST_F(OpenAICompatTurnTest, NoModelSelectedIsRefused) {
  useProfile(QStringLiteral("http://127.0.0.1:1"));
  EXPECT_EQ(send(QStringLiteral("hi")), QString());
  // value(0) gives an empty string when there is no notice, so a failure shows as a mismatch
  // rather than an invalid access.
  EXPECT_EQ(snacks.value(0), QStringLiteral("No model selected"));
}

// The app's own local API server on the tiny model, reached through a profile.
TEST_F(OpenAICompatTurnTest, StreamsFromTheLocalApiServerOnTheTinyModel) {
  QTemporaryDir dir;
  const QString modelPath = dir.filePath(QStringLiteral("corvelle-tiny-mistral.gguf"));
  TinyGgufOptions opts;
  opts.embeddingWidth = 128;
  opts.feedForwardWidth = 512;
  std::string error;
  ASSERT_TRUE(writeTinyGguf(modelPath.toStdString(), opts, &error)) << error;
  // The registry and the inference object are process-wide, so both are reset before the default
  // runtimes are used; state left by another test would otherwise carry over.
  RuntimeRegistry::instance().clearForTesting();
  registerDefaultRuntimes(RuntimeRegistry::instance());
  LocalInference::instance().resetForTesting();
  // Two configurations are at work: this one goes with the model load, while greedy is a copy of
  // the manager's current settings with only the temperature changed.
  InferenceConfig config;
  config.contextSize = 512;
  config.threads = 2;
  config.kvCacheCompression = QStringLiteral("off");
  // Greedy, so the tiny model's reply is the same on every run (a sampled first token can end it).
  InferenceConfig greedy = InferenceManager::instance().config();
  greedy.temperature = 0;
  finish(InferenceManager::instance().saveConfig(greedy), kTimeout);
  finish(LocalInference::instance().loadModel(modelPath, config), kTimeout);
  const int port = freeLocalPort();
  // Stored before start(), so that the server listens on the port the profile points to.
  Preferences::instance().setInt(QStringLiteral("local_api_port"), port);
  auto& api = LocalApiServer::instance();
  api.setEngine(local_api::makeLocalInferenceApiEngine());
  finish(api.start(), kTimeout);
  ASSERT_EQ(api.state(), LocalApiServerState::Running);

  // The limit of 24 keeps the reply short, and the trailing slash shows that a host written that
  // way still works.
  useProfile(QStringLiteral("http://127.0.0.1:%1/").arg(port), 24);
  session().currentModelName = QStringLiteral("corvelle-tiny-mistral");
  const QString reply = send(QStringLiteral("Tell me a story"));
  EXPECT_TRUE(snacks.isEmpty()) << snacks.join(QStringLiteral("; ")).toStdString();
  EXPECT_FALSE(reply.isEmpty());
  EXPECT_EQ(messages().first().text, reply);
  const QVariantMap meta = messages().first().metadata;
  EXPECT_TRUE(meta.contains(QStringLiteral("stopReason")));
  EXPECT_TRUE(meta.contains(QStringLiteral("totalTimeMs")));
  EXPECT_EQ(messages().size(), 2);
  EXPECT_TRUE(session().replyIdle);

  // Taken down in reverse order: the server stops first, then the model it serves is unloaded, and
  // the runtimes go last.
  finish(api.stop(), kTimeout);
  finish(LocalInference::instance().unloadModel(), kTimeout);
  RuntimeRegistry::instance().clearForTesting();
}

}  // namespace
}  // namespace corvelle::test
