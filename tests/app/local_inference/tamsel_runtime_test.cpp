// The Tamsel runtime's own rules: warm-up time-outs, cache types, the back-end capture
// from the engine's log, and its stream over the tiny model.

#include "local_inference/runtimes/tamsel_runtime.h"
#include "common/await_result.h"
#include "common/temp_home.h"
#include "platform/preferences.h"
#include "tiny_gguf.h"

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::platform::Preferences;
using corvelle::test::finish;
using corvelle::test::resultOf;

namespace {

// Drains the generator into a list, so a test can look at the records after the stream has ended.
// The generator is moved into the coroutine's parameter and so lives in its frame until the last
// record is read.
QList<RuntimeStreamRecord> collect(QCoro::AsyncGenerator<RuntimeStreamRecord> gen) {
  auto run = [](QCoro::AsyncGenerator<RuntimeStreamRecord> g) -> QCoro::Task<QList<RuntimeStreamRecord>> {
    QList<RuntimeStreamRecord> out;
    auto it = co_await g.begin();
    // Both begin and the increment are awaited, since either may have to wait for the next record;
    // a range-based for cannot do that.
    for (; it != g.end(); co_await ++it) out.append(*it);
    co_return out;
  };
  return corvelle::test::resultOf(run(std::move(gen)));
}

TEST(TamselRuntime, WarmupTimeoutsAndCacheTypes) {
  // The values fit 120 s plus 30 s for each whole GiB, with a ceiling of 360 s. 1023 MiB is no
  // whole GiB and stays at 120, 4000 MiB counts as 3 and gives 210, and 8192 MiB reaches 360.
  const std::pair<qint64, int> timeouts[] = {{0, 120}, {1023, 120}, {4000, 210}, {8192, 360}, {20000, 360}};
  for (const auto& [mib, seconds] : timeouts) EXPECT_EQ(TamselRuntime::warmupTimeoutFor(mib), seconds) << mib;
  EXPECT_EQ(TamselRuntime::mapKvCacheType("tq4"), 42);
  EXPECT_EQ(TamselRuntime::mapKvCacheType("tq3"), 41);
  // Names match by exact case; one that is not known gives 0, the same as off.
  EXPECT_EQ(TamselRuntime::mapKvCacheType("TQ4"), 0);
  EXPECT_EQ(TamselRuntime::mapKvCacheType("off"), 0);
  EXPECT_TRUE(TamselRuntime::shouldSkipWarmup({{"fastLoad", true}}));
  EXPECT_FALSE(TamselRuntime::shouldSkipWarmup({}));
}

TEST(TamselRuntime, CapturesBackendsFolderAndSummaryFromTheLog) {
  corvelle::test::TempHome home;
  Preferences::setPrefix(QStringLiteral("ollama."));
  auto& info = EngineBackendInfo::current();
  // current() hands out shared state, so what an earlier test left there has to go first. An empty
  // list is also what makes shouldCaptureBackends() answer true below.
  info.registeredBackends.clear();
  info.backendLoadDir.reset();
  info.perfSummary.reset();

  TamselRuntime::WarmupCapture capture;
  ASSERT_TRUE(TamselRuntime::shouldCaptureBackends());
  // [NL] takes the place of a line break in the log text. A back-end line needs at least two
  // blanks between the tag and the dash; blanks before the tag or after the name are dropped.
  TamselRuntime::readWarmupLog("[tamsel]  - CPU[NL]  [tamsel]   - Metal  [NL][NL]", true, capture);
  // The second CPU must not give a second entry, and the line with one blank must give none.
  TamselRuntime::readWarmupLog("[tamsel]  - CPU[NL][tamsel] - single blank is no back-end line", true, capture);
  TamselRuntime::readWarmupLog("[tamsel] Loading backends from: /opt/lib ", true, capture);
  TamselRuntime::readWarmupLog("noise [PERF SUMMARY] 12 t/s ", true, capture);
  // Four reads have filled the same capture; only this call passes the findings on to the shared
  // info and the preferences.
  TamselRuntime::applyWarmupCapture(capture);
  EXPECT_EQ(info.registeredBackends, (QStringList{"CPU", "Metal"}));
  EXPECT_EQ(info.backendLoadDir, "/opt/lib");
  EXPECT_EQ(info.perfSummary, "12 t/s");
  EXPECT_TRUE(info.backendCapturedAt);
  EXPECT_EQ(Preferences::instance().getString(QStringLiteral("tamsel_backend_load_dir")), "/opt/lib");

  // Once a variant entry is known, only the summary is still read.
  info.registeredBackends = QStringList{"CPU variant: AVX2"};
  ASSERT_FALSE(TamselRuntime::shouldCaptureBackends());
  TamselRuntime::WarmupCapture later;
  // The text holds a back-end, a folder and a summary, but with false only the summary may be
  // taken.
  TamselRuntime::readWarmupLog("[tamsel]  - GPU[NL][tamsel] Loading backends from: /x[NL][PERF SUMMARY] 9 t/s", false,
                               later);
  TamselRuntime::applyWarmupCapture(later);
  EXPECT_EQ(info.registeredBackends, (QStringList{"CPU variant: AVX2"}));
  EXPECT_EQ(info.perfSummary, "9 t/s");

  // A log with only the folder empties the list and keeps the folder.
  info.registeredBackends.clear();
  TamselRuntime::WarmupCapture folderOnly;
  TamselRuntime::readWarmupLog("[tamsel] Loading backends from: /y", true, folderOnly);
  TamselRuntime::applyWarmupCapture(folderOnly);
  EXPECT_TRUE(info.registeredBackends.isEmpty());
  EXPECT_EQ(info.backendLoadDir, "/y");

  // Emptying the fields in memory proves that restore() reads them back from the preferences. The
  // summary is still the one from the second capture, as the folder-only capture had none to
  // replace it.
  info.registeredBackends.clear();
  info.backendLoadDir.reset();
  info.perfSummary.reset();
  EngineBackendInfo::restore();
  EXPECT_EQ(info.backendLoadDir, "/y");
  EXPECT_EQ(info.perfSummary, "9 t/s");
}

TEST(TamselRuntime, StreamsCumulativePiecesAndStatesNeedAModel) {
  corvelle::test::TempHome home;
  Preferences::setPrefix(QStringLiteral("ollama."));
  TamselRuntime runtime;
  // Without a model both calls report failure through their result, false and 0, and do not throw.
  EXPECT_FALSE(resultOf(runtime.saveState(home.file("x.llmstate"))));
  EXPECT_EQ(resultOf(runtime.loadState(home.file("x.llmstate"))), 0);

  // The tiny model's heads are too narrow for 4-bit cache blocks: the engine falls back.
  RuntimeConfig config{256, 2, 0, {{"fastLoad", true}, {"kvCacheCompression", "tq4"}}};
  ASSERT_TRUE(resultOf(runtime.loadModel(QString::fromStdString(corvelle::test::tinyGgufPath()), config)));
  EXPECT_FALSE(runtime.capabilities().visionInput);
  // Vision input follows the path that is set here; it is emptied again before any text is
  // generated.
  runtime.setMmprojPath("/p/mmproj.gguf");
  EXPECT_TRUE(runtime.capabilities().visionInput);
  EXPECT_EQ(runtime.capabilities().constraintMode, ConstraintMode::Gbnf);
  runtime.setMmprojPath(QString());

  InferenceParams params;
  params.maxTokens = 10;
  // At temperature 0 the choice of tokens is not random, so the streamed and the complete run can
  // be compared word for word.
  params.temperature = 0.0;
  const auto records = collect(runtime.inferStream(QStringLiteral("Once"), params));
  const QString completed = resultOf(runtime.complete(QStringLiteral("Once"), params)).text;
  const bool saved = resultOf(runtime.saveState(home.file("s.llmstate")));
  const qint64 restored = resultOf(runtime.loadState(home.file("s.llmstate")));
  ASSERT_FALSE(records.isEmpty());
  QString text;
  // The engine's running token count: a piece that completes a character may be several.
  qint64 counted = 0;
  for (qsizetype i = 0; i < records.size(); ++i) {
    // Each record carries its own token count and the running total: pieces of 1, 2 and 1 tokens
    // would show 1, 3 and 4. The fallback -1 makes a record without a count fail here.
    EXPECT_EQ(records[i].cumulativeTokenCount, counted + records[i].pieceTokens.value_or(-1));
    EXPECT_GE(records[i].pieceTokens.value_or(0), 1);
    counted = records[i].cumulativeTokenCount;
    text += records[i].content;
  }
  EXPECT_LE(counted, 10);
  EXPECT_EQ(text, completed);
  EXPECT_FALSE(text.contains(QLatin1String("Error")));
  EXPECT_TRUE(saved);
  EXPECT_GT(restored, 0);
  finish(runtime.unloadModel());
  EXPECT_FALSE(runtime.isLoaded());
}

}  // namespace
