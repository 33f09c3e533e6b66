// Prints the throughput of the model download engine and of curl fetching the same 512 MB
// file from the same loopback server, and the engine's peak memory for a 64 MB and a
// 512 MB and a 2 GB file (it must not grow with the file). Last line: "ratio=<engine over curl>".

#include "model_library/download_engine.h"

#include "platform/preferences.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace corvelle::app;

namespace {

constexpr qint64 kMiB = 1048576;
constexpr qint64 kBlock = 8 * kMiB;

qint64 peakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

void resetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

double engineSeconds(const QString& url, const QString& target) {
  QFile::remove(target);
  DownloadRequest req;
  req.url = QUrl(url);
  req.targetPath = target;
  bool done = false;
  DownloadResult result;
  auto run = [](DownloadRequest r, DownloadResult* out, bool* flag) -> QCoro::Task<> {
    auto t = DownloadEngine::download(std::move(r));
    *out = co_await std::move(t);
    *flag = true;
  };
  QElapsedTimer timer;
  timer.start();
  auto running = run(req, &result, &done);
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  const double s = timer.nsecsElapsed() / 1e9;
  if (!result.ok()) {
    std::fprintf(stderr, "engine download failed: %s\n", result.error.toUtf8().constData());
    std::exit(1);
  }
  return s;
}

double curlSeconds(const QString& url, const QString& target) {
  QFile::remove(target);
  QElapsedTimer timer;
  timer.start();
  const int rc = QProcess::execute(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("-o"), target, url});
  const double s = timer.nsecsElapsed() / 1e9;
  if (rc != 0) {
    std::fprintf(stderr, "curl failed (%d)\n", rc);
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string block(size_t(kBlock), '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = char((i * 131) & 0xff);
  httplib::Server server;
  for (qint64 mb : {64, 512, 2048}) {
    const std::string path = "/file" + std::to_string(mb) + ".gguf";
    const size_t total = size_t(mb * kMiB);
    server.Get(path, [&block, total](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(total, "application/octet-stream",
                               [&block, total](size_t offset, size_t, httplib::DataSink& sink) {
                                 const size_t at = offset % block.size();
                                 const size_t n = std::min(block.size() - at, total - offset);
                                 return sink.write(block.data() + at, n);
                               });
    });
  }
  const int port = server.bind_to_any_port("127.0.0.1");
  // The server runs in a child process, so the memory figures are the engine's alone.
  const pid_t child = fork();
  if (child == 0) {
    server.listen_after_bind();
    _exit(0);
  }
  QTemporaryDir home;
  qputenv("CORVELLE_HOME", home.path().toUtf8());
  QCoreApplication app(argc, argv);
  auto url = [port](int mb) { return QStringLiteral("http://127.0.0.1:%1/file%2.gguf").arg(port).arg(mb); };
  const QString target = home.filePath(QStringLiteral("model.gguf"));

  // Memory: the peak while downloading 64 MB, then 512 MB.
  engineSeconds(url(64), target);  // warm-up
  resetPeakRss();
  const qint64 before64 = peakRssKiB();
  engineSeconds(url(64), target);
  const qint64 peak64 = peakRssKiB();
  resetPeakRss();
  const qint64 before512 = peakRssKiB();
  const double engine1 = engineSeconds(url(512), target);
  const qint64 peak512 = peakRssKiB();
  resetPeakRss();
  const qint64 before2048 = peakRssKiB();
  engineSeconds(url(2048), target);
  const qint64 peak2048 = peakRssKiB();

  double engineBest = engine1, curlBest = 1e9;
  for (int round = 0; round < 5; ++round) {
    curlBest = std::min(curlBest, curlSeconds(url(512), target));
    if (round > 0) engineBest = std::min(engineBest, engineSeconds(url(512), target));
  }
  QFile::remove(target);
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);

  const double engineMBps = 512.0 / engineBest, curlMBps = 512.0 / curlBest;
  std::printf("file: 512 MiB from 127.0.0.1 (best of 5, runs interleaved)\n");
  std::printf("engine: %.0f MiB/s (%.2f s)\n", engineMBps, engineBest);
  std::printf("curl:   %.0f MiB/s (%.2f s)\n", curlMBps, curlBest);
  std::printf(
      "engine peak RSS over the start of each download: 64 MiB file +%lld KiB, 512 MiB file +%lld KiB, "
      "2048 MiB file +%lld KiB\n",
      (long long)(peak64 - before64), (long long)(peak512 - before512), (long long)(peak2048 - before2048));
  std::printf("ratio=%.3f\n", engineMBps / curlMBps);
  return 0;
}
