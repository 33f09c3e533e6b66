// Prints pieces per second of a 20,000-piece streamed reply served from 127.0.0.1, read
// through CloudInference (provider, retries wrapper, items) and by a bare loop that reads
// the same server-sent events straight from the reply. The last line is
// "ratio=<facade over bare>".

#include "app_services/secure_storage_manager.h"
#include "bench_support.h"
#include "cloud_providers/cloud_inference.h"
#include "cloud_providers/cloud_provider_manager.h"
#include "platform/preferences.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace corvelle::app;
using corvelle::bench::median;

namespace {

constexpr int kPieces = 20000;
constexpr int kRounds = 5;
constexpr int kEventsPerWrite = 32;

void pump(const std::function<bool()>& done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

QCoro::Task<> readFacade(int* pieces, bool* done) {
  auto stream = CloudInference::instance().completeStream({CloudJson{{"role", "user"}, {"content", "go"}}});
  auto it = co_await stream.begin();
  for (; it != stream.end(); co_await ++it)
    if (!(*it).content.isEmpty()) ++*pieces;
  *done = true;
}

double facadeRound() {
  int pieces = 0;
  bool done = false;
  QElapsedTimer timer;
  timer.start();
  auto task = readFacade(&pieces, &done);
  pump([&]() { return done; });
  const double seconds = timer.nsecsElapsed() / 1e9;
  if (pieces != kPieces) std::fprintf(stderr, "facade read %d pieces\n", pieces);
  return pieces / seconds;
}

// The same work without the facade: read what arrived, cut lines, decode each event.
double bareRound(const QString& url) {
  QNetworkAccessManager client;
  QNetworkRequest request{QUrl(url)};
  request.setRawHeader("Content-Type", "application/json");
  request.setRawHeader("Authorization", "Bearer bench");
  int pieces = 0;
  bool done = false;
  QByteArray buffer;
  QElapsedTimer timer;
  timer.start();
  QNetworkReply* reply = client.post(request, QByteArray(R"({"model":"gpt-4o","stream":true})"));
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [&]() {
    buffer += reply->readAll();
    qsizetype start = 0;
    for (qsizetype cut = buffer.indexOf('\n'); cut >= 0; cut = buffer.indexOf('\n', start)) {
      const QByteArrayView line(buffer.constData() + start, cut - start);
      start = cut + 1;
      if (!line.startsWith("data: ")) continue;
      const QByteArrayView payload = line.sliced(6).trimmed();
      if (payload == "[DONE]") continue;
      const auto event = nlohmann::ordered_json::parse(payload.begin(), payload.end(), nullptr, false);
      if (!event.is_object() || !event.contains("choices") || event["choices"].empty()) continue;
      const auto& choice = event["choices"][0];
      const auto delta = choice.find("delta");
      if (delta == choice.end()) continue;
      const auto content = delta->find("content");
      if (content != delta->end() && content->is_string() && !content->get_ref<const std::string&>().empty()) ++pieces;
    }
    buffer.remove(0, start);
  });
  QObject::connect(reply, &QNetworkReply::finished, reply, [&]() { done = true; });
  pump([&]() { return done; });
  const double seconds = timer.nsecsElapsed() / 1e9;
  reply->deleteLater();
  if (pieces != kPieces) std::fprintf(stderr, "bare read %d pieces\n", pieces);
  return pieces / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir home;
  qputenv("CORVELLE_HOME", home.path().toUtf8());
  QCoreApplication app(argc, argv);
  corvelle::platform::Preferences::setPrefix(QStringLiteral("ollama."));

  std::vector<std::string> writes;
  std::string chunk;
  for (int i = 0; i < kPieces; ++i) {
    chunk += "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"tok" + std::to_string(i) + " \"}}]}\n\n";
    if ((i + 1) % kEventsPerWrite == 0) {
      writes.push_back(std::move(chunk));
      chunk.clear();
    }
  }
  chunk += "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
  writes.push_back(std::move(chunk));

  httplib::Server server;
  server.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      for (const auto& piece : writes)
        if (!sink.write(piece.data(), piece.size())) return false;
      sink.done();
      return true;
    });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&]() { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);

  auto& prefs = corvelle::platform::Preferences::instance();
  prefs.setString(QStringLiteral("cloud.openai_base_url"), base);
  auto& manager = CloudProviderManager::instance();
  manager.setActiveProvider(QStringLiteral("openai"));
  manager.setApiKey(QStringLiteral("openai"), QStringLiteral("bench-key"));
  manager.setSelectedModel(QStringLiteral("openai"), QStringLiteral("gpt-4o"));

  std::vector<double> facade, bare;
  bareRound(base + QStringLiteral("/v1/chat/completions"));  // warm-up
  facadeRound();
  for (int round = 0; round < kRounds; ++round) {
    bare.push_back(bareRound(base + QStringLiteral("/v1/chat/completions")));
    facade.push_back(facadeRound());
  }
  const double f = median(facade);
  const double b = median(bare);
  std::printf("pieces=%d rounds=%d\n", kPieces, kRounds);
  std::printf("facade_pieces_per_s=%.0f\n", f);
  std::printf("bare_pieces_per_s=%.0f\n", b);
  std::printf("ratio=%.3f\n", f / b);
  std::fflush(stdout);
  server.stop();
  serving.join();
  return 0;
}
