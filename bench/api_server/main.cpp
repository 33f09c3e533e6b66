// Prints requests per second of GET /v1/models under concurrent load for the local API
// and for a bare cpp-httplib server answering the same bytes, then tokens per second of
// a streamed completion through the API and straight from the local inference facade.
// Also the time per byte of reading a request body of small JSON objects at 32 MiB over
// that at 2 MiB (json_linearity, 1 when the reading is linear), and the longest the UI
// thread stalls while 32 clients send a 4 MiB body each at once (ui_longest_stall_ms).
// The last line is "ratio=<streamed over direct>".

#include "bench_support.h"
#include "local_api/json_depth.h"
#include "local_api/local_api_server.h"
#include "local_api/local_inference_api_engine.h"
#include "local_inference/inference_environment.h"
#include "local_inference/inference_manager.h"
#include "local_inference/local_inference.h"
#include "local_inference/runtimes/runtime_registry.h"
#include "platform/preferences.h"
#include "tiny_gguf.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

using namespace corvelle::app;
using corvelle::bench::median;

namespace {

constexpr int kThreads = 2;
constexpr int kConnections = 8;
constexpr const char* kDuration = "3s";
constexpr int kRounds = 3;
constexpr qint64 kMaxTokens = 400;
constexpr int kStreamRounds = 9;

// Seconds to check and parse a body of `bytes` made of small objects (best of three).
double secondsToReadSmallObjects(std::size_t bytes) {
  std::string body = R"({"prompt":"x","extra":[)";
  while (body.size() + 16 < bytes) body += R"({"a":1},)";
  body += R"({"a":1}]})";
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    QElapsedTimer timer;
    timer.start();
    nlohmann::json value;
    const auto status = local_api::parseJsonWithin(body, local_api::kMaxJsonDepth, value);
    best = std::min(best, double(timer.nsecsElapsed()) / 1e9);
    if (status != local_api::JsonReadStatus::Ok) std::fprintf(stderr, "the body did not parse\n");
  }
  return best;
}

void pump(const std::function<bool()>& done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

template <typename T>
T await(QCoro::Task<T> task) {
  std::optional<T> result;
  auto wrapper = [](QCoro::Task<T> t, std::optional<T>* out) -> QCoro::Task<> { *out = co_await std::move(t); };
  auto running = wrapper(std::move(task), &result);
  pump([&]() { return result.has_value(); });
  return *result;
}

void awaitVoid(QCoro::Task<> task) {
  bool done = false;
  auto wrapper = [](QCoro::Task<> t, bool* out) -> QCoro::Task<> {
    co_await std::move(t);
    *out = true;
  };
  auto running = wrapper(std::move(task), &done);
  pump([&]() { return done; });
}

int freePort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

// The longest the UI thread went without turning its event loop while `clients` send a
// large body of small objects each at once (parsed and freed off the UI thread), in ms.
double longestUiStallMs(int port, int clients, std::size_t bytes) {
  std::string body = R"({"prompt":"x","max_tokens":1,"extra":[)";
  while (body.size() + 16 < bytes) body += R"({"a":1},)";
  body += R"({"a":1}]})";
  const std::string request =
      "POST /v1/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<std::future<void>> sent;
  for (int i = 0; i < clients; ++i) {
    sent.push_back(std::async(std::launch::async, [port, &request]() {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        for (std::size_t at = 0; at < request.size();) {
          const ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
          if (n <= 0) break;
          at += std::size_t(n);
        }
        char buffer[4096];
        while (::recv(fd, buffer, sizeof(buffer), 0) > 0) {
        }
      }
      ::close(fd);
    }));
  }
  QElapsedTimer gap;
  gap.start();
  qint64 longest = 0;
  pump([&]() {
    longest = std::max(longest, gap.nsecsElapsed());
    gap.restart();
    for (auto& f : sent)
      if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    return true;
  });
  return double(longest) / 1e6;
}

// Requests per second that wrk reports; the event loop turns meanwhile.
double wrk(int port) {
  QProcess process;
  process.start(QStringLiteral("wrk"), {QStringLiteral("-t%1").arg(kThreads), QStringLiteral("-c%1").arg(kConnections),
                                        QStringLiteral("-d%1").arg(QLatin1String(kDuration)),
                                        QStringLiteral("http://127.0.0.1:%1/v1/models").arg(port)});
  if (!process.waitForStarted()) {
    std::fprintf(stderr, "wrk is not installed\n");
    std::exit(1);
  }
  pump([&]() { return process.state() == QProcess::NotRunning; });
  const QString out = QString::fromUtf8(process.readAllStandardOutput());
  const auto match = QRegularExpression(QStringLiteral("Requests/sec:\\s+([0-9.]+)")).match(out);
  if (!match.hasMatch()) {
    std::fprintf(stderr, "wrk said:\n%s\n", qPrintable(out));
    std::exit(1);
  }
  if (out.contains(QStringLiteral("Non-2xx"))) std::fprintf(stderr, "warning: non-2xx replies\n%s\n", qPrintable(out));
  return match.captured(1).toDouble();
}

// Pieces per second of one streamed completion through the API, read on a client thread.
double apiTokensPerSecond(int port, const std::string& prompt, int* pieces) {
  const std::string body = "{\"prompt\":\"" + prompt + "\",\"max_tokens\":" + std::to_string(kMaxTokens) +
                           ",\"temperature\":0,\"stream\":true}";
  auto future = std::async(std::launch::async, [port, body, pieces]() {
    const std::string request =
        "POST /v1/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    QElapsedTimer timer;
    timer.start();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return 0.0;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string received;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    const double seconds = timer.nsecsElapsed() / 1e9;
    int count = 0;
    for (size_t at = received.find("\"finish_reason\":null"); at != std::string::npos;
         at = received.find("\"finish_reason\":null", at + 1))
      ++count;
    *pieces = count;
    return count / seconds;
  });
  pump([&]() { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return future.get();
}

double directTokensPerSecond(const QString& prompt, int* pieces) {
  auto run = [](QString p, int* count) -> QCoro::Task<double> {
    QElapsedTimer timer;
    timer.start();
    CompleteStreamOptions options;
    auto stream = LocalInference::instance().completeStream(p, kMaxTokens, 0.0, options);
    int n = 0;
    auto it = co_await stream.begin();
    while (it != stream.end()) {
      ++n;
      co_await ++it;
    }
    *count = n;
    co_return n / (timer.nsecsElapsed() / 1e9);
  };
  return await(run(prompt, pieces));
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir home;
  qputenv("CORVELLE_HOME", home.path().toUtf8());
  QApplication app(argc, argv);
  corvelle::platform::Preferences::setPrefix(QStringLiteral("ollama."));

  // The tiny model, loaded into the facade.
  const QString modelPath = home.filePath(QStringLiteral("corvelle-tiny-mistral.gguf"));
  corvelle::test::TinyGgufOptions opts;
  opts.embeddingWidth = 128;
  opts.feedForwardWidth = 512;
  opts.contextLength = 512;
  std::string error;
  if (!corvelle::test::writeTinyGguf(modelPath.toStdString(), opts, &error)) {
    std::fprintf(stderr, "cannot write the model: %s\n", error.c_str());
    return 1;
  }
  registerDefaultRuntimes(RuntimeRegistry::instance());
  InferenceConfig config;
  config.contextSize = 512;
  config.threads = 2;
  config.kvCacheCompression = QStringLiteral("off");
  awaitVoid(LocalInference::instance().loadModel(modelPath, config));

  const int apiPort = freePort();
  corvelle::platform::Preferences::instance().setInt(QStringLiteral("local_api_port"), apiPort);
  auto& server = LocalApiServer::instance();
  server.setEngine(local_api::makeLocalInferenceApiEngine());
  awaitVoid(server.start());
  if (server.state() != LocalApiServerState::Running) {
    std::fprintf(stderr, "the local API did not start\n");
    return 1;
  }

  // The bare server answers what the API answers, from its own threads.
  httplib::Client probe("127.0.0.1", apiPort);
  std::string modelsBody;
  auto fetched = std::async(std::launch::async, [&]() {
    auto r = probe.Get("/v1/models");
    if (r) modelsBody = r->body;
  });
  pump([&]() { return fetched.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  httplib::Server bare;
  bare.new_task_queue = [] { return new httplib::ThreadPool(32); };
  bare.set_tcp_nodelay(true);
  bare.Get("/v1/models",
           [&](const httplib::Request&, httplib::Response& res) { res.set_content(modelsBody, "application/json"); });
  const int barePort = freePort();
  bare.bind_to_port("127.0.0.1", barePort);
  std::thread bareThread([&]() { bare.listen_after_bind(); });

  std::vector<double> apiRps;
  std::vector<double> bareRps;
  std::vector<double> rpsRatios;
  for (int round = 0; round < (qEnvironmentVariableIsSet("SKIP_WRK") ? 0 : kRounds); ++round) {
    bareRps.push_back(wrk(barePort));
    apiRps.push_back(wrk(apiPort));
    rpsRatios.push_back(apiRps.back() / bareRps.back());
  }
  // stop() acts only once the listener runs.
  while (!bare.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  bare.stop();
  bareThread.join();
  const double api = apiRps.empty() ? 0 : median(apiRps);
  const double plain = bareRps.empty() ? 1 : median(bareRps);
  std::printf("models_rps_api=%.0f\nmodels_rps_bare=%.0f\nmodels_ratio=%.3f\n", api, plain,
              rpsRatios.empty() ? 0.0 : median(rpsRatios));

  // Streamed completion: through the API and straight from the facade, alternating.
  const std::string prompt = argc > 1 ? argv[1] : "Once upon";
  std::vector<double> streamed;
  std::vector<double> direct;
  std::vector<double> pairRatios;
  int apiPieces = 0;
  int directPieces = 0;
  directTokensPerSecond(QString::fromStdString(prompt), &directPieces);  // warm-up
  // Back-to-back pairs, so that the machine's other load falls on both alike; the ratio
  // is the median of the pairs' ratios.
  for (int round = 0; round < kStreamRounds; ++round) {
    direct.push_back(directTokensPerSecond(QString::fromStdString(prompt), &directPieces));
    streamed.push_back(apiTokensPerSecond(apiPort, prompt, &apiPieces));
    pairRatios.push_back(streamed.back() / direct.back());
    if (qEnvironmentVariableIsSet("VERBOSE"))
      std::printf("round %d: direct %.2f api %.2f\n", round, direct.back(), streamed.back());
  }
  const double streamedTps = median(streamed);
  const double directTps = median(direct);
  std::printf("stream_pieces_api=%d\nstream_pieces_direct=%d\n", apiPieces, directPieces);
  std::printf("stream_tps_api=%.1f\nstream_tps_direct=%.1f\n", streamedTps, directTps);

  const double small = secondsToReadSmallObjects(2u << 20);
  const double large = secondsToReadSmallObjects(32u << 20);
  std::printf("json_2mib_s=%.3f\njson_32mib_s=%.3f\njson_linearity=%.2f\n", small, large, (large / 16.0) / small);

  std::printf("ui_longest_stall_ms=%.1f\n", longestUiStallMs(apiPort, 32, 4u << 20));

  awaitVoid(server.stop());
  awaitVoid(LocalInference::instance().unloadModel());
  std::printf("ratio=%.3f\n", median(pairRatios));
  return 0;
}
