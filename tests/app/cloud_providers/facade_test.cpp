/*
 * Tests the CloudInference facade against a scripted loopback peer: retries, the checks made
 * before a request, usage logging, attachment conversion and tool rounds. FacadeTest picks the
 * provider, key and model through CloudProviderManager, the peer supplies the replies, and collect
 * turns a stream into its items and the error that ended it. Usage rows can arrive after the
 * stream has ended, so the tests poll for them. Tool rounds also need a CloudToolHost, installed
 * before the call and removed before the host object is destroyed.
 */
#include "cloud_test_support.h"

#include "cloud_providers/cloud_tool_loop.h"
#include "cloud_providers/verovizo_provider.h"
#include "l10n/localization.h"

namespace corvelle::test {
namespace {

using T = CloudProviderErrorType;

class FacadeTest : public CloudTest {
 protected:
  // Sets up what a request needs: the base URL leading to the peer, an active provider, a key and
  // a model. The peer has to outlive the requests made after this.
  void useOpenAi(ScriptedPeer& peer) {
    pointAt(QStringLiteral("openai"), peer);
    auto& manager = CloudProviderManager::instance();
    manager.setActiveProvider(QStringLiteral("openai"));
    manager.setApiKey(QStringLiteral("openai"), QStringLiteral("sk-live-123"));
    manager.setSelectedModel(QStringLiteral("openai"), QStringLiteral("gpt-4o"));
  }
  static QList<CloudJson> ask(const char* text) { return {CloudJson{{"role", "user"}, {"content", text}}}; }
};

TEST_F(FacadeTest, RetriesOnlyBeforeOutputAndLogsTheAnswer) {
  ScriptedPeer peer;
  useOpenAi(peer);
  // The 503 arrives before any output, so the facade may ask again without the consumer noticing;
  // the second request gets the stream.
  peer.script({jsonReply(503, R"({"error":{"message":"busy"}})"),
               streamReply({delta("Hello"), delta(" world"), "data: [DONE]\n\n"})});
  auto got = collect(CloudInference::instance().completeStream(ask("Hi there")));
  ASSERT_FALSE(got.error) << got.error->toString().toStdString();
  // Two text items and a closing one that carries the finish reason.
  ASSERT_EQ(got.items.size(), 3);
  EXPECT_EQ(got.items[0].content, QStringLiteral("Hello"));
  // The reply has no usage data, so the count is an estimate. The figures here fit four characters
  // per token, rounded up: "Hello" has 5 characters and gives 2, "Hi there" has 8 and also gives
  // 2.
  EXPECT_EQ(got.items[0].tokenCount, 2);
  EXPECT_EQ(got.items[2].finishReason, QStringLiteral("stop"));  // none after [DONE] becomes stop
  EXPECT_EQ(peer.seen().size(), 2u);
  EXPECT_EQ(peer.seen()[1].headers.at("authorization"), "Bearer sk-live-123");
  // The key travels in the authorization header and must not show up in the request path.
  EXPECT_EQ(peer.seen()[1].path.find("sk-live"), std::string::npos);

  // The usage row: estimates for both counts, and a cost from the price list.
  ASSERT_TRUE(waitUntil([]() { return CloudUsageTracker::instance().getModelStats().size() == 1; }, 20000));
  const auto stats = CloudUsageTracker::instance().getModelStats()[0];
  EXPECT_EQ(stats["provider"], "openai");
  EXPECT_EQ(stats["model"], "gpt-4o");
  EXPECT_EQ(stats["input_tokens"], 2);                    // "Hi there": 8 characters
  EXPECT_EQ(stats["output_tokens"], 4);                   // 2 + 2
  EXPECT_GE(stats["avg_latency"].get<double>(), 1000.0);  // the wait is part of the latency

  // A network failure after the first piece is never retried: the consumer keeps what it has.
  peer.script({streamReply({delta("part"), "data: \xFF\n\n"}), streamReply({delta("again")})});
  got = collect(CloudInference::instance().completeStream(ask("x")));
  ASSERT_TRUE(got.error);
  // The second event contains the byte 0xFF, which cannot occur in UTF-8; the client reports this
  // as a network error after "part" has already been delivered.
  EXPECT_EQ(got.error->type, T::networkError);
  ASSERT_EQ(got.items.size(), 1);
  EXPECT_EQ(got.items[0].content, QStringLiteral("part"));
  // The peer's log is not cleared by a new script: two requests from the first stream plus this
  // one make 3, and a retry would have made it 4.
  EXPECT_EQ(peer.seen().size(), 3u);

  // A rate limit without a retry delay fails at once.
  peer.script({jsonReply(429, R"({"error":{"message":"slow"}})")});
  got = collect(CloudInference::instance().completeStream(ask("x")));
  EXPECT_EQ(got.error->type, T::rateLimited);
  EXPECT_EQ(peer.seen().size(), 4u);
}

// A reply's token counts that cannot be real (negative, past 2^31, or what a 64-bit count
// wraps to) are replaced by the estimates, so the usage log's sums stay readable.
TEST_F(FacadeTest, ImpossibleTokenCountsAreEstimated) {
  ScriptedPeer peer;
  useOpenAi(peer);
  const auto withUsage = [](const char* prompt, const char* completion) {
    // The usage comes in an event of its own with no choices. The counts are pasted in as raw
    // digits so that values too large for an ordinary integer reach the parser unchanged.
    return streamReply({delta("Hello"),
                        sse(std::string(R"({"choices":[],"usage":{"prompt_tokens":)") + prompt +
                            R"(,"completion_tokens":)" + completion + "}}"),
                        "data: [DONE]\n\n"});
  };
  // 18446744073709551615 is 2^64 - 1, which turns into -1 in a signed 64-bit count;
  // 9223372036854775807 is 2^63 - 1, and 2147483648 is 2^31, one above the largest 32-bit int. The
  // third reply is plausible and must be taken as it is.
  peer.script(
      {withUsage("-5", "18446744073709551615"), withUsage("9223372036854775807", "2147483648"), withUsage("7", "3")});
  for (int i = 0; i < 3; ++i) {
    const auto got = collect(CloudInference::instance().completeStream(ask("Hi there")));
    ASSERT_FALSE(got.error) << got.error->toString().toStdString();
  }
  // The wait is for all three messages, not just for a row, because the sums below would be too
  // small if one were still to come. The empty check protects the access to stats[0].
  ASSERT_TRUE(waitUntil(
      []() {
        const auto stats = CloudUsageTracker::instance().getModelStats();
        return !stats.empty() && stats[0]["message_count"] == 3;
      },
      20000));
  const auto stats = CloudUsageTracker::instance().getModelStats()[0];
  EXPECT_EQ(stats["input_tokens"], 2 + 2 + 7);   // the estimate of "Hi there" twice, then the reply's 7
  EXPECT_EQ(stats["output_tokens"], 2 + 2 + 3);  // the estimate of "Hello" twice, then the reply's 3
  const auto today = CloudUsageTracker::instance().getTodaySummary();
  EXPECT_EQ(today["message_count"], 3);
  EXPECT_EQ(today["total_input"], 11);
}

TEST_F(FacadeTest, ChecksBeforeAnyRequest) {
  // The reset in SetUp leaves no active provider, so the stream fails at its first check.
  auto got = collect(CloudInference::instance().completeStream(ask("x")));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message,
            QStringLiteral("No cloud provider selected. Please configure a cloud AI provider in settings."));
  EXPECT_EQ(CloudInference::instance().getErrorMessage(*got.error), got.error->message);

  CloudProviderManager::instance().setActiveProvider(QStringLiteral("anthropic"));
  got = collect(CloudInference::instance().completeStream(ask("x")));
  EXPECT_EQ(got.error->type, T::invalidApiKey);
  EXPECT_EQ(got.error->message,
            QStringLiteral("No API key configured for Anthropic. Please add your API key in settings."));
  // For a bad key getErrorMessage gives its own advice with the provider's name, unlike the case
  // above, where the error's message is passed through.
  EXPECT_EQ(CloudInference::instance().getErrorMessage(*got.error),
            QStringLiteral("Invalid API key. Please check your Anthropic API key in settings."));

  // The hosted assistant needs no key, and says plainly that this build cannot reach it.
  CloudProviderManager::instance().setActiveProvider(QStringLiteral("managed"));
  // Ready means here that nothing has to be configured; the failure shows up when a stream is
  // actually run.
  EXPECT_TRUE(await(CloudInference::instance().isReady()));
  got = collect(CloudInference::instance().completeStream(ask("x")));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->type, T::unknown);
  EXPECT_EQ(got.error->message,
            QStringLiteral("Corvelle (free) error: The free hosted assistant is not available in this build."));

  // In German: the app's own words change, the provider's message stays as it came.
  struct English {
    // The language is process-wide. Restoring it in a destructor also covers a failed ASSERT,
    // which returns from the test early and would leave later tests in German.
    ~English() { app::Localization::instance().apply(QLocale(QStringLiteral("en"))); }
  } english;
  app::Localization::instance().apply(QLocale(QStringLiteral("de")));
  got = collect(CloudInference::instance().completeStream(ask("x")));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message,
            QStringLiteral("Corvelle (free)-Fehler: The free hosted assistant is not available in this build."));
  CloudProviderManager::instance().setActiveProvider(QStringLiteral("anthropic"));
  got = collect(CloudInference::instance().completeStream(ask("x")));
  EXPECT_EQ(got.error->message, QStringLiteral("F\u00fcr Anthropic ist kein API-Schl\u00fcssel eingerichtet. "
                                               "F\u00fcgen Sie Ihren API-Schl\u00fcssel in den Einstellungen hinzu."));
  EXPECT_EQ(CloudInference::instance().getErrorMessage(*got.error),
            QStringLiteral(
                "Ung\u00fcltiger API-Schl\u00fcssel. Bitte pr\u00fcfen Sie Ihren Anthropic-API-Schl\u00fcssel in den "
                "Einstellungen."));
}

TEST_F(FacadeTest, CurrentAttachmentsGoToTheLastUserMessageOnly) {
  const QList<CloudMessageImage> images{{QStringLiteral("/9j/4AAQ"), QStringLiteral("image/jpeg")}};
  const QList<CloudMessageAudio> audio{{QStringLiteral("AAAA"), QStringLiteral("audio/wav")}};
  // This entry has no role and its image list holds a number next to a PNG string. The role falls
  // back to user and the number is skipped, so one history image and one current image give the 2
  // expected below.
  QList<CloudJson> history{CloudJson{{"content", "look"}, {"images", {"iVBORw0KGgo=", 5}}}};
  auto converted = CloudInference::convertMessages(history, images, audio);
  ASSERT_EQ(converted.size(), 1);
  EXPECT_EQ(converted[0].role, QStringLiteral("user"));
  ASSERT_EQ(converted[0].images->size(), 2);
  EXPECT_EQ(converted[0].images->at(0).mimeType, QStringLiteral("image/png"));
  EXPECT_EQ(converted[0].images->at(1).mimeType, QStringLiteral("image/jpeg"));
  EXPECT_EQ(converted[0].audio->size(), 1);
  history.append(CloudJson{{"role", "assistant"}, {"content", "ok"}});
  converted = CloudInference::convertMessages(history, images, audio);
  // The last message is now the assistant's, and it receives neither kind of attachment although
  // both were passed again.
  EXPECT_EQ(converted[1].images, std::nullopt);
  EXPECT_EQ(converted[1].audio, std::nullopt);
}

// Stands in for the tool registry and executor.
class TestToolHost : public CloudToolHost {
 public:
  QList<CloudToolSpec> enabledTools() const override {
    return {{QStringLiteral("clock"), QStringLiteral("The time"), CloudJson{{"type", "object"}}}};
  }
  QCoro::Task<CloudToolOutcome> executeTool(QString name, CloudJson, CloudToolConfirmation) override {
    // The count goes up before the throw, so a failing tool is included in runs.
    ++runs;
    // Because this function is a coroutine, the exception reaches the caller when it awaits the
    // task, not at the call itself.
    if (name == QLatin1String("broken")) throw std::runtime_error("it broke");
    co_return CloudToolOutcome{true, QStringLiteral("12:00")};
  }
  int runs = 0;
};

// Builds one model reply with calls c0, c1 and so on. The second call names the tool "broken", so
// toolCalls(1) contains a working call alone. The arguments are not valid JSON on purpose.
std::string toolCalls(int count) {
  std::string calls;
  for (int i = 0; i < count; ++i)
    calls += std::string(i ? "," : "") + R"({"id":"c)" + std::to_string(i) +
             R"(","type":"function","function":{"name":")" + (i == 1 ? "broken" : "clock") +
             R"(","arguments":"not json"}})";
  return R"({"choices":[{"message":{"content":"thinking","tool_calls":[)" + calls + "]}}]}";
}

TEST_F(FacadeTest, ToolRoundsAnswerEveryCall) {
  ScriptedPeer peer;
  useOpenAi(peer);
  TestToolHost host;
  CloudToolHost::setInstance(&host);
  // Three replies for three requests: the tool calls, a blank answer that makes the loop ask
  // again, and the final text.
  peer.script({jsonReply(200, toolCalls(12)), jsonReply(200, R"({"choices":[{"message":{"content":"  "}}]})"),
               jsonReply(200, R"({"choices":[{"message":{"content":"It is noon."}}]})")});
  const auto got = collect(CloudInference::instance().completeStreamWithTools(ask("time?")));
  // The host is a local object, so the global pointer is cleared before the first ASSERT, which
  // could leave the test early.
  CloudToolHost::setInstance(nullptr);
  ASSERT_FALSE(got.error) << got.error->toString().toStdString();
  // Ten progress lines, one for each call that was run, and the final answer.
  ASSERT_EQ(got.items.size(), 11);
  EXPECT_EQ(got.items[0].content, QStringLiteral("\U0001F527 Using clock\u2026\n"));
  EXPECT_EQ(got.items[10].content, QStringLiteral("It is noon."));
  EXPECT_EQ(got.items[10].finishReason, QStringLiteral("stop"));
  // Of the 12 calls the first 10 run, the failing one among them; c10 and c11 are over the limit.
  EXPECT_EQ(host.runs, 10);

  const auto seen = peer.seen();
  ASSERT_EQ(seen.size(), 3u);
  const auto first = CloudJson::parse(seen[0].body);
  EXPECT_EQ(first["tools"][0]["function"]["name"], "clock");
  EXPECT_EQ(first["stream"], false);
  EXPECT_TRUE(first.contains("max_tokens"));
  const auto second = CloudJson::parse(seen[1].body);
  const auto& messages = second["messages"];
  // user, assistant with all 12 calls, then one result for every call.
  ASSERT_EQ(messages.size(), 14u);
  EXPECT_EQ(messages[1]["tool_calls"].size(), 12u);
  // Arguments that could not be parsed go back to the model as an empty object.
  EXPECT_EQ(messages[1]["tool_calls"][0]["function"]["arguments"], "{}");
  EXPECT_EQ(messages[2]["content"], "12:00");
  EXPECT_EQ(messages[3]["content"], "Tool error: it broke");
  // The result of call n stands at messages[2 + n], so index 13 belongs to c11. Even a call that
  // was not run gets its answer, which keeps calls and results paired.
  EXPECT_EQ(messages[13]["tool_call_id"], "c11");
  EXPECT_EQ(messages[13]["content"], "Tool error: not run, more than 10 tool calls in one round");
}

TEST_F(FacadeTest, ToolLoopLimitsAndErrors) {
  int asked = 0;
  // The loop needs no provider here: the first callback plays the model and the second runs a
  // tool.
  CloudToolLoop blank(
      [&](QList<CloudMessage>) -> QCoro::Task<CloudToolTurn> {
        ++asked;
        co_return CloudToolTurn{QStringLiteral(" \n"), {}};
      },
      [](CloudToolCall) -> QCoro::Task<CloudToolResult> { co_return CloudToolResult{}; });
  auto records = collectLoop(blank);
  ASSERT_EQ(records.size(), 1);
  // A blank answer is asked for again twice, so three requests in all, before a placeholder text
  // is given out as the single record.
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(records[0].content.startsWith(QLatin1String("_(The model didn't return a response")));

  CloudToolLoop endless(
      [](QList<CloudMessage>) -> QCoro::Task<CloudToolTurn> {
        co_return CloudToolTurn{QStringLiteral("again"),
                                {{QStringLiteral("1"), QStringLiteral("t"), CloudJson::object()}}};
      },
      [](CloudToolCall call) -> QCoro::Task<CloudToolResult> {
        co_return CloudToolResult{call.id, call.name, {}, false};
      });
  records = collectLoop(endless);
  // Five rounds give a progress line each, and the sixth record closes the stream with the model's
  // last text and the note about the limit.
  ASSERT_EQ(records.size(), 6);
  EXPECT_EQ(records.last().content, QStringLiteral("again\n\n_(stopped after 5 tool rounds)_"));
  // The reason is length and not stop, so a consumer can tell a cut-off loop from a finished
  // answer.
  EXPECT_EQ(records.last().finishReason, QStringLiteral("length"));

  // A 401 on the second round ends the stream after the first round's progress line.
  ScriptedPeer peer;
  useOpenAi(peer);
  TestToolHost host;
  CloudToolHost::setInstance(&host);
  // toolCalls(1) holds just the working clock call, so the first round succeeds and the error can
  // come from nothing but the second request.
  peer.script({jsonReply(200, toolCalls(1)), jsonReply(401, R"({"error":{"message":"revoked"}})")});
  const auto got = collect(CloudInference::instance().completeStreamWithTools(ask("time?")));
  CloudToolHost::setInstance(nullptr);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->type, T::invalidApiKey);
  EXPECT_EQ(got.items.size(), 1);
}

}  // namespace
}  // namespace corvelle::test
