// Prints pieces per second of a 20,000-piece streamed reply served from 127.0.0.1 in the
// online server's NDJSON form, read through sender::send (gate, dispatch, history, the
// stream client, the reply writer, the chat record) and by a bare loop that reads the same
// body and parses each line. The pipeline's time runs from the call to send until the whole
// reply has reached the caller's stream callback, the bare loop's from its request to the
// body's end. What send does after the stream (the final save with the search index of the
// whole reply, the review counter) is printed on its own as turn_ms, the whole call.
// The last line is "ratio=<pipeline over bare>".

#include "bench_support.h"
#include "chat_session/session_state.h"
#include "chat_store/chat_list_store.h"
#include "chat_turns/sender.h"
#include "local_inference/inference_manager.h"
#include "platform/preferences.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QThreadPool>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace corvelle::app;
using corvelle::bench::median;

namespace {

constexpr int kPieces = 20000;
constexpr int kRounds = 15;
constexpr int kLinesPerWrite = 32;

void pump(const std::function<bool()>& done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

QCoro::Task<> runTurn(QString* reply, bool* done, StreamCallback onStream) {
  SendOptions options;
  options.onStream = std::move(onStream);
  *reply = co_await sender::send(QStringLiteral("go"), {}, std::move(options));
  *done = true;
}

struct PipelineRound {
  double piecesPerSecond = 0;
  double turnMs = 0;
};

PipelineRound pipelineRound(qsizetype expectedLength) {
  startNewChat();
  QString reply;
  bool done = false;
  qint64 streamedNs = -1;
  QElapsedTimer timer;
  timer.start();
  auto task = runTurn(&reply, &done, [&](const QString&, bool last) {
    if (last) streamedNs = timer.nsecsElapsed();
  });
  pump([&]() { return done; });
  const qint64 turnNs = timer.nsecsElapsed();
  // The store syncs its saves on a worker thread: let that finish, untimed, so that it never
  // runs into the bare reading that follows.
  QThreadPool::globalInstance()->waitForDone();
  if (reply.size() != expectedLength)
    std::fprintf(stderr, "pipeline reply has %lld characters, expected %lld\n", (long long)reply.size(),
                 (long long)expectedLength);
  if (streamedNs < 0) {
    std::fprintf(stderr, "the stream callback never saw the end of the reply\n");
    streamedNs = turnNs;
  }
  return {kPieces / (streamedNs / 1e9), turnNs / 1e6};
}

// The same stream without the turn: read what arrived, cut lines, parse each object.
double bareRound(const QString& url) {
  QNetworkAccessManager client;
  QNetworkRequest request{QUrl(url)};
  request.setRawHeader("Content-Type", "application/json");
  int pieces = 0;
  bool done = false;
  QByteArray buffer;
  QElapsedTimer timer;
  timer.start();
  QNetworkReply* reply = client.post(request, QByteArray(R"({"model":"bench","messages":[],"stream":true})"));
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [&]() {
    buffer += reply->readAll();
    qsizetype start = 0;
    for (qsizetype cut = buffer.indexOf('\n'); cut >= 0; cut = buffer.indexOf('\n', start)) {
      const QByteArrayView line(buffer.constData() + start, cut - start);
      start = cut + 1;
      const auto object = nlohmann::ordered_json::parse(line.begin(), line.end(), nullptr, false);
      if (!object.is_object()) continue;
      const auto message = object.find("message");
      if (message == object.end() || !message->is_object()) continue;
      const auto content = message->find("content");
      if (content != message->end() && content->is_string() && !content->get_ref<const std::string&>().empty())
        ++pieces;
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
  qsizetype expectedLength = 0;
  for (int i = 0; i < kPieces; ++i) {
    const std::string piece = "tok" + std::to_string(i) + " ";
    expectedLength += qsizetype(piece.size());
    chunk += R"({"model":"bench","message":{"role":"assistant","content":")" + piece +
             R"("},"done":false})"
             "\n";
    if ((i + 1) % kLinesPerWrite == 0) {
      writes.push_back(std::move(chunk));
      chunk.clear();
    }
  }
  chunk +=
      R"({"model":"bench","message":{"role":"assistant","content":""},"done":true,"done_reason":"stop","eval_count":20000,"eval_duration":1000000000})"
      "\n";
  writes.push_back(std::move(chunk));

  httplib::Server server;
  server.Post("/api/chat", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/x-ndjson", [&](size_t, httplib::DataSink& sink) {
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
  prefs.setBool(QStringLiteral("generateTitles"), false);
  InferenceManager::instance().setModeSync(InferenceMode::Online);
  session().ollamaHost = base;
  session().currentModelName = QStringLiteral("bench");

  std::vector<double> pipeline, bare, turnMs;
  bareRound(base + QStringLiteral("/api/chat"));  // warm-up
  pipelineRound(expectedLength);
  for (int round = 0; round < kRounds; ++round) {
    bare.push_back(bareRound(base + QStringLiteral("/api/chat")));
    const PipelineRound measured = pipelineRound(expectedLength);
    pipeline.push_back(measured.piecesPerSecond);
    turnMs.push_back(measured.turnMs);
  }
  const double p = median(pipeline);
  const double b = median(bare);
  std::printf("pieces=%d rounds=%d\n", kPieces, kRounds);
  std::printf("pipeline_pieces_per_s=%.0f\n", p);
  std::printf("bare_pieces_per_s=%.0f\n", b);
  std::printf("turn_ms=%.1f bare_ms=%.1f\n", median(turnMs), kPieces / b * 1e3);
  std::printf("ratio=%.3f\n", p / b);
  std::fflush(stdout);
  server.stop();
  serving.join();
  return 0;
}
