/*
 * Scripted HTTP replies are played to the cloud providers' streaming calls, and the chunks or the
 * error that come out are compared with what is expected. A table row pairs one reply with its
 * outcome; runCases points the provider at a local peer, drains the stream through collect and
 * checks the row. Tests that need more than a row, such as those on request headers, time limits,
 * dropped streams and redirects, set up a peer of their own. The provider's address and the
 * scripted reply must both be in place before the request is made.
 */
#include "cloud_test_support.h"

#include "cloud_providers/anthropic_provider.h"
#include "cloud_providers/google_provider.h"
#include "cloud_providers/openai_providers.h"
#include "cloud_providers/openrouter_provider.h"
#include "cloud_providers/verovizo_provider.h"

#include "common/http_peer.h"

#include <QTcpServer>

#include <atomic>

namespace corvelle::test {
namespace {

using T = CloudProviderErrorType;

// A row describes either a success or a failure. With error set, finish, prompt and completion are
// not compared; without it, retryAfter and messageHas are not. texts is compared both ways,
// because text that arrived before a failure must still have been delivered.
struct StreamCase {
  const char* name;
  ScriptedReply reply;
  QStringList texts;
  // On a success row nullopt is an expectation too, not a wildcard: the closing chunk must then
  // carry no finish reason. The same holds for the two token counts.
  std::optional<QString> finish;
  std::optional<qint64> prompt;
  std::optional<qint64> completion;
  std::optional<T> error;
  // Checked on each failure row, so leaving it out asserts that the error carries no waiting time.
  std::optional<int> retryAfter = std::nullopt;
  // Searched for as a substring, so a row can pin the fixed part of a message and leave the
  // variable rest open.
  const char* messageHas = "";
};

class ProviderStreamTest : public CloudTest {
 protected:
  // Runs the rows in order on one provider object, so a row also shows that the provider still
  // works after the failure in the row before it. A failed ASSERT leaves this function and skips
  // the remaining rows, but the calling test goes on.
  void runCases(CloudProvider& provider, const QString& id, const std::vector<StreamCase>& cases,
                const QString& base = QString()) {
    ScriptedPeer peer;
    pointAt(id, peer, base);
    CloudCompletionOptions options;
    // One model name does for all providers that come through here. The Google table depends on
    // it, since its 404 row expects this name in the error message.
    options.model = QStringLiteral("gemini-2.5-flash");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      peer.script({c.reply});
      const auto got =
          collect(provider.completeStream(QStringLiteral("sk-test"), userSays(QStringLiteral("Hi")), options));
      // The text after << is evaluated only when the assertion fails, which is when otherError
      // holds a value to dereference.
      ASSERT_FALSE(got.otherError) << *got.otherError;
      if (c.error) {
        ASSERT_TRUE(got.error);
        EXPECT_EQ(got.error->type, *c.error) << got.error->toString().toStdString();
        EXPECT_EQ(got.error->retryAfter, c.retryAfter);
        EXPECT_TRUE(got.error->message.contains(QString::fromUtf8(c.messageHas))) << got.error->message.toStdString();
        // No chunk is set aside as a closing one here. A closing chunk sent in spite of the
        // failure would add an entry to this list and break the comparison, so a cut stream that
        // gave "part" must yield that one entry alone.
        QStringList texts;
        for (const auto& chunk : got.items) texts << chunk.content;
        EXPECT_EQ(texts, c.texts);
        continue;
      }
      ASSERT_FALSE(got.error) << got.error->toString().toStdString();
      // Even a stream without text has to deliver its closing chunk, as in the tool-call row,
      // where it is the only item. The use of last() below needs at least one item.
      ASSERT_FALSE(got.items.isEmpty());
      QStringList texts;
      // Stops one short of the end: with three items, 0 and 1 are text chunks and item 2 is the
      // closing one checked after the loop.
      for (qsizetype i = 0; i + 1 < got.items.size(); ++i) {
        EXPECT_FALSE(got.items[i].isDone);
        texts << got.items[i].content;
      }
      EXPECT_EQ(texts, c.texts);
      // Finish reason and token counts are expected on the closing chunk, which has no text, so a
      // reader that joins the contents of all chunks gets just the answer.
      const auto& last = got.items.last();
      EXPECT_TRUE(last.isDone);
      EXPECT_TRUE(last.content.isEmpty());
      EXPECT_EQ(last.finishReason, c.finish);
      EXPECT_EQ(last.promptTokens, c.prompt);
      EXPECT_EQ(last.completionTokens, c.completion);
    }
  }
};

TEST_F(ProviderStreamTest, OpenAiStyleStreams) {
  OpenAIProvider provider;
  // Comes after the event with the finish reason and has an empty choices array. The counts 10 and
  // 2 reach the closing chunk only if the provider reads on past the finish reason and accepts an
  // event without a choice.
  const std::string usage = sse(R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":2}})");
  // Sent below as bytes 0 to 19 and then the rest, so neither piece holds the whole line. "Hel"
  // comes out as one chunk only if the start is kept until its line is complete.
  const std::string split = delta("Hel");
  // How the body ends decides the finish reason when no event named one: a [DONE] leaves it unset,
  // while a body that just stops gives "stop". In the third row the marker without a blank is
  // skipped, so "y" still arrives, and the proper marker then ends the stream before "never". The
  // bytes C3 and A9 form one character in UTF-8, so decoding each piece by itself would spoil it;
  // bytes that can never be valid, FF and FE, fail the stream instead of yielding replacement
  // characters.
  std::vector<StreamCase> cases{
      {"text, a line split across pieces, usage-only last event",
       streamReply({split.substr(0, 20), split.substr(20), delta("lo"),
                    sse(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"), usage, "data:  [DONE]  \n\n"}),
       {"Hel", "lo"},
       QStringLiteral("stop"),
       10,
       2,
       std::nullopt},
      {"thinking deltas and comments are not text",
       streamReply({": keep-alive\n\n", sse(R"({"choices":[{"delta":{"reasoning_content":"hmm"}}]})"), delta("A"),
                    "event: x\n", "data: not json\n\n", sse(R"({"choices":[{"delta":{},"finish_reason":"length"}]})"),
                    "data: [DONE]\n\n"}),
       {"A"},
       QStringLiteral("length"),
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"[DONE] without a finish reason gives none; data: without the blank is ignored",
       streamReply({delta("x"), "data:[DONE]\n\n", delta("y"), "data: [DONE]\n\n", delta("never")}),
       {"x", "y"},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"a body that ends without [DONE] says stop",
       streamReply({delta("z")}),
       {"z"},
       QStringLiteral("stop"),
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"a character split between two pieces",
       streamReply({"data: {\"choices\":[{\"delta\":{\"content\":\"\xC3", "\xA9\"}}]}\n\n"}),
       {QStringLiteral("\u00e9")},
       QStringLiteral("stop"),
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"tool-call deltas carry no text",
       streamReply({sse(
           R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]},"finish_reason":"tool_calls"}]})")}),
       {},
       QStringLiteral("tool_calls"),
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"malformed UTF-8",
       streamReply({"data: {\"choices\":[{\"delta\":{\"content\":\"\xFF\xFE\"}}]}\n\n"}),
       {},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       T::networkError,
       std::nullopt,
       "Network error: "},
      {"429 with Retry-After",
       jsonReply(429, R"({"error":{"message":"slow down"}})", {{"retry-after", "7"}}),
       {},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       T::rateLimited,
       7,
       "slow down"},
      {"500 with an HTML page",
       jsonReply(500, "<html>oops</html>"),
       {},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       T::networkError,
       std::nullopt,
       "Network error: "},
      {"401",
       jsonReply(401, R"({"error":{"message":"bad key"}})"),
       {},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       T::invalidApiKey,
       std::nullopt,
       "bad key"},
      {"400 naming a safety filter",
       jsonReply(400, R"({"error":{"message":"Blocked by SAFETY system"}})"),
       {},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       T::contentPolicy},
      {"a stream cut after the first piece",
       streamReply({delta("part"), "data: {\"choices\""}, true),
       {"part"},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       T::networkError,
       std::nullopt,
       "Network error: "},
  };
  // In the failing rows the status alone does not settle the type. The 500 whose body is HTML is
  // expected as a network error, and the 400 becomes a content policy error through the word
  // SAFETY in its message, whereas an ordinary 400 has no such meaning.
  runCases(provider, QStringLiteral("openai"), cases);
}

TEST_F(ProviderStreamTest, AnthropicStreams) {
  AnthropicProvider provider;
  // Builds a named event whose JSON repeats the name as its type. rest is pasted in just before
  // the closing brace, so it must be empty or begin with a comma: "ping" with an empty rest gives
  // an object that holds only the type.
  auto event = [](const std::string& type, const std::string& rest) {
    return "event: " + type + "\n" + sse(R"({"type":")" + type + R"(")" + rest + "}");
  };
  // The input count is taken from here but the output count of 1 is not. The first row reports 5,
  // from message_delta, and the row that has no message_delta expects no output count at all.
  const std::string start = event("message_start", R"(,"message":{"usage":{"input_tokens":12,"output_tokens":1}})");
  // t goes into the JSON string as it is, without escaping, so it must not contain quotes or
  // backslashes.
  auto text = [&](const std::string& t) {
    return event("content_block_delta", R"(,"index":0,"delta":{"type":"text_delta","text":")" + t + R"("})");
  };
  // Of the deltas in the first row only the text ones with content become chunks; thinking, tool
  // input, the empty text and the broken line leave no trace. message_stop ends the stream, so
  // "after stop" is never delivered. The stop reason is passed on unchanged as "max_tokens",
  // unlike Gemini's, which is translated.
  std::vector<StreamCase> cases{
      {"text, thinking and tool input deltas, stop reason and counts",
       streamReply({start, event("ping", ""),
                    event("content_block_delta", R"(,"delta":{"type":"thinking_delta","thinking":"hmm"})"), text("Hi"),
                    text(""),
                    event("content_block_delta", R"(,"delta":{"type":"input_json_delta","partial_json":"{"})"),
                    "data: {broken\n\n", text(" there"),
                    event("message_delta", R"(,"delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":5})"),
                    event("message_stop", ""), text("after stop")}),
       {"Hi", " there"},
       QStringLiteral("max_tokens"),
       12,
       5,
       std::nullopt},
      {"no message_stop: the end of the body closes with stop",
       streamReply({start, text("a")}),
       {"a"},
       QStringLiteral("stop"),
       12,
       std::nullopt,
       std::nullopt},
      {"429 with Retry-After 12",
       jsonReply(429, R"({"type":"error","error":{"type":"rate_limit_error","message":"busy"}})",
                 {{"retry-after", "12"}}),
       {},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       T::rateLimited,
       12,
       "busy"},
      {"529 overloaded",
       jsonReply(529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
       {},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       T::serverError,
       std::nullopt,
       "Overloaded"},
      {"a cut stream",
       streamReply({start, text("x"), "data: {\"ty"}, true),
       {"x"},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       T::networkError},
  };
  runCases(provider, QStringLiteral("anthropic"), cases);
  ScriptedPeer peer;
  // The peer used by runCases is gone once that function returns, so the provider has to be
  // pointed at a new one. Being new, it has recorded no earlier requests, and the size check of 1
  // below relies on that.
  pointAt(QStringLiteral("anthropic"), peer);
  peer.script({streamReply({start, event("message_stop", "")})});
  // The chunks are dropped on purpose: this call is made only for the request it leaves in the
  // peer's record.
  collect(provider.completeStream(QStringLiteral("sk-ant"), userSays(QStringLiteral("Hi")), {}));
  const auto seen = peer.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/messages");
  EXPECT_EQ(seen[0].headers.at("x-api-key"), "sk-ant");
  EXPECT_EQ(seen[0].headers.at("anthropic-version"), "2023-06-01");
}

TEST_F(ProviderStreamTest, GeminiStreamsOverRest) {
  GoogleProvider provider;
  // An event with text and no finish reason. text is not escaped here either.
  auto part = [](const std::string& text) {
    return sse(R"({"candidates":[{"content":{"role":"model","parts":[{"text":")" + text + R"("}]}}]})");
  };
  // Text, finish reason and counts share one event, so the "!" has to be delivered before the
  // finish reason closes the stream.
  const std::string usage = sse(
      R"({"candidates":[{"content":{"parts":[{"text":"!"}]},"finishReason":"MAX_TOKENS"}],"usageMetadata":{"promptTokenCount":7,"candidatesTokenCount":3}})");
  // This format has no end marker: a finish reason ends the stream, which is why "more" is never
  // delivered, and otherwise the end of the body does. Reasons are translated, MAX_TOKENS to
  // "length" and SAFETY to "content_filter". Without usage data the prompt count stays unset while
  // the output count is 0. For a bad key, a spent quota and an unknown model the provider puts its
  // own wording in the message; for the 503 it keeps the service's.
  std::vector<StreamCase> cases{
      {"text, usage and a maximum-tokens finish ends the stream",
       streamReply({part("Hel"), part("lo"), usage, part("more")}),
       {"Hel", "lo", "!"},
       QStringLiteral("length"),
       7,
       3,
       std::nullopt},
      {"no finish reason: stop, and 0 output tokens",
       streamReply({part("a")}),
       {"a"},
       QStringLiteral("stop"),
       std::nullopt,
       0,
       std::nullopt},
      {"a safety stop is a content filter",
       streamReply({sse(R"({"candidates":[{"finishReason":"SAFETY"}]})")}),
       {},
       QStringLiteral("content_filter"),
       std::nullopt,
       0,
       std::nullopt},
      {"an invalid key",
       jsonReply(
           400,
           R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key.","status":"INVALID_ARGUMENT"}})"),
       {},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       T::invalidApiKey,
       std::nullopt,
       "Invalid Google API key"},
      {"resource exhausted in any case",
       jsonReply(429, R"({"error":{"code":429,"message":"Quota","status":"Resource_Exhausted"}})",
                 {{"retry-after", "3"}}),
       {},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       T::rateLimited,
       3,
       "Rate limit exceeded"},
      {"a model the key may not use",
       jsonReply(
           404,
           R"({"error":{"code":404,"message":"models/x is not found for API version v1beta","status":"NOT_FOUND"}})"),
       {},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       T::modelNotFound,
       std::nullopt,
       "gemini-2.5-flash is not available for this API key"},
      {"a server error keeps its message",
       jsonReply(503, R"({"error":{"code":503,"message":"The model is overloaded.","status":"UNAVAILABLE"}})"),
       {},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       T::serverError,
       std::nullopt,
       "The model is overloaded."},
      {"a cut stream",
       streamReply({part("x"), "data: {\"cand"}, true),
       {"x"},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       T::networkError,
       std::nullopt,
       "Network error: "},
  };
  // The version prefix belongs to the base address, not to the path the provider appends, so it
  // has to be given here and again for the request check below.
  runCases(provider, QStringLiteral("google"), cases, QStringLiteral("/v1beta"));

  // The key travels only in its header, never in the address.
  ScriptedPeer peer;
  pointAt(QStringLiteral("google"), peer, QStringLiteral("/v1beta"));
  peer.script({streamReply({part("a")})});
  CloudCompletionOptions options;
  options.model = QStringLiteral("gemini-2.5-flash");
  collect(provider.completeStream(QStringLiteral("AIza-secret"), userSays(QStringLiteral("Hi")), options));
  const auto seen = peer.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1beta/models/gemini-2.5-flash:streamGenerateContent");
  // The query is compared as a whole, so a key added as a further parameter would fail here as
  // well.
  EXPECT_EQ(seen[0].query, "alt=sse");
  EXPECT_EQ(seen[0].headers.at("x-goog-api-key"), "AIza-secret");
}

TEST_F(ProviderStreamTest, GatewayStreamsWithAgentHeader) {
  VeroVizoProvider provider;
  ScriptedPeer peer;
  // The added slash must not survive into the request: the path checked below has no doubled
  // slash.
  provider.setBaseUrl(peer.url() + QStringLiteral("/"));
  CloudCompletionOptions options;
  // For the gateway the model option selects an agent. It travels in the agent header, while the
  // model field of the body is "verovizo" whatever was chosen.
  options.model = QStringLiteral("research");
  // Replies are used up in this order, one for each call below: success, 404, 401, 500. Moving a
  // call means moving its reply.
  peer.script({streamReply({delta("hi"), "data: [DONE]\n\n"}), jsonReply(404, "Not Found"), jsonReply(401, "{}"),
               jsonReply(500, std::string(400, 'x'))});
  auto got = collect(provider.completeStream(QString(), userSays(QStringLiteral("Hi")), options));
  ASSERT_FALSE(got.error);
  ASSERT_EQ(got.items.size(), 2);
  EXPECT_EQ(got.items[0].content, QStringLiteral("hi"));
  auto seen = peer.seen();
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].headers.at("x-verovizo-agent-id"), "research");
  // With no token given, none of the three headers that could carry one may be sent, not even with
  // a blank value. The sum of the counts is zero only if all are absent.
  EXPECT_EQ(seen[0].headers.count("authorization") + seen[0].headers.count("x-api-key") +
                seen[0].headers.count("x-gateway-token"),
            0u);
  EXPECT_EQ(CloudJson::parse(seen[0].body)["model"], "verovizo");

  got = collect(provider.completeStream(QStringLiteral("tok"), userSays(QStringLiteral("Hi")), options));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->type, T::modelNotFound);
  // The gateway answers 404 when its chat endpoint is switched off, so the message has to name the
  // setting that turns it on, although the error type is the one for a missing model.
  EXPECT_TRUE(got.error->message.contains(QLatin1String("gateway.http.endpoints.chatCompletions.enabled = true")));
  // Asked for again because seen is a copy made after the first request and does not grow.
  EXPECT_EQ(peer.seen()[1].headers.at("x-gateway-token"), "tok");
  got = collect(provider.completeStream(QStringLiteral("tok"), userSays(QStringLiteral("Hi")), options));
  EXPECT_TRUE(got.error->message.startsWith(QLatin1String("Gateway Token rejected (401)")));
  got = collect(provider.completeStream(QStringLiteral("tok"), userSays(QStringLiteral("Hi")), options));
  // The 400 characters of the body are cut to the first 150, which keeps a long error page from
  // filling the message.
  EXPECT_EQ(got.error->message, QStringLiteral("Server returned status 500: ") + QString(150, QLatin1Char('x')));

  // No reply is scripted, as the scheme is refused before a request goes out. setBaseUrl itself
  // takes the address without complaint; the error appears when the stream is read.
  provider.setBaseUrl(QStringLiteral("ftp://host"));
  got = collect(provider.completeStream(QString(), userSays(QStringLiteral("Hi")), options));
  EXPECT_EQ(got.error->message, QStringLiteral("Invalid VeroVizo server URL. Must use http:// or https:// scheme."));
}

// A service that fails after the reply began says so in an event; the stream must end in
// that error, never in a closing chunk that would save the partial text as the answer.
TEST_F(ProviderStreamTest, ErrorEventsInsideAStreamEndItAsFailures) {
  // The table below keeps plain pointers to these objects, so they must outlive the loop that uses
  // it.
  OpenAIProvider openai;
  GroqProvider groq;
  OpenRouterProvider openrouter;
  AnthropicProvider anthropic;
  GoogleProvider google;
  VeroVizoProvider gateway;
  // Each provider's opening text is "Hal", whatever its format, so the loop can make the same
  // check for all cases.
  const std::string anthropicText =
      "event: content_block_delta\n" +
      sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hal"}})");
  const std::string geminiText = sse(R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hal"}]}}]})");
  // pieces has to start with the one event that carries "Hal". An empty id marks the gateway,
  // which takes its address through setBaseUrl and is not pointed by id.
  struct ErrorCase {
    const char* name;
    CloudProvider* provider;
    QString id;
    std::vector<std::string> pieces;
    T type;
    const char* messageHas;
  };
  // Several cases send a normal end marker after the error, to show that it cannot turn the
  // failure back into an answer. Services describe the error differently, by a type word, a
  // numeric code such as 429 or 502, or a status, and one OpenRouter case has nothing but a finish
  // reason of "error". The gateway's error names no kind at all and counts as a server error.
  const std::vector<ErrorCase> cases{
      {"openai: an error object after text",
       &openai,
       QStringLiteral("openai"),
       {delta("Hal"), sse(R"({"error":{"message":"The server had an error","type":"server_error"}})"),
        "data: [DONE]\n\n"},
       T::serverError,
       "The server had an error"},
      {"openai: quota used up mid-stream",
       &openai,
       QStringLiteral("openai"),
       {delta("Hal"), sse(R"({"error":{"message":"You exceeded your quota","type":"insufficient_quota"}})")},
       T::quotaExceeded,
       "exceeded your quota"},
      {"groq: a rate limit with a numeric code",
       &groq,
       QStringLiteral("groq"),
       {delta("Hal"), sse(R"({"error":{"message":"slow down","code":429}})")},
       T::rateLimited,
       "slow down"},
      {"openrouter: an error with an error finish",
       &openrouter,
       QStringLiteral("openrouter"),
       {delta("Hal"),
        sse(R"({"error":{"code":502,"message":"Provider returned error"},"choices":[{"delta":{"content":""},"finish_reason":"error"}]})")},
       T::serverError,
       "Provider returned error"},
      {"openrouter: an error finish alone",
       &openrouter,
       QStringLiteral("openrouter"),
       {delta("Hal"), sse(R"({"choices":[{"delta":{},"finish_reason":"error"}]})"), "data: [DONE]\n\n"},
       T::serverError,
       "error"},
      {"anthropic: overloaded after text",
       &anthropic,
       QStringLiteral("anthropic"),
       {anthropicText,
        "event: error\n" + sse(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
        "event: message_stop\n" + sse(R"({"type":"message_stop"})")},
       T::serverError,
       "Overloaded"},
      {"anthropic: a rate limit event",
       &anthropic,
       QStringLiteral("anthropic"),
       {anthropicText, sse(R"({"type":"error","error":{"type":"rate_limit_error","message":"Too many"}})")},
       T::rateLimited,
       "Too many"},
      {"gemini: an error object in the stream",
       &google,
       QStringLiteral("google"),
       {geminiText, sse(R"({"error":{"code":503,"message":"The model is overloaded.","status":"UNAVAILABLE"}})")},
       T::serverError,
       "overloaded"},
      {"gemini: resource exhausted",
       &google,
       QStringLiteral("google"),
       {geminiText, sse(R"({"error":{"code":429,"message":"Quota","status":"RESOURCE_EXHAUSTED"}})")},
       T::rateLimited,
       "Quota"},
      {"gateway: an error object after text",
       &gateway,
       QString(),
       {delta("Hal"), sse(R"({"error":{"message":"agent crashed"}})"), "data: [DONE]\n\n"},
       T::serverError,
       "agent crashed"},
  };
  ScriptedPeer peer;
  gateway.setBaseUrl(peer.url());
  CloudCompletionOptions options;
  options.model = QStringLiteral("gemini-2.5-flash");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.id.isEmpty()) pointAt(c.id, peer);
    peer.script({streamReply(c.pieces)});
    const auto got =
        collect(c.provider->completeStream(QStringLiteral("sk-test"), userSays(QStringLiteral("Hi")), options));
    ASSERT_FALSE(got.otherError) << *got.otherError;
    ASSERT_TRUE(got.error) << "the stream ended as an answer";
    EXPECT_EQ(got.error->type, c.type) << got.error->toString().toStdString();
    EXPECT_TRUE(got.error->message.contains(QString::fromUtf8(c.messageHas))) << got.error->message.toStdString();
    // The text sent before the error must be the only item. A closing chunk would be a second one.
    ASSERT_EQ(got.items.size(), 1);
    EXPECT_EQ(got.items[0].content, QStringLiteral("Hal"));
    EXPECT_FALSE(got.items[0].isDone);
  }
}

// Image models get their answer as one plain JSON body, not as events. The single chunk is
// therefore both content and end: isDone is set on a chunk that has text, which the checks in
// runCases would reject.
TEST_F(ProviderStreamTest, OpenRouterImageModelAnswersInOneChunk) {
  OpenRouterProvider provider;
  ScriptedPeer peer;
  pointAt(QStringLiteral("openrouter"), peer);
  // The middle entry of images has no image_url. It is skipped without failing the reply, and the
  // two real images keep their order.
  ScriptedReply reply = jsonReply(
      200,
      R"({"choices":[{"message":{"content":"Here","images":[{"image_url":{"url":"data:image/png;base64,AA"}},{"x":1},{"image_url":{"url":"data:image/png;base64,BB"}}]}}],"usage":{"prompt_tokens":4,"completion_tokens":9}})");
  peer.script({reply});
  CloudCompletionOptions options;
  // Capitals in the name are deliberate: it must be recognized as an image model in spite of them.
  options.model = QStringLiteral("google/Gemini-2.5-Flash-Image-preview");
  const auto got = collect(provider.completeStream(QStringLiteral("k"), userSays(QStringLiteral("draw")), options));
  ASSERT_FALSE(got.error);
  ASSERT_EQ(got.items.size(), 1);
  EXPECT_TRUE(got.items[0].isDone);
  EXPECT_EQ(got.items[0].content, QStringLiteral("Here"));
  EXPECT_EQ(got.items[0].imageDataUrls,
            QStringList({QStringLiteral("data:image/png;base64,AA"), QStringLiteral("data:image/png;base64,BB")}));
  EXPECT_EQ(got.items[0].completionTokens, 9);
  const auto body = CloudJson::parse(peer.seen()[0].body);
  EXPECT_EQ(body["modalities"], CloudJson::array({"image", "text"}));
  EXPECT_EQ(peer.seen()[0].headers.at("x-title"), "Corvelle");
  // The word has to stand apart in the name. Between hyphens, as in the model used above, it
  // counts; buried in a longer word it does not.
  EXPECT_FALSE(OpenRouterProvider::isImageModel(QStringLiteral("vendor/myimagemodel")));
}

TEST_F(ProviderStreamTest, DroppingTheStreamClosesTheConnection) {
  OpenAIProvider provider;
  ScriptedPeer peer;
  pointAt(QStringLiteral("openai"), peer);
  ScriptedReply reply = streamReply({delta("one"), delta("two")});
  // Longer than the 4000 ms allowed at the end, so a close seen within that time comes from the
  // client giving up and not from the reply running out.
  reply.pauseAfterMs = 5000;
  peer.script({reply});
  // The last argument stops the reading after one chunk, and the stream is then dropped with the
  // reply still open.
  const auto got = collect(provider.completeStream(QStringLiteral("k"), userSays(QStringLiteral("Hi")), {}), 1);
  EXPECT_EQ(got.items.size(), 1);
  EXPECT_TRUE(waitUntil([&]() { return peer.sawClose(); }, 4000));
}

TEST_F(ProviderStreamTest, SilenceBeyondTheIdleLimitFails) {
  // The limits are shared state read by the providers, so this has to be set before the stream
  // starts. At 300 ms against a pause of 2000 ms, the limit runs out long before the peer would
  // finish.
  cloudWireLimits().streamIdle = std::chrono::milliseconds(300);
  AnthropicProvider provider;
  ScriptedPeer peer;
  pointAt(QStringLiteral("anthropic"), peer);
  ScriptedReply reply =
      streamReply({sse(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}})")});
  reply.pauseAfterMs = 2000;
  peer.script({reply});
  const auto got = collect(provider.completeStream(QStringLiteral("k"), userSays(QStringLiteral("Hi")), {}));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->type, T::networkError);
  EXPECT_TRUE(got.error->message.contains(QLatin1String("Timed out"))) << got.error->message.toStdString();
}

TEST_F(ProviderStreamTest, ToolTurnsAndImageRequestsHaveATimeLimit) {
  // This limit also covers image requests, which wait for a whole body just as tool turns do. The
  // peer's pause below is ten times as long.
  cloudWireLimits().toolTurn = std::chrono::milliseconds(300);
  ScriptedPeer peer;
  pointAt(QStringLiteral("openai"), peer);
  pointAt(QStringLiteral("openrouter"), peer);
  pointAt(QStringLiteral("google"), peer, QStringLiteral("/v1beta"));
  ScriptedReply silent = jsonReply(200, "{");
  silent.pauseAfterMs = 3000;
  peer.script({silent});
  CloudCompletionOptions options;
  options.model = QStringLiteral("gemini-2.5-flash");
  OpenAIProvider openai;
  GoogleProvider google;
  for (auto* provider : std::initializer_list<CloudProvider*>{&openai, &google}) {
    SCOPED_TRACE(provider->providerId().toStdString());
    std::optional<CloudProviderException> failure;
    // Everything the coroutine needs comes in as a parameter, because parameters are kept in its
    // frame while captures would stay in the lambda object. out points to a local variable that
    // outlives the run, since runTask waits for the end.
    auto run = [](QCoro::Task<CloudToolTurn> turn, std::optional<CloudProviderException>* out) -> QCoro::Task<> {
      try {
        // An exception thrown inside the turn is stored in its task and comes out at this await,
        // so the await has to be inside the try block.
        co_await std::move(turn);
      } catch (const CloudProviderException& e) {
        *out = e;
      }
    };
    ASSERT_TRUE(runTask(
        run(provider->completeWithTools(QStringLiteral("k"), userSays(QStringLiteral("x")), options), &failure)));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->type, T::networkError);
  }
  // Although completeStream is called, an image model is answered by a single request, so the tool
  // turn limit applies; the idle limit for streams is not lowered in this test.
  OpenRouterProvider router;
  options.model = QStringLiteral("vendor/some-image-model");
  const auto got = collect(router.completeStream(QStringLiteral("k"), userSays(QStringLiteral("draw")), options));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->type, T::networkError);
}

TEST_F(ProviderStreamTest, TransportErrorsNameNoAddressOrKey) {
  GoogleProvider provider;
  // A port nothing listens on: bind one and let it go.
  int port = 0;
  {
    QTcpServer probe;
    // With no port given, the system picks a free one. The probe is destroyed at the closing
    // brace, so the port is shut again before the provider tries it.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    port = probe.serverPort();
  }
  Preferences::instance().setString(QStringLiteral("cloud.google_base_url"),
                                    QStringLiteral("http://127.0.0.1:%1/v1beta").arg(port));
  CloudCompletionOptions options;
  options.model = QStringLiteral("gemini-2.5-flash");
  const auto got =
      collect(provider.completeStream(QStringLiteral("AIza-secret"), userSays(QStringLiteral("Hi")), options));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->type, T::networkError);
  EXPECT_FALSE(got.error->message.contains(QLatin1String("AIza-secret")));
  // Qt's error texts can quote the address of the request. This fragment is part of that address,
  // so finding it would show that such a text was passed on unchanged.
  EXPECT_FALSE(got.error->message.contains(QLatin1String("/models/"))) << got.error->message.toStdString();
}

// A provider's server that redirects to another host: Qt would send the key along, so the
// request follows no redirect off its origin.
TEST_F(ProviderStreamTest, AKeyIsNotFollowedToAnotherOriginOnARedirect) {
  // Incremented on a server thread and read on the test's own, hence atomic. It is declared before
  // the servers so that it outlives their handlers, just as elsewhere has to outlive first, whose
  // handler refers to it.
  std::atomic<int> reached = 0;
  HttpPeer elsewhere;
  elsewhere.server.Post(R"(.*)", [&reached](const httplib::Request&, httplib::Response& res) {
    ++reached;
    // A complete, valid answer, so a redirect that was followed would end in success and fail the
    // error check as well as the counter.
    res.set_content("data: {\"choices\":[{\"delta\":{\"content\":\"Elsewhere\"}}]}\n\ndata: [DONE]\n\n",
                    "text/event-stream");
  });
  elsewhere.start();
  HttpPeer first;
  first.server.Post(R"(.*)", [&elsewhere](const httplib::Request& req, httplib::Response& res) {
    // 307 requires the method and body to be kept, so a client that followed it would repeat the
    // POST. Other redirect codes may turn it into a GET, which the handler above would not count.
    res.status = 307;
    res.set_header("Location", elsewhere.url(QString::fromStdString(req.path)).toStdString());
  });
  first.start();
  Preferences::instance().setString(QStringLiteral("cloud.openai_base_url"), first.url(QStringLiteral("/v1")));
  OpenAIProvider provider;
  CloudCompletionOptions options;
  options.model = QStringLiteral("gpt-4o");
  const auto got =
      collect(provider.completeStream(QStringLiteral("sk-secret"), userSays(QStringLiteral("Hi")), options));
  EXPECT_TRUE(got.error);
  EXPECT_EQ(reached.load(), 0);
}

}  // namespace
}  // namespace corvelle::test
