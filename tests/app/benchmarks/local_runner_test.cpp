// The local runner and the quality pass on real tiny models through the app's
// LocalInference: the run protocol, the engine's own prompt figures, the generation queue
// held for the whole run, and the chat's model loaded back afterwards.

#include "../cloud_providers/cloud_test_support.h"
#include "agents/model/agent_invoker_factory.h"
#include "benchmarks/benchmark_quality_runner.h"
#include "benchmarks/local_benchmark_runner.h"
#include "common/await_result.h"
#include "local_inference/runtimes/local_model_prefs.h"
#include "local_inference/safe_mode.h"
#include "model_library/local_model_manager.h"
#include "runner_events.h"
#include "tiny_model_facade.h"

#include <QFile>
#include <QFileInfo>

#include <cmath>

#include <gtest/gtest.h>

namespace corvelle::test {
namespace {

using app::BenchmarkRepComplete;
using app::LocalBenchmarkRunner;
using app::LocalInference;

class LocalRunnerTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    resetLocalInference();
    app::LocalModelManager::instance().resetForTesting();
    // The runner takes the app's settings as they are after start-up.
    ASSERT_TRUE(runTask(app::InferenceManager::instance().initialize(), 10000));
    ASSERT_TRUE(runTask(app::InferenceManager::instance().saveConfig(tinyModelConfig(512)), 10000));
  }
  void TearDown() override {
    runTask(LocalInference::instance().unloadModel(), 120000);
    app::LocalModelManager::instance().resetForTesting();
    app::RuntimeRegistry::instance().clearForTesting();
    CloudTest::TearDown();
  }
  static app::LocalModel modelAt(const QString& path, const QString& id = QStringLiteral("tiny-bench")) {
    app::LocalModel m;
    m.id = id;
    m.name = QStringLiteral("Tiny bench");
    m.filePath = path;
    m.sizeBytes = QFileInfo(path).size();
    m.parameterCount = QStringLiteral("1M");
    return m;
  }
};

// The model recites 25 one-token pieces, then ends.
QString recitingModel() { return tinyRecitingChatModel(QStringLiteral("recite25.gguf"), "ABCDEFGHIJKLMNOPQRSTUVWXY"); }

TEST_F(LocalRunnerTest, RunCountsPiecesUpdatesEveryTenthAndRecordsTheEngine) {
  LocalBenchmarkRunner runner(modelAt(recitingModel()), LocalInference::instance());
  const RunEvents events = runToEnd(runner, customConfig(40, 64, 2));
  ASSERT_TRUE(events.result()) << events.error().toStdString();

  const auto phases = events.of<app::BenchmarkPhaseUpdate>();
  ASSERT_FALSE(phases.isEmpty());
  EXPECT_EQ(phases[0].phase, QStringLiteral("Loading model…"));
  EXPECT_EQ(phases[1].phase, QStringLiteral("Benchmarking rep 1/2…"));
  EXPECT_EQ(phases[2].phase, QStringLiteral("Generating rep 1/2…"));
  EXPECT_EQ(events.liveUpdates(), (QList<std::pair<int, int>>{{0, 10}, {0, 20}, {1, 10}, {1, 20}}));

  const auto reps = events.of<BenchmarkRepComplete>();
  ASSERT_EQ(reps.size(), 2);
  for (const auto& rep : reps) {
    // The tiny model's 25 pieces may all reach the loop within one millisecond, a decode
    // time of 0 and so no rate; the prompt's time is the engine's own.
    EXPECT_GE(rep.generationTokensPerSecond, 0.0);
    EXPECT_GT(rep.promptTokensPerSecond, 0.0);
  }
  const auto r = *events.result();
  EXPECT_EQ(r.modelId, QStringLiteral("tiny-bench"));
  EXPECT_EQ(r.modelParams, QStringLiteral("1M"));
  EXPECT_EQ(r.repetitions, 2);
  EXPECT_EQ(r.batchSize, 512);
  EXPECT_EQ(r.ubatchSize, 256);
  EXPECT_EQ(r.parallelPrompts, 1);
  EXPECT_EQ(r.contextSize, 512);
  EXPECT_EQ(r.kvCacheType, QStringLiteral("off"));
  EXPECT_EQ(r.runtimeType, app::BenchmarkRuntimeType::gguf);
  EXPECT_EQ(r.backend, QStringLiteral("cpu"));
  EXPECT_FALSE(r.speculativeDecoding);
  EXPECT_FALSE(r.providerName.has_value());
  EXPECT_FALSE(r.qualityScore.has_value());
  // The model is in memory when sampling starts, so the peak holds at least the file.
  EXPECT_GE(r.peakMemoryMB, r.modelFileSizeMB);
  EXPECT_GT(r.peakMemoryMB, 0);
  EXPECT_EQ(r.ttftMs, (reps[0].ttftMs + reps[1].ttftMs) / 2);
  // The measured model stays loaded for the quality pass.
  EXPECT_EQ(LocalInference::instance().loadedModelPath(), recitingModel());
  EXPECT_FALSE(LocalInference::instance().generationQueue()->isBusy());
}

// The engine reports the prompt's tokens, those it evaluated for the request and the time
// that took; a fresh prompt evaluates them all, a repeated one only its last token.
TEST_F(LocalRunnerTest, TheEngineReportsThePromptItEvaluated) {
  ASSERT_FALSE(loadIntoFacade(recitingModel(), tinyModelConfig(512), 60000));
  const QString prompt = app::benchmarkPrompt(customConfig(40, 8, 1));
  const qsizetype textTokens = resultOf(LocalInference::instance().tokenize(prompt)).size();
  struct Seen {
    std::optional<qint64> promptTokens, evaluated;
    std::optional<double> ms;
  };
  auto generate = [](QString p, bool fresh, Seen* out) -> QCoro::Task<> {
    app::CompleteStreamOptions options;
    options.freshPrompt = fresh;
    auto stream = LocalInference::instance().completeStream(p, 4, 0.0, options);
    auto it = co_await stream.begin();
    for (; it != stream.end(); co_await ++it) *out = Seen{(*it).promptTokens, (*it).promptEvaluated, (*it).promptMs};
  };
  for (const bool fresh : {false, false, true}) {
    Seen seen;
    ASSERT_TRUE(runTask(generate(prompt, fresh, &seen), 60000));
    ASSERT_TRUE(seen.promptTokens && seen.evaluated && seen.ms);
    EXPECT_EQ(*seen.promptTokens, textTokens + 1);  // with the beginning-of-text token
    EXPECT_GE(*seen.ms, 0.0);
    if (fresh) {
      EXPECT_EQ(*seen.evaluated, *seen.promptTokens);
    }
  }
  Seen repeated;
  ASSERT_TRUE(runTask(generate(prompt, false, &repeated), 60000));
  EXPECT_EQ(repeated.evaluated, 1);
}

TEST_F(LocalRunnerTest, ShortRepetitionsAreDroppedAndAMissingFileFails) {
  const QString nine = tinyRecitingChatModel(QStringLiteral("recite9.gguf"), "ABCDEFGHI");
  LocalBenchmarkRunner runner(modelAt(nine), LocalInference::instance());
  const RunEvents events = runToEnd(runner, customConfig(40, 64, 3));
  EXPECT_EQ(events.error(), QStringLiteral("No valid repetitions completed."));
  EXPECT_TRUE(events.of<BenchmarkRepComplete>().isEmpty());
  EXPECT_FALSE(events.result());

  app::LocalModel noFile = modelAt(nine);
  noFile.filePath.reset();
  LocalBenchmarkRunner missing(noFile, LocalInference::instance());
  const RunEvents failed = runToEnd(missing, customConfig(40, 64, 3));
  EXPECT_FALSE(failed.error().isEmpty());
  EXPECT_TRUE(failed.of<BenchmarkRepComplete>().isEmpty());
  EXPECT_FALSE(LocalInference::instance().generationQueue()->isBusy());
}

TEST_F(LocalRunnerTest, CancelDuringTheLoadLetsItFinishThenCancels) {
  LocalBenchmarkRunner runner(modelAt(recitingModel()), LocalInference::instance());
  const RunEvents events = runToEnd(runner, customConfig(40, 64, 3), [&](const app::BenchmarkProgress& e) {
    if (std::holds_alternative<app::BenchmarkPhaseUpdate>(e)) runner.cancel();
  });
  EXPECT_TRUE(events.cancelled());
  EXPECT_TRUE(events.of<BenchmarkRepComplete>().isEmpty());
  EXPECT_EQ(events.all.size(), 2);  // the load's phase, then the cancellation
  EXPECT_EQ(LocalInference::instance().loadedModelPath(), recitingModel());
}

TEST_F(LocalRunnerTest, AnAgentCallQueuedDuringTheRunWaitsForItsEnd) {
  // The agent's own downloaded model, which it loads when its turn comes.
  auto& manager = app::LocalModelManager::instance();
  finish(manager.initialize());
  const QString agentPath = manager.getModelsDirectory() + QStringLiteral("/tiny-agent.gguf");
  QFile::remove(agentPath);
  ASSERT_TRUE(QFile::copy(tinyChatModel(QStringLiteral("bench-agent.gguf")), agentPath));
  app::LocalModel agentModel = modelAt(agentPath, QStringLiteral("tiny-agent"));
  agentModel.isDownloaded = true;
  agentModel.downloadedAt = QDateTime::currentDateTime();
  Preferences::instance().setStringList(QStringLiteral("downloaded_models"),
                                        {QString::fromStdString(agentModel.toJson().dump())});
  manager.resetForTesting();
  const auto invoker = resultOf(
      app::AgentInvokerFactory::build(QStringLiteral("tiny-agent"), nlohmann::ordered_json{{"temperature", 0.0}}, 16));
  ASSERT_TRUE(invoker.has_value());

  std::optional<QString> agentReply;
  std::optional<QCoro::Task<>> agentCall;
  bool answeredDuringRun = false;
  qsizetype waitingSeen = 0;
  auto queue = LocalInference::instance().generationQueue();
  LocalBenchmarkRunner runner(modelAt(recitingModel()), LocalInference::instance());
  const RunEvents events = runToEnd(runner, customConfig(40, 64, 3), [&](const app::BenchmarkProgress& e) {
    const auto* rep = std::get_if<BenchmarkRepComplete>(&e);
    if (!rep) return;
    if (rep->rep == 0) {
      agentCall = [](app::AgentInvoker call, std::optional<QString>* out) -> QCoro::Task<> {
        auto calling =
            call(QStringLiteral("tiny-agent"), {{QStringLiteral("user"), QStringLiteral("Hi")}}, std::nullopt);
        *out = co_await std::move(calling);
      }(*invoker, &agentReply);
    } else {
      waitingSeen = std::max(waitingSeen, queue->waitingCount());
    }
    if (agentReply) answeredDuringRun = true;
  });
  ASSERT_TRUE(events.result()) << events.error().toStdString();
  EXPECT_EQ(events.result()->repetitions, 3);
  EXPECT_FALSE(answeredDuringRun);
  EXPECT_EQ(waitingSeen, 1);
  ASSERT_TRUE(agentCall.has_value());
  ASSERT_TRUE(runTask(std::move(*agentCall), 120000));
  EXPECT_TRUE(agentReply.has_value());
  // The agent's turn came after the run and loaded its own model.
  EXPECT_EQ(LocalInference::instance().loadedModelPath(), agentPath);
}

TEST_F(LocalRunnerTest, RestoreLoadsBackWhatTheFacadeHeldBefore) {
  const QString chatModel = tinyChatModel(QStringLiteral("chat-model.gguf"));
  app::InferenceConfig chatConfig = tinyModelConfig(256);
  ASSERT_FALSE(loadIntoFacade(chatModel, chatConfig, 60000));

  LocalBenchmarkRunner runner(modelAt(recitingModel()), LocalInference::instance());
  ASSERT_TRUE(runToEnd(runner, customConfig(40, 32, 1)).result());
  // A second run on the same runner keeps the first model to go back to.
  ASSERT_TRUE(runToEnd(runner, customConfig(40, 32, 1)).result());
  EXPECT_EQ(LocalInference::instance().loadedModelPath(), recitingModel());
  finish(runner.restorePreviousModel());
  EXPECT_EQ(LocalInference::instance().loadedModelPath(), chatModel);
  ASSERT_TRUE(LocalInference::instance().loadedConfig());
  EXPECT_EQ(LocalInference::instance().loadedConfig()->contextSize, 256);

  // Nothing held before: nothing to go back to, the measured model stays.
  finish(LocalInference::instance().unloadModel());
  LocalBenchmarkRunner fresh(modelAt(recitingModel()), LocalInference::instance());
  ASSERT_TRUE(runToEnd(fresh, customConfig(40, 32, 1)).result());
  finish(fresh.restorePreviousModel());
  EXPECT_EQ(LocalInference::instance().loadedModelPath(), recitingModel());
}

// Speculative decoding counts only for a gguf model with a known draft, its switch on, safe
// mode off and the draft downloaded.
TEST_F(LocalRunnerTest, SpeculativeDecodingNeedsEveryCondition) {
  const auto used = [](const app::LocalModel& m, app::ModelFormat format) {
    return resultOf(
        LocalBenchmarkRunner::_speculativeDecodingActuallyUsed(m, app::DeviceCapabilities::fallback(), format));
  };
  const app::LocalModel target = modelAt(recitingModel(), QStringLiteral("llama-3.2-3b-q4"));
  app::LocalModelPrefs::setSpecDecEnabled(target.id, true);
  EXPECT_FALSE(used(target, app::ModelFormat::Gguf));  // the draft is not downloaded

  auto& manager = app::LocalModelManager::instance();
  finish(manager.initialize());
  const QString draftPath = manager.getModelsDirectory() + QStringLiteral("/llama-3.2-1b-q4.gguf");
  QFile::remove(draftPath);
  ASSERT_TRUE(QFile::copy(recitingModel(), draftPath));
  app::LocalModel draft = modelAt(draftPath, QStringLiteral("llama-3.2-1b-q4"));
  draft.isDownloaded = true;
  draft.downloadedAt = QDateTime::currentDateTime();
  Preferences::instance().setStringList(QStringLiteral("downloaded_models"),
                                        {QString::fromStdString(draft.toJson().dump())});
  manager.resetForTesting();
  finish(manager.initialize());
  EXPECT_TRUE(used(target, app::ModelFormat::Gguf));
  EXPECT_FALSE(used(target, app::ModelFormat::Mlx));
  EXPECT_FALSE(used(modelAt(recitingModel(), QStringLiteral("no-pair")), app::ModelFormat::Gguf));
  app::SafeMode::setEnabled(true);
  EXPECT_FALSE(used(target, app::ModelFormat::Gguf));
  app::SafeMode::setEnabled(false);
  app::LocalModelPrefs::setSpecDecEnabled(target.id, false);
  EXPECT_FALSE(used(target, app::ModelFormat::Gguf));
}

TEST(PeakRssSampler, ReadsTheProcessResidentSize) {
  const auto bytes = app::_PeakRssSampler::residentBytes();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_GT(*bytes, 1 << 20);
  app::_PeakRssSampler sampler;
  sampler.start();
  EXPECT_GT(sampler.peakBytes(), 0);
  const int mb = sampler.stopAndReadMB();
  EXPECT_EQ(mb, int(std::llround(double(sampler.peakBytes()) / 1048576.0)));
}

// ---- the quality pass ----

QCoro::Task<> drainQuality(app::BenchmarkQualityRunner* runner, QList<app::QualityProgress>* out) {
  auto stream = runner->run();
  auto it = co_await stream.begin();
  for (; it != stream.end(); co_await ++it) out->append(*it);
}

TEST_F(LocalRunnerTest, QualityPassAsksEveryQuestionOfTheSet) {
  const auto questions = app::loadQualityQuestions();
  ASSERT_EQ(questions.size(), 50);
  int answeredB = 0;
  for (const auto& q : questions) answeredB += q.answer == QLatin1String("B") ? 1 : 0;

  // Without a model every completion fails: 50 events, none correct.
  app::BenchmarkQualityRunner runner(LocalInference::instance());
  QList<app::QualityProgress> none;
  ASSERT_TRUE(runTask(drainQuality(&runner, &none), 60000));
  ASSERT_EQ(none.size(), 50);
  EXPECT_EQ(none.last().answered, 50);
  EXPECT_EQ(none.last().total, 50);
  EXPECT_EQ(none.last().correct, 0);

  // A model that always answers "B" is right exactly where the set says B.
  ASSERT_FALSE(
      loadIntoFacade(tinyRecitingChatModel(QStringLiteral("recite-b.gguf"), "B"), tinyModelConfig(512), 60000));
  QList<app::QualityProgress> progress;
  ASSERT_TRUE(runTask(drainQuality(&runner, &progress), 120000));
  ASSERT_EQ(progress.size(), 50);
  for (int i = 0; i < progress.size(); ++i) EXPECT_EQ(progress[i].answered, i + 1);
  EXPECT_EQ(progress.last().correct, answeredB);
  EXPECT_GT(answeredB, 0);
  EXPECT_FALSE(LocalInference::instance().generationQueue()->isBusy());
}

}  // namespace
}  // namespace corvelle::test
