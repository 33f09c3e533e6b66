// The benchmark wizard driving the real local runner and quality pass on tiny models: the
// result is stored, a generation queued during the run waits for the run and its quality
// pass, and then finds the chat's model loaded again.

#include "../cloud_providers/cloud_test_support.h"
#include "agents/model/agent_invoker_factory.h"
#include "benchmarks/benchmark_results_manager.h"
#include "benchmarks/local_benchmark_runner.h"
#include "benchmarks/ui/screen_benchmark.h"
#include "common/await_result.h"
#include "model_library/local_model_manager.h"
#include "tiny_model_facade.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace corvelle::test {
namespace {

using app::BenchmarkStep;
using app::LocalInference;

// Calls `hook` once, when the first repetition has been measured.
class HookedLocalRunner : public app::LocalBenchmarkRunner {
 public:
  HookedLocalRunner(app::LocalModel model, std::function<void()> hook)
      : LocalBenchmarkRunner(std::move(model), LocalInference::instance()), _hook(std::move(hook)) {}
  QCoro::AsyncGenerator<app::BenchmarkProgress> run(app::BenchmarkConfig config,
                                                    app::DeviceCapabilities device) override {
    // The base generator lives in this coroutine's frame and is drained one event at a time, so
    // the real run moves on only as the wizard asks for more.
    auto events = LocalBenchmarkRunner::run(config, device);
    auto it = co_await events.begin();
    for (; it != events.end(); co_await ++it) {
      app::BenchmarkProgress event = *it;
      // `std::exchange` empties the hook before it is called, so it cannot fire for later
      // repetitions. It runs before the event is passed on, while the run still has repetitions to
      // do and holds its turn in the queue.
      if (_hook && std::holds_alternative<app::BenchmarkRepComplete>(event)) std::exchange(_hook, nullptr)();
      co_yield event;
    }
  }

 private:
  std::function<void()> _hook;
};

class WizardLocalRun : public CloudTest {
 protected:
  // A copy of the process-wide seams from before the fixture changes them. `TearDown` puts it
  // back, and the tests also take the real quality pass from it after replacing that seam.
  app::BenchmarkScreenSeams saved;

  void SetUp() override {
    CloudTest::SetUp();
    resetLocalInference();
    app::LocalModelManager::instance().resetForTesting();
    ASSERT_TRUE(runTask(app::InferenceManager::instance().initialize(), 10000));
    // The saved default has a context of 2048, while the tests load the chat model with 256. The
    // difference shows later whether the model came back with its own configuration or with the
    // default.
    ASSERT_TRUE(runTask(app::InferenceManager::instance().saveConfig(tinyModelConfig(2048)), 10000));
    // Has to come before the changes below, or `TearDown` would restore the test's own lambdas.
    saved = app::benchmarkScreenSeams();
    auto& seams = app::benchmarkScreenSeams();
    seams.initializeModels = []() -> QCoro::Task<> { co_return; };
    // The wizard is offered the measured model alone. The lambda holds `this`, so it must be gone
    // from the seams before the fixture is destroyed.
    seams.downloadedModels = [this]() { return QList<app::LocalModel>{measured}; };
    seams.openLocalModels = nullptr;
  }
  void TearDown() override {
    // First of all, because the seams may hold lambdas that refer to the fixture or to locals of a
    // test. The model is then unloaded while its runtime is still registered.
    app::benchmarkScreenSeams() = saved;
    runTask(LocalInference::instance().unloadModel(), 120000);
    app::LocalModelManager::instance().resetForTesting();
    app::RuntimeRegistry::instance().clearForTesting();
    CloudTest::TearDown();
  }
  // The id doubles as the name, and the size is read from the file, so the file has to exist
  // before this is called.
  static app::LocalModel modelAt(const QString& path, const QString& id) {
    app::LocalModel m;
    m.id = id;
    m.name = id;
    m.filePath = path;
    m.sizeBytes = QFileInfo(path).size();
    m.isDownloaded = true;
    return m;
  }
  // Picks by object name the first widget that is visible within `root`, passing over hidden ones
  // of the same name. Null means that none is showing.
  template <typename T = QAbstractButton>
  static T* shown(QWidget* root, const char* name) {
    for (T* w : root->findChildren<T*>(QString::fromLatin1(name)))
      if (w->isVisibleTo(root)) return w;
    return nullptr;
  }
  // The screen loads asynchronously, so this waits before a test clicks anything. It uses EXPECT
  // because an ASSERT cannot return from a function that returns a value.
  static std::unique_ptr<app::ScreenBenchmark> openScreen() {
    auto screen = std::make_unique<app::ScreenBenchmark>();
    screen->resize(560, 960);
    screen->show();
    EXPECT_TRUE(waitUntil([&] { return !screen->loading(); }));
    return screen;
  }
  // The queue can stay busy for a while after the wizard shows its results or is closed, so checks
  // on the loaded model wait for it first.
  static void waitForIdleQueue() {
    EXPECT_TRUE(waitUntil([] { return !LocalInference::instance().generationQueue()->isBusy(); }, 120000));
  }

  // Enough pieces for a repetition to count.
  app::LocalModel measured =
      modelAt(tinyRecitingChatModel(QStringLiteral("wizard-b.gguf"), "B-=+*/~_:;!?#%&"), QStringLiteral("tiny-b"));
};

// A generation that asks for the queue during the run, as the chat or the local API does:
// the model it finds when its turn comes.
QCoro::Task<> queuedGeneration(std::optional<QString>* modelAtTurn) {
  auto& facade = LocalInference::instance();
  auto acquiring = facade.generationQueue()->acquire(nullptr);
  // `turn` stays in the coroutine's frame to the end, so the model path is read and the completion
  // made while the turn is held.
  const auto turn = co_await std::move(acquiring);
  *modelAtTurn = facade.loadedModelPath().value_or(QString());
  app::CompleteOptions options;
  options.temperature = 0.0;
  auto completing = facade.complete(QStringLiteral("Hi"), 4, options);
  co_await std::move(completing);
}

TEST_F(WizardLocalRun, TheResultIsStoredAndTheChatModelIsBackBeforeAQueuedGeneration) {
  const QString chatModel = tinyChatModel(QStringLiteral("wizard-chat.gguf"));
  // A false value means the load succeeded. This is the model that the wizard has to displace for
  // the run and bring back afterwards.
  ASSERT_FALSE(loadIntoFacade(chatModel, tinyModelConfig(256), 60000));
  // Still empty means the turn never came; an empty string inside means that it came with no model
  // loaded.
  std::optional<QString> modelAtTurn;
  std::optional<QCoro::Task<>> generation;
  app::benchmarkScreenSeams().makeRunner = [&](const app::BenchmarkRunTarget& t) {
    // A QCoro task starts as soon as it is created, so the hook's `emplace` puts the generation
    // into the queue at once, in the middle of the run. Keeping the task in an optional outside
    // lets the test wait for it later.
    auto runner = std::make_shared<HookedLocalRunner>(*t.localModel,
                                                      [&]() { generation.emplace(queuedGeneration(&modelAtTurn)); });
    runner->setKeepTurnAfterRun(true);  // as the wizard's own runner
    return std::shared_ptr<app::BenchmarkRunner>(runner);
  };
  {
    auto screen = openScreen();
    shown(screen.get(), "benchmarkContinue")->click();
    ASSERT_EQ(screen->step(), BenchmarkStep::configure);
    shown(screen.get(), "benchmarkRun")->click();
    ASSERT_TRUE(waitUntil([&] { return screen->step() != BenchmarkStep::running; }, 120000));
    ASSERT_EQ(screen->step(), BenchmarkStep::results);
    const auto stored = app::BenchmarkResultsManager::getResults();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].modelId, QStringLiteral("tiny-b"));
    EXPECT_EQ(stored[0].repetitions, 3);
    EXPECT_GT(stored[0].peakMemoryMB, 0);
    // Without this check a hook that never fired would lead to taking the task out of an empty
    // optional.
    ASSERT_TRUE(generation.has_value());
    // Finished while the screen is still open, so the chat model has to be back by the time
    // results are showing, not only once the wizard closes.
    ASSERT_TRUE(runTask(std::move(*generation), 120000));
    // It waited for the run and then found the chat's model, not the measured one.
    EXPECT_EQ(modelAtTurn.value_or(QString()).toStdString(), chatModel.toStdString());
  }
  waitForIdleQueue();
  EXPECT_EQ(LocalInference::instance().loadedModelPath(), chatModel);
  ASSERT_TRUE(LocalInference::instance().loadedConfig());
  // 256 is the chat model's own context; 2048 here would mean it was loaded again from the saved
  // default.
  EXPECT_EQ(LocalInference::instance().loadedConfig()->contextSize, 256);
}

TEST_F(WizardLocalRun, AGenerationQueuedDuringTheRunWaitsUntilTheQualityPassHasEnded) {
  // The agent's own downloaded model, which it loads when its turn comes.
  auto& manager = app::LocalModelManager::instance();
  finish(manager.initialize());
  const QString agentPath = manager.getModelsDirectory() + QStringLiteral("/wizard-agent.gguf");
  // `QFile::copy` refuses to overwrite, so a file left by an earlier run would make the next step
  // fail.
  QFile::remove(agentPath);
  ASSERT_TRUE(QFile::copy(tinyChatModel(QStringLiteral("wizard-agent-src.gguf")), agentPath));
  app::LocalModel agentModel = modelAt(agentPath, QStringLiteral("wizard-agent"));
  agentModel.downloadedAt = QDateTime::currentDateTime();
  // The model is written straight into the stored list and the manager is then reset, so that it
  // reads the list again. Both steps have to precede building the invoker, which looks the model
  // up by its id.
  Preferences::instance().setStringList(QStringLiteral("downloaded_models"),
                                        {QString::fromStdString(agentModel.toJson().dump())});
  manager.resetForTesting();
  const auto invoker = resultOf(
      app::AgentInvokerFactory::build(QStringLiteral("wizard-agent"), nlohmann::ordered_json{{"temperature", 0.0}}, 8));
  ASSERT_TRUE(invoker.has_value());

  std::optional<QString> agentReply;
  std::optional<QCoro::Task<>> agentCall;
  auto& seams = app::benchmarkScreenSeams();
  seams.makeRunner = [&](const app::BenchmarkRunTarget& t) -> std::shared_ptr<app::BenchmarkRunner> {
    auto runner = std::make_shared<HookedLocalRunner>(*t.localModel, [&]() {
      // The lambda is a coroutine and a temporary, gone before the coroutine finishes, so it
      // captures nothing. The invoker and the output pointer are passed as parameters, which are
      // kept in the coroutine's frame.
      agentCall = [](app::AgentInvoker call, std::optional<QString>* out) -> QCoro::Task<> {
        auto calling =
            call(QStringLiteral("wizard-agent"), {{QStringLiteral("user"), QStringLiteral("Hi")}}, std::nullopt);
        *out = co_await std::move(calling);
      }(*invoker, &agentReply);
    });
    runner->setKeepTurnAfterRun(true);
    return runner;
  };
  // The real pass, watched: which model answers, and whether the agent got in first.
  QStringList modelsAsked;
  bool agentAnsweredDuringPass = false;
  // Taken from the saved seams: calling through the seam that is replaced below would make the
  // wrapper call itself.
  const auto realPass = saved.qualityRun;
  seams.qualityRun =
      [&, realPass](std::shared_ptr<app::BenchmarkRunner> r) -> QCoro::AsyncGenerator<app::QualityProgress> {
    auto pass = realPass(std::move(r));
    auto it = co_await pass.begin();
    for (; it != pass.end(); co_await ++it) {
      // Noted at each progress event, so a change of model in the middle of the pass shows up as a
      // different path in the list.
      modelsAsked << LocalInference::instance().loadedModelPath().value_or(QString());
      if (agentReply) agentAnsweredDuringPass = true;
      co_yield *it;
    }
  };

  const auto questions = app::loadQualityQuestions();
  {
    auto screen = openScreen();
    shown(screen.get(), "benchmarkContinue")->click();
    shown<QCheckBox>(screen.get(), "benchmarkQuality")->click();
    shown(screen.get(), "benchmarkRun")->click();
    ASSERT_TRUE(waitUntil([&] { return screen->step() != BenchmarkStep::running; }, 240000));
    ASSERT_EQ(screen->step(), BenchmarkStep::results);
    // One progress event a question; the next check then requires that the measured model was
    // loaded at each of them.
    ASSERT_EQ(modelsAsked.size(), questions.size());
    EXPECT_EQ(modelsAsked.count(*measured.filePath), questions.size()) << modelsAsked.join(u' ').toStdString();
    EXPECT_FALSE(agentAnsweredDuringPass);
    const auto stored = app::BenchmarkResultsManager::getResults();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_TRUE(stored[0].qualityScore.has_value());
    // The pass has let go of the queue: the agent answers while the wizard is still open.
    ASSERT_TRUE(agentCall.has_value());
    ASSERT_TRUE(runTask(std::move(*agentCall), 120000));
    EXPECT_TRUE(agentReply.has_value());
    // No chat model was loaded before this run, so the agent's own model is what remains.
    EXPECT_EQ(LocalInference::instance().loadedModelPath(), agentPath);
  }
  waitForIdleQueue();
}

TEST_F(WizardLocalRun, ClosingDuringTheQualityPassLoadsTheChatModelBackAfterIt) {
  const QString chatModel = tinyChatModel(QStringLiteral("wizard-chat-2.gguf"));
  ASSERT_FALSE(loadIntoFacade(chatModel, tinyModelConfig(256), 60000));
  int answered = 0;
  const auto realPass = saved.qualityRun;
  app::benchmarkScreenSeams().qualityRun =
      [&, realPass](std::shared_ptr<app::BenchmarkRunner> r) -> QCoro::AsyncGenerator<app::QualityProgress> {
    auto pass = realPass(std::move(r));
    auto it = co_await pass.begin();
    for (; it != pass.end(); co_await ++it) {
      answered = (*it).answered;
      co_yield *it;
    }
  };
  auto screen = openScreen();
  shown(screen.get(), "benchmarkContinue")->click();
  shown<QCheckBox>(screen.get(), "benchmarkQuality")->click();
  shown(screen.get(), "benchmarkRun")->click();
  // Two answers show that the pass is well under way, so the screen is closed in the middle of it
  // and not before it starts.
  ASSERT_TRUE(waitUntil([&] { return answered >= 2; }, 120000));
  // Destroying the screen must not leave the measured model loaded: bringing the chat model back
  // has to work without the wizard that displaced it.
  screen.reset();
  waitForIdleQueue();
  ASSERT_TRUE(waitUntil([&] { return LocalInference::instance().loadedModelPath() == chatModel; }, 120000));
  // Shows that the pass stopped early instead of going on through the questions after its window
  // was closed.
  EXPECT_LT(answered, 50);
  // Waits once more, as loading the chat model may still occupy the queue, and `TearDown` unloads
  // it next. The wrapper also refers to `answered`, a local of this test.
  waitForIdleQueue();
}

}  // namespace
}  // namespace corvelle::test
