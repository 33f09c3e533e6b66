// The local API over the real local inference facade and a tiny GGUF model: the official
// openai client library against it, concurrent streams, exact token counts.

#include "server_fixture.h"

#include "common/await_result.h"

#include "local_api/api_http_server.h"
#include "local_api/local_inference_api_engine.h"
#include "local_inference/local_inference.h"
#include "local_inference/runtimes/runtime_registry.h"
#include "tamsel/binding/io/tamsel_io_tokenize.h"
#include "tiny_model_facade.h"

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace corvelle::test {
namespace {

using app::LocalInference;
using app::RuntimeRegistry;

constexpr int kTimeout = 120000;
constexpr const char* kOpenAiVersion = "6.49.0";

// The name picks a chat template without a trailing line feed: after one, the random weights
// end the reply at once.
QString modelPath() { return tinyChatModel(QStringLiteral("corvelle-tiny-mistral.gguf")); }

QString openAiPackageDir() {
  QString deps = qEnvironmentVariable("CORVELLE_DEPS_DIR");
  if (deps.isEmpty()) {
    QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
    if (cache.isEmpty()) cache = QDir::homePath() + QStringLiteral("/.cache");
    deps = cache + QStringLiteral("/corvelle/deps");
  }
  return deps + QStringLiteral("/openai-") + QLatin1String(kOpenAiVersion) + QStringLiteral("/package");
}

class LocalApiRealModelTest : public LocalApiServerTest {
 protected:
  void SetUp() override {
    LocalApiServerTest::SetUp();
    resetLocalInference();
    const auto error = loadIntoFacade(modelPath(), tinyModelConfig(), kTimeout);
    ASSERT_FALSE(error) << error->toStdString();
    server().setEngine(app::local_api::makeLocalInferenceApiEngine());
    startServer();
  }

  void TearDown() override {
    LocalApiServerTest::TearDown();
    runTask(LocalInference::instance().unloadModel(), kTimeout);
    RuntimeRegistry::instance().clearForTesting();
  }

  std::string streamedText(const std::string& prompt) {
    const RawResponse r =
        post("/v1/completions", json{{"prompt", prompt}, {"max_tokens", 24}, {"temperature", 0}, {"stream", true}});
    EXPECT_EQ(r.status, 200);
    return joinedText(r);
  }

  static std::string joinedText(const RawResponse& r) {
    std::string text;
    const auto events = sseData(r.body);
    EXPECT_FALSE(events.empty());
    EXPECT_EQ(events.empty() ? "" : events.back(), "[DONE]");
    for (const auto& data : events) {
      if (data != "[DONE]") text += json::parse(data)["choices"][0]["text"].get<std::string>();
    }
    return text;
  }
};

TEST_F(LocalApiRealModelTest, TheOfficialOpenAiClientWorksAgainstTheServer) {
  const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
  ASSERT_FALSE(node.isEmpty()) << "node is not installed (scripts/bootstrap installs it)";
  const QString package = openAiPackageDir();
  ASSERT_TRUE(QFileInfo::exists(package + QStringLiteral("/index.mjs")))
      << "the openai package is missing in " << package.toStdString() << " (scripts/fetch_npm_deps fetches it)";

  SecureStorageManager::set(QStringLiteral("local_api_key"), kKey);
  ASSERT_TRUE(runTask(server().restart()));

  QProcess client;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("OPENAI_PACKAGE_DIR"), package);
  env.insert(QStringLiteral("BASE_URL"), QStringLiteral("http://127.0.0.1:%1/v1").arg(port));
  env.insert(QStringLiteral("API_KEY"), kKey);
  client.setProcessEnvironment(env);
  client.start(node, {QStringLiteral(CORVELLE_LOCAL_API_TEST_DIR "/openai_client.mjs")});
  ASSERT_TRUE(client.waitForStarted());
  ASSERT_TRUE(waitUntil([&]() { return client.state() == QProcess::NotRunning; }, kTimeout));
  const QByteArray out = client.readAllStandardOutput();
  ASSERT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();

  const json report = json::parse(out.toStdString(), nullptr, false);
  ASSERT_TRUE(report.is_object()) << out.toStdString();
  EXPECT_EQ(report["models"], json::array({"corvelle-tiny-mistral"}));
  EXPECT_EQ(report["chat"]["object"], "chat.completion");
  EXPECT_EQ(report["chat"]["role"], "assistant");
  // Greedy both times: the stream carries the same reply, piece by piece, and ends the
  // same way (the token limit or a stop).
  const json endings = json::array({"stop", "length"});
  EXPECT_NE(std::find(endings.begin(), endings.end(), report["chat"]["finish"]), endings.end()) << report.dump();
  EXPECT_EQ(report["chatStream"]["finish"], report["chat"]["finish"]);
  EXPECT_GT(report["chat"]["usage"]["prompt_tokens"].get<int>(), 0);
  const std::string chatWhole = report["chat"]["content"];
  EXPECT_FALSE(chatWhole.empty()) << report.dump();
  EXPECT_EQ(report["chatStream"]["content"], chatWhole) << report.dump();
  EXPECT_GE(report["chatStream"]["chunks"].get<int>(), 2) << report.dump();
  EXPECT_EQ(report["completion"]["object"], "text_completion");
  // Both are cut at the model's stop strings.
  const std::string whole = report["completion"]["text"];
  EXPECT_FALSE(whole.empty()) << report.dump();
  EXPECT_EQ(report["completionStream"]["text"], whole) << report.dump();
  EXPECT_NE(std::find(endings.begin(), endings.end(), report["completionStream"]["finish"]), endings.end());
  // The stream helper of the client assembles and checks the whole message.
  EXPECT_EQ(report["streamHelper"]["role"], "assistant") << report.dump();
  EXPECT_EQ(report["streamHelper"]["content"], chatWhole);
  EXPECT_EQ(report["streamHelper"]["deltas"], chatWhole);
  EXPECT_EQ(report["streamHelper"]["finish"], report["chat"]["finish"]);
  EXPECT_EQ(report["streamHelper"]["usage"], report["chat"]["usage"]);
  EXPECT_EQ(report["requiredTool"]["status"], 400);
  EXPECT_EQ(report["requiredTool"]["code"], "unsupported_parameter");
  EXPECT_NE(report["requiredTool"]["message"].get<std::string>().find("tool_choice"), std::string::npos);
  EXPECT_EQ(report["embeddings"]["status"], 501);
  EXPECT_EQ(report["embeddings"]["type"], "not_implemented");
  EXPECT_EQ(report["wrongKey"]["status"], 401);
}

// The engine counts tokens, not the text pieces it hands on (a piece that completes a
// character may be several): a reply cut by max_tokens says so and counts exactly that.
TEST_F(LocalApiRealModelTest, TheTokenLimitEndsTheReplyAndIsCountedExactly) {
  for (const int limit : {4, 8, 16}) {
    for (const bool chat : {false, true}) {
      for (const bool stream : {false, true}) {
        SCOPED_TRACE(std::to_string(limit) + (chat ? " chat" : " completions") + (stream ? " stream" : ""));
        json body = {{"max_tokens", limit}, {"temperature", 0}, {"stream", stream}, {"stop", json::array()}};
        if (stream) body["stream_options"] = {{"include_usage", true}};
        if (chat)
          body["messages"] = json::array({json{{"role", "user"}, {"content", "Once upon a time"}}});
        else
          body["prompt"] = "Once upon a time";
        const RawResponse r = post(chat ? "/v1/chat/completions" : "/v1/completions", body);
        ASSERT_EQ(r.status, 200) << r.body;
        json usage;
        std::string finish;
        if (stream) {
          for (const auto& data : sseData(r.body)) {
            if (data == "[DONE]") continue;
            const json event = json::parse(data);
            if (event.contains("usage")) usage = event["usage"];
            if (!event["choices"].empty() && !event["choices"][0]["finish_reason"].is_null())
              finish = event["choices"][0]["finish_reason"];
          }
        } else {
          const json reply = json::parse(r.body);
          usage = reply["usage"];
          finish = reply["choices"][0]["finish_reason"];
        }
        EXPECT_EQ(finish, "length");
        EXPECT_EQ(usage["completion_tokens"], limit) << usage.dump();
        EXPECT_GT(usage["prompt_tokens"].get<int>(), 0);
        EXPECT_EQ(usage["total_tokens"].get<int>(), usage["prompt_tokens"].get<int>() + limit);
      }
    }
  }
}

// The model unloaded while a reply is generated: the client is told to come back, not
// handed the cut reply as a whole one, and not a server failure.
TEST_F(LocalApiRealModelTest, AModelUnloadedDuringTheRequestIsA503) {
  const int p = port;
  auto reply = std::async(std::launch::async, [p]() {
    return rawExchange(
        p,
        request("POST", "/v1/completions", {},
                json{{"prompt", "Once upon a time"}, {"max_tokens", 400}, {"temperature", 0}, {"stop", json::array()}}
                    .dump()));
  });
  ASSERT_TRUE(waitUntil([]() { return LocalInference::instance().generationQueue()->isBusy(); }, kTimeout));
  runTask(LocalInference::instance().unloadModel(), kTimeout);
  ASSERT_TRUE(
      waitUntil([&]() { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, kTimeout));
  const RawResponse r = reply.get();
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.headers.count("retry-after") ? r.headers.at("retry-after") : "", "5");
  EXPECT_EQ(json::parse(r.body, nullptr, false)["error"]["code"], "model_unloaded") << r.body;
}

// A prompt longer than the loaded context is the client's to shorten: 400, streamed or not.
TEST_F(LocalApiRealModelTest, APromptBeyondTheContextIsA400) {
  std::string prompt;
  while (prompt.size() < 20000) prompt += "the cat saw the dog ";
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "whole");
    const RawResponse r = post("/v1/completions", json{{"prompt", prompt}, {"max_tokens", 4}, {"stream", stream}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false)["error"]["code"], "context_length_exceeded") << r.body;
  }
  EXPECT_EQ(post("/v1/completions", json{{"prompt", "Once"}, {"max_tokens", 2}}).status, 200);
}

// A request waiting for the model (queued behind the app's own chat turn, or generating a
// whole reply) keeps its connection when a crowd of new ones arrives at once: only a few
// can wait, so they never lock newcomers out, and giving one up throws its answer away.
TEST_F(LocalApiRealModelTest, ARequestWaitingForTheModelOutlastsABurstOfNewConnections) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "whole");
    auto turn = resultOf(server().handlers()->turns()->acquire(nullptr));
    ASSERT_TRUE(turn);
    const int p = port;
    const std::string body =
        json{{"prompt", "Once upon a time"}, {"max_tokens", 4}, {"temperature", 0}, {"stream", stream}}.dump();
    auto reply = std::async(std::launch::async,
                            [p, body]() { return rawExchange(p, request("POST", "/v1/completions", {}, body)); });
    ASSERT_TRUE(waitUntil([&]() { return server().handlers()->turns()->waitingCount() == 1; }, kTimeout));
    waitUntil([]() { return false; }, 400);  // an old connection now
    std::vector<int> burst;
    for (int i = 0; i < 300; ++i) burst.push_back(connectTo(p));
    waitUntil([]() { return false; }, 500);
    for (int fd : burst) ::close(fd);
    turn.reset();
    ASSERT_TRUE(
        waitUntil([&]() { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, kTimeout));
    const RawResponse r = reply.get();
    EXPECT_EQ(r.status, 200) << r.body;
  }
}

// What a client gets wrong is its own error, never the server's, and never a crash of the
// engine: each body below is answered with a status below 500 and the server goes on.
TEST_F(LocalApiRealModelTest, NoClientMistakeIsAServerError) {
  const std::vector<std::pair<const char*, std::string>> bodies = {
      {"/v1/chat/completions", R"({"messages":[{"role":"user","content":null}],"max_tokens":2})"},
      {"/v1/chat/completions", R"({"messages":[{"role":5,"content":"hi"}],"max_tokens":2})"},
      {"/v1/chat/completions", R"({"messages":[null],"max_tokens":2})"},
      {"/v1/chat/completions", R"({"messages":[{"role":"user","content":[{"type":"text"}]}],"max_tokens":2})"},
      {"/v1/chat/completions",
       R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":null}]}],"max_tokens":2})"},
      {"/v1/chat/completions", R"({"messages":[{"role":"tool","content":"x"}],"max_tokens":2})"},
      {"/v1/chat/completions", R"({"messages":[],"n":"2"})"},
      {"/v1/chat/completions", R"({"messages":[],"logprobs":"true"})"},
      {"/v1/chat/completions", R"({"messages":[],"stream":true,"stream_options":"yes"})"},
      {"/v1/chat/completions", R"({"messages":[],"stream":true,"stream_options":{"include_usage":1}})"},
      {"/v1/chat/completions", R"({"messages":[],"response_format":{"type":"TEXT"}})"},
      {"/v1/chat/completions", R"({"messages":[],"tool_choice":{"type":"function","function":{"name":"x"}}})"},
      {"/v1/completions", R"({"prompt":["a","b"]})"},
      {"/v1/completions", R"({"prompt":"x","max_tokens":1e400})"},
      {"/v1/completions", R"({"prompt":"x","max_tokens":-9223372036854775808})"},
      {"/v1/completions", R"({"prompt":"x","max_tokens":4,"temperature":1e308})"},
      {"/v1/completions", R"({"prompt":"x","max_tokens":4,"temperature":-1})"},
      {"/v1/completions", R"({"prompt":"x","max_tokens":4,"top_k":10000000000})"},
      {"/v1/completions", R"({"prompt":"x","max_tokens":4,"top_k":-5})"},
      {"/v1/completions", R"({"prompt":"x","max_tokens":4,"top_p":-3})"},
      {"/v1/completions", R"({"prompt":"x","max_tokens":4,"top_p":1e308})"},
      {"/v1/completions", R"({"prompt":"x","max_tokens":4,"repeat_penalty":-1})"},
      {"/v1/completions", R"({"prompt":"x","max_tokens":4,"repeat_penalty":0})"},
      {"/v1/completions", R"({"prompt":"x","max_tokens":4,"repeat_penalty":1e308})"},
      {"/v1/completions", R"({"prompt":"x","max_tokens":4,"stop":[""]})"},
      {"/v1/completions", R"({"prompt":"x","max_tokens":4,"stream":true,"stop":""})"},
      {"/v1/completions", R"({"prompt":"\u0000\u0000","max_tokens":4})"},
      {"/v1/completions", R"({"prompt":"x","max_tokens":4,"logprobs":5})"},
  };
  for (const auto& [path, body] : bodies) {
    SCOPED_TRACE(body);
    const RawResponse r = send(request("POST", path, {}, body));
    EXPECT_GT(r.status, 0);
    EXPECT_LT(r.status, 500) << r.body;
  }
  EXPECT_EQ(post("/v1/completions", json{{"prompt", "Once"}, {"max_tokens", 2}}).status, 200);
}

// A reply that the context cut (the prompt and the reply fill it) did not end by itself:
// it says "length", as one cut by max_tokens does.
TEST_F(LocalApiRealModelTest, AReplyTheContextCutEndsWithLength) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "whole");
    json body = {{"prompt", "Once upon a time"},
                 {"max_tokens", 100000},
                 {"temperature", 0},
                 {"stop", json::array()},
                 {"stream", stream}};
    if (stream) body["stream_options"] = {{"include_usage", true}};
    const RawResponse r = post("/v1/completions", body);
    ASSERT_EQ(r.status, 200) << r.body;
    json usage;
    std::string finish;
    if (stream) {
      for (const auto& data : sseData(r.body)) {
        if (data == "[DONE]") continue;
        const json event = json::parse(data);
        if (event.contains("usage")) usage = event["usage"];
        if (!event["choices"].empty() && !event["choices"][0]["finish_reason"].is_null())
          finish = event["choices"][0]["finish_reason"];
      }
    } else {
      const json reply = json::parse(r.body);
      usage = reply["usage"];
      finish = reply["choices"][0]["finish_reason"];
    }
    // The greedy reply of the random weights runs on to the end of the context.
    ASSERT_GE(usage["total_tokens"].get<int>(), 500) << usage.dump();
    EXPECT_EQ(finish, "length") << usage.dump();
  }
}

// Every slot held by a client idle between its requests: one newcomer costs one of them
// its connection, not more.
TEST_F(LocalApiRealModelTest, ANewcomerCostsOneIdleConnection) {
  const int p = port;
  const std::size_t slots = app::local_api::ApiHttpServer::kMaxConnections;
  const std::vector<int> idle = offThread([p, slots]() {
    std::vector<int> sockets;
    const std::string ask = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (std::size_t i = 0; i < slots; ++i) {
      const int fd = connectTo(p);
      ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
      sockets.push_back(fd);
    }
    for (const int fd : sockets) {  // each answered once, and kept open
      timeval wait{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
      char buffer[4096];
      ::recv(fd, buffer, sizeof(buffer), 0);
    }
    return sockets;
  });
  ASSERT_EQ(idle.size(), slots);
  EXPECT_EQ(offThread([p]() { return healthStatusWithin(p, 1000); }), 200);
  waitUntil([]() { return false; }, 200);
  int closed = 0;
  for (const int fd : idle) {
    char byte;
    if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) ++closed;
    ::close(fd);
  }
  EXPECT_EQ(closed, 1);
}

// A stream whose model is unloaded never ends as a whole answer: before its first piece it
// is a 503 with Retry-After, after it an error event with no [DONE]; queued behind the
// app's own turn, or running.
TEST_F(LocalApiRealModelTest, AStreamWhoseModelIsUnloadedEndsAsAFailure) {
  for (const bool queued : {true, false}) {
    SCOPED_TRACE(queued ? "queued" : "running");
    if (!LocalInference::instance().isModelLoaded()) {
      const auto error = loadIntoFacade(modelPath(), tinyModelConfig(), kTimeout);
      ASSERT_FALSE(error) << error->toStdString();
    }
    std::optional<decltype(resultOf(server().handlers()->turns()->acquire(nullptr)))> turn;
    if (queued) turn = resultOf(server().handlers()->turns()->acquire(nullptr));
    const int p = port;
    auto reply = std::async(std::launch::async, [p]() {
      return rawExchange(p, request("POST", "/v1/chat/completions", {},
                                    json{{"messages", json::array({json{{"role", "user"}, {"content", "Hi"}}})},
                                         {"max_tokens", 480},
                                         {"temperature", 0},
                                         {"stop", json::array()},
                                         {"stream", true}}
                                        .dump()));
    });
    ASSERT_TRUE(waitUntil(
        [&]() {
          return queued ? server().handlers()->turns()->waitingCount() == 1
                        : LocalInference::instance().generationQueue()->isBusy();
        },
        kTimeout));
    if (!queued) waitUntil([]() { return false; }, 20);
    auto unloading = LocalInference::instance().unloadModel();
    turn.reset();
    runTask(std::move(unloading), kTimeout);
    ASSERT_TRUE(
        waitUntil([&]() { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, kTimeout));
    const RawResponse r = reply.get();
    if (r.status == 503) {
      EXPECT_EQ(r.headers.count("retry-after") ? r.headers.at("retry-after") : "", "5");
      EXPECT_EQ(json::parse(r.body, nullptr, false)["error"]["code"], "model_unloaded") << r.body;
    } else {
      ASSERT_EQ(r.status, 200) << r.body;
      const auto events = sseData(r.body);
      ASSERT_FALSE(events.empty());
      EXPECT_NE(events.back(), "[DONE]") << r.body.substr(r.body.size() > 400 ? r.body.size() - 400 : 0);
      EXPECT_TRUE(json::parse(events.back(), nullptr, false).contains("error")) << events.back();
    }
  }
}

// Asking for what the server does not do, through the older names of the same asks too, is
// refused with the field named rather than answered as if it had been done.
TEST_F(LocalApiRealModelTest, FieldsAskingForWhatIsNotDoneAreRefusedByName) {
  const json messages = json::array({json{{"role", "user"}, {"content", "Hi"}}});
  const json function = {{"name", "lookup"}, {"parameters", {{"type", "object"}}}};
  const std::vector<std::tuple<const char*, json, const char*>> cases = {
      {"/v1/chat/completions",
       {{"messages", messages}, {"functions", json::array({function})}, {"function_call", {{"name", "lookup"}}}},
       "function_call"},
      {"/v1/chat/completions", {{"messages", messages}, {"n", 0}}, "\"n\""},
      {"/v1/completions", {{"prompt", "Once"}, {"echo", true}}, "echo"},
      {"/v1/completions", {{"prompt", "Once"}, {"best_of", 3}}, "best_of"},
  };
  for (const auto& [path, body, name] : cases) {
    SCOPED_TRACE(body.dump());
    json asked = body;
    asked["max_tokens"] = 2;
    const RawResponse r = post(path, asked);
    EXPECT_EQ(r.status, 400) << r.body;
    const json reply = json::parse(r.body, nullptr, false);
    const json error = reply.is_object() && reply.contains("error") ? reply["error"] : json::object();
    EXPECT_EQ(error.value("code", json()), "unsupported_parameter") << r.body;
    EXPECT_NE(error.value("message", std::string()).find(name), std::string::npos) << r.body;
  }
  // What asks for nothing more is answered.
  for (const json& body : {json{{"messages", messages}, {"function_call", "auto"}, {"n", 1}},
                           json{{"prompt", "Once"}, {"echo", false}, {"best_of", 1}}}) {
    json asked = body;
    asked["max_tokens"] = 2;
    EXPECT_EQ(post(body.contains("prompt") ? "/v1/completions" : "/v1/chat/completions", asked).status, 200);
  }
}

TEST_F(LocalApiRealModelTest, ConcurrentStreamsGetTheTextTheyGetAlone) {
  const std::string promptA = "The quick brown fox";
  const std::string promptB = "Lorem ipsum dolor sit amet";
  const std::string aloneA = streamedText(promptA);
  const std::string aloneB = streamedText(promptB);
  EXPECT_NE(aloneA, aloneB);

  const int p = port;
  auto streamOf = [p](const std::string& prompt) {
    return std::async(std::launch::async, [p, prompt]() {
      return rawExchange(
          p, request("POST", "/v1/completions", {},
                     json{{"prompt", prompt}, {"max_tokens", 24}, {"temperature", 0}, {"stream", true}}.dump()));
    });
  };
  auto a = streamOf(promptA);
  auto b = streamOf(promptB);
  ASSERT_TRUE(waitUntil(
      [&]() {
        return a.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
               b.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      },
      kTimeout));
  EXPECT_EQ(joinedText(a.get()), aloneA);
  EXPECT_EQ(joinedText(b.get()), aloneB);
}

// A client that goes away stops the engine even while no piece arrives (a long prompt is
// still being read): the cancel reaches the engine, not only the loop between pieces.
TEST_F(LocalApiRealModelTest, ACancelledRequestStopsTheEngineBetweenPieces) {
  auto engine = app::local_api::makeLocalInferenceApiEngine();
  const auto pieces = [&](std::shared_ptr<app::CancelToken> cancel) {
    app::local_api::GenerationRequest request;
    request.prompt = QStringLiteral("Once upon a time");
    request.maxTokens = 300;
    request.temperature = 0;
    request.cancel = cancel;
    int count = 0;
    runTask(
        [](std::shared_ptr<app::local_api::LocalApiEngine> e, app::local_api::GenerationRequest r,
           int* n) -> QCoro::Task<> {
          auto stream = e->completeStream(std::move(r));
          auto it = co_await stream.begin();
          for (; it != stream.end(); co_await ++it) ++*n;
        }(engine, request, &count),
        kTimeout);
    return count;
  };
  const int whole = pieces(nullptr);
  ASSERT_GE(whole, 40) << "the greedy reply is long enough to tell a stop from its end";
  auto cancel = app::CancelToken::create();
  cancel->cancel();
  EXPECT_LT(pieces(cancel), whole / 2);
}

TEST_F(LocalApiRealModelTest, TokenizeCountsWithTheModelsTokenizer) {
  const json reply = json::parse(post("/v1/tokenize", json{{"prompt", "hello world"}}).body);
  EXPECT_EQ(reply["approximate"], false);
  EXPECT_GT(reply["tokens"].get<int>(), 0);
}

// A client that goes away while its long prompt is being counted stops the count between
// chunks; the tokenizer is free for the next client at once.
TEST_F(LocalApiRealModelTest, ATokenCountWhoseClientLeavesStops) {
  const auto before = tamsel::tamselTokenizeActivity();
  std::string prompt;
  while (prompt.size() < (24u << 20)) prompt += "the cat saw the dog\n";
  const std::string body = json{{"prompt", prompt}}.dump();
  const std::string text = request("POST", "/v1/tokenize", {}, body);
  const int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  const bool sent = offThread([fd, &text]() {
    size_t at = 0;
    while (at < text.size()) {
      const ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += size_t(n);
    }
    return true;
  });
  ASSERT_TRUE(sent);
  ASSERT_TRUE(waitUntil([]() { return tamsel::tamselTokenizeActivity().running == 1; }, kTimeout));
  // Gone at once (a reset, not a half-close that still waits for its answer).
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
  ::close(fd);
  EXPECT_TRUE(waitUntil([&]() { return tamsel::tamselTokenizeActivity().stopped == before.stopped + 1; }, kTimeout))
      << "the count ran to its end";
  EXPECT_TRUE(waitUntil([]() { return tamsel::tamselTokenizeActivity().running == 0; }, kTimeout));

  const RawResponse after = post("/v1/tokenize", json{{"prompt", "hello world"}});
  ASSERT_EQ(after.status, 200);
  EXPECT_EQ(json::parse(after.body)["approximate"], false);
}

}  // namespace
}  // namespace corvelle::test
