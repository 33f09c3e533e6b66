#include "telemetry/crash_sentinel.h"
#include "common/temp_home.h"
#include "platform/app_paths.h"
#include "platform/preferences.h"
#include "telemetry/crash_breadcrumbs.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>

#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::platform::Preferences;

namespace {

struct CrashSentinelTest : ::testing::Test {
  corvelle::test::TempHome home;
  void SetUp() override { Preferences::setPrefix(QStringLiteral("ollama.")); }
  // What a new process would read: the file on disk, not the store in memory.
  nlohmann::json onDisk() const {
    QFile file(home.file(QStringLiteral("preferences.json")));
    if (!file.open(QIODevice::ReadOnly)) return nlohmann::json::object();
    return nlohmann::json::parse(file.readAll().toStdString());
  }
};

}  // namespace

TEST_F(CrashSentinelTest, MarkerIsOnDiskBeforeTheWorkStarts) {
  CrashSentinel::markLoadStart(QStringLiteral("qwen3-4b-q4"), 2048);
  const auto disk = onDisk();
  EXPECT_EQ(disk["ollama.inference_in_progress"], "qwen3-4b-q4");
  EXPECT_EQ(disk["ollama.inference_in_progress_phase"], "load");
  EXPECT_EQ(disk["ollama.inference_in_progress_avail_mb"], 2048);

  // The next start (a fresh store over the same file) finds it once.
  Preferences::resetForTesting();
  const auto pending = CrashSentinel::consumePending();
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->modelName, QStringLiteral("qwen3-4b-q4"));
  EXPECT_EQ(pending->phase, CrashPhase::load);
  EXPECT_EQ(pending->availMb, 2048);
  EXPECT_FALSE(CrashSentinel::consumePending().has_value());
  EXPECT_FALSE(onDisk().contains("ollama.inference_in_progress"));
}

TEST_F(CrashSentinelTest, CleanRunsAndOddMarkers) {
  CrashSentinel::markStart(QStringLiteral("m"), 512);
  CrashSentinel::markEnd();
  EXPECT_FALSE(CrashSentinel::consumePending().has_value());

  // Free memory of 0 is not stored; a damaged phase reads as inference.
  CrashSentinel::markStart(QStringLiteral("m"), 0);
  EXPECT_FALSE(onDisk().contains("ollama.inference_in_progress_avail_mb"));
  Preferences::instance().setString(QStringLiteral("inference_in_progress_phase"), QStringLiteral("lo"));
  auto pending = CrashSentinel::consumePending();
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->phase, CrashPhase::inference);
  EXPECT_FALSE(pending->availMb.has_value());

  // A marker without a model name is ignored and left alone.
  auto& prefs = Preferences::instance();
  prefs.setString(QStringLiteral("inference_in_progress"), QString());
  prefs.setString(QStringLiteral("inference_in_progress_phase"), QStringLiteral("load"));
  EXPECT_FALSE(CrashSentinel::consumePending().has_value());
  EXPECT_TRUE(prefs.containsKey(QStringLiteral("inference_in_progress_phase")));
}

namespace {

constexpr const char* kFaultChildSwitch = "CORVELLE_FAULT_CHILD";

// Runs this test binary again as a child with `mode` ("segv", "abort" or "clean").
QProcess::ExitStatus runChild(const QString& home, const QString& mode) {
  QProcess child;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QString::fromLatin1(kFaultChildSwitch), mode);
  env.insert(QStringLiteral("CORVELLE_HOME"), home);
  child.setProcessEnvironment(env);
  child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=FaultChild.*")});
  if (!child.waitForStarted(10000) || !child.waitForFinished(30000)) {
    child.kill();
    child.waitForFinished();
  }
  return child.exitStatus();
}

}  // namespace

// Deep enough to use up the stack; the limit is never reached but keeps the compiler from
// seeing endless recursion.
volatile int recursionLimit = std::numeric_limits<int>::max();
int recurse(int depth) {
  volatile char frame[1024];
  frame[0] = char(depth);
  if (depth >= recursionLimit) return 0;
  return recurse(depth + 1) + frame[0];
}

// The child: a screen is open when the process faults, as a screen's fault would.
TEST(FaultChild, DiesOnAScreen) {
  const QByteArray mode = qgetenv(kFaultChildSwitch);
  if (mode.isEmpty()) GTEST_SKIP() << "runs only as the child of FaultMarker";
  CrashSentinel::installFaultHandler(corvelle::platform::AppPaths::dataDir());
  trackScreenForCrashes(QStringLiteral("KnowledgeBasesScreen"));
  if (mode == "segv") {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  } else if (mode == "abort") {
    std::abort();
  } else if (mode == "overflow") {
    EXPECT_EQ(recurse(0), 0);
  }
}

TEST(FaultMarker, AFaultOnAScreenIsKnownAtTheNextStart) {
  if (qEnvironmentVariableIsSet(kFaultChildSwitch)) GTEST_SKIP();
  corvelle::test::TempHome home;
  const QString folder = corvelle::platform::AppPaths::dataDir();
  for (const char* mode : {"segv", "abort", "overflow"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(runChild(home.path(), QString::fromLatin1(mode)), QProcess::CrashExit);
    const auto fault = CrashSentinel::consumeFault(folder);
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(*fault, QStringLiteral("KnowledgeBasesScreen"));
    // Read once.
    EXPECT_FALSE(CrashSentinel::consumeFault(folder).has_value());
  }
  // A run that ends well leaves nothing to report.
  EXPECT_EQ(runChild(home.path(), QStringLiteral("clean")), QProcess::NormalExit);
  EXPECT_FALSE(CrashSentinel::consumeFault(folder).has_value());
}
