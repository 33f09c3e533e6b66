// The server runner against loopback peers on both protocols and the cloud runner against a
// loopback provider: the speeds from what the servers report, the headers, the validity rule
// and failures.

#include "../cloud_providers/cloud_test_support.h"
#include "benchmarks/server_benchmark_runners.h"
#include "common/http_peer.h"
#include "runner_events.h"

#include <QElapsedTimer>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvelle::test {
namespace {

using app::BenchmarkRepComplete;
using app::BenchmarkRuntimeType;
using app::OllamaBenchmarkRunner;
using app::OllamaProfile;
using app::OnlineBackendType;

// A loopback server that answers every chat request with the same lines, the first after
// a pause (so the first token comes at a measurable time), and keeps each request.
class StreamPeer {
 public:
  // Replayed in order to a request while `status` is 200. The strings go out as they are, so each
  // one carries its own line ending. The handler reads this field without a lock, so change it
  // only while no request is under way.
  std::vector<std::string> lines;
  // Any value but 200 answers with a small JSON error and sends none of the lines.
  int status = 200;
  int firstPauseMs = 40;
  // Slept after each line, the last included, which puts a floor under the decode time the client
  // can measure: 20 lines at 2 ms take at least 38 ms from the first to the last.
  int gapMs = 1;
  int stallMs = 0;  // after the lines, before the end

  // The peer is listening when the constructor returns, yet tests set the fields afterwards: the
  // handler reads them anew for each request. It captures `this`, and the mutex member keeps the
  // object from being copied or moved away from under it.
  StreamPeer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      {
        // Requests are handled on the server's own threads while the test thread reads the list
        // through `seen()`.
        std::lock_guard lock(_mutex);
        SeenRequest seen{req.method, req.path, {}, req.body, {}};
        for (const auto& [k, v] : req.headers) {
          // Header names ignore case in HTTP, so they are stored in lower case and a test can look
          // up "authorization" however the client spelled it. If a name is repeated, the last
          // value stays.
          std::string name = k;
          for (auto& c : name) c = char(std::tolower(c));
          seen.headers[name] = v;
        }
        // Recorded before the status is looked at, so refused requests count too; the failure test
        // relies on that to show that one request was made.
        _seen.push_back(seen);
      }
      res.status = status;
      if (status != 200) {
        res.set_content(R"({"error":"the model is not here"})", "application/json");
        return;
      }
      // The content provider runs after this handler has returned, so it gets its own copies. That
      // also lets a test refill `lines` between two runs.
      const auto body = lines;
      const int pause = firstPauseMs, gap = gapMs, stall = stallMs;
      // The path tells the protocols apart: `/v1/chat/completions` is answered as server-sent
      // events, `/api/chat` as one JSON object a line.
      const char* type = req.path.find("/v1/") == 0 ? "text/event-stream" : "application/x-ndjson";
      // httplib calls a chunked provider again until it reports the end. This one sends the whole
      // reply in a single call and closes it with `sink.done()`.
      res.set_chunked_content_provider(type, [body, pause, gap, stall](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        for (const auto& line : body) {
          // A failed write means the client has gone; returning false drops the rest of the reply.
          if (!sink.write(line.data(), line.size())) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(gap));
        }
        // Waits in slices of 50 ms, at most 160 of them for a stall of 8000, and stops as soon as
        // the client disconnects. One long sleep would keep the server thread busy after a
        // cancelled run.
        for (int waited = 0; waited < stall && sink.is_writable(); waited += 50)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sink.done();
        return true;
      });
    };
    // One request a connection: a stream the client left early never holds up the next.
    _peer.server.set_keep_alive_max_count(1);
    _peer.server.set_read_timeout(1, 0);
    // The pattern takes any path, so a request to a wrong one is still recorded and fails the
    // test's path check with the path in view.
    _peer.server.Post(".*", handler);
    _peer.start();
  }
  // Hands out a copy made under the lock, so the caller can go through it while requests still
  // arrive.
  std::vector<SeenRequest> seen() {
    std::lock_guard lock(_mutex);
    return _seen;
  }
  QString url() const { return _peer.url(); }

 private:
  HttpPeer _peer;
  std::mutex _mutex;
  std::vector<SeenRequest> _seen;
};

// One line of an Ollama stream that is not the last. The `thinking` key is there only when it has
// text; `ollamaChunk("", "ponder")` gives a chunk with empty content and thinking alone.
std::string ollamaChunk(const std::string& content, const std::string& thinking = {}) {
  nlohmann::json c{{"message", {{"role", "assistant"}, {"content", content}}}, {"done", false}};
  if (!thinking.empty()) c["message"]["thinking"] = thinking;
  return c.dump() + "\n";
}

// The closing line of an Ollama stream. An empty optional leaves its key out altogether instead of
// writing zero or null, so a test can play a server that reports no counts. The duration is in
// nanoseconds: 2000000000 is 2 s.
std::string ollamaDone(std::optional<int> promptEval, std::optional<int> eval, std::optional<long long> durationNs) {
  nlohmann::json c{{"message", {{"role", "assistant"}, {"content", ""}}}, {"done", true}};
  if (promptEval) c["prompt_eval_count"] = *promptEval;
  if (eval) c["eval_count"] = *eval;
  if (durationNs) c["eval_duration"] = *durationNs;
  return c.dump() + "\n";
}

// Going through the JSON library quotes and escapes the text, so `word ` ends up as
// `{"content":"word "}`. The blank line at the end is what closes a server-sent event.
std::string sseDelta(const std::string& text) {
  return R"(data: {"choices":[{"delta":{"content":)" + nlohmann::json(text).dump() + "}}]}\n\n";
}

// The host is the bare loopback address; the runner adds the path for the protocol. Without `auth`
// the credential stays unset, which is a different case from one made of blanks.
OllamaProfile profileFor(const StreamPeer& peer, OnlineBackendType type, std::optional<QString> auth = std::nullopt) {
  OllamaProfile p;
  p.id = QStringLiteral("lab");
  p.name = QStringLiteral("Lab box");
  p.host = peer.url();
  p.backendType = type;
  p.authValue = std::move(auth);
  return p;
}

class ServerRunnerTest : public CloudTest {};

TEST_F(ServerRunnerTest, OllamaSpeedsComeFromTheServersCounts) {
  StreamPeer peer;
  // Forty chunks give four live updates at one per ten, before the server's own count is known.
  for (int i = 0; i < 40; ++i) peer.lines.push_back(ollamaChunk("abcdef"));
  peer.lines.push_back(ollamaDone(77, 128, 2000000000LL));
  // The blanks around the credential have to be trimmed: the header is checked below as exactly
  // `Bearer sk-lab`.
  auto profile = profileFor(peer, OnlineBackendType::ollama, QStringLiteral("  sk-lab  "));
  profile.additionalHeaders = app::HeaderMap{{QStringLiteral("X-Lab"), QStringLiteral("1")}};
  OllamaBenchmarkRunner runner(QStringLiteral("llama3:8b"), profile);
  // The arguments are prompt tokens, tokens to generate and repetitions. The 128 comes back as
  // `num_predict` in the request and the 2 as the number of requests.
  const RunEvents events = runToEnd(runner, customConfig(512, 128, 2));
  ASSERT_TRUE(events.result()) << events.error().toStdString();

  const auto reps = events.of<BenchmarkRepComplete>();
  ASSERT_EQ(reps.size(), 2);
  for (const auto& rep : reps) {
    // 128 tokens in 2 s of the server's own time, whatever the wall clock says.
    EXPECT_DOUBLE_EQ(rep.generationTokensPerSecond, 64.0);
    // Asserted, not just expected, because the next check divides by it.
    ASSERT_GT(rep.ttftMs, 0);
    // The server's 77 prompt tokens, not the configured 512.
    EXPECT_DOUBLE_EQ(rep.promptTokensPerSecond, 77.0 / (rep.ttftMs / 1000.0));
  }
  // Every 10th chunk counts its pieces; once the count is known one more update carries it.
  EXPECT_EQ(events.liveUpdates(),
            (QList<std::pair<int, int>>{
                {0, 10}, {0, 20}, {0, 30}, {0, 40}, {0, 128}, {1, 10}, {1, 20}, {1, 30}, {1, 40}, {1, 128}}));

  const auto r = *events.result();
  // The id carries the prefix `ollama:` before the model name, and the name's own colon stays as
  // it is.
  EXPECT_EQ(r.modelId, QStringLiteral("ollama:llama3:8b"));
  EXPECT_EQ(r.modelSize, QStringLiteral("—"));
  EXPECT_EQ(r.runtimeType, BenchmarkRuntimeType::ollama);
  EXPECT_EQ(r.providerName, QStringLiteral("Lab box"));
  EXPECT_EQ(r.repetitions, 2);
  EXPECT_DOUBLE_EQ(r.tokenGenerationSpeed, 64.0);
  // The model runs in another process that reports neither memory nor heat, so these fields hold
  // their neutral values.
  EXPECT_EQ(r.peakMemoryMB, 0);
  EXPECT_EQ(r.thermalAtStart, QStringLiteral("unknown"));

  const auto seen = peer.seen();
  // Two repetitions make exactly two requests, so an extra warm-up request would fail here.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/api/chat");
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer sk-lab");
  EXPECT_EQ(seen[0].headers.at("x-lab"), "1");
  const auto body = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(body["model"], "llama3:8b");
  EXPECT_EQ(body["stream"], true);
  // The whole object is compared, so an option added to or dropped from the request fails the
  // test, not only a changed value.
  EXPECT_EQ(body["options"], (nlohmann::json{{"temperature", 0.0}, {"num_predict", 128}, {"think", false}}));
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  EXPECT_EQ(body["messages"][0]["content"], app::benchmarkPrompt(customConfig(512, 128, 2)).toStdString());
}

TEST_F(ServerRunnerTest, OllamaWithoutCountsFallsBackToPiecesAndHasNoPromptFigure) {
  StreamPeer peer;
  // With no duration from the server the wall clock decides, so the gaps have to be long enough to
  // measure.
  peer.gapMs = 2;
  // A thinking model: chunks of thinking text alone count like any other.
  for (int i = 0; i < 20; ++i) peer.lines.push_back(ollamaChunk("", "ponder"));
  for (int i = 0; i < 20; ++i) peer.lines.push_back(ollamaChunk("abcdef"));
  peer.lines.push_back(ollamaDone(std::nullopt, std::nullopt, std::nullopt));
  // A credential of blanks sends no Authorization header at all.
  OllamaBenchmarkRunner runner(QStringLiteral("qwen"),
                               profileFor(peer, OnlineBackendType::ollama, QStringLiteral("   ")));
  const RunEvents events = runToEnd(runner, customConfig(512, 128, 1));
  ASSERT_TRUE(events.result()) << events.error().toStdString();
  const auto reps = events.of<BenchmarkRepComplete>();
  ASSERT_EQ(reps.size(), 1);
  // Without `prompt_eval_count` the figure is zero; the configured 512 must not stand in for it.
  EXPECT_DOUBLE_EQ(reps[0].promptTokensPerSecond, 0.0);
  // 40 pieces of 6 characters: 60 tokens over the decode time, which the pauses make real.
  EXPECT_GT(reps[0].generationTokensPerSecond, 0.0);
  // The 240 characters count as 60 tokens at four characters each. The 39 gaps between first and
  // last piece take at least 78 ms, near 770 tokens a second, so the limit of 1500 leaves room for
  // pieces that arrive bunched together.
  EXPECT_LT(reps[0].generationTokensPerSecond, 60.0 / 0.04);
  // No closing update follows here, unlike the runs where the server reports a count that replaces
  // the 40.
  EXPECT_EQ(events.liveUpdates(), (QList<std::pair<int, int>>{{0, 10}, {0, 20}, {0, 30}, {0, 40}}));
  EXPECT_DOUBLE_EQ(events.result()->promptProcessingSpeed, 0.0);
  EXPECT_EQ(peer.seen().at(0).headers.count("authorization"), 0u);
}

TEST_F(ServerRunnerTest, OpenAiCompatibleUsesTheUsageReport) {
  StreamPeer peer;
  for (int i = 0; i < 12; ++i) peer.lines.push_back(sseDelta("word "));
  // The usage event has an empty `choices` list, so the parser must read the counts without
  // expecting a delta. Its 30 completion tokens differ from the 12 pieces on purpose: the checks
  // can tell which of the two was used.
  peer.lines.push_back(R"(data: {"choices":[],"usage":{"prompt_tokens":50,"completion_tokens":30}})"
                       "\n\n");
  peer.lines.push_back("data: [DONE]\n\n");
  OllamaBenchmarkRunner runner(QStringLiteral("local-model"), profileFor(peer, OnlineBackendType::openaiCompatible));
  const RunEvents events = runToEnd(runner, customConfig(512, 64, 1));
  ASSERT_TRUE(events.result()) << events.error().toStdString();
  const auto reps = events.of<BenchmarkRepComplete>();
  ASSERT_EQ(reps.size(), 1);
  ASSERT_GT(reps[0].ttftMs, 0);
  // With a first token after 50 ms, for instance, the 50 reported prompt tokens would give 1000 a
  // second.
  EXPECT_DOUBLE_EQ(reps[0].promptTokensPerSecond, 50.0 / (reps[0].ttftMs / 1000.0));
  // The usage report has counts but no duration, so the rate depends on the clock and no exact
  // value can be expected.
  EXPECT_GT(reps[0].generationTokensPerSecond, 0.0);
  // After the stream, the reported completion count is the last live figure.
  ASSERT_FALSE(events.liveUpdates().isEmpty());
  EXPECT_EQ(events.liveUpdates().last(), (std::pair<int, int>{0, 30}));
  // Both protocols go through the same runner and carry the same runtime type in the result.
  EXPECT_EQ(events.result()->runtimeType, BenchmarkRuntimeType::ollama);

  const auto seen = peer.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
  const auto body = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(body["model"], "local-model");
  EXPECT_EQ(body["max_tokens"], 64);
  EXPECT_EQ(body["temperature"], 0.0);
  EXPECT_EQ(body["chat_template_kwargs"], (nlohmann::json{{"enable_thinking", false}}));
  EXPECT_EQ(body["stream_options"], (nlohmann::json{{"include_usage", true}}));

  // Without a usage report there is no prompt figure: the configured size is not the server's.
  peer.lines = {};
  for (int i = 0; i < 12; ++i) peer.lines.push_back(sseDelta("word "));
  peer.lines.push_back("data: [DONE]\n\n");
  // The same runner is run a second time, so nothing of the first run's usage report may linger in
  // it.
  const RunEvents plain = runToEnd(runner, customConfig(512, 64, 1));
  ASSERT_TRUE(plain.result()) << plain.error().toStdString();
  EXPECT_DOUBLE_EQ(plain.of<BenchmarkRepComplete>().at(0).promptTokensPerSecond, 0.0);
  EXPECT_DOUBLE_EQ(plain.result()->promptProcessingSpeed, 0.0);
}

TEST_F(ServerRunnerTest, CountsNoMachineCanReachGiveNoFigureFromThem) {
  StreamPeer peer;
  // Gives the wall clock a real span to measure, since the reported duration is about to be
  // useless.
  peer.gapMs = 2;
  for (int i = 0; i < 20; ++i) peer.lines.push_back(ollamaChunk("abcdef"));
  // Counts near the int range in one nanosecond: the wall clock measures instead.
  peer.lines.push_back(ollamaDone(2147483000, 2147483000, 1));
  OllamaBenchmarkRunner runner(QStringLiteral("m"), profileFor(peer, OnlineBackendType::ollama));
  const RunEvents events = runToEnd(runner, customConfig(512, 128, 1));
  ASSERT_TRUE(events.result()) << events.error().toStdString();
  const auto reps = events.of<BenchmarkRepComplete>();
  ASSERT_EQ(reps.size(), 1);
  EXPECT_GT(reps[0].generationTokensPerSecond, 0.0);
  // 20 pieces of 6 characters are 30 tokens over at least 38 ms of gaps.
  EXPECT_LT(reps[0].generationTokensPerSecond, 30.0 / 0.038);
  // The prompt count is just as impossible: over a first token that takes some 40 ms it would mean
  // about 5e10 tokens a second. It yields no figure, and the wall clock has no substitute to offer
  // for the prompt.
  EXPECT_DOUBLE_EQ(reps[0].promptTokensPerSecond, 0.0);
  EXPECT_DOUBLE_EQ(events.result()->promptProcessingSpeed, 0.0);
  EXPECT_LT(events.result()->tokenGenerationSpeed, 1e6);

  // The same lie in the usage report of the other protocol.
  StreamPeer compatible;
  compatible.gapMs = 2;
  for (int i = 0; i < 12; ++i) compatible.lines.push_back(sseDelta("word "));
  compatible.lines.push_back(
      R"(data: {"choices":[],"usage":{"prompt_tokens":2147483000,"completion_tokens":2147483000}})"
      "\n\n");
  compatible.lines.push_back("data: [DONE]\n\n");
  OllamaBenchmarkRunner other(QStringLiteral("m"), profileFor(compatible, OnlineBackendType::openaiCompatible));
  const RunEvents lied = runToEnd(other, customConfig(512, 64, 1));
  ASSERT_TRUE(lied.result()) << lied.error().toStdString();
  // The bound needs no precision. The claimed count over the roughly 24 ms of gaps would be near
  // 9e10 a second, far beyond it, while an estimate from the pieces stays far below.
  EXPECT_LT(lied.result()->tokenGenerationSpeed, 1e6);
  EXPECT_GT(lied.result()->tokenGenerationSpeed, 0.0);
  EXPECT_DOUBLE_EQ(lied.result()->promptProcessingSpeed, 0.0);
}

TEST_F(ServerRunnerTest, AHugeLineIsTakenWholeAndALineWithoutEndFailsAtTheCap) {
  {
    StreamPeer peer;
    // Five MiB in one line is under the cap and must arrive unbroken; a line cut in two would no
    // longer parse as JSON.
    peer.lines.push_back(ollamaChunk(std::string(5 * 1024 * 1024, 'a')));
    for (int i = 0; i < 12; ++i) peer.lines.push_back(ollamaChunk("abcdef"));
    // 13 tokens in one second of server time give exactly 13.0, so the time spent moving the huge
    // line does not show in the figure.
    peer.lines.push_back(ollamaDone(5, 13, 1000000000LL));
    OllamaBenchmarkRunner runner(QStringLiteral("m"), profileFor(peer, OnlineBackendType::ollama));
    const RunEvents events = runToEnd(runner, customConfig(512, 64, 1));
    ASSERT_TRUE(events.result()) << events.error().toStdString();
    EXPECT_DOUBLE_EQ(events.result()->tokenGenerationSpeed, 13.0);
  }
  // A line past the cap on a stream that then stalls: the run ends at the cap, not at the stall.
  const std::string endless(9 * 1024 * 1024, 'a');
  for (const auto type : {OnlineBackendType::ollama, OnlineBackendType::openaiCompatible}) {
    StreamPeer peer;
    peer.lines.push_back(type == OnlineBackendType::ollama ? ollamaChunk("abcdef") : sseDelta("abcdef"));
    // Each variant begins like a proper line of its protocol and then never sends a line break, so
    // the client can only go on buffering until its cap.
    peer.lines.push_back((type == OnlineBackendType::ollama ? "{" : "data: ") + endless);
    // Longer than the 6 s allowed below. A run that waited for the stream to end would miss that
    // limit, so passing it shows that the cap ended the run.
    peer.stallMs = 8000;
    OllamaBenchmarkRunner runner(QStringLiteral("m"), profileFor(peer, type));
    QElapsedTimer clock;
    clock.start();
    const RunEvents events = runToEnd(runner, customConfig(512, 64, 2));
    EXPECT_FALSE(events.result());
    EXPECT_EQ(events.error(), QStringLiteral("A line of the server's reply is too long"));
    EXPECT_LT(clock.elapsed(), 6000);
    // Two repetitions were configured, but the failure in the first ends the run before a second
    // request.
    EXPECT_EQ(peer.seen().size(), 1u);
  }
}

TEST_F(ServerRunnerTest, FailuresAndShortRepliesEndTheRun) {
  StreamPeer peer;
  peer.status = 500;
  OllamaBenchmarkRunner failing(QStringLiteral("m"), profileFor(peer, OnlineBackendType::ollama));
  const RunEvents failed = runToEnd(failing, customConfig(512, 128, 3));
  EXPECT_FALSE(failed.result());
  EXPECT_FALSE(failed.error().isEmpty());
  EXPECT_TRUE(failed.of<BenchmarkRepComplete>().isEmpty());
  EXPECT_EQ(peer.seen().size(), 1u);  // later repetitions never run

  StreamPeer shortPeer;
  // Nine pieces are too few for a repetition to count, while the replies of twelve in the other
  // tests are enough.
  for (int i = 0; i < 9; ++i) shortPeer.lines.push_back(ollamaChunk("ab"));
  shortPeer.lines.push_back(ollamaDone(5, 9, 1000000));
  OllamaBenchmarkRunner brief(QStringLiteral("m"), profileFor(shortPeer, OnlineBackendType::ollama));
  const RunEvents dropped = runToEnd(brief, customConfig(512, 128, 2));
  EXPECT_EQ(dropped.error(), QStringLiteral("No valid repetitions completed."));
  EXPECT_TRUE(dropped.of<BenchmarkRepComplete>().isEmpty());
  // A short reply is not a failure: the repetition is dropped and the next one still runs. The
  // error comes after both have been dropped, hence two requests here against one after the status
  // 500.
  EXPECT_EQ(shortPeer.seen().size(), 2u);
}

TEST_F(ServerRunnerTest, CancelStopsListeningAtTheNextPiece) {
  StreamPeer peer;
  // 200 lines at 5 ms keep the stream going for at least a second, so most of it is still to come
  // when the run is cancelled.
  peer.gapMs = 5;
  for (int i = 0; i < 200; ++i) peer.lines.push_back(ollamaChunk("abcdef"));
  peer.lines.push_back(ollamaDone(5, 200, 1000000000LL));
  OllamaBenchmarkRunner runner(QStringLiteral("m"), profileFor(peer, OnlineBackendType::ollama));
  // The callback sees the events while the run is going and cancels from inside one of them, at
  // the second live update. The repetition cut short must not be reported as complete.
  const RunEvents events = runToEnd(runner, customConfig(512, 256, 3), [&](const app::BenchmarkProgress& e) {
    if (const auto* u = std::get_if<app::BenchmarkPhaseUpdate>(&e); u && u->tokensGenerated == 20) runner.cancel();
  });
  EXPECT_TRUE(events.cancelled());
  EXPECT_TRUE(events.of<BenchmarkRepComplete>().isEmpty());
  EXPECT_EQ(peer.seen().size(), 1u);
}

// Cancel from the event loop once the client waits for the next piece of a stream that then
// goes quiet: the run ends at once, on either protocol, not when the server speaks again.
TEST_F(ServerRunnerTest, CancelEndsARunWhoseServerStoppedSending) {
  for (const OnlineBackendType protocol : {OnlineBackendType::ollama, OnlineBackendType::openaiCompatible}) {
    // Names the protocol in a failure message, as the checks are the same for both.
    SCOPED_TRACE(int(protocol));
    StreamPeer peer;
    // Ten pieces are just enough for the first live update, which is what sets off the cancel
    // below.
    for (int i = 0; i < 10; ++i)
      peer.lines.push_back(protocol == OnlineBackendType::ollama ? ollamaChunk("abcdef") : sseDelta("abcdef"));
    peer.stallMs = 8000;  // then nothing, well inside the client's 30 s gap
    OllamaBenchmarkRunner runner(QStringLiteral("m"), profileFor(peer, protocol));
    QElapsedTimer sinceCancel;
    bool asked = false;
    const RunEvents events = runToEnd(runner, customConfig(512, 256, 3), [&](const app::BenchmarkProgress& e) {
      // `asked` lets a single timer start even if later updates also match.
      if (const auto* u = std::get_if<app::BenchmarkPhaseUpdate>(&e); u && u->tokensGenerated >= 10 && !asked) {
        asked = true;
        // The delay lets the client use up what has arrived and settle into waiting. The callback
        // refers to locals of this loop pass, which live on while `runToEnd` waits out the stalled
        // stream.
        QTimer::singleShot(200, [&] {
          sinceCancel.start();
          runner.cancel();
        });
      }
    });
    EXPECT_TRUE(events.cancelled()) << events.error().toStdString();
    // The timer is valid only if the cancel was really sent; without this check the elapsed time
    // would mean nothing.
    ASSERT_TRUE(sinceCancel.isValid());
    // Nearly 8 s of the stall remain when the cancel goes out, so ending within 3 s cannot come
    // from the server closing the stream.
    EXPECT_LT(sinceCancel.elapsed(), 3000);
  }
}

// ---- the cloud runner ----

class CloudRunnerTest : public CloudTest {
 protected:
  // The cloud runner takes its provider and key from the shared manager, not from its constructor.
  // This points the provider at the peer first and then makes it active with a key and a model.
  void useOpenAi(ScriptedPeer& peer) {
    pointAt(QStringLiteral("openai"), peer);
    auto& manager = app::CloudProviderManager::instance();
    manager.setActiveProvider(QStringLiteral("openai"));
    manager.setApiKey(QStringLiteral("openai"), QStringLiteral("sk-live-123"));
    manager.setSelectedModel(QStringLiteral("openai"), QStringLiteral("gpt-4o"));
  }
};

TEST_F(CloudRunnerTest, MeasuresGenerationOnlyAndLabelsTheResult) {
  ScriptedPeer peer;
  useOpenAi(peer);
  std::vector<std::string> pieces;
  // Ten characters without a count of their own are three tokens each.
  for (int i = 0; i < 12; ++i) pieces.push_back(delta("abcdefghij"));
  pieces.push_back("data: [DONE]\n\n");
  // One scripted reply serves both repetitions.
  peer.script({streamReply(pieces)});
  app::CloudBenchmarkRunner runner(app::CloudInference::instance(), QStringLiteral("gpt-4o"));
  const RunEvents events = runToEnd(runner, customConfig(512, 128, 2));
  ASSERT_TRUE(events.result()) << events.error().toStdString();
  const auto reps = events.of<BenchmarkRepComplete>();
  ASSERT_EQ(reps.size(), 2);
  for (const auto& rep : reps) {
    EXPECT_DOUBLE_EQ(rep.promptTokensPerSecond, 0.0);
    EXPECT_GT(rep.generationTokensPerSecond, 0.0);
  }
  // Ten characters at four a token round up to 3, so the tenth piece brings the count to 30. The
  // last two pieces would make 36, but no server count arrives and no further update is sent.
  EXPECT_EQ(events.liveUpdates(), (QList<std::pair<int, int>>{{0, 30}, {1, 30}}));
  const auto r = *events.result();
  // The id names the provider and the model name stands in its own field, unlike the Ollama
  // runner, whose id contains the model.
  EXPECT_EQ(r.modelId, QStringLiteral("cloud:openai"));
  EXPECT_EQ(r.modelName, QStringLiteral("gpt-4o"));
  EXPECT_EQ(r.runtimeType, BenchmarkRuntimeType::cloud);
  EXPECT_TRUE(r.providerName.has_value());
  EXPECT_DOUBLE_EQ(r.promptProcessingSpeed, 0.0);
  const auto seen = peer.seen();
  ASSERT_EQ(seen.size(), 2u);
  const auto body = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(body["temperature"], 0.0);
  // Looks at the last message only, so the check holds whether or not other messages come before
  // the prompt.
  EXPECT_EQ(body["messages"].back()["content"], app::benchmarkPrompt(customConfig(512, 128, 2)).toStdString());
}

TEST_F(CloudRunnerTest, NoActiveProviderIsTheOnlyEvent) {
  app::CloudBenchmarkRunner runner(app::CloudInference::instance(), std::nullopt);
  const RunEvents events = runToEnd(runner, customConfig(512, 128, 3));
  // The count rules out a start or phase event ahead of the error: the provider is checked before
  // anything is announced.
  ASSERT_EQ(events.all.size(), 1);
  EXPECT_EQ(events.error(), QStringLiteral("No cloud provider configured."));
}

TEST_F(CloudRunnerTest, AProviderFailureEndsTheRun) {
  ScriptedPeer peer;
  useOpenAi(peer);
  peer.script({jsonReply(401, R"({"error":{"message":"bad key"}})")});
  app::CloudBenchmarkRunner runner(app::CloudInference::instance(), std::nullopt);
  const RunEvents events = runToEnd(runner, customConfig(512, 128, 3));
  EXPECT_FALSE(events.result());
  EXPECT_FALSE(events.error().isEmpty());
  // One request in all: the refusal is not tried again and the other two repetitions never start.
  EXPECT_EQ(peer.seen().size(), 1u);
}

TEST_F(CloudRunnerTest, CancelEndsARunWhoseProviderStoppedSending) {
  ScriptedPeer peer;
  useOpenAi(peer);
  std::vector<std::string> pieces;
  for (int i = 0; i < 12; ++i) pieces.push_back(delta("abcdefghij"));
  ScriptedReply quiet = streamReply(pieces);
  // The pieces arrive, then the peer holds the connection open in silence, so only the cancel can
  // end the run early.
  quiet.pauseAfterMs = 8000;
  peer.script({quiet});
  app::CloudBenchmarkRunner runner(app::CloudInference::instance(), std::nullopt);
  QElapsedTimer sinceCancel;
  bool asked = false;
  const RunEvents events = runToEnd(runner, customConfig(512, 128, 3), [&](const app::BenchmarkProgress& e) {
    // Any positive count will do here: the updates carry estimated tokens, not pieces, so the
    // first one already reads 30.
    if (const auto* u = std::get_if<app::BenchmarkPhaseUpdate>(&e); u && u->tokensGenerated > 0 && !asked) {
      asked = true;
      QTimer::singleShot(200, [&] {
        sinceCancel.start();
        runner.cancel();
      });
    }
  });
  EXPECT_TRUE(events.cancelled()) << events.error().toStdString();
  ASSERT_TRUE(sinceCancel.isValid());
  EXPECT_LT(sinceCancel.elapsed(), 3000);
  // A cancelled request is not tried again.
  EXPECT_EQ(peer.seen().size(), 1u);
}

}  // namespace
}  // namespace corvelle::test
