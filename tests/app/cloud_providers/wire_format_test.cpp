/*
 * Checks both directions of the provider wire formats: conversations, options and tools turned
 * into request JSON, and replies, statuses and stream events turned back into chunks, tool calls
 * and typed errors. The serializers and parsers are called directly on fixed input, so no peer is
 * needed. On the way back, a chunk reader joins the pieces of a body into events and hands each
 * payload to a payload function, which updates a stream state kept across events. The error types
 * found there, or from a status, are the ones the retry rules are tested on.
 */
#include "cloud_test_support.h"

#include "cloud_providers/anthropic_provider.h"
#include "cloud_providers/cloud_tools_bridge.h"
#include "cloud_providers/google_provider.h"
#include "cloud_providers/managed_onboarding_provider.h"
#include "cloud_providers/openai_providers.h"
#include "cloud_providers/openai_wire.h"
#include "cloud_providers/openrouter_provider.h"
#include "cloud_providers/verovizo_provider.h"

namespace corvelle::test {
namespace {

using T = CloudProviderErrorType;

// Two system messages and an image without text show where the formats part ways. OpenAI keeps
// both system messages in the list, Anthropic sends only the last one as "system", and Gemini only
// the first as "systemInstruction".
QList<CloudMessage> chatWithImage() {
  CloudMessage system{QStringLiteral("system"), QStringLiteral("Be brief."), {}, {}, {}, {}};
  CloudMessage second{QStringLiteral("system"), QStringLiteral("Be kind."), {}, {}, {}, {}};
  CloudMessage user{QStringLiteral("user"),
                    QString(),
                    QList<CloudMessageImage>{{QStringLiteral("QUJD"), QStringLiteral("image/jpeg")}},
                    {},
                    {},
                    {}};
  CloudMessage text{QStringLiteral("assistant"), QStringLiteral("Hi"), {}, {}, {}, {}};
  return {system, second, user, text};
}

TEST(WireFormatTest, RequestBodiesKeepTheirKeyOrder) {
  CloudCompletionOptions options;
  options.model = QStringLiteral("m");
  options.maxTokens = 100;
  options.topP = 0.9;
  // Set but empty, which is not the same as unset: Gemini writes an empty "stopSequences", and the
  // other bodies leave the key out.
  options.stopSequences = QStringList{};
  // Anthropic and Gemini bodies carry no frequency penalty, so it must not appear in their
  // expected text.
  options.frequencyPenalty = 0.5;
  const auto messages = chatWithImage();
  struct Golden {
    const char* name;
    // Compared as dumped text, so the order in which a provider adds its keys is part of the
    // check.
    CloudJson body;
    const char* text;
  };
  // Small differences matter here. OpenAI names the limit "max_completion_tokens" while Groq uses
  // "max_tokens", only these two ask for usage through "stream_options", and the gateway replaces
  // the chosen model "m" with its own name. The temperature was left at its default, so it is
  // missing everywhere except in Gemini's body, which writes 0.7.
  const std::vector<Golden> goldens{
      {"openai", OpenAIProvider().streamBody(messages, options),
       R"({"model":"m","messages":[{"role":"system","content":"Be brief."},{"role":"system","content":"Be kind."},{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,QUJD"}}]},{"role":"assistant","content":"Hi"}],"max_completion_tokens":100,"stream":true,"stream_options":{"include_usage":true},"top_p":0.9,"frequency_penalty":0.5})"},
      {"groq", GroqProvider().streamBody(userSays(QStringLiteral("x")), options),
       R"({"model":"m","messages":[{"role":"user","content":"x"}],"max_tokens":100,"stream":true,"stream_options":{"include_usage":true},"top_p":0.9,"frequency_penalty":0.5})"},
      {"anthropic", AnthropicProvider::streamBody(messages, options),
       R"({"model":"m","max_tokens":100,"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"QUJD"}}]},{"role":"assistant","content":"Hi"}],"stream":true,"system":"Be kind.","top_p":0.9})"},
      {"gemini", GoogleProvider::streamBody(messages, options),
       R"({"contents":[{"role":"user","parts":[{"inlineData":{"mimeType":"image/jpeg","data":"QUJD"}}]},{"role":"model","parts":[{"text":"Hi"}]}],"systemInstruction":{"parts":[{"text":"Be brief."}]},"generationConfig":{"stopSequences":[],"maxOutputTokens":100,"temperature":0.7,"topP":0.9}})"},
      {"openrouter", OpenRouterProvider::streamBody(userSays(QStringLiteral("x")), options),
       R"({"model":"m","messages":[{"role":"user","content":"x"}],"max_tokens":100,"stream":true,"top_p":0.9,"frequency_penalty":0.5})"},
      {"gateway", VeroVizoProvider::streamBody(userSays(QStringLiteral("x")), options),
       R"({"model":"verovizo","messages":[{"role":"user","content":"x"}],"max_tokens":100,"stream":true,"top_p":0.9,"frequency_penalty":0.5})"},
  };
  for (const auto& golden : goldens) {
    SCOPED_TRACE(golden.name);
    EXPECT_EQ(golden.body.dump(), golden.text);
  }
  // Only exactly 0.7 stays home.
  for (double t : {0.0, 0.70001}) {
    // Zero is a real setting and must not be mistaken for an unset one, and a value just beside
    // the default must not be rounded into it.
    options.temperature = t;
    EXPECT_EQ(OpenAIProvider().streamBody(messages, options)["temperature"], t);
    EXPECT_EQ(AnthropicProvider::streamBody(messages, options)["temperature"], t);
  }
}

TEST(WireFormatTest, ToolConversationsInEachFormat) {
  CloudMessage user{QStringLiteral("user"), QStringLiteral("weather?"), {}, {}, {}, {}};
  // An assistant turn that only calls a tool has no text. The expected bodies hold no empty text
  // entry for it, just the call.
  CloudMessage asked{
      QStringLiteral("assistant"),
      QString(),
      {},
      {},
      QList<CloudToolCall>{{QStringLiteral("c1"), QStringLiteral("weather"), CloudJson{{"city", "Oslo"}}}},
      {}};
  // A failed result. Anthropic carries the failure as "is_error" and Gemini as "error" inside the
  // response, while the OpenAI format has no field for it and sends the text alone. Gemini also
  // drops the call id and goes by the tool's name.
  CloudMessage results{
      QStringLiteral("tool"),
      QString(),
      {},
      {},
      {},
      QList<CloudToolResult>{{QStringLiteral("c1"), QStringLiteral("weather"), QStringLiteral("cold"), true}}};
  // A tool turn whose result list is present but empty. OpenAI writes one message per result and
  // so writes none, while the other two still write a user turn with an empty list.
  CloudMessage none{QStringLiteral("tool"), QString(), {}, {}, {}, QList<CloudToolResult>{}};
  const QList<CloudMessage> history{user, asked, results, none};
  // OpenAI takes the arguments as JSON text inside a string, hence the escaped quotes. The other
  // two formats nest them as an object.
  EXPECT_EQ(
      openai_tool_serializer::messages(history).dump(),
      R"([{"role":"user","content":"weather?"},{"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"weather","arguments":"{\"city\":\"Oslo\"}"}}]},{"role":"tool","tool_call_id":"c1","name":"weather","content":"cold"}])");
  EXPECT_EQ(
      anthropic_tool_serializer::messages(history).dump(),
      R"([{"role":"user","content":"weather?"},{"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"weather","input":{"city":"Oslo"}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"cold","is_error":true}]},{"role":"user","content":[]}])");
  EXPECT_EQ(
      google_tool_serializer::contents(history).dump(),
      R"([{"role":"user","parts":[{"text":"weather?"}]},{"role":"model","parts":[{"functionCall":{"name":"weather","args":{"city":"Oslo"}}}]},{"role":"user","parts":[{"functionResponse":{"name":"weather","response":{"result":"cold","error":true}}}]},{"role":"user","parts":[]}])");

  // The schema has no "required" list. The Anthropic form adds an empty one, and the Google form
  // passes the schema on as it is.
  const QList<CloudToolSpec> tools{{QStringLiteral("weather"), QStringLiteral("Weather now"),
                                    CloudJson{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}}}};
  EXPECT_EQ(
      cloud_tools_bridge::toAnthropicFormat(tools).dump(),
      R"([{"name":"weather","description":"Weather now","input_schema":{"type":"object","properties":{"city":{"type":"string"}},"required":[]}}])");
  EXPECT_EQ(
      cloud_tools_bridge::toGoogleFormat(tools).dump(),
      R"([{"function_declarations":[{"name":"weather","description":"Weather now","parameters":{"type":"object","properties":{"city":{"type":"string"}}}}]}])");
  // Three blocks: one without input, one without a name, and one complete.
  const auto anthropic = CloudJson::parse(
      R"({"content":[{"type":"tool_use","id":"a","name":"t"},{"type":"tool_use","id":"b"},{"type":"tool_use","id":"c","name":"t","input":{"x":1}}]})");
  const auto calls = cloud_tools_bridge::parseAnthropicToolCalls(anthropic);
  // The nameless block is dropped and the missing input becomes an empty object. The id list below
  // must skip the same block, so that the id at an index still belongs to the call at that index.
  ASSERT_EQ(calls.size(), 2);
  EXPECT_EQ(calls[0].second, CloudJson::object());
  EXPECT_EQ(cloud_tools_bridge::anthropicToolUseIds(anthropic),
            QStringList({QStringLiteral("a"), QStringLiteral("c")}));
}

TEST(WireFormatTest, StatusesMapToErrorTypes) {
  const struct {
    int status;
    // Matters for 400 alone in this table: wording about safety or policy makes it a content
    // refusal, and other text leaves it unknown.
    const char* message;
    // 504 is kept apart from the other 5xx codes and counts as a network error, together with 408.
    // An unlisted 4xx such as 418 stays unknown instead of being taken for a server fault.
    T type;
  } table[] = {{401, "", T::invalidApiKey},
               {403, "", T::invalidApiKey},
               {402, "", T::quotaExceeded},
               {429, "", T::rateLimited},
               {400, "Unsafe: SAFETY", T::contentPolicy},
               {400, "violates our Policy", T::contentPolicy},
               {400, "bad field", T::unknown},
               {404, "", T::modelNotFound},
               {408, "", T::networkError},
               {504, "", T::networkError},
               {418, "", T::unknown},
               {500, "", T::serverError},
               {503, "", T::serverError}};
  for (const auto& row : table) {
    SCOPED_TRACE(row.status);
    EXPECT_EQ(CloudProviderException::fromStatusCode(row.status, QString::fromUtf8(row.message), {}, {}).type,
              row.type);
  }
  EXPECT_EQ(CloudProviderException::parseRetryAfter(QStringLiteral(" 12 ")), 12);
  // Only a positive number of seconds counts as a hint. Zero, negative numbers, words and the HTTP
  // date form are treated like a missing header.
  for (const auto& value : {QStringLiteral("0"), QStringLiteral("-3"), QStringLiteral("soon"),
                            QStringLiteral("Wed, 21 Oct 2015 07:28:00 GMT")})
    EXPECT_EQ(CloudProviderException::parseRetryAfter(value), std::nullopt);
  EXPECT_EQ(CloudProviderException::parseRetryAfter(std::nullopt), std::nullopt);
  const CloudProviderException e(T::serverError, QStringLiteral("boom"), 503);
  EXPECT_EQ(e.toString(),
            QStringLiteral("CloudProviderException: boom (type: CloudProviderErrorType.serverError, status: 503)"));
}

TEST(WireFormatTest, RetryDelaysNeverFollowOutput) {
  using std::chrono::milliseconds;
  const CloudProviderException server(T::serverError, QStringLiteral("x"));
  const CloudProviderException network(T::networkError, QStringLiteral("x"));
  // The last argument is the peer's retry hint in seconds, here longer than the longest wait
  // allowed.
  const CloudProviderException limited(T::rateLimited, QStringLiteral("x"), 429, {}, 120);
  const CloudProviderException limitedNoHint(T::rateLimited, QStringLiteral("x"), 429);
  const CloudProviderException key(T::invalidApiKey, QStringLiteral("x"), 401);
  // The delay has a random part, so the bounds are tried repeatedly. The base doubles with each
  // attempt, 1000 ms and then 2000 ms, and less than 500 ms is added.
  for (int i = 0; i < 20; ++i) {
    const auto first = CloudInference::retryDelayFor(server, 0, false);
    ASSERT_TRUE(first);
    EXPECT_GE(first->count(), 1000);
    EXPECT_LT(first->count(), 1500);
    const auto second = CloudInference::retryDelayFor(network, 1, false);
    EXPECT_GE(second->count(), 2000);
    EXPECT_LT(second->count(), 2500);
  }
  // Attempts count from zero, so after two retries there is no third.
  EXPECT_EQ(CloudInference::retryDelayFor(server, 2, false), std::nullopt);
  // Once output has reached the caller, a retry would repeat text already shown, so the answer is
  // no even for an error that could otherwise be retried.
  EXPECT_EQ(CloudInference::retryDelayFor(server, 0, true), std::nullopt);
  EXPECT_EQ(CloudInference::retryDelayFor(limited, 0, true), std::nullopt);
  // The hint of 120 seconds is cut to 30. Without a hint, a rate limit is not retried at all.
  EXPECT_EQ(CloudInference::retryDelayFor(limited, 0, false), milliseconds(30000));
  EXPECT_EQ(CloudInference::retryDelayFor(limitedNoHint, 0, false), std::nullopt);
  EXPECT_EQ(CloudInference::retryDelayFor(key, 0, false), std::nullopt);
}

TEST(WireFormatTest, OnboardingMappingAndFailureClasses) {
  QList<CloudMessage> messages{{QStringLiteral("system"), QStringLiteral("A"), {}, {}, {}, {}},
                               {QStringLiteral("system"), QString(), {}, {}, {}, {}},
                               {QStringLiteral("system"), QStringLiteral("B"), {}, {}, {}, {}},
                               {QStringLiteral("tool"), QStringLiteral("t"), {}, {}, {}, {}},
                               {QStringLiteral("assistant"), QStringLiteral("r"), {}, {}, {}, {}}};
  const auto chat = onboarding_chat_mapper::map(messages);
  // The empty system message is skipped. Joined in, it would leave a blank line between A and B.
  EXPECT_EQ(chat.systemText, QStringLiteral("A\nB"));
  // Three of the five messages are system text. The tool message becomes a user turn and the
  // assistant's becomes a model turn.
  ASSERT_EQ(chat.turns.size(), 2);
  EXPECT_EQ(chat.turns[0].role, QStringLiteral("user"));
  EXPECT_EQ(chat.turns[1].role, QStringLiteral("model"));
  EXPECT_EQ(FirebaseAiProvider::classifyStreamError(QStringLiteral("Invalid App Check token PERMISSION_DENIED")),
            T::invalidApiKey);
  // The text matches two classes, and quota has to win over network.
  EXPECT_EQ(FirebaseAiProvider::classifyStreamError(QStringLiteral("quota exceeded, network")), T::quotaExceeded);
  EXPECT_EQ(FirebaseAiProvider::classifyStreamError(QStringLiteral("Connection closed before full header")),
            T::networkError);
  EXPECT_EQ(FirebaseAiProvider::classifyStreamError(QStringLiteral("Service Unavailable")), T::serverError);
}

// The reader hands out chunks one at a time; however the body is cut into pieces (a whole
// reply in one piece, a line or a character cut across several), it reads the same chunks,
// the closing chunk last, and nothing after it.
TEST(WireFormatTest, ChunkReaderReadsTheSameChunksHoweverTheBodyIsCut) {
  // Mixes what a stream may hold: a comment line, CRLF and bare LF line ends, a two-byte character
  // in each text, a finish reason in an event without text, and an event after the end marker that
  // must be ignored.
  std::string body = ": keep-alive\r\n\r\n";
  for (int i = 0; i < 40; ++i)
    body += "data: {\"choices\":[{\"delta\":{\"content\":\"t" + std::to_string(i) + " \xC3\xA9\"}}]}\r\n\r\n";
  body += "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}\n\ndata: [DONE]\n\n";
  body += "data: {\"choices\":[{\"delta\":{\"content\":\"after the end\"}}]}\n\n";
  auto readCut = [&](std::size_t first, std::size_t second) {
    openai_wire::ChunkReader reader(openai_wire::readPayload);
    QStringList texts;
    std::optional<QString> finish;
    // The clamp keeps the cuts inside the body, since first + 61 can lie past its end. A cut at
    // the end leaves the later pieces empty.
    const std::size_t cuts[] = {0, std::min(first, body.size()), std::min(second, body.size()), body.size()};
    for (int i = 0; i < 3 && !reader.closed(); ++i) {
      reader.take(QByteArray(body.data() + cuts[i], qsizetype(cuts[i + 1] - cuts[i])));
      CloudStreamChunk chunk;
      // Each piece is drained before the next is taken, since one piece may hold many chunks or
      // none.
      while (reader.next(chunk)) {
        EXPECT_FALSE(finish.has_value()) << "a chunk after the closing one";
        if (chunk.isDone)
          finish = chunk.finishReason.value_or(QStringLiteral("none"));
        else
          texts << chunk.content;
      }
    }
    EXPECT_TRUE(reader.closed());
    // The reason came in an earlier event and has to survive until the closing chunk.
    EXPECT_EQ(finish, QStringLiteral("length"));
    return texts;
  };
  QStringList expected;
  for (int i = 0; i < 40; ++i) expected << QStringLiteral("t%1 \u00e9").arg(i);
  EXPECT_EQ(readCut(body.size(), body.size()), expected);
  // A text event is 53 or 54 bytes long, no multiple of 7, so the cuts drift through every
  // position in it, including line ends and the two bytes of the accented letter. Middle pieces of
  // 1 and 2 bytes test tiny reads, and 61 bytes is more than a whole event.
  for (std::size_t first = 1; first < body.size(); first += 7)
    for (std::size_t second : {first + 1, first + 2, first + 61, body.size()})
      ASSERT_EQ(readCut(first, second), expected) << "cut at " << first << " and " << second;
}

// An error event ends the stream after the text that came before it in the same piece.
TEST(WireFormatTest, ChunkReaderPassesTextBeforeAnErrorEvent) {
  openai_wire::ChunkReader reader(openai_wire::readPayload);
  reader.take(
      QByteArray("data: {\"choices\":[{\"delta\":{\"content\":\"partial\"}}]}\n\n"
                 "data: {\"error\":{\"message\":\"overloaded\",\"type\":\"server_error\"}}\n\n"
                 "data: {\"choices\":[{\"delta\":{\"content\":\"never\"}}]}\n\n"));
  CloudStreamChunk chunk;
  ASSERT_TRUE(reader.next(chunk));
  EXPECT_EQ(chunk.content, QStringLiteral("partial"));
  // The error does not come out as a chunk, and next() does not throw it. The reader closes and
  // holds the failure until throwIfFailed(), so the caller can pass on the earlier text first.
  EXPECT_FALSE(reader.next(chunk));
  EXPECT_TRUE(reader.closed());
  EXPECT_THROW(reader.throwIfFailed(), CloudProviderException);
}

// An event is read by where each member stands, as a parsed document would be: text only from
// the first choice's delta, a member named twice by its last value, members of ignored
// containers however deep never taken for the ones read, and a broken event leaves the
// stream's state as it was.
TEST(WireFormatTest, PayloadsAreReadByWhereEachMemberStands) {
  using openai_wire::Step;
  // The defaults describe an event that changes nothing, so a row names only what differs. A
  // broken event must match them in full: after a cut-off "usage", trailing words, a lone
  // surrogate or a number like 1e400, neither its text nor its counts may show.
  struct PayloadCase {
    const char* payload;
    Step step;
    const char* text = "";
    // Set even when the same event brings text. The reason "error" turns the event into an error,
    // yet its text is still handed out.
    std::optional<QString> finish = std::nullopt;
    std::optional<qint64> prompt = 1;  // the state before the event holds 1 and 2 tokens
    // A usage object replaces both counts, so one that is missing or not an integer, such as 3.0,
    // becomes empty. The largest unsigned 64-bit number comes out as -1 in the signed field. A
    // usage that is not an object leaves both counts alone.
    std::optional<qint64> completion = 2;
    // An "error" that is a string or an object ends the stream, and text in the same event is
    // dropped. Null or a bare number such as 42 does not count as an error. The code, type or
    // status inside the object picks the class, with serverError when nothing fits.
    T errorType = T::serverError;
    // A message that is missing or not a string becomes "Unknown error". When "error" appears
    // twice, nothing of the first one is kept, its message included.
    const char* errorMessage = "";
  };
  const std::vector<PayloadCase> cases{
      {R"({"choices":[{"delta":{"content":"a\u00e9\ud83d\ude00\n"}}]})", Step::Text, "a\u00e9\U0001F600\n"},
      {R"({"choices":[{"delta":{}},{"delta":{"content":"second choice"}}]})", Step::Skip},
      {R"({"choices":[{"content":"beside the delta","delta":{"x":{"content":"inside"}}}]})", Step::Skip},
      {R"({"content":"top","delta":{"content":"top"},"choices":[[{"delta":{"content":"in an array"}}]]})", Step::Skip},
      {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", Step::Text, "b"},
      {R"({"choices":[{"delta":{"content":"a"}}],"choices":[]})", Step::Skip},
      {R"({"choices":[{"delta":{"content":"a"},"delta":7}]})", Step::Skip},
      {R"({"x":[[[[[[[[{"content":"deep","choices":[]}]]]]]]]],"choices":[{"delta":{"content":"yes"}}]})", Step::Text,
       "yes"},
      {R"({"choices":[{"delta":{"content":"cut"}}],"usage":{"prompt_tokens":)", Step::Skip},
      {R"({"choices":[{"delta":{},"finish_reason":"length"}]} trailing)", Step::Skip},
      {R"([{"choices":[{"delta":{"content":"array"}}]}])", Step::Skip},
      {R"({"choices":[{"delta":{"content":"t"},"finish_reason":"length"}],"usage":{"prompt_tokens":9}})", Step::Text,
       "t", QStringLiteral("length"), 9, std::nullopt},
      {R"({"usage":{"prompt_tokens":3.0,"completion_tokens":18446744073709551615}})", Step::Skip, "", std::nullopt,
       std::nullopt, -1},
      {R"({"usage":{"prompt_tokens":3},"usage":"none"})", Step::Skip},
      {R"({"error":null,"choices":[{"delta":{"content":"fine"}}]})", Step::Text, "fine"},
      {R"({"error":42,"choices":[{"delta":{"content":"fine"}}]})", Step::Text, "fine"},
      {R"({"error":"plain words","choices":[{"delta":{"content":"lost"}}]})", Step::Error, "", std::nullopt, 1, 2,
       T::serverError, "plain words"},
      {R"({"error":{"code":429,"message":"slow"}})", Step::Error, "", std::nullopt, 1, 2, T::rateLimited, "slow"},
      {R"({"error":{"message":{"text":"nested"},"type":"insufficient_quota"}})", Step::Error, "", std::nullopt, 1, 2,
       T::quotaExceeded, "Unknown error"},
      {R"({"error":{"message":"first"},"error":{"status":"PERMISSION_DENIED"}})", Step::Error, "", std::nullopt, 1, 2,
       T::invalidApiKey, "Unknown error"},
      {R"({"choices":[{"delta":{"content":"kept"},"finish_reason":"error"}]})", Step::Error, "kept",
       QStringLiteral("error"), 1, 2, T::serverError, "The model stopped with an error"},
      {R"({"ch\u006fices":[{"d\u0065lta":{"con\u0074ent":"escaped"}}]})", Step::Text, "escaped"},
      {R"({"choices":[{"delta":{"content\u0000":"not the key"}}]})", Step::Skip},
      {R"({"choices":[{"error":{"message":"in a choice"},"delta":{"content":"x"}}]})", Step::Text, "x"},
      {R"({"choices":{"0":{"delta":{"content":"not an array"}}}})", Step::Skip},
      {R"({"choices":[{"delta":[{"content":"in an array"}]}]})", Step::Skip},
      {R"({"choices":[{"delta":{"content":["in an array"]}}]})", Step::Skip},
      {R"({"choices":[{"delta":{"content":"\ud800"}}],"usage":{"prompt_tokens":5}})", Step::Skip},
      {R"({"usage":{"prompt_tokens":1e400}})", Step::Skip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    openai_wire::StreamState state;
    // Seeded with values so that a row can tell counts left alone from counts cleared.
    state.promptTokens = 1;
    state.completionTokens = 2;
    QString text;
    EXPECT_EQ(openai_wire::readPayload(QByteArrayView(c.payload), state, text), c.step);
    EXPECT_EQ(text, QString::fromUtf8(c.text));
    EXPECT_EQ(state.finishReason, c.finish);
    EXPECT_EQ(state.promptTokens, c.prompt);
    EXPECT_EQ(state.completionTokens, c.completion);
    if (c.step == Step::Error) {
      EXPECT_EQ(state.errorType, c.errorType);
      EXPECT_EQ(state.errorMessage, QString::fromUtf8(c.errorMessage));
    }
  }
  // Nesting far deeper than any member read, beside the text and inside it, in one event.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  for (const std::string& payload : {R"({"choices":[{"delta":{"x":)" + deep + R"(,"content":"after"}}]})",
                                     R"({"choices":[{"delta":{"content":)" + deep + "}}]}"}) {
    openai_wire::StreamState state;
    QString text;
    const bool besideText = payload.find("after") != std::string::npos;
    // Deep nesting beside the text must not hide it. As the content itself it is not a string, so
    // the event is skipped without an error.
    EXPECT_EQ(openai_wire::readPayload(QByteArrayView(payload), state, text), besideText ? Step::Text : Step::Skip);
    EXPECT_EQ(text, besideText ? QStringLiteral("after") : QString());
  }
}

}  // namespace
}  // namespace corvelle::test
