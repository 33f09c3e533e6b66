/*
 * Runs a live server against a fake engine and checks both ends: the status, headers, JSON body or
 * event stream that reaches the client, and the requests the engine recorded. A test first sets
 * fields of the engine, then sends over HTTP with the fixture's helpers, then parses the reply.
 * Engine settings stay in force until the test changes them, and the recorded requests pile up
 * within a test, so an index such as requests[1] depends on how many earlier calls got through.
 * Requests sent from other threads are awaited by polling with waitUntil. Table-driven tests run
 * their rows in order on one engine, so a row can inherit what the row before it left.
 */
#include "server_fixture.h"

#include <QByteArray>

#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <thread>

namespace corvelle::test {
namespace {

class LocalApiHandlersTest : public LocalApiServerTest {
 protected:
  // The base fixture must be set up before startServer, which every test here relies on having
  // run. Engine fields are set afterwards, so the running server has to pick up changes made
  // between requests.
  void SetUp() override {
    LocalApiServerTest::SetUp();
    startServer();
  }
};

// The size is that of the decoded bytes, not of the base64 text, so a test can aim exactly at a
// limit. Four bytes give "YWFhYQ==", eight characters. The content is only the letter a repeated,
// so these tests need no decodable picture.
std::string dataUrl(const char* type, qsizetype bytes) {
  return std::string("data:image/") + type + ";base64," + QByteArray(bytes, 'a').toBase64().toStdString();
}

// Takes any JSON as content: a string, an array of parts, or a wrong kind such as 5 for the
// refusal tests.
json userMessage(json content) { return json{{"role", "user"}, {"content", std::move(content)}}; }

// Gives an empty string when the body is not JSON, has no "error", or has a code that is not a
// string, such as null. Parsing with exceptions off yields a discarded value, which is_object()
// rejects, so a bad body fails the comparison and does not throw.
std::string errorCode(const RawResponse& r) {
  const json body = json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("error") || !body["error"]["code"].is_string()) return {};
  return body["error"]["code"];
}

// Each row is one request the server must turn down with an exact message and code. Clients may
// match on these strings, so a change of wording in the server has to be made here too.
TEST_F(LocalApiHandlersTest, RequestsThatAreRefused) {
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    int status;
    std::string message;  // "error.message"
    std::string code;     // "error.code", "" for null
  };
  // Well-formed and tiny, so the rows that use it can be refused only for the model's lack of
  // vision or for the mix with audio, not for the image itself.
  const json image = json{{"type", "image_url"}, {"image_url", {{"url", dataUrl("png", 4)}}}};
  const json audio = json{{"type", "input_audio"}, {"input_audio", {{"data", "AAAA"}, {"format", "wav"}}}};
  // The row with both an image and audio expects "conflicting_media" although this engine has no
  // vision, so the conflict has to be found before the check for image support. Likewise a string
  // for "n" is a type error, while the number 2 is an unsupported value: the type is judged first.
  const std::vector<Case> cases = {
      {"not JSON", "/v1/chat/completions", "{not json", 400, "Invalid JSON body", ""},
      {"not an object", "/v1/completions", "[1,2]", 400, "Invalid JSON body", ""},
      {"not UTF-8", "/v1/completions", "{\"prompt\":\"\xff\"}", 400, "Invalid JSON body", ""},
      {"a string for temperature", "/v1/chat/completions", R"({"temperature":"hot"})", 400,
       "\"temperature\" must be a number", "invalid_type"},
      {"a string for messages", "/v1/chat/completions", R"({"messages":"hi"})", 400, "\"messages\" must be an array",
       "invalid_type"},
      {"a number for prompt", "/v1/completions", R"({"prompt":5})", 400, "\"prompt\" must be a string", "invalid_type"},
      {"a string for stream", "/v1/completions", R"({"stream":"yes"})", 400, "\"stream\" must be a boolean",
       "invalid_type"},
      {"a number for a tokenize prompt", "/v1/tokenize", R"({"prompt":5})", 400, "\"prompt\" must be a string",
       "invalid_type"},
      {"tokenize body not an object", "/v1/tokenize", "[]", 400, "Invalid JSON body", ""},
      {"remote image URL", "/v1/chat/completions",
       json{{"messages", {userMessage({{{"type", "image_url"}, {"image_url", {{"url", "https://x/y.png"}}}}})}}}.dump(),
       400,
       "Only base64 data URLs are supported for images (data:image/jpeg|png|webp;base64,...). Remote URLs are not "
       "fetched.",
       "unsupported_image_url"},
      {"image to a model without vision", "/v1/chat/completions", json{{"messages", {userMessage({image})}}}.dump(),
       400,
       "The loaded model does not support image input. Load a vision-capable model (e.g. SmolVLM2, Gemma 4n) in "
       "Corvelle first.",
       "image_not_supported"},
      {"image and audio together", "/v1/chat/completions", json{{"messages", {userMessage({image, audio})}}}.dump(),
       400, "Provide either an image or an audio clip, not both — this server processes one media item per message.",
       "conflicting_media"},
      {"content of a wrong kind", "/v1/chat/completions", json{{"messages", {userMessage(5)}}}.dump(), 400,
       "Message \"content\" must be a string or an array of parts.", "invalid_content_part"},
      // Asked for but not done here: refused rather than ignored.
      {"more than one choice", "/v1/chat/completions", R"({"n":2})", 400,
       "\"n\": this server generates one choice per request (n must be 1).", "unsupported_parameter"},
      {"log probabilities", "/v1/chat/completions", R"({"logprobs":true})", 400,
       "\"logprobs\": this server does not return log probabilities.", "unsupported_parameter"},
      {"log probabilities of a completion", "/v1/completions", R"({"logprobs":3})", 400,
       "\"logprobs\": this server does not return log probabilities.", "unsupported_parameter"},
      {"a tool call required", "/v1/chat/completions",
       R"({"tools":[{"type":"function","function":{"name":"f"}}],"tool_choice":"required"})", 400,
       "\"tool_choice\": this server does not call tools, so it cannot be made to call one (only \"auto\" and "
       "\"none\" are accepted).",
       "unsupported_parameter"},
      {"a tool named", "/v1/chat/completions",
       R"({"tools":[{"type":"function","function":{"name":"f"}}],"tool_choice":{"type":"function","function":{"name":"f"}}})",
       400,
       "\"tool_choice\": this server does not call tools, so it cannot be made to call one (only \"auto\" and "
       "\"none\" are accepted).",
       "unsupported_parameter"},
      {"a JSON schema", "/v1/chat/completions", R"({"response_format":{"type":"json_schema","json_schema":{}}})", 400,
       "\"response_format\": only the type \"text\" is supported; this server does not constrain replies to JSON.",
       "unsupported_parameter"},
      {"JSON mode", "/v1/completions", R"({"response_format":{"type":"json_object"}})", 400,
       "\"response_format\": only the type \"text\" is supported; this server does not constrain replies to JSON.",
       "unsupported_parameter"},
      {"a string for n", "/v1/chat/completions", R"({"n":"2"})", 400, "\"n\" must be a number", "invalid_type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent as raw text and not through post(), which takes a JSON value and could not carry bodies
    // such as "{not json".
    RawResponse r = send(request("POST", c.path, {}, c.body));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    // Exceptions are off so that a reply that is not JSON fails the assertion below, with its text
    // printed, and the row's name is kept in the trace.
    const json body = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r.body;
    EXPECT_EQ(body["error"]["message"], c.message);
    EXPECT_EQ(body["error"]["type"], "invalid_request_error");
    // An empty code in the table stands for JSON null in the reply, not for an empty string.
    EXPECT_EQ(body["error"]["code"], c.code.empty() ? json(nullptr) : json(c.code));
  }
  // The requests list is checked once after all rows: a single refusal that still reached the
  // engine would leave an entry.
  EXPECT_TRUE(engine->requests.isEmpty());
}

// Checks both sides of each limit: exactly 8 MiB of image and 15 MiB of audio pass, and one byte
// more is refused.
TEST_F(LocalApiHandlersTest, OversizedMediaIsRefusedBeforeAnyGeneration) {
  // Both abilities are switched on so that size is the only reason left to refuse a row.
  engine->vision = true;
  engine->audio = true;
  struct Case {
    json part;
    int status;
    std::string code;
  };
  const auto audioPart = [](qsizetype bytes, const char* format) {
    return json{{"type", "input_audio"},
                {"input_audio", {{"data", QByteArray(bytes, 'a').toBase64().toStdString()}, {"format", format}}}};
  };
  // The limits apply to decoded bytes: 15 MiB of audio travels as 20 MiB of base64 and is still
  // accepted. The images here give "image_url" as a plain string where other tests use an object
  // with "url", so both forms are covered. The upper-case "MP3" must get as far as the size check
  // and not fail on its format.
  const std::vector<Case> cases = {
      {json{{"type", "image_url"}, {"image_url", dataUrl("jpeg", 8 * 1024 * 1024)}}, 200, ""},
      {json{{"type", "image_url"}, {"image_url", dataUrl("jpeg", 8 * 1024 * 1024 + 1)}}, 400, "image_too_large"},
      {audioPart(15 * 1024 * 1024, "wav"), 200, ""},
      {audioPart(15 * 1024 * 1024 + 1, "MP3"), 400, "audio_too_large"},
  };
  for (const auto& c : cases) {
    const RawResponse r = post("/v1/chat/completions", json{{"messages", {userMessage({c.part})}}});
    EXPECT_EQ(r.status, c.status);
    if (!c.code.empty()) {
      EXPECT_EQ(json::parse(r.body)["error"]["code"], c.code);
    }
  }
  // The accepted media went to the engine as decoded bytes, through its stream.
  ASSERT_EQ(engine->requests.size(), 2);
  // Only the two accepted rows were recorded, so index 0 is the image and index 1 the audio.
  // value(0) yields an empty item when the list is empty, which turns missing media into a failed
  // comparison.
  EXPECT_EQ(engine->requests[0].images.value(0).size(), 8 * 1024 * 1024);
  EXPECT_EQ(engine->requests[1].audio.value(0).size(), 15 * 1024 * 1024);
}

// Checks what the server answers while no model can serve: generation and tokenizing are refused,
// while the information endpoints still reply.
TEST_F(LocalApiHandlersTest, ReadinessGate) {
  struct Case {
    app::ModelLoadingState state;
    bool loaded;
    int status;
    std::string message;
  };
  // The first row has a model marked as loaded while the state is Loading, and still expects 503:
  // the state has to be looked at as well as the flag, and it decides the message.
  const std::vector<Case> cases = {
      {app::ModelLoadingState::Loading, true, 503, "Model is loading, try again shortly"},
      {app::ModelLoadingState::Unloaded, false, 503, "No model loaded"},
      {app::ModelLoadingState::Error, false, 503, "No model loaded"},
  };
  for (const auto& c : cases) {
    engine->state = c.state;
    engine->loaded = c.loaded;
    for (const char* path : {"/v1/chat/completions", "/v1/completions"}) {
      SCOPED_TRACE(path);
      // Refused before the body is read: even an invalid one.
      const RawResponse r = send(request("POST", path, {}, "{not json"));
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(json::parse(r.body)["error"]["message"], c.message);
      EXPECT_EQ(json::parse(r.body)["error"]["type"], "service_unavailable");
    }
  }
  // The loop already left this false in its last row; it is set again so the checks below do not
  // depend on the table's order.
  engine->loaded = false;
  EXPECT_EQ(json::parse(post("/v1/tokenize", json::object()).body)["error"]["message"], "No model loaded");
  // Without a model id the root endpoint reports null and the model list is empty. Neither is an
  // error, so a client can poll them before a model is there.
  engine->modelId.reset();
  EXPECT_EQ(json::parse(send(request("GET", "/")).body)["model"], nullptr);
  EXPECT_EQ(json::parse(send(request("GET", "/v1/models")).body), json::parse(R"({"object":"list","data":[]})"));
}

// Follows request fields into the engine's request. The four generation calls are recorded in
// order, so the indexes 0 to 3 below match the posts one by one.
TEST_F(LocalApiHandlersTest, FieldsAreReadAsTheTableSays) {
  const RawResponse first =
      post("/v1/completions",
           json{{"prompt", "0123456789"}, {"max_tokens", 100.9}, {"temperature", 1}, {"top_k", 7}, {"stop", "END"}});
  // 100.9 is cut to 100 and not rounded to 101, the integer 1 is taken as the temperature 1.0, and
  // top_p, which was not sent, becomes 0.95. The stop string "END" does not occur in the reply and
  // so leaves it whole.
  ASSERT_EQ(first.status, 200);
  const json reply = json::parse(first.body);
  EXPECT_EQ(reply["object"], "text_completion");
  EXPECT_EQ(reply["model"], "tiny-model");
  // rfind with position 0 tests for a prefix only. An id starting with "chatcmpl-" would fail
  // here, so the two endpoints cannot swap their ids unnoticed.
  EXPECT_EQ(reply["id"].get<std::string>().rfind("cmpl-", 0), 0u);
  EXPECT_EQ(reply["choices"], json::parse(R"([{"text":"reply to 0123456789","index":0,"finish_reason":"stop"}])"));
  // The reply is the engine's 19 tokens; a prompt it did not count is estimated: 10
  // characters are 2.5 tokens, rounded away from zero.
  EXPECT_EQ(reply["usage"], json::parse(R"({"prompt_tokens":3,"completion_tokens":19,"total_tokens":22})"));
  ASSERT_EQ(engine->requests.size(), 1);
  EXPECT_EQ(engine->requests[0].maxTokens, 100);
  EXPECT_EQ(engine->requests[0].temperature, 1.0);
  EXPECT_EQ(engine->requests[0].topK, 7);
  EXPECT_EQ(engine->requests[0].topP, 0.95);

  ASSERT_EQ(post("/v1/completions", json{{"prompt", "x"}}).status, 200);
  // 512 is the limit used when the request names none.
  EXPECT_EQ(engine->requests[1].maxTokens, 512);

  // Chat without messages formats an empty conversation and still answers.
  const RawResponse chat = post("/v1/chat/completions", json::object());
  ASSERT_EQ(chat.status, 200);
  const json chatReply = json::parse(chat.body);
  EXPECT_EQ(chatReply["object"], "chat.completion");
  EXPECT_EQ(chatReply["id"].get<std::string>().rfind("chatcmpl-", 0), 0u);
  EXPECT_EQ(
      chatReply["choices"],
      json::parse(R"([{"index":0,"message":{"role":"assistant","content":"reply to "},"finish_reason":"stop"}])"));
  // In Qt a null string equals an empty one, so this holds for either kind of empty prompt.
  EXPECT_EQ(engine->requests[2].prompt, QString());

  // The prompt is every message in order; media of earlier messages are dropped.
  engine->vision = true;
  // The picture sits in a message that is not the last one. Its text "look" must survive in the
  // prompt while the image does not, and vision is on, so a missing ability cannot explain the
  // loss.
  const json earlierImage =
      userMessage({{{"type", "text"}, {"text", "look"}}, {{"type", "image_url"}, {"image_url", dataUrl("webp", 3)}}});
  ASSERT_EQ(
      post("/v1/chat/completions", json{{"messages",
                                         {json{{"role", "system"}, {"content", "be brief"}}, earlierImage,
                                          json{{"role", "assistant"}, {"content", "ok"}}, userMessage("and now?")}}})
          .status,
      200);
  EXPECT_EQ(engine->requests[3].prompt, QStringLiteral("system:be brief|user:look|assistant:ok|user:and now?|"));
  EXPECT_TRUE(engine->requests[3].images.isEmpty());
}

// Takes the three ways in turn: an exact count, a tokenizer that gives none, and another runtime.
// The estimate for ten characters is 10 / 4 = 2.5, rounded to 3.
TEST_F(LocalApiHandlersTest, TokenizeCountsExactlyOnlyWithTheTamselRuntime) {
  engine->exactTokens = 42;
  auto tokens = [&]() { return json::parse(post("/v1/tokenize", json{{"prompt", "0123456789"}}).body); };
  EXPECT_EQ(tokens(), json::parse(R"({"tokens":42,"approximate":false})"));
  engine->exactTokens.reset();  // the tokenizer fails
  EXPECT_EQ(tokens(), json::parse(R"({"tokens":3,"approximate":true})"));
  // The exact count is put back before the runtime changes, so the estimate that follows can only
  // come from the runtime and not from a failing tokenizer.
  engine->exactTokens = 42;
  engine->runtimeId = QStringLiteral("mlx");
  EXPECT_EQ(tokens(), json::parse(R"({"tokens":3,"approximate":true})"));
}

// Both endpoints must send the same sequence: pieces, one closing event with the finish reason,
// then [DONE]. Only the object name and the place of the text differ.
TEST_F(LocalApiHandlersTest, StreamingShapeAndDone) {
  struct Case {
    std::string path;
    json body;
    std::string object;
  };
  const std::vector<Case> cases = {
      {"/v1/chat/completions", json{{"messages", {userMessage("Hi")}}, {"stream", true}}, "chat.completion.chunk"},
      {"/v1/completions", json{{"prompt", "Hi"}, {"stream", true}}, "text_completion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RawResponse r = post(c.path, c.body);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "text/event-stream; charset=utf-8");
    EXPECT_EQ(r.headers["cache-control"], "no-cache");
    EXPECT_EQ(r.headers["x-accel-buffering"], "no");
    EXPECT_EQ(r.headers["transfer-encoding"], "chunked");
    const auto events = sseData(r.body);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.back(), "[DONE]");
    std::string joined;
    std::string id;
    // Stops one short of the end because [DONE] is not JSON. With five events, indexes 0 to 3 are
    // parsed and index 3, where i + 2 equals 5, is the closing one.
    for (size_t i = 0; i + 1 < events.size(); ++i) {
      const json event = json::parse(events[i]);
      EXPECT_EQ(event["object"], c.object);
      EXPECT_EQ(event["model"], "tiny-model");
      if (id.empty()) id = event["id"];
      EXPECT_EQ(event["id"], id);  // one id for the whole stream
      const json& choice = event["choices"][0];
      const bool last = i + 2 == events.size();
      // The reason must be present but null on every event before the closing one, so a client can
      // tell the end of the text from a pause.
      EXPECT_EQ(choice["finish_reason"], last ? json("stop") : json(nullptr));
      if (c.object == "text_completion") {
        joined += choice["text"].get<std::string>();
      } else if (last) {
        // The closing chat event carries an empty delta, so reading "content" from it would find
        // no key. The completion form keeps a "text" even there.
        EXPECT_EQ(choice["delta"], json::object());
      } else {
        joined += choice["delta"]["content"].get<std::string>();
      }
    }
    // The fake engine echoes its prompt, and the last recorded request is the one this pass made,
    // so the joined pieces show that nothing was lost, doubled or reordered.
    EXPECT_EQ(joined, "reply to " + engine->requests.back().prompt.toStdString());
    // A blank line ends an event in this format; without it a client would hold the final event
    // back and never deliver it.
    EXPECT_TRUE(r.body.size() >= 2 && r.body.substr(r.body.size() - 2) == "\n\n");
  }
}

// Once pieces have gone out the status can no longer change, so a failure must be told inside the
// stream. Leaving out [DONE] lets a client tell a broken reply from a finished one.
TEST_F(LocalApiHandlersTest, AFailedStreamEndsWithTheFailureEventAndNoDone) {
  struct Case {
    app::InferenceError error;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {app::InferenceError(QStringLiteral("boom")),
       R"({"error":{"message":"Exception: boom","type":"internal_error"}})"},
      {app::InferenceError(QStringLiteral("Model is not loaded"), QStringLiteral("NOT_INITIALIZED")),
       R"({"error":{"message":"Exception: Model is not loaded","type":"service_unavailable"}})"},
  };
  for (const auto& c : cases) {
    engine->failure = c.error;
    // The engine gives two pieces, "r" and "e" of "reply to abcdef", and then fails. That makes
    // three events: two of text and one error.
    engine->failAfter = 2;
    const RawResponse r = post("/v1/completions", json{{"prompt", "abcdef"}, {"stream", true}});
    EXPECT_EQ(r.status, 200);
    const auto events = sseData(r.body);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(json::parse(events[1])["choices"][0]["text"], "e");
    // Compared as text, not as parsed JSON, so key order counts too. The event has no "code",
    // unlike the reply outside a stream, which carries a null one.
    EXPECT_EQ(events[2], c.expected);
  }
  // Outside a stream the same failures are replies of their own.
  engine->failure = app::InferenceError(QStringLiteral("Model is not loaded"), QStringLiteral("NOT_INITIALIZED"));
  // failAfter is still 2, so the engine may have produced text before failing. Nothing has been
  // sent yet in a plain request, which is why the status can still be 503.
  const RawResponse notReady = post("/v1/completions", json{{"prompt", "x"}});
  EXPECT_EQ(notReady.status, 503);
  EXPECT_EQ(json::parse(notReady.body)["error"]["message"],
            "Model engine not ready — retry after the model finishes loading");
  engine->failure = app::InferenceError(QStringLiteral("boom"));
  const RawResponse failed = post("/v1/chat/completions", json{{"messages", {userMessage("x")}}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(json::parse(failed.body),
            json::parse(R"({"error":{"message":"Exception: boom","type":"internal_error","code":null}})"));
}

// What the server can leave undone without changing the answer is accepted.
TEST_F(LocalApiHandlersTest, FieldsThatNeedNothingDoneAreAccepted) {
  // These are the harmless twins of refused fields: "auto" against "required", n of 1 against 2,
  // logprobs false against true, and the type "text" against the JSON ones. A check that looked
  // only at whether a field is present would fail here.
  for (const char* fields : {R"({"tools":[{"type":"function","function":{"name":"f"}}],"tool_choice":"auto"})",
                             R"({"tools":[{"type":"function","function":{"name":"f"}}]})",
                             R"({"n":1,"logprobs":false})", R"({"response_format":{"type":"text"}})"}) {
    SCOPED_TRACE(fields);
    json body = json::parse(fields);
    body["messages"] = {userMessage("Hi")};
    const RawResponse r = post("/v1/chat/completions", body);
    EXPECT_EQ(r.status, 200) << r.body;
  }
}

// The official clients build the message from the first delta's role, and read the usage
// from a last event without choices when the request asks for it.
TEST_F(LocalApiHandlersTest, StreamsNameTheRoleFirstAndEndWithTheUsageWhenAsked) {
  // The numbers are chosen so that other ways of counting show up: a piece is worth two tokens, so
  // counting pieces gives a wrong total, and estimating the prompt "Hi" would give 1 and not 11.
  engine->tokensPerPiece = 2;
  engine->promptTokens = 11;
  for (const bool chat : {true, false}) {
    for (const bool includeUsage : {false, true}) {
      SCOPED_TRACE(std::string(chat ? "chat" : "completions") + (includeUsage ? " with usage" : ""));
      json body = {{"stream", true}, {"max_tokens", 6}, {"stream_options", {{"include_usage", includeUsage}}}};
      if (chat)
        body["messages"] = {userMessage("Hi")};
      else
        body["prompt"] = "Hi";
      const RawResponse r = post(chat ? "/v1/chat/completions" : "/v1/completions", body);
      ASSERT_EQ(r.status, 200) << r.body;
      const auto events = sseData(r.body);
      ASSERT_GE(events.size(), 4u);
      EXPECT_EQ(events.back(), "[DONE]");
      const json first = json::parse(events.front());
      if (chat) {
        // The role comes in an event of its own with empty content, so the first piece of text is
        // in the event after it. Completions have no role and start with text at once.
        EXPECT_EQ(first["choices"][0]["delta"], json::parse(R"({"role":"assistant","content":""})"));
        EXPECT_EQ(first["choices"][0]["finish_reason"], nullptr);
      } else {
        EXPECT_EQ(first["choices"][0]["text"], "r");
      }
      // Steps back over [DONE]. With usage asked for, this is the usage event and the finish
      // reason moves one place earlier; without it, the finish event is itself the last.
      const json last = json::parse(events[events.size() - 2]);
      if (includeUsage) {
        EXPECT_EQ(last["choices"], json::array());
        EXPECT_EQ(last["usage"], json::parse(R"({"prompt_tokens":11,"completion_tokens":6,"total_tokens":17})"));
        EXPECT_EQ(json::parse(events[events.size() - 3])["choices"][0]["finish_reason"], "length");
      } else {
        EXPECT_FALSE(last.contains("usage"));
        EXPECT_EQ(last["choices"][0]["finish_reason"], "length");
      }
    }
  }
  // Outside a stream the usage is the engine's count too.
  const json whole = json::parse(post("/v1/completions", json{{"prompt", "Hi"}, {"max_tokens", 6}}).body);
  // 11 prompt tokens and 6 completion tokens make 17, the same as in the stream.
  EXPECT_EQ(whole["usage"], json::parse(R"({"prompt_tokens":11,"completion_tokens":6,"total_tokens":17})"));
  EXPECT_EQ(whole["choices"][0]["finish_reason"], "length");
}

// A prompt the context cannot hold is the client's to mend, and a model unloaded under a
// request is a reason to come back later: neither is the server's own failure.
TEST_F(LocalApiHandlersTest, RefusalsBeforeTheFirstPieceCarryTheirOwnStatus) {
  // Matches the n_ctx 11 in the failure message below.
  engine->context = 11;
  struct Case {
    const char* name;
    // Run afresh before each request, after the engine has been restored, because the unload row
    // uses up the model each time.
    std::function<void()> arrange;
    int status;
    std::string code;
    std::string retryAfter;
  };
  const std::vector<Case> cases = {
      {"a prompt beyond the context",
       [&]() {
         engine->failure = app::InferenceError(
             QStringLiteral("Error: the prompt (more than 10 tokens) does not fit the context size (n_ctx 11)"));
         // Failing before the first piece means no event has been sent, so even a streaming
         // request can still get a proper 400.
         engine->failAfter = 0;
       },
       400, "context_length_exceeded", ""},
      {"the model unloaded before the first piece", [&]() { engine->unloadAfter = 0; }, 503, "model_unloaded", "5"},
  };
  for (const auto& c : cases) {
    // A streaming request has to give the same JSON error, status and headers as a plain one,
    // since its stream has not started.
    for (const bool stream : {false, true}) {
      for (const bool chat : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (stream ? " stream" : "") + (chat ? " chat" : " completions"));
        // Undoes what the previous pass did. Without a loaded model the request would be stopped
        // at the readiness gate, and a leftover failure or unload would mix the two rows.
        // arrange() must therefore come after these lines.
        engine->loaded = true;
        engine->modelPath = QStringLiteral("/models/tiny-model.gguf");
        engine->failure.reset();
        engine->unloadAfter.reset();
        c.arrange();
        json body = {{"stream", stream}};
        if (chat)
          body["messages"] = {userMessage("Hi")};
        else
          body["prompt"] = "Hi";
        RawResponse r = post(chat ? "/v1/chat/completions" : "/v1/completions", body);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.headers["content-type"], "application/json");
        EXPECT_EQ(errorCode(r), c.code);
        // Only the unloaded model asks the client to retry, after 5 seconds. For the overlong
        // prompt the header is expected to be empty, as the same request would fail again.
        EXPECT_EQ(r.headers["retry-after"], c.retryAfter);
      }
    }
  }
  // Once the stream has begun, the same ends it with an event of the error's kind.
  engine->loaded = true;
  engine->modelPath = QStringLiteral("/models/tiny-model.gguf");
  // The failure is already clear, because the last row of the loop was the unload one. The model
  // now goes away after two pieces, when the status 200 has been sent.
  engine->unloadAfter = 2;
  const RawResponse r = post("/v1/chat/completions", json{{"messages", {userMessage("Hi")}}, {"stream", true}});
  EXPECT_EQ(r.status, 200);
  const auto events = sseData(r.body);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(json::parse(events.back(), nullptr, false)["error"]["type"], "service_unavailable") << r.body;
}

// Two streams and one plain request are sent together. Their prompts use different letters, so a
// piece delivered to the wrong client would show in the text.
TEST_F(LocalApiHandlersTest, ConcurrentRequestsEachReceiveOnlyTheirOwnText) {
  // Slows the engine so that the requests overlap; 49 characters at 2 ms each keep the first one
  // busy for about a tenth of a second.
  engine->pieceDelay = std::chrono::milliseconds(2);
  const int p = port;
  auto streamOf = [p](const std::string& text) {
    return std::async(std::launch::async, [p, text]() {
      return rawExchange(p, request("POST", "/v1/completions", {}, json{{"prompt", text}, {"stream", true}}.dump()));
    });
  };
  const std::string a(40, 'a');
  const std::string b(40, 'b');
  auto first = streamOf(a);
  auto second = streamOf(b);
  auto third = std::async(std::launch::async, [p]() {
    return rawExchange(p, request("POST", "/v1/completions", {}, json{{"prompt", "ccc"}}.dump()));
  });
  // wait_for with zero seconds only asks whether a result is there. The blocking get() calls come
  // after this, when all three are ready.
  ASSERT_TRUE(waitUntil([&]() {
    return first.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
           second.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
           third.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  auto textOf = [](const RawResponse& r) {
    std::string text;
    for (const auto& data : sseData(r.body)) {
      if (data == "[DONE]") continue;
      text += json::parse(data)["choices"][0]["text"].get<std::string>();
    }
    return text;
  };
  EXPECT_EQ(textOf(first.get()), "reply to " + a);
  EXPECT_EQ(textOf(second.get()), "reply to " + b);
  EXPECT_EQ(json::parse(third.get().body)["choices"][0]["text"], "reply to ccc");
  // The engine never ran two generations at the same time: the others waited for their turn, and
  // all three still finished.
  EXPECT_EQ(engine->mostAtOnce, 1);
  EXPECT_EQ(engine->finished, 3);
}

TEST_F(LocalApiHandlersTest, AClientThatGoesAwayCancelsItsGeneration) {
  // The generation would never end by itself, so the only way for it to stop is the cancellation
  // under test.
  engine->endless = true;
  engine->pieceDelay = std::chrono::milliseconds(2);
  const int p = port;
  auto client = std::async(std::launch::async, [p]() {
    return readFirstEventThenHangUp(p, request("POST", "/v1/chat/completions", {},
                                               json{{"messages", {userMessage("go on")}}, {"stream", true}}.dump()));
  });
  ASSERT_TRUE(waitUntil([&]() { return client.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_TRUE(client.get());
  // cutShort shows that the engine was interrupted and running that it has really stopped; the
  // test needs both before it reuses the engine.
  EXPECT_TRUE(waitUntil([&]() { return engine->cutShort == 1 && engine->running == 0; }));

  // The model is free again for the next request.
  engine->endless = false;
  EXPECT_EQ(post("/v1/completions", json{{"prompt", "next"}}).status, 200);
}

// Plays scripted pieces through both endpoints, with and without streaming, and expects the same
// text, finish reason and token limit from all four.
TEST_F(LocalApiHandlersTest, StopStringsEndRepliesAndFinishReasonsSayWhy) {
  struct Case {
    const char* name;
    std::string fields;
    QStringList pieces;
    // No value means the context size is unknown, and then max_tokens is passed on without
    // clamping.
    std::optional<qint64> context;
    std::string text;
    std::string finish;
    qint64 engineMaxTokens;
  };
  // For "Hel", "lo E", "ND there" the E has to be held back until the next piece completes END,
  // which leaves "Hello ". In the opposite case "E", "N", "x" the held text turns out harmless and
  // must come out whole as "ENx". A "stop" of 5 is not refused but ignored, and the model's own
  // strings, here "</s>", apply. With a context of 4, a max_tokens of 100000 reaches the engine as
  // 4.
  const std::vector<Case> cases = {
      {"a stop string inside a piece",
       R"({"stop":"END"})",
       {"Hel", "lo E", "ND there", "more"},
       {},
       "Hello ",
       "stop",
       512},
      {"a stop string across pieces", R"({"stop":["</x>","zz"]})", {"ab", "<", "/x", "> more"}, {}, "ab", "stop", 512},
      {"the model's stop strings when none is given", R"({"stop":5})", {"ok", "</", "s>", "no"}, {}, "ok", "stop", 512},
      {"a held-back prefix that is no stop string", R"({"stop":"END"})", {"E", "N", "x"}, {}, "ENx", "stop", 512},
      {"the token limit", R"({"max_tokens":3})", {"a", "b", "c", "d", "e"}, {}, "abc", "length", 3},
      {"max_tokens clamped to the context", R"({"max_tokens":100000})", QStringList(10, QStringLiteral("x")), 4, "xxxx",
       "length", 4},
      {"a natural end below the limit", R"({"max_tokens":10})", {"a", "b"}, {}, "ab", "stop", 10},
  };
  for (const auto& c : cases) {
    // The lambda refers to c, so it is good only for requests sent during this pass of the loop.
    engine->piecesFor = [&c](const FakeEngine::Request&) { return c.pieces; };
    engine->context = c.context;
    for (const bool chat : {false, true}) {
      for (const bool stream : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (chat ? " chat" : " completions") + (stream ? " stream" : ""));
        json body = json::parse(c.fields);
        body["stream"] = stream;
        if (chat)
          body["messages"] = {userMessage("hi")};
        else
          body["prompt"] = "hi";
        const RawResponse r = post(chat ? "/v1/chat/completions" : "/v1/completions", body);
        ASSERT_EQ(r.status, 200) << r.body;
        std::string text;
        std::string finish;
        if (stream) {
          const auto events = sseData(r.body);
          ASSERT_GE(events.size(), 2u);
          EXPECT_EQ(events.back(), "[DONE]");
          for (size_t i = 0; i + 1 < events.size(); ++i) {
            const json event = json::parse(events[i]);
            const json& choice = event["choices"][0];
            if (!choice["finish_reason"].is_null()) finish = choice["finish_reason"];
            // The closing chat event has an empty delta, so a missing "content" is read as no
            // text.
            text += chat ? choice["delta"].value("content", "") : choice["text"].get<std::string>();
          }
        } else {
          const json reply = json::parse(r.body);
          const json& choice = reply["choices"][0];
          text = chat ? choice["message"]["content"] : choice["text"];
          finish = choice["finish_reason"];
        }
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(finish, c.finish);
        EXPECT_EQ(engine->requests.back().maxTokens, c.engineMaxTokens);
      }
    }
  }
  // A stop string ends the generation itself, not only the reply.
  EXPECT_EQ(engine->running, 0);
  // Three rows end on a stop string and each runs in 2 x 2 ways, which makes 12 cancelled
  // generations. The row with "</x>" counts as well, though its match is completed by the very
  // last piece.
  EXPECT_GE(engine->cutShort, 12);
}

// A plain request gets no bytes until it is done, so a client's departure cannot show up as a
// failed write and has to be noticed from the connection itself.
TEST_F(LocalApiHandlersTest, AClientThatLeavesCancelsAPlainRequestQueuedOrRunning) {
  engine->endless = true;
  engine->pieceDelay = std::chrono::milliseconds(5);
  const std::string plain = request("POST", "/v1/completions", {}, R"({"prompt":"x"})");
  const int running = connectTo(port);
  ASSERT_GE(running, 0);
  ::send(running, plain.data(), plain.size(), MSG_NOSIGNAL);
  // The first request must be running before the second is sent; otherwise either of them could
  // take the turn and the sockets' names would be wrong.
  ASSERT_TRUE(waitUntil([&]() { return engine->running == 1; }));
  const int queued = connectTo(port);
  ::send(queued, plain.data(), plain.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(waitUntil([&]() { return server().handlers()->turns()->waitingCount() == 1; }));

  // Well after its request (so not a half-close), the waiting client leaves: it never runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ::close(queued);
  // The running generation is endless and still holds the turn, so the queue can only become empty
  // because the waiting request was dropped.
  EXPECT_TRUE(waitUntil([&]() { return server().handlers()->turns()->waitingCount() == 0; }));
  // The running one's client leaves: its generation stops.
  ::close(running);
  EXPECT_TRUE(waitUntil([&]() { return engine->running == 0; }));
  // One generation was interrupted and one request recorded, both belonging to the first client:
  // the queued request never reached the engine.
  EXPECT_EQ(engine->cutShort, 1);
  EXPECT_EQ(engine->requests.size(), 1);
  // The turn must be given back after a cancellation, or later requests would wait for good.
  EXPECT_FALSE(server().handlers()->turns()->isBusy());
}

}  // namespace
}  // namespace corvelle::test
