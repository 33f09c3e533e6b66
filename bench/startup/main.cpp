// Runs the app and the minimal program alternately, each `runs` times after one untimed
// start of each, and measures from process start to the line each prints once its window's
// first frame is on the screen (after the first expose has been painted). Each run gets a
// fresh data folder, past the first-run screens. Prints the medians and, last,
// ratio=<app over minimal>.
#include "bench_support.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using corvelle::bench::median;

namespace {

// Milliseconds until `marker` appears in the program's output; -1 when it never did.
double timeToShown(const QString& program, const QByteArray& marker) {
  QTemporaryDir home;
  // The welcome flow ended: the app opens its main screen, the one measured.
  QFile prefs(home.filePath(QStringLiteral("preferences.json")));
  if (prefs.open(QIODevice::WriteOnly)) prefs.write("{\"ollama.welcomeFinished\": true}\n");
  prefs.close();
  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  if (!env.contains(QStringLiteral("QT_QPA_PLATFORM")) && !env.contains(QStringLiteral("DISPLAY")))
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  env.insert(QStringLiteral("CORVELLE_HOME"), home.path());
  process.setProcessEnvironment(env);
  process.setProcessChannelMode(QProcess::MergedChannels);
  QByteArray output;
  QElapsedTimer timer;
  timer.start();
  process.start(program, {});
  double shownMs = -1;
  while (timer.elapsed() < 30000) {
    process.waitForReadyRead(5);
    output += process.readAll();
    if (output.contains(marker)) {
      shownMs = static_cast<double>(timer.nsecsElapsed()) / 1e6;
      break;
    }
    if (process.state() == QProcess::NotRunning) break;
  }
  process.terminate();
  if (!process.waitForFinished(10000)) process.kill();
  process.waitForFinished(5000);
  return shownMs;
}

}  // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM") && !qEnvironmentVariableIsSet("DISPLAY") &&
      !qEnvironmentVariableIsSet("WAYLAND_DISPLAY"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  // The bench stays a client of the display while it runs. An X server whose last client
  // leaves resets itself, and the next program measured would wait for that reset: tens of
  // milliseconds that no desktop with other programs open ever spends.
  QGuiApplication app(argc, argv);
  const int runs = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 7;
  const QString appBinary = QStringLiteral(CORVELLE_APP_BINARY), minimalBinary = QStringLiteral(MINIMAL_BINARY);
  const QByteArray appMarker = "Corvelle: first frame shown", minimalMarker = "first frame shown";
  // Both programs once, untimed, so that neither pays alone for a cold file cache.
  timeToShown(appBinary, appMarker);
  timeToShown(minimalBinary, minimalMarker);
  std::vector<double> appTimes, minimalTimes;
  for (int i = 0; i < runs; ++i) {
    const double a = timeToShown(appBinary, appMarker);
    const double m = timeToShown(minimalBinary, minimalMarker);
    if (a < 0 || m < 0) {
      std::fprintf(stderr, "run %d: a program never showed its window\n", i + 1);
      return 1;
    }
    appTimes.push_back(a);
    minimalTimes.push_back(m);
    std::printf("run %d: app %.1f ms, minimal %.1f ms\n", i + 1, a, m);
  }
  const double appMedian = median(appTimes), minimalMedian = median(minimalTimes);
  std::printf("runs=%d\n", runs);
  std::printf("app_median_ms=%.1f\n", appMedian);
  std::printf("minimal_median_ms=%.1f\n", minimalMedian);
  std::printf("ratio=%.2f\n", appMedian / minimalMedian);
  return 0;
}
