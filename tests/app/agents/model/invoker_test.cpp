// Agent model invokers: the local engine on the tiny model (its generation queue, grammar,
// context check and gate JSON), and the remote back ends against loopback peers: an
// Ollama-style /api/chat server, an OpenAI-compatible server and a cloud provider.

#include "agents/model/agent_invoker_factory.h"
#include "agents/model/agent_model_output.h"
#include "agents/model/agent_remote_invoker.h"
#include "agents/model/react_grammar.h"
#include "cloud_test_support.h"
#include "common/await_result.h"
#include "grammar_probe.h"
#include "model_library/local_model.h"
#include "model_library/local_model_manager.h"
#include "servers/ollama_profiles.h"
#include "tiny_model_facade.h"

#include <QDir>
#include <QFile>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace corvelle::app {
namespace {

using Json = nlohmann::ordered_json;
using platform::Preferences;
using test::jsonReply;
using test::ScriptedPeer;
using test::ScriptedReply;

const AgentMessages kAsk = {{QStringLiteral("system"), QStringLiteral("You are terse.")},
                            {QStringLiteral("user"), QStringLiteral("Say hi.")}};

// Gives back the exception's text, or a fixed marker if the task ends normally, so that one
// EXPECT_EQ covers both the missing error and the wrong one. A normal result is thrown away.
QString errorOf(QCoro::Task<QString> task) {
  try {
    test::resultOf(std::move(task), 120000);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  }
  return QStringLiteral("(no error)");
}

// The arguments are taken by value so that the coroutine's frame owns them. The invoker and
// whatever it captured then stay alive while the call is suspended, even if the caller's copy is
// gone.
QCoro::Task<QString> call(AgentInvoker invoker, QString ref, AgentMessages messages, std::optional<QString> grammar) {
  auto calling = invoker(std::move(ref), std::move(messages), std::move(grammar));
  co_return co_await std::move(calling);
}

TEST(AgentInvokerFactory, TurnParametersAndOutputReserve) {
  // Outside a tool loop the caller's parameters do not count: 0.1 is passed and the temperature is
  // still 0.7.
  const auto plain = AgentInvokerFactory::localTurnParams(false, Json{{"temperature", 0.1}});
  EXPECT_EQ(plain.temperature, 0.7);
  EXPECT_EQ(plain.penaltyRepeat, 1.1);
  EXPECT_FALSE(plain.stopSequences.has_value());
  EXPECT_TRUE(plain.thinking);
  // Inside a tool loop the number 0.1 is taken over, while "x" is not a number and leaves the
  // repeat penalty at its default of 1.1.
  const auto loop = AgentInvokerFactory::localTurnParams(true, Json{{"temperature", 0.1}, {"penaltyRepeat", "x"}});
  EXPECT_EQ(loop.temperature, 0.1);
  EXPECT_EQ(loop.penaltyRepeat, 1.1);
  // The loop stops before the model can write an observation itself, since observations are input
  // to the model and not its output. Both the colon and the space form are stopped.
  EXPECT_EQ(loop.stopSequences, (QStringList{QStringLiteral("\nObservation:"), QStringLiteral("\nObservation ")}));
  EXPECT_FALSE(loop.thinking);

  // A quarter of the context caps the reserve: 4096 / 4 = 1024 is less than the 2048 wanted. For a
  // context of 400 the quarter would be 100, so the floor of 128 applies. The 512 wanted in the
  // last check is under the cap and stands.
  EXPECT_EQ(AgentInvokerFactory::reserveFor(4096, 2048), 1024);
  EXPECT_EQ(AgentInvokerFactory::reserveFor(400, 2048), 128);
  EXPECT_EQ(AgentInvokerFactory::reserveFor(4096, 512), 512);
}

// In a list made up of system messages alone the last one becomes the user turn, so "b" changes
// its role and "a" keeps it. A list that already has another role, or no messages, comes back as
// it was.
TEST(AgentRemoteInvoker, EnsureUserTurnOnlyTouchesAllSystemLists) {
  const AgentMessages onlySystem = {{QStringLiteral("system"), QStringLiteral("a")},
                                    {QStringLiteral("system"), QStringLiteral("b")}};
  EXPECT_EQ(
      AgentRemoteInvoker::ensureUserTurn(onlySystem),
      (AgentMessages{{QStringLiteral("system"), QStringLiteral("a")}, {QStringLiteral("user"), QStringLiteral("b")}}));
  EXPECT_EQ(AgentRemoteInvoker::ensureUserTurn(kAsk), kAsk);
  EXPECT_EQ(AgentRemoteInvoker::ensureUserTurn({}), AgentMessages{});
  // An empty role is not "system", so this list does not count as all-system and stays unchanged.
  const AgentMessages noRole = {{QStringLiteral("system"), QStringLiteral("a")}, {QString(), QStringLiteral("b")}};
  EXPECT_EQ(AgentRemoteInvoker::ensureUserTurn(noRole), noRole);
}

// A fresh home, the cloud singletons reset, and the downloaded-model list under test control.
class InvokerTest : public test::CloudTest {
 protected:
  // The base class goes first because it sets up the home that the rest works in. The other
  // objects live as long as the process and would otherwise carry a loaded model, a model list or
  // a probe answer over from the test before.
  void SetUp() override {
    CloudTest::SetUp();
    test::resetLocalInference();
    LocalModelManager::instance().resetForTesting();
    AgentInvokerFactory::resetGateProbeCacheForTesting();
  }
  void TearDown() override {
    // Unloading is awaited before the other resets, so that the next test starts with an empty
    // engine. The queue test depends on this when it checks that no model is loaded yet.
    test::runTask(LocalInference::instance().unloadModel(), 120000);
    LocalModelManager::instance().resetForTesting();
    RuntimeRegistry::instance().clearForTesting();
    CloudTest::TearDown();
  }

  // Copies the model file into the library's folder and lists it as downloaded under `id`.
  void seedDownloaded(const QString& id, const QString& source, ModelFormat format = ModelFormat::Gguf) {
    auto& manager = LocalModelManager::instance();
    // The manager has to be initialised before it is asked for its folder. The list is written
    // straight to the preferences afterwards, behind the manager's back.
    test::finish(manager.initialize());
    const QString path = manager.getModelsDirectory() + QLatin1Char('/') + id + QStringLiteral(".gguf");
    QFile::remove(path);
    ASSERT_TRUE(QFile::copy(source, path));
    LocalModel model;
    model.id = id;
    model.name = id;
    model.filePath = path;
    model.isDownloaded = true;
    model.modelFormat = format;
    model.downloadedAt = QDateTime::currentDateTime();
    const QStringList stored = {QString::fromStdString(model.toJson().dump())};
    Preferences::instance().setStringList(QStringLiteral("downloaded_models"), stored);
    // Drops what the manager read during initialize(), so that its next use reads the stored list
    // with the new entry in it.
    manager.resetForTesting();
    seededPath = path;
  }
  // Where the copy was put; the gate test probes this file and later deletes it.
  QString seededPath;

  // The 512 is the context size, which the prompt-length test counts on in its expected error. The
  // function returns nothing because ASSERT_TRUE needs a void function.
  void useTinyConfig() {
    ASSERT_TRUE(test::runTask(InferenceManager::instance().saveConfig(test::tinyModelConfig(512)), 10000));
  }

  // Only stores the profile. A test that wants bare model names to reach it must also make it
  // active, while an "online:" reference finds it by its id. The name becomes "Lab " plus the id,
  // and that is how error messages refer to it.
  OllamaProfile addProfile(const QString& id, const QString& host, OnlineBackendType type,
                           std::optional<int> maxTokens = std::nullopt, std::optional<QString> auth = std::nullopt) {
    OllamaProfile profile;
    profile.id = id;
    profile.name = QStringLiteral("Lab ") + id;
    profile.host = host;
    profile.backendType = type;
    profile.maxTokens = maxTokens;
    profile.authValue = auth;
    OllamaProfileManager::addProfile(profile);
    return profile;
  }

  // The default of 2048 output tokens is the number that later turns up in the request bodies when
  // neither the test nor a profile sets another limit.
  std::optional<AgentInvoker> build(const QString& ref, qint64 outputTokens = 2048, bool toolLoop = false,
                                    Json params = Json::object()) {
    return test::resultOf(AgentInvokerFactory::build(ref, params, outputTokens, toolLoop), 60000);
  }
};

// A tiny model whose vocabulary has "▁T" and "▁N", so that "T" and "N" are one token each.
QString gateModel() {
  // The folder is static, so the file is written once per process and later callers get the same
  // path. It is removed when the process ends.
  static QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("gate.gguf"));
  if (QFile::exists(path)) return path;
  test::TinyGgufOptions opts;
  opts.embeddingWidth = 128;
  opts.feedForwardWidth = 512;
  opts.extraPieces = {"\u2581T", "\u2581N"};
  std::string error;
  if (!test::writeTinyGguf(path.toStdString(), opts, &error)) throw std::runtime_error(error);
  return path;
}

// Each string is sent as one piece of the body and must bring its own newline, because the format
// has one JSON object per line.
ScriptedReply ndjson(std::vector<std::string> lines) {
  ScriptedReply reply;
  reply.contentType = "application/x-ndjson";
  reply.pieces = std::move(lines);
  return reply;
}

TEST_F(InvokerTest, LocalInvokerWaitsForItsTurnAndKeepsToTheGrammar) {
  seedDownloaded(QStringLiteral("tiny-agent"), test::tinyChatModel(QStringLiteral("agent-tiny.gguf")));
  useTinyConfig();
  // The tool loop is switched on so that the temperature of 0.0 is used, and the limit of 48
  // tokens keeps the generation short.
  const auto invoker = build(QStringLiteral("tiny-agent"), 48, true, Json{{"temperature", 0.0}});
  ASSERT_TRUE(invoker.has_value());
  EXPECT_EQ(test::resultOf(AgentInvokerFactory::runtimeIdFor(QStringLiteral("tiny-agent"))), QStringLiteral("tamsel"));

  // Another generation holds the model: the agent call waits in the queue until it ends.
  auto queue = LocalInference::instance().generationQueue();
  auto held = test::resultOf(queue->acquire(nullptr));
  const QString grammar =
      ReactGrammar::build({{QStringLiteral("get_current_datetime"), QStringLiteral("get_current_datetime({})")}});
  std::optional<QString> reply;
  // The values are passed as parameters and not captured, because the lambda is a temporary that
  // is gone before the coroutine ends, and captures would go with it. The result goes through a
  // pointer to `reply`, which must outlive the task. A QCoro task starts at once, so the call can
  // reach the queue before anyone awaits it.
  auto running = [](AgentInvoker i, QString g, std::optional<QString>* out) -> QCoro::Task<> {
    auto calling = call(i, QStringLiteral("tiny-agent"), kAsk, g);
    *out = co_await std::move(calling);
  }(*invoker, grammar, &reply);
  // One waiter shows that the call has reached the queue. The model is still not loaded at that
  // point, so loading too must wait for the turn.
  ASSERT_TRUE(test::waitUntil([&] { return queue->waitingCount() == 1; }));
  EXPECT_FALSE(LocalInference::instance().isModelLoaded());
  // Releases the held turn; without this the agent call would wait until the time limit.
  held.reset();
  ASSERT_TRUE(test::runTask(std::move(running), 120000));
  ASSERT_TRUE(reply.has_value());
  // The engine sampled under the grammar: the reply is a well-formed start of a protocol reply.
  EXPECT_NE(test::probeGrammar(grammar.toStdString(), reply->toStdString()), test::GrammarVerdict::Rejected)
      << reply->toStdString();
  // The invoker has to hand its turn back when it is done, or the next generation would never
  // start.
  EXPECT_FALSE(queue->isBusy());
}

TEST_F(InvokerTest, LocalInvokerRefusesAPromptTheContextCannotHold) {
  seedDownloaded(QStringLiteral("tiny-agent"), test::tinyChatModel(QStringLiteral("agent-tiny.gguf")));
  useTinyConfig();
  const auto invoker = build(QStringLiteral("tiny-agent"));
  ASSERT_TRUE(invoker.has_value());
  const AgentMessages longAsk = {{QStringLiteral("user"), QString(2000, QLatin1Char('a'))}};
  // The estimated token count is not pinned, so only the text on either side of the number is
  // compared. The 2000 letters are far more than the 384 tokens left for the prompt.
  const QString error = errorOf(call(*invoker, QStringLiteral("tiny-agent"), longAsk, std::nullopt));
  // Context 512 with 2048 output tokens wanted: the reserve falls to 128, leaving 384.
  EXPECT_TRUE(error.startsWith(QStringLiteral("Context too long: ~"))) << error.toStdString();
  EXPECT_TRUE(error.endsWith(QStringLiteral(
      " tokens estimated but model only has 384 tokens available (context=512, reserved=128 for output). Use a model "
      "with a larger context window.")))
      << error.toStdString();
}

// The generator is stepped by hand because both begin() and the increment have to be awaited,
// which a range-based for loop does not do. The model name is passed empty, as the stream invoker
// was already bound to its model when it was built.
QCoro::Task<QStringList> collectPieces(AgentStreamInvoker invoker, AgentMessages messages) {
  QStringList pieces;
  auto stream = invoker(QString(), std::move(messages));
  auto it = co_await stream.begin();
  while (it != stream.end()) {
    pieces << *it;
    co_await ++it;
  }
  co_return pieces;
}

TEST_F(InvokerTest, StreamInvokerRunsLocalGgufModelsOnly) {
  seedDownloaded(QStringLiteral("tiny-agent"), test::tinyRecitingChatModel(QStringLiteral("agent-recite.gguf"), "Hi!"));
  useTinyConfig();
  // A cloud reference and a name that is not in the downloaded list both give an empty optional,
  // not an error.
  EXPECT_FALSE(test::resultOf(AgentInvokerFactory::buildStream(QStringLiteral("cloud:openai/x"), Json::object(), 8)));
  EXPECT_FALSE(test::resultOf(AgentInvokerFactory::buildStream(QStringLiteral("not-downloaded"), Json::object(), 8)));
  const auto stream =
      test::resultOf(AgentInvokerFactory::buildStream(QStringLiteral("tiny-agent"), Json{{"temperature", 0.0}}, 8));
  ASSERT_TRUE(stream.has_value());
  const QStringList pieces = test::resultOf(collectPieces(*stream, kAsk), 120000);
  // The pieces are joined before the comparison, so the test does not depend on where the engine
  // splits the text.
  EXPECT_EQ(pieces.join(QString()), QStringLiteral("Hi!"));
  EXPECT_FALSE(LocalInference::instance().generationQueue()->isBusy());
}

TEST_F(InvokerTest, GateInvokerKeepsTheEngineJson) {
  Preferences::instance().setBool(QStringLiteral("decision_engine_enabled"), true);
  // The file is listed under an id that the gate accepts, but its content is the tiny gate model.
  // The id opens the way and the vocabulary of the file decides the probe.
  seedDownloaded(QStringLiteral("qwen3.5-2b-q4_0"), gateModel());
  useTinyConfig();
  const bool probe = test::resultOf(AgentInvokerFactory::gateProbeOk(seededPath));
  // The gate gets the same four-token limit and temperature 0 on each run, so that its answer
  // repeats.
  const auto gate = test::resultOf(
      AgentInvokerFactory::buildGateJson(QStringLiteral("qwen3.5-2b-q4_0"), Json{{"temperature", 0.0}}, 4));
  ASSERT_TRUE(probe);
  ASSERT_TRUE(gate.has_value());
  const GateReply reply = test::resultOf((*gate)(kAsk), 120000);
  const Json json = Json::parse(reply.responseJson.toStdString());
  // The gate's reply must still hold the engine's own JSON, with the candidates as an object keyed
  // by token text and logZ as a number. Text alone would not give a caller these values.
  ASSERT_TRUE(json["choices"][0]["logprobs"]["candidates"].is_object()) << json.dump();
  EXPECT_TRUE(json["choices"][0]["logprobs"]["candidates"].contains("T"));
  EXPECT_TRUE(json["choices"][0]["logprobs"]["logZ"].is_number()) << json.dump();

  // The answer is kept per file: a second probe does not tokenize (the file is gone by then).
  test::finish(LocalInference::instance().unloadModel(), 60000);
  // The engine was unloaded first so that it no longer uses the file. With the file gone, a true
  // answer can only come from the cache.
  ASSERT_TRUE(QFile::remove(seededPath));
  EXPECT_TRUE(test::resultOf(AgentInvokerFactory::gateProbeOk(seededPath)));
  // Without single-token candidates the probe says no.
  EXPECT_FALSE(
      test::resultOf(AgentInvokerFactory::gateProbeOk(test::tinyChatModel(QStringLiteral("agent-tiny.gguf")))));
}

// The switch is on in both checks, so the refusals come from the reference: one names a local
// model that is not allowed, the other a cloud model.
TEST_F(InvokerTest, GateInvokerNeedsTheSwitchAndTheAllowedModel) {
  seedDownloaded(QStringLiteral("tiny-agent"), test::tinyChatModel(QStringLiteral("agent-tiny.gguf")));
  Preferences::instance().setBool(QStringLiteral("decision_engine_enabled"), true);
  EXPECT_FALSE(test::resultOf(AgentInvokerFactory::buildGateJson(QStringLiteral("tiny-agent"), Json::object(), 4)));
  EXPECT_FALSE(test::resultOf(AgentInvokerFactory::buildGateJson(QStringLiteral("cloud:openai/x"), Json::object(), 4)));
}

TEST_F(InvokerTest, BareNameFollowsTheInferenceMode) {
  ScriptedPeer ollama;
  // The content arrives in two chunks, "Hel" and "lo", and the invoker must return them joined.
  ollama.script({ndjson({R"({"message":{"content":"Hel"},"done":false})"
                         "\n",
                         R"({"message":{"content":"lo"},"done":true})"
                         "\n"})});
  ScriptedPeer cloud;
  cloud.script({test::streamReply({test::delta("From "), test::delta("cloud"), test::sse("[DONE]")})});
  pointAt(QStringLiteral("openai"), cloud);
  // The host is stored with a trailing slash, and the request path must still come out as
  // "/api/chat" with a single one.
  Preferences::instance().setString(QStringLiteral("host"), ollama.url(QStringLiteral("/")));
  auto& prefs = Preferences::instance();

  // Mode 0 sends a bare name to the configured server, 1 looks only at downloaded models, and 2
  // picks a back end by itself.
  prefs.setInt(QStringLiteral("inference_mode"), 0);
  const auto online = build(QStringLiteral("llama3:8b"));
  ASSERT_TRUE(online.has_value());
  // With only a system message in the list, the body below must show it as a user message. The
  // grammar given to the call must not appear among the options, which are compared as a whole.
  const AgentMessages onlySystem = {{QStringLiteral("system"), QStringLiteral("Only this.")}};
  EXPECT_EQ(test::resultOf(call(*online, QStringLiteral("llama3:8b"), onlySystem, QStringLiteral("root ::= \"x\""))),
            QStringLiteral("Hello"));
  EXPECT_EQ(ollama.seen().back().path, "/api/chat");
  const Json body = Json::parse(ollama.seen().back().body);
  EXPECT_EQ(body["model"], "llama3:8b");
  EXPECT_EQ(body["messages"], Json::parse(R"([{"role":"user","content":"Only this."}])"));
  // The server is held to the call's output limit.
  EXPECT_EQ(body["options"], Json::parse(R"({"num_predict":2048})"));

  // Offline, a name that is not downloaded has no back end.
  prefs.setInt(QStringLiteral("inference_mode"), 1);
  // Building and dispatching report the same situation differently: build() gives an empty
  // optional, while dispatching() throws the text meant for the user.
  EXPECT_FALSE(build(QStringLiteral("llama3:8b")).has_value());
  EXPECT_EQ(errorOf(AgentInvokerFactory::dispatching(QStringLiteral("llama3:8b"), kAsk, std::nullopt)),
            QStringLiteral("No backend available for model \"llama3:8b\". Check the model is downloaded, or that the "
                           "selected inference mode has a configured cloud provider or online server."));

  // Auto: a ready cloud provider wins over the configured host.
  CloudProviderManager::instance().setApiKey(QStringLiteral("openai"), QStringLiteral("sk-test"));
  CloudProviderManager::instance().setActiveProvider(QStringLiteral("openai"));
  // The host from the first part is still stored, so both back ends could be chosen here, and the
  // reply text tells which one was.
  prefs.setInt(QStringLiteral("inference_mode"), 2);
  const auto autoMode = build(QStringLiteral("gpt-x"));
  ASSERT_TRUE(autoMode.has_value());
  EXPECT_EQ(test::resultOf(call(*autoMode, QStringLiteral("gpt-x"), kAsk, std::nullopt)), QStringLiteral("From cloud"));
  // Asserted and not merely expected, because calling back() on an empty list is undefined.
  ASSERT_FALSE(cloud.seen().empty());
  EXPECT_EQ(Json::parse(cloud.seen().back().body)["model"], "gpt-x");
  EXPECT_NE(cloud.seen().back().body.find("2048"), std::string::npos);  // the output limit
}

// The profile is reached by a bare name through mode 0, and this kind of server answers with one
// JSON object and not with a stream.
TEST_F(InvokerTest, CompatibleProfileOfTheCurrentModeGetsOneCompletion) {
  ScriptedPeer server;
  server.script({jsonReply(200, R"({"choices":[{"message":{"role":"assistant","content":"Compat reply"}}]})")});
  addProfile(QStringLiteral("c1"), server.url(), OnlineBackendType::openaiCompatible, 333, QStringLiteral("tok"));
  OllamaProfileManager::setActiveProfile(QStringLiteral("c1"));
  Preferences::instance().setInt(QStringLiteral("inference_mode"), 0);
  const auto invoker = build(QStringLiteral("qwen-x"));
  ASSERT_TRUE(invoker.has_value());
  EXPECT_EQ(test::resultOf(call(*invoker, QStringLiteral("qwen-x"), kAsk, std::nullopt)),
            QStringLiteral("Compat reply"));
  const auto seen = server.seen().back();
  EXPECT_EQ(seen.path, "/v1/chat/completions");
  // The stored value "tok" has no scheme, so "Bearer " is put in front of it.
  EXPECT_EQ(seen.headers.at("authorization"), "Bearer tok");
  const Json body = Json::parse(seen.body);
  // The profile's own limit of 333 is sent in place of the call's 2048. The temperature is 0.7
  // because the name is bare; an explicit "online:" reference gets 0.0.
  EXPECT_EQ(body["max_tokens"], 333);
  EXPECT_EQ(body["temperature"], 0.7);
}

TEST_F(InvokerTest, OnlineReferenceUsesItsOwnProfileAtTemperatureZero) {
  ScriptedPeer ollama;
  // The reply ends at the chunk marked done, whatever follows.
  ollama.script({ndjson({R"({"message":{"content":"Thought: ok\n"},"done":false})"
                         "\n",
                         R"({"message":{"content":"Done: yes"},"done":true})"
                         "\n",
                         R"({"message":{"content":" extra"},"done":false})"
                         "\n"})});
  addProfile(QStringLiteral("p1"), ollama.url(), OnlineBackendType::ollama, std::nullopt, QStringLiteral("bearer abc"));
  // The profile sets no limit, so the 700 given here must reach the server as num_predict.
  const auto invoker = build(QStringLiteral("online:p1/llama3:8b"), 700);
  ASSERT_TRUE(invoker.has_value());
  EXPECT_EQ(test::resultOf(call(*invoker, QStringLiteral("online:p1/llama3:8b"), kAsk, std::nullopt)),
            QStringLiteral("Thought: ok\nDone: yes"));
  const auto seen = ollama.seen().back();
  // This value already starts with a scheme, in lower case, and is passed on untouched, not
  // prefixed a second time.
  EXPECT_EQ(seen.headers.at("authorization"), "bearer abc");
  const Json body = Json::parse(seen.body);
  EXPECT_EQ(body["model"], "llama3:8b");
  EXPECT_EQ(body["options"], Json::parse(R"({"temperature":0.0,"num_predict":700})"));

  ScriptedPeer compat;
  // The two replies are used in order: the first for the good call, the second, with its empty
  // choices, for the error.
  compat.script(
      {jsonReply(200, R"({"choices":[{"message":{"content":"Done: fine"}}]})"), jsonReply(200, R"({"choices":[]})")});
  addProfile(QStringLiteral("c2"), compat.url(), OnlineBackendType::openaiCompatible, 99);
  const AgentModelRef ref = AgentModelRef::parse(QStringLiteral("online:c2/m"));
  // Calls the remote invoker directly, without the factory. Here too the profile's limit of 99
  // replaces the call's 700.
  EXPECT_EQ(test::resultOf(AgentRemoteInvoker::invoke(ref, kAsk, 700)), QStringLiteral("Done: fine"));
  const Json compatBody = Json::parse(compat.seen().back().body);
  EXPECT_EQ(compatBody["max_tokens"], 99);
  EXPECT_EQ(compatBody["temperature"], 0.0);
  EXPECT_EQ(errorOf(AgentRemoteInvoker::invoke(ref, kAsk, 700)),
            QStringLiteral("Lab c2 returned no choices for \"m\"."));

  // The count is taken before the call for a deleted profile and compared after it, to show that
  // the request is not quietly sent to the other server.
  const std::size_t before = ollama.seen().size();
  EXPECT_EQ(errorOf(AgentRemoteInvoker::invoke(AgentModelRef::parse(QStringLiteral("online:gone/m")), kAsk, 10)),
            QStringLiteral("The online server for this task no longer exists. Pick another model in Settings → Online "
                           "servers."));
  EXPECT_EQ(ollama.seen().size(), before);
  // "tiny" has no prefix and so parses as a local model, which this invoker refuses by name.
  EXPECT_EQ(errorOf(AgentRemoteInvoker::invoke(AgentModelRef::parse(QStringLiteral("tiny")), kAsk, 10)),
            QStringLiteral("AgentRemoteInvoker cannot run the local model \"tiny\"."));
}

TEST_F(InvokerTest, CloudReferenceNamesItsProviderAndNeedsItsKey) {
  ScriptedPeer cloud;
  cloud.script({test::streamReply({test::delta("Done: "), test::delta("from provider"), test::sse("[DONE]")})});
  pointAt(QStringLiteral("openai"), cloud);
  // Building succeeds without a key, because the key is looked up when the call is made. The error
  // then comes before any request is sent.
  const auto invoker = build(QStringLiteral("cloud:openai/gpt-x"));
  ASSERT_TRUE(invoker.has_value());
  EXPECT_EQ(
      errorOf(call(*invoker, QStringLiteral("cloud:openai/gpt-x"), kAsk, std::nullopt)),
      QStringLiteral("No API key configured for OpenAI. Add it in Settings → Cloud AI, then run the task again."));
  EXPECT_TRUE(cloud.seen().empty());

  // The invoker built earlier is used again and now works, so it must not keep the missing key
  // from its first call.
  CloudProviderManager::instance().setApiKey(QStringLiteral("openai"), QStringLiteral("sk-test"));
  EXPECT_EQ(
      test::resultOf(call(*invoker, QStringLiteral("cloud:openai/gpt-x"), kAsk, QStringLiteral("root ::= \"x\""))),
      QStringLiteral("Done: from provider"));
  const Json body = Json::parse(cloud.seen().back().body);
  EXPECT_EQ(body["model"], "gpt-x");
  EXPECT_EQ(body["temperature"], 0.0);
  EXPECT_EQ(body["max_completion_tokens"], 2048);

  // The invoker was built for another reference, yet the error names "nope": the reference passed
  // with the call decides.
  EXPECT_EQ(errorOf(call(*invoker, QStringLiteral("cloud:nope/m"), kAsk, std::nullopt)),
            QStringLiteral("Cloud provider \"nope\" is not available. Pick another model for this task."));
}

}  // namespace
}  // namespace corvelle::app
