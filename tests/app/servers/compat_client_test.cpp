// The OpenAI-compatible client: request bodies, the event-stream decoding (split reads,
// reasoning markers, usage lines), errors and model lists against loopback peers.

#include "servers_test_support.h"

#include "servers/openai_compatible_client.h"

#include <QCoroAsyncGenerator>

#include <nlohmann/json.hpp>

#include <thread>

namespace corvelle::test {
namespace {

using json = nlohmann::ordered_json;

class CompatClientTest : public ServersTest {};

// Streams `pieces` as separate reads of one chunked body.
void serveStream(HttpPeer& peer, RequestLog& log, std::vector<std::string> pieces, int status = 200) {
  peer.server.Post("/v1/chat/completions", [&log, pieces, status](const httplib::Request& req, httplib::Response& res) {
    log.add(req);
    res.status = status;
    if (status != 200) {
      res.set_content("{\"error\":\"denied\"}", "application/json");
      return;
    }
    res.set_chunked_content_provider("text/event-stream", [pieces](size_t, httplib::DataSink& sink) {
      for (const auto& p : pieces) {
        sink.write(p.data(), p.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      sink.done();
      return true;
    });
  });
}

QCoro::Task<QStringList> collect(QCoro::AsyncGenerator<QString> gen) {
  QStringList out;
  auto it = co_await gen.begin();
  while (it != gen.end()) {
    out << *it;
    co_await ++it;
  }
  co_return out;
}

QStringList streamAll(const QString& host, CompatUsageCallback onUsage = {}) {
  auto gen = OpenAICompatibleClient::streamChat(host, HeaderMap{{QStringLiteral("X-Key"), QStringLiteral("v")}},
                                                QStringLiteral("m"), json::array(), 64, 0.5, std::nullopt, onUsage);
  return resultOf(collect(std::move(gen)));
}

std::string delta(const std::string& field, const std::string& text) {
  return "data: {\"choices\":[{\"delta\":{\"" + field + "\":\"" + text + "\"}}]}\n";
}

TEST_F(CompatClientTest, BodyKeysToolsAndExtraBody) {
  const json messages = json::array({json{{"role", "user"}, {"content", "hi"}}});
  json body = OpenAICompatibleClient::buildChatBody(QStringLiteral("m"), messages, true, 0.7, 100, json::array());
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "stream", "temperature", "max_tokens", "stop"}));
  EXPECT_EQ(body["stop"].size(), 5u);
  body = OpenAICompatibleClient::buildChatBody(QStringLiteral("m"), messages, false, 0.7, 100,
                                               json::array({json{{"type", "function"}}}), json{{"stop", "x"}});
  EXPECT_TRUE(body.contains("tools"));
  EXPECT_EQ(body["stop"], "x");

  const json parts =
      OpenAICompatibleClient::buildUserContent(QStringLiteral("look"), {QStringLiteral("AAA"), QStringLiteral("BBB")});
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0]["type"], "text");
  EXPECT_EQ(parts[2]["image_url"]["url"], "data:image/png;base64,BBB");
  EXPECT_EQ(OpenAICompatibleClient::buildUserContent(QStringLiteral("t"), {}), "t");

  const json before = messages;
  const json follow = OpenAICompatibleClient::buildToolFollowupMessages(
      json{{"role", "assistant"}}, messages,
      {CompatToolResult{QStringLiteral("c1"), QStringLiteral("calc"), QStringLiteral("4")}});
  EXPECT_EQ(messages, before);
  ASSERT_EQ(follow.size(), 3u);
  EXPECT_EQ(follow[2], (json{{"role", "tool"}, {"tool_call_id", "c1"}, {"name", "calc"}, {"content", "4"}}));
}

TEST_F(CompatClientTest, EventLines) {
  EXPECT_EQ(OpenAICompatibleClient::parseSseChunk(QStringLiteral("data:{\"choices\":[]}")).content, QString());
  EXPECT_EQ(OpenAICompatibleClient::parseSseChunk(QString::fromStdString(delta("content", "a")).trimmed()).content,
            QStringLiteral("a"));
  const auto usage =
      OpenAICompatibleClient::parseUsageChunk(QStringLiteral("data: {\"usage\":{\"completion_tokens\":7}}"));
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->promptTokens, 0);
  EXPECT_EQ(usage->completionTokens, 7);
  EXPECT_FALSE(OpenAICompatibleClient::parseUsageChunk(QStringLiteral("data: {\"usage\":{\"prompt_tokens\":7}}")));

  EXPECT_EQ(OpenAICompatibleClient::parseModelsResponse(R"({"data":[{"id":"a"},{"x":1},{"id":"c"}]})"),
            (QStringList{QStringLiteral("a"), QStringLiteral("c")}));
  EXPECT_TRUE(OpenAICompatibleClient::parseModelsResponse(R"({"models":[{"id":"a"}]})").isEmpty());
  EXPECT_TRUE(OpenAICompatibleClient::parseModelsResponse("nope").isEmpty());
}

TEST_F(CompatClientTest, StreamFramesReasoningAndJoinsSplitReads) {
  HttpPeer peer;
  RequestLog log;
  // "é" is split between two reads, and so is one event line.
  const std::string split = delta("content", "caf\xc3\xa9");
  const size_t cut = split.find("\xc3") + 1;
  serveStream(
      peer, log,
      {delta("reasoning_content", "think"), ": comment\n", "data:{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n",
       "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"r\",\"content\":\"dropped\"}}]}\n",
       split.substr(0, cut), split.substr(cut), delta("content", "!"), "data: [DONE]\n", delta("content", "after")});
  peer.server.set_keep_alive_timeout(1);
  peer.start();
  const QStringList pieces = streamAll(peer.url(QStringLiteral("/")));
  EXPECT_EQ(pieces, (QStringList{QStringLiteral("<think>"), QStringLiteral("think"), QStringLiteral("r"),
                                 QStringLiteral("</think>"), QString::fromUtf8("caf\xc3\xa9"), QStringLiteral("!")}));
  const auto seen = log.all();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");  // one trailing "/" dropped
  EXPECT_EQ(seen[0].headers.at("accept"), "text/event-stream");
  EXPECT_EQ(seen[0].headers.at("x-key"), "v");
  EXPECT_EQ(json::parse(seen[0].body)["stream"], true);
}

TEST_F(CompatClientTest, StreamEndingInsideReasoningClosesTheMarker) {
  HttpPeer peer;
  RequestLog log;
  serveStream(peer, log,
              {delta("reasoning_content", "a"), "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"b\"}}]}"});
  peer.server.set_keep_alive_timeout(1);
  peer.start();
  EXPECT_EQ(streamAll(peer.url()), (QStringList{QStringLiteral("<think>"), QStringLiteral("a"), QStringLiteral("b"),
                                                QStringLiteral("</think>")}));
}

TEST_F(CompatClientTest, UsageLinesGoToTheCallbackOnly) {
  HttpPeer peer;
  RequestLog log;
  const std::string usageLine =
      "data: {\"choices\":[{\"delta\":{\"content\":\"u\"}}],\"usage\":{\"completion_tokens\":3}}\n";
  serveStream(peer, log, {delta("content", "a"), usageLine, "data: [DONE]\n"});
  peer.server.set_keep_alive_timeout(1);
  peer.start();
  qint64 prompt = -1, completion = -1;
  EXPECT_EQ(streamAll(peer.url(), [&](qint64 p, qint64 c) { prompt = p, completion = c; }),
            (QStringList{QStringLiteral("a")}));
  EXPECT_EQ(prompt, 0);
  EXPECT_EQ(completion, 3);
  EXPECT_EQ(streamAll(peer.url()), (QStringList{QStringLiteral("a"), QStringLiteral("u")}));
}

TEST_F(CompatClientTest, StatusFailuresAndReachability) {
  HttpPeer peer;
  RequestLog log;
  serveStream(peer, log, {}, 401);
  peer.server.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content("no", "text/plain");
  });
  peer.server.set_keep_alive_timeout(1);
  peer.start();
  try {
    streamAll(peer.url());
    FAIL() << "the stream should fail";
  } catch (const CompatServerError& e) {
    EXPECT_STREQ(e.what(), "POST /v1/chat/completions returned 401: {\"error\":\"denied\"}");
  }
  EXPECT_THROW(resultOf(OpenAICompatibleClient::fetchModels(peer.url(), {})), CompatServerError);
  // Any answer counts as reachable.
  finish(OpenAICompatibleClient::verifyHost(peer.url(), {}));
  EXPECT_THROW(finish(OpenAICompatibleClient::verifyHost(QStringLiteral("http://127.0.0.1:1"), {})), ServerHttpError);
}

TEST_F(CompatClientTest, OptionsTokensAndVision) {
  EXPECT_FALSE(buildOllamaRawOptions(json::object(), std::nullopt));
  const auto options = buildOllamaRawOptions(json{{"top_k", 40.7}, {"penaltyRepeat", 1.1}}, 512);
  ASSERT_TRUE(options);
  EXPECT_EQ((*options)["top_k"], 40);
  EXPECT_EQ((*options)["repeat_penalty"], 1.1);
  EXPECT_EQ((*options)["num_predict"], 512);
  EXPECT_EQ(resolveCompatMaxTokens(4096, 512), 512);
  EXPECT_EQ(resolveCompatMaxTokens(4096, std::nullopt), 4096);

  const struct {
    const char* name;
    bool vision;
  } names[] = {{"Qwen2-VL-7B", true}, {"qwen2.5:7b", false}, {"mistral-small3.1", true},
               {"mistral:7b", false}, {"llava:13b", true},   {"gemma3:4b", true},
               {"phi4", false}};
  for (const auto& c : names) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isOnlineVisionModel(QString::fromUtf8(c.name)), c.vision);
  }
  EXPECT_TRUE(isOnlineVisionModel(QStringLiteral("phi4"), {QStringLiteral("clip")}));
}

}  // namespace
}  // namespace corvelle::test
