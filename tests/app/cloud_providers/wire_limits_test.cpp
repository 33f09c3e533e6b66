// The cloud wire against peers that send without end or redirect: each size limit aborts the
// request with the catalogue's text and keeps what came before it; a redirect on the
// request's own origin is followed to the stream it leads to.

#include "cloud_test_support.h"

#include "cloud_providers/anthropic_provider.h"
#include "cloud_providers/cloud_tool_host.h"
#include "cloud_providers/google_provider.h"
#include "cloud_providers/managed_onboarding_provider.h"
#include "cloud_providers/openai_providers.h"
#include "cloud_providers/verovizo_provider.h"
#include "l10n/gen/app_localizations.h"

#include <functional>

namespace corvelle::test {
namespace {

// A loopback peer that answers every POST with `opening`, then after a pause `unit` again and
// again until the client goes away. The body's type is one the server does not compress: its
// compressor would hold an endless run of repeats back.
class EndlessPeer {
 public:
  EndlessPeer(std::string opening, std::string unit, std::string contentType = "application/octet-stream") {
    _peer.server.Post(".*", [this, opening, unit, contentType](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(contentType, [this, opening, unit](size_t offset, httplib::DataSink& sink) {
        if (offset == 0 && !sink.write(opening.data(), opening.size())) return false;
        // The opening reaches the client as a piece of its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // A short rest between writes, so that the peer does not take the CPU from the client.
        while (sink.write(unit.data(), unit.size())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        _closed = true;
        return false;
      });
    });
    _peer.start();
  }
  QString url(const QString& path = QString()) const { return _peer.url(path); }
  bool closed() const { return _closed; }

 private:
  std::atomic<bool> _closed = false;  // before the peer, so it outlives the peer's thread
  HttpPeer _peer;
};

std::string repeated(const std::string& unit, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += unit;
  return all;
}

class WireLimits : public CloudTest {
 protected:
  void useOpenAi(const QString& baseUrl) {
    Preferences::instance().setString(QStringLiteral("cloud.openai_base_url"), baseUrl);
    auto& manager = CloudProviderManager::instance();
    manager.setActiveProvider(QStringLiteral("openai"));
    manager.setApiKey(QStringLiteral("openai"), QStringLiteral("sk-live-123"));
    manager.setSelectedModel(QStringLiteral("openai"), QStringLiteral("gpt-4o"));
  }
  static QList<CloudJson> ask() { return {CloudJson{{"role", "user"}, {"content", "Hi"}}}; }
};

TEST_F(WireLimits, APeerSendingWithoutEndIsCutAtALimitAndWhatCameBeforeStays) {
  struct Case {
    const char* name;
    std::string opening, unit;
    std::function<void(CloudWireLimits&)> shorten;
    bool someText;  // text arrived before the limit
  };
  const std::string text(1000, 'x');
  const std::vector<Case> cases = {
      {"text without end", delta("first"), repeated(delta(text), 16),
       [](CloudWireLimits& l) { l.replyChars = 64 * 1024; }, true},
      {"events without text", delta("first"), repeated(sse(R"({"choices":[]})") + ": keep-alive\n", 400),
       [](CloudWireLimits& l) { l.bodyBytes = 1 << 20; }, true},
      {"one line without end", R"(data: {"choices":[{"delta":{"content":")", repeated(text, 16),
       [](CloudWireLimits& l) { l.lineBytes = 64 * 1024; }, false},
      // The same line under the default limits: the line limit comes first.
      {"one line at the defaults", R"(data: {"choices":[{"delta":{"content":")", std::string(64 * 1024, 'y'),
       [](CloudWireLimits&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloudWireLimits() = CloudWireLimits{};
    c.shorten(cloudWireLimits());
    EndlessPeer peer(c.opening, c.unit);
    useOpenAi(peer.url());
    const auto got = collect(CloudInference::instance().completeStream(ask()), 0, 60000);
    ASSERT_TRUE(got.error) << (got.otherError ? *got.otherError : std::string());
    EXPECT_EQ(got.error->message, AppLocalizations::current().cloudReplyTooLarge());
    // The person sees the limit's own text, not a network error.
    EXPECT_EQ(CloudInference::instance().getErrorMessage(*got.error), AppLocalizations::current().cloudReplyTooLarge());
    ASSERT_EQ(!got.items.isEmpty(), c.someText);
    if (c.someText) {
      EXPECT_EQ(got.items.first().content, QStringLiteral("first"));
      qsizetype received = 0;
      for (const auto& item : got.items) received += item.content.size();
      EXPECT_LE(received, cloudWireLimits().replyChars);
    }
    // The request was aborted: the peer's next write fails.
    EXPECT_TRUE(waitUntil([&] { return peer.closed(); }, 30000));
  }
}

// A non-streamed tool turn reads its whole body: the body limit holds there too.
TEST_F(WireLimits, ANonStreamedBodyWithoutEndIsCut) {
  cloudWireLimits().bodyBytes = 1 << 20;
  EndlessPeer peer(R"({"choices":[{"message":{"content":")", std::string(16384, 'z'));
  useOpenAi(peer.url());
  OpenAIProvider provider;
  CloudCompletionOptions options;
  options.model = QStringLiteral("gpt-4o");
  std::optional<CloudProviderException> failure;
  auto run = [](QCoro::Task<CloudToolTurn> turn, std::optional<CloudProviderException>* out) -> QCoro::Task<> {
    try {
      co_await std::move(turn);
    } catch (const CloudProviderException& e) {
      *out = e;
    }
  };
  ASSERT_TRUE(runTask(
      run(provider.completeWithTools(QStringLiteral("k"), userSays(QStringLiteral("x")), options), &failure), 60000));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message, AppLocalizations::current().cloudReplyTooLarge());
  EXPECT_TRUE(waitUntil([&] { return peer.closed(); }, 30000));
}

// A 307 to another path of the same origin, then the stream: the answer is the stream's, with
// the key kept (a provider with a key) and with the proxy's own-origin rule.
TEST_F(WireLimits, ARedirectOnTheSameOriginLeadsToTheStream) {
  ScriptedPeer peer;
  ScriptedReply moved;
  moved.status = 307;
  moved.headers = {{"Location", "/moved/v1/chat/completions"}};
  moved.pieces = {R"({"note":"moved"})"};
  const ScriptedReply answer = streamReply({delta("Hello"), delta(" there"), "data: [DONE]\n\n"});

  OpenAIProvider openai;
  pointAt(QStringLiteral("openai"), peer);
  HostedProxyProvider proxy(peer.url(), QStringLiteral("groq"));
  CloudCompletionOptions options;
  options.model = QStringLiteral("gpt-4o");
  for (CloudProvider* provider : std::initializer_list<CloudProvider*>{&openai, &proxy}) {
    SCOPED_TRACE(provider->providerName().toStdString());
    peer.script({moved, answer});
    const auto before = peer.seen().size();
    const auto got =
        collect(provider->completeStream(QStringLiteral("sk-live-123"), userSays(QStringLiteral("Hi")), options));
    ASSERT_FALSE(got.error) << got.error->toString().toStdString();
    ASSERT_FALSE(got.otherError) << *got.otherError;
    ASSERT_EQ(got.items.size(), 3);
    EXPECT_EQ(got.items[0].content + got.items[1].content, QStringLiteral("Hello there"));
    EXPECT_TRUE(got.items[2].isDone);
    const auto seen = peer.seen();
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_EQ(seen.back().path, "/moved/v1/chat/completions");
    EXPECT_EQ(seen.back().body, seen[before].body);
  }
}

// Counts the tools the model asked to run.
class CountingToolHost : public CloudToolHost {
 public:
  QList<CloudToolSpec> enabledTools() const override {
    return {{QStringLiteral("clock"), QStringLiteral("The time"), CloudJson{{"type", "object"}}}};
  }
  QCoro::Task<CloudToolOutcome> executeTool(QString, CloudJson, CloudToolConfirmation) override {
    ++runs;
    co_return CloudToolOutcome{true, QStringLiteral("12:00")};
  }
  int runs = 0;
};

// A non-streamed turn carries the whole answer in one body, far below the body limit: its
// text and its tool call's arguments get the streamed reply's limit, and no tool runs.
TEST_F(WireLimits, ANonStreamedAnswerPastTheReplyLimitEndsTheTurn) {
  cloudWireLimits().replyChars = 64 * 1024;
  const std::string big(70 * 1024, 'w');
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"text", R"({"choices":[{"message":{"content":")" + big + R"("}}]})"},
      {"tool-call arguments",
       R"({"choices":[{"message":{"content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"clock","arguments":"{\"q\":\")" +
           big + R"(\"}"}}]}}]})"},
  };
  ScriptedPeer peer;
  useOpenAi(peer.url());
  CountingToolHost host;
  CloudToolHost::setInstance(&host);
  const std::shared_ptr<void> unset(nullptr, [](void*) { CloudToolHost::setInstance(nullptr); });
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    peer.script({jsonReply(200, body), jsonReply(200, R"({"choices":[{"message":{"content":"done"}}]})")});
    const auto got = collect(CloudInference::instance().completeStreamWithTools(ask()));
    ASSERT_TRUE(got.error) << "the turn ended as an answer";
    EXPECT_EQ(got.error->message, AppLocalizations::current().cloudReplyTooLarge());
    for (const auto& item : got.items) EXPECT_LT(item.content.size(), 1024);
  }
  EXPECT_EQ(host.runs, 0);
}

// A whole body far below the body limit that holds countless tiny values: the non-streamed
// turn every wire shares refuses it once it passes the value limit, instead of building it.
TEST_F(WireLimits, AWholeBodyOfCountlessTinyValuesIsRefused) {
  cloudWireLimits().bodyValues = 10000;
  std::string junk = "[";
  for (int i = 0; i < 20000; ++i) junk += i ? ",{}" : "{}";
  ScriptedPeer peer;
  peer.script({jsonReply(200, R"({"choices":[{"message":{"content":"hi"}}],"junk":)" + junk + "]}")});
  OpenAIProvider provider;
  pointAt(QStringLiteral("openai"), peer);
  CloudCompletionOptions options;
  options.model = QStringLiteral("gpt-4o");
  std::optional<CloudProviderException> failure;
  std::optional<CloudToolTurn> answer;
  auto run = [](QCoro::Task<CloudToolTurn> turn, std::optional<CloudProviderException>* out,
                std::optional<CloudToolTurn>* got) -> QCoro::Task<> {
    try {
      *got = co_await std::move(turn);
    } catch (const CloudProviderException& e) {
      *out = e;
    }
  };
  ASSERT_TRUE(runTask(
      run(provider.completeWithTools(QStringLiteral("k"), userSays(QStringLiteral("x")), options), &failure, &answer),
      15000));
  ASSERT_TRUE(failure) << "answered: " << (answer ? answer->content.toStdString() : std::string());
  EXPECT_EQ(failure->message, AppLocalizations::current().cloudReplyTooLarge());
}

// An error whose message is a megabyte: the failure keeps its kind and a message short
// enough for a snack bar and the failed reply.
TEST_F(WireLimits, AHugeErrorMessageIsCutToAReadableLength) {
  ScriptedPeer peer;
  OpenAIProvider provider;
  pointAt(QStringLiteral("openai"), peer);
  const std::string huge = "Invalid key " + std::string(1 << 20, 'k');
  CloudCompletionOptions options;
  options.model = QStringLiteral("gpt-4o");
  for (const ScriptedReply& reply : {jsonReply(401, R"({"error":{"message":")" + huge + R"("}})"),
                                     streamReply({delta("Hal"), sse(R"({"error":{"message":")" + huge + R"("}})")})}) {
    SCOPED_TRACE(reply.status);
    peer.script({reply});
    const auto got =
        collect(provider.completeStream(QStringLiteral("sk-live-123"), userSays(QStringLiteral("Hi")), options));
    ASSERT_TRUE(got.error);
    EXPECT_TRUE(got.error->message.startsWith(QStringLiteral("Invalid key kkk")));
    EXPECT_LE(got.error->message.size(), 2001);
    EXPECT_LE(got.error->responseBody.value_or(QString()).size(), 64 * 1024);
  }
}

// A peer that answers a stream with an error status and then stalls in the error's body:
// every provider's stream ends within the pause limit instead of waiting for ever.
TEST_F(WireLimits, AnErrorBodyThatStallsEndsTheStream) {
  cloudWireLimits().streamIdle = std::chrono::milliseconds(400);
  OpenAIProvider openai;
  AnthropicProvider anthropic;
  GoogleProvider google;
  VeroVizoProvider gateway;
  ScriptedPeer peer;
  HostedProxyProvider proxy(peer.url(), QStringLiteral("groq"));
  gateway.setBaseUrl(peer.url());
  pointAt(QStringLiteral("openai"), peer);
  pointAt(QStringLiteral("anthropic"), peer);
  pointAt(QStringLiteral("google"), peer, QStringLiteral("/v1beta"));
  ScriptedReply stalled = jsonReply(500, R"({"error":{"message":"bro)");
  stalled.pauseAfterMs = 60000;
  peer.script({stalled});
  CloudCompletionOptions options;
  options.model = QStringLiteral("gpt-4o");
  for (CloudProvider* provider :
       std::initializer_list<CloudProvider*>{&openai, &anthropic, &google, &gateway, &proxy}) {
    SCOPED_TRACE(provider->providerName().toStdString());
    const auto got = collect(
        provider->completeStream(QStringLiteral("sk-live-123"), userSays(QStringLiteral("Hi")), options), 0, 10000);
    ASSERT_FALSE(got.otherError) << *got.otherError;
    EXPECT_TRUE(got.error) << "the stream did not end";
    EXPECT_TRUE(got.items.isEmpty());
  }
}

}  // namespace
}  // namespace corvelle::test
