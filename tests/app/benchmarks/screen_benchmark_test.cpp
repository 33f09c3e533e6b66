// The benchmark wizard over a scripted runner in a fresh home: a failing load step still
// opens the first step, an error, an exception or a failed save go back to the configuration
// with the wake lock released, Cancel reaches the runner, the quality pass sets the score,
// deleting and "Clear All" ask first and refresh, and no model offers the model library.
// Screenshots of every step in light, dark and Arabic when CORVELLE_SCREENSHOT_DIR is set.

#include "benchmarks/ui/screen_benchmark.h"
#include "app_services/wake_lock_guard.h"
#include "benchmarks/benchmark_results_manager.h"
#include "benchmarks/ui/benchmark_history_view.h"
#include "common/await_result.h"
#include "common/http_peer.h"
#include "l10n/localization.h"
#include "local_inference/ui/screen_device_hardware.h"
#include "platform/atomic_file.h"
#include "platform/preferences.h"
#include "settings/ui/desktop_settings_dialog.h"
#include "shell/themes/app_theme.h"
#include "widgets/navigator.h"
#include "widgets/wheel_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCoroTimer>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QSlider>
#include <QTest>
#include <QTimer>

using namespace corvelle::app;
using namespace corvelle::test;
using corvelle::platform::Preferences;

namespace {

using Script = std::function<QCoro::AsyncGenerator<BenchmarkProgress>(class ScriptedRunner&)>;

// Stands in for a real engine: the events come from a script that receives the runner itself, so
// it can poll the cancelled flag while it streams. A coroutine lambda keeps its captures in the
// closure and not in its own frame, so the runner, which owns the closure, has to outlive the
// stream.
class ScriptedRunner : public BenchmarkRunner {
 public:
  explicit ScriptedRunner(Script script) : _script(std::move(script)) {}
  QCoro::AsyncGenerator<BenchmarkProgress> run(BenchmarkConfig config, DeviceCapabilities) override {
    // Kept so that a test can check which configuration the wizard really asked for. The parameter
    // hides the member, hence the explicit this.
    this->config = config;
    return _script(*this);
  }
  // Only raises the flag. The stream goes on until the script looks at it, so a script that never
  // polls runs to its end regardless.
  void cancel() override { cancelled = true; }
  BenchmarkConfig config;
  bool cancelled = false;

 private:
  Script _script;
};

// A complete result with fixed numbers. Only the id and the age vary: secondsAgo moves the
// timestamp back from now, which gives stored runs a known order in the history. Two calls yield
// different timestamps, so compare results without that field.
BenchmarkResult resultOfRun(const QString& id, int secondsAgo = 0) {
  BenchmarkResult r;
  r.modelId = QStringLiteral("tiny");
  r.modelName = QStringLiteral("Tiny Llama Q4");
  r.promptTokens = 512;
  r.generationTokens = 128;
  r.repetitions = 3;
  r.promptProcessingSpeed = 312.4;
  r.promptSpeedStdDev = 4.1;
  r.tokenGenerationSpeed = 42.7;
  r.genSpeedStdDev = 0.8;
  r.ttftMs = 180;
  r.peakMemoryMB = 900;
  r.totalMemoryMB = 16000;
  r.deviceModel = QStringLiteral("Workstation");
  r.cpuCores = 8;
  r.architecture = QStringLiteral("x86_64");
  r.timestamp = QDateTime::currentDateTime().addSecs(-secondsAgo);
  r.id = id;
  r.isStandard = true;
  r.chipset = QStringLiteral("Intel UHD");
  r.backend = QStringLiteral("cpu");
  r.thermalAtStart = QStringLiteral("nominal");
  r.isDebugBuild = true;
  return r;
}

// The default script: one live update, one finished repetition, then a result. Its id is always
// 9001, which the publish and history tests look for, so a test that runs it twice in one home has
// to clear the store in between if it counts results.
QCoro::AsyncGenerator<BenchmarkProgress> completes(ScriptedRunner&) {
  co_yield BenchmarkProgress{BenchmarkPhaseUpdate{QStringLiteral("Generating rep 1/3…"), 0, 40.0, 64}};
  co_yield BenchmarkProgress{BenchmarkRepComplete{0, 310.0, 42.0, 180}};
  co_yield BenchmarkProgress{BenchmarkComplete{resultOfRun(QStringLiteral("9001"))}};
}

LocalModel model(const char* id, ModelFormat format) {
  LocalModel m;
  m.id = QString::fromLatin1(id);
  m.name = QString::fromLatin1(id);
  m.quantization = QStringLiteral("Q4_K_M");
  m.modelFormat = format;
  m.isDownloaded = true;
  return m;
}

// Replaces what the wizard reaches outside itself. The seams are one shared object, so SetUp saves
// them and TearDown puts them back. The lambdas installed here read script and models through this
// when they are called: a test may change script until the run starts, and models until the wizard
// next asks for them. After a run has started, runner and target describe the latest one; before
// that, runner is null and target is empty.
class ScreenBenchmarkFlow : public ::testing::Test {
 protected:
  std::unique_ptr<TempHome> home;
  BenchmarkScreenSeams saved;
  std::shared_ptr<ScriptedRunner> runner;
  Script script = completes;
  QList<LocalModel> models{model("tiny-gguf", ModelFormat::Gguf)};
  std::optional<BenchmarkRunTarget> target;

  void SetUp() override {
    // The home has to exist before the preferences are reset, so that what is read next comes from
    // the empty home and not from an earlier test.
    home = std::make_unique<TempHome>();
    Preferences::resetForTesting();
    WakeLockGuard::instance().resetForTesting();
    // The tests compare English texts, so the language must not depend on the machine.
    Localization::instance().apply(QLocale(QStringLiteral("en_US")));
    saved = benchmarkScreenSeams();
    auto& seams = benchmarkScreenSeams();
    seams.initializeModels = []() -> QCoro::Task<> { co_return; };
    seams.downloadedModels = [this]() { return models; };
    // Called for a run, not for a screen: a test that starts several runs finds only the last
    // runner here, and the script is copied into it at this moment.
    seams.makeRunner = [this](const BenchmarkRunTarget& t) -> std::shared_ptr<BenchmarkRunner> {
      target = t;
      runner = std::make_shared<ScriptedRunner>(script);
      return runner;
    };
    // These start out null. A test that needs one installs its own before the step that uses it.
    seams.qualityRun = nullptr;
    seams.openLocalModels = nullptr;
    seams.restoreAfterLocalRun = nullptr;
  }
  void TearDown() override {
    // Repeated here because a failed ASSERT leaves a test before it reaches its own reset, and the
    // limit would then hit the writes of the next test.
    corvelle::platform::setAtomicWriteLimitForTesting(-1);
    // Dialogs are top-level windows and can outlive the screen that opened them. deleteLater
    // rather than delete, because deleting one directly could also destroy a child dialog that is
    // still in the list being walked.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<QDialog*>(w)) w->deleteLater();
    QApplication::processEvents();
    benchmarkScreenSeams() = saved;
    Preferences::resetForTesting();
    home.reset();
  }

  // Seams, stored results and profiles have to be in place before this call, since the load it
  // waits for already uses them. On a timeout the expectation fails but the screen is still
  // returned.
  static std::unique_ptr<ScreenBenchmark> openScreen() {
    auto screen = std::make_unique<ScreenBenchmark>();
    screen->resize(560, 960);
    screen->show();
    EXPECT_TRUE(waitUntil([&] { return !screen->loading(); }));
    return screen;
  }
  // The shown one: a replaced step view lingers hidden until it is deleted.
  template <typename T = QAbstractButton>
  static T* shown(QWidget* root, const char* name) {
    // isVisibleTo asks whether the widget would be visible if root were, so the answer does not
    // depend on the state of the root window. Null means either absent or hidden, and the tests
    // use it for both.
    for (T* w : root->findChildren<T*>(QString::fromLatin1(name)))
      if (w->isVisibleTo(root)) return w;
    return nullptr;
  }
  static QString snack(QWidget* screen) {
    auto* label = screen->findChild<QLabel*>(QStringLiteral("benchmarkSnack"));
    // A missing label, a hidden one and an empty text all read as an empty string, so old text
    // left in a hidden label does not count as a message.
    return label && label->isVisibleTo(screen) ? label->text() : QString();
  }
  // Walks from the first step to a started run and returns without waiting for it to finish. The
  // caller has to wait for the step it expects. A failed ASSERT leaves only this helper, not the
  // calling test.
  static void runFromStart(ScreenBenchmark& screen) {
    ASSERT_NE(shown(&screen, "benchmarkContinue"), nullptr);
    shown(&screen, "benchmarkContinue")->click();
    ASSERT_EQ(screen.step(), BenchmarkStep::configure);
    shown(&screen, "benchmarkRun")->click();
  }
  // Finds a dialog by object name among the top-level windows. It polls, because the dialog may
  // appear only after the click that asked for it has been handled, and returns null if none shows
  // up in time.
  static QDialog* question(const char* name) {
    QDialog* found = nullptr;
    waitUntil([&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String(name) && w->isVisible()) found = qobject_cast<QDialog*>(w);
      return found != nullptr;
    });
    return found;
  }
  static void answer(const char* dialog, const char* button) {
    QDialog* d = question(dialog);
    ASSERT_NE(d, nullptr) << dialog;
    auto* b = d->findChild<QAbstractButton*>(QString::fromLatin1(button));
    ASSERT_NE(b, nullptr) << button;
    b->click();
    // Lets the work queued by the click run before the caller checks its effect. Longer
    // consequences still need a waitUntil.
    QApplication::processEvents();
  }
};

TEST_F(ScreenBenchmarkFlow, TheSettingsBenchmarkSectionOpensTheWizard) {
  // Without this flag the test would pass when no section carries the icon, as the loop body would
  // then check nothing.
  bool found = false;
  for (const auto& section : desktopSettingsSections()) {
    if (section.icon != QStringLiteral("speed")) continue;
    found = true;
    // The builder returns a page without an owner here, so the pointer takes it and destroys it at
    // the end of the pass.
    std::unique_ptr<QWidget> page(section.builder());
    EXPECT_NE(qobject_cast<ScreenBenchmark*>(page.get()), nullptr);
  }
  EXPECT_TRUE(found);
}

TEST_F(ScreenBenchmarkFlow, AFailingLoadStepStillOpensTheFirstStepAndSaysWhy) {
  // The co_return after the throw is never reached, but it makes the lambda a coroutine. Without
  // it the exception would leave the call itself instead of arriving when the task is awaited.
  benchmarkScreenSeams().initializeModels = []() -> QCoro::Task<> {
    throw std::runtime_error("model folder unreadable");
    co_return;
  };
  auto screen = openScreen();
  EXPECT_FALSE(screen->loading());
  EXPECT_EQ(screen->step(), BenchmarkStep::selectModel);
  EXPECT_EQ(snack(screen.get()).toStdString(), "Error: model folder unreadable");
  // The rest of the load went on: the model list was read.
  EXPECT_TRUE(shown(screen.get(), "benchmarkContinue")->isEnabled());
}

TEST_F(ScreenBenchmarkFlow, FailuresGoBackToConfigureWithTheWakeLockOff) {
  struct Case {
    const char* name;
    Script script;
    bool failSave;
    // The start of the expected message. An empty one means that no message may be shown at all,
    // which is the case of a stream that simply ends.
    const char* message;
  };
  // Four ways for a run to end without a stored result. The failed save checks only the prefix
  // "Error: ", as the rest of the text comes from the layer that writes.
  const std::vector<Case> cases = {
      {"error event",
       [](ScriptedRunner&) -> QCoro::AsyncGenerator<BenchmarkProgress> {
         co_yield BenchmarkProgress{BenchmarkError{QStringLiteral("No valid repetitions completed.")}};
       },
       false, "Error: No valid repetitions completed."},
      {"exception",
       [](ScriptedRunner&) -> QCoro::AsyncGenerator<BenchmarkProgress> {
         co_yield BenchmarkProgress{BenchmarkPhaseUpdate{QStringLiteral("Loading model…"), 0, 0, 0}};
         throw std::runtime_error("engine crashed");
       },
       false, "Error: engine crashed"},
      {"failed save", completes, true, "Error: "},
      {"stream ends without a result", [](ScriptedRunner&) -> QCoro::AsyncGenerator<BenchmarkProgress> { co_return; },
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script = c.script;
    auto screen = openScreen();
    // Set after the screen has loaded, so that the writes of the run meet the limit and not those
    // of the loading.
    if (c.failSave) corvelle::platform::setAtomicWriteLimitForTesting(1);
    runFromStart(*screen);
    EXPECT_TRUE(waitUntil([&] { return screen->step() == BenchmarkStep::configure; }));
    if (*c.message)
      EXPECT_TRUE(snack(screen.get()).startsWith(QString::fromUtf8(c.message))) << snack(screen.get()).toStdString();
    else
      EXPECT_TRUE(snack(screen.get()).isEmpty()) << snack(screen.get()).toStdString();
    // Waited for separately, since the lock may be released a little after the step has changed.
    // The count belongs to the shared guard, so a holder left by one case would also fail the
    // next.
    EXPECT_TRUE(waitUntil([] { return WakeLockGuard::instance().holderCount() == 0; }));
    // Holds for the failed save too, although the runner did deliver a result there: what could
    // not be stored is not offered as the last result.
    EXPECT_FALSE(screen->lastResult());
    corvelle::platform::setAtomicWriteLimitForTesting(-1);
    Preferences::resetForTesting();  // what the next start reads
    EXPECT_TRUE(BenchmarkResultsManager::getResults().isEmpty());
    // The same run can start again at once.
    ASSERT_NE(shown(screen.get(), "benchmarkRun"), nullptr);
  }
}

TEST_F(ScreenBenchmarkFlow, CancelReachesTheRunnerAndReturnsToConfigure) {
  script = [](ScriptedRunner& r) -> QCoro::AsyncGenerator<BenchmarkProgress> {
    // 64 is half of the standard 128 generation tokens, which gives the half repetition in the
    // progress value below: 2.5 / 3 = 0.8333, read as 833. The update comes before the two
    // finished repetitions and still counts on top of them.
    co_yield BenchmarkProgress{BenchmarkPhaseUpdate{QStringLiteral("Generating rep 1/3…"), 0, 25.0, 64}};
    co_yield BenchmarkProgress{BenchmarkRepComplete{0, 300.0, 25.0, 120}};
    co_yield BenchmarkProgress{BenchmarkRepComplete{1, 302.0, 26.0, 118}};
    while (!r.cancelled) co_await QCoro::sleepFor(std::chrono::milliseconds(10));
    co_yield BenchmarkProgress{BenchmarkCancelled{}};
  };
  auto screen = openScreen();
  runFromStart(*screen);
  // "Rep 2:" is the last thing the script sends before it starts polling for the cancel. Once it
  // is on screen the display stands still, and the checks below cannot race with new events.
  ASSERT_TRUE(waitUntil([&] {
    auto* reps = shown<QLabel>(screen.get(), "benchmarkRunReps");
    return reps && reps->text().contains(QStringLiteral("Rep 2:"));
  }));
  EXPECT_EQ(screen->step(), BenchmarkStep::running);
  // Two of three repetitions done and half of the third's tokens: (2 + 0.5) / 3.
  EXPECT_EQ(shown<QProgressBar>(screen.get(), "benchmarkRunProgress")->value(), 833);
  // The label follows the latest phase update, whose rep 0 is shown as 1, and not the number of
  // finished repetitions, which is already two.
  EXPECT_EQ(shown<QLabel>(screen.get(), "benchmarkRunRep")->text().toStdString(), "Standard · Rep 1/3");
  EXPECT_TRUE(shown<QLabel>(screen.get(), "benchmarkRunReps")
                  ->text()
                  .startsWith(QStringLiteral("Rep 1: PP=300.0 t/s · TG=25.0 t/s · TTFT=120ms")));
  // The back arrow does nothing while running.
  if (auto* back = shown(screen.get(), "benchmarkBack")) back->click();
  EXPECT_EQ(screen->step(), BenchmarkStep::running);
  shown(screen.get(), "benchmarkCancel")->click();
  EXPECT_TRUE(waitUntil([&] { return screen->step() == BenchmarkStep::configure; }));
  // In this test only cancel() raises the flag, so it proves that the button reached the runner
  // and did not merely leave the step.
  EXPECT_TRUE(runner->cancelled);
  EXPECT_EQ(snack(screen.get()).toStdString(), "Benchmark cancelled.");
  EXPECT_TRUE(waitUntil([] { return WakeLockGuard::instance().holderCount() == 0; }));
}

TEST_F(ScreenBenchmarkFlow, StandardIgnoresTheCustomValues) {
  auto screen = openScreen();
  shown(screen.get(), "benchmarkContinue")->click();
  shown(screen.get(), "benchmarkPreset_1")->click();
  // A slider position is not the value itself: position 64 is shown as 2048 tokens, and position 9
  // of the repetitions as 10 further down.
  shown<QSlider>(screen.get(), "benchmarkPromptTokens")->setValue(64);
  shown<QSlider>(screen.get(), "benchmarkRepetitions")->setValue(9);
  EXPECT_EQ(shown<QLabel>(screen.get(), "benchmarkPromptTokensLabel")->text().toStdString(),
            "Prompt Tokens (PP): 2048");
  // The wheel over an unfocused slider scrolls the page instead of changing the run.
  EXPECT_TRUE(wheelGoesToPage(shown<QSlider>(screen.get(), "benchmarkGenTokens")));
  EXPECT_TRUE(wheelGoesToPage(shown<QSlider>(screen.get(), "benchmarkRepetitions")));
  // Back to the standard preset with the sliders still moved. The run must then carry 512, 128 and
  // 3, not 2048 and 10.
  shown(screen.get(), "benchmarkPreset_0")->click();
  shown(screen.get(), "benchmarkRun")->click();
  ASSERT_TRUE(waitUntil([&] { return screen->step() == BenchmarkStep::results; }));
  EXPECT_TRUE(runner->config.isStandard);
  EXPECT_EQ(runner->config.promptTokens, 512);
  EXPECT_EQ(runner->config.generationTokens, 128);
  EXPECT_EQ(runner->config.repetitions, 3);
  // Custom again: the moved values were kept.
  shown(screen.get(), "benchmarkRunAgain")->click();
  shown(screen.get(), "benchmarkPreset_1")->click();
  EXPECT_EQ(shown<QLabel>(screen.get(), "benchmarkRepetitionsLabel")->text().toStdString(), "Repetitions: 10");
  // Escape steps back to the first step, as the back arrow does.
  QTest::keyClick(shown(screen.get(), "benchmarkRun"), Qt::Key_Escape);
  EXPECT_EQ(screen->step(), BenchmarkStep::selectModel);
}

TEST_F(ScreenBenchmarkFlow, TheQualityPassSetsTheScoreOnlyWhenComplete) {
  struct Case {
    int answered, total, correct;
    std::optional<double> score;
  };
  // A full pass scores correct / total, whatever the total is: 37 / 50 = 0.74 and 30 / 40 = 0.75.
  // The middle case stops after 20 of 50 questions and must give no score, although 15 / 20 would
  // also be 0.75.
  for (const Case& c : {Case{50, 50, 37, 0.74}, Case{20, 50, 15, std::nullopt}, Case{40, 40, 30, 0.75}}) {
    SCOPED_TRACE(c.answered);
    // The rounds share one home and the script always delivers the same id, so the store is
    // emptied to make the count of one below mean this round's run.
    Preferences::instance().remove(QString::fromLatin1(BenchmarkResultsManager::kStoreKey));
    // The generator reads c from the closure. The seam holds that closure until the next round
    // replaces it, and by then this round's run is over.
    benchmarkScreenSeams().qualityRun =
        [c](std::shared_ptr<BenchmarkRunner>) -> QCoro::AsyncGenerator<QualityProgress> {
      // The running count of correct answers is scaled with integer division and lands exactly on
      // c.correct at the last question: with 37 of 50, question 25 gives 925 / 50 = 18 and
      // question 50 gives 37.
      for (int i = 1; i <= c.answered; ++i) co_yield QualityProgress{i, c.total, i * c.correct / c.answered};
    };
    auto screen = openScreen();
    shown(screen.get(), "benchmarkContinue")->click();
    // The box starts out unchecked, so one click turns the quality pass on.
    shown<QCheckBox>(screen.get(), "benchmarkQuality")->click();
    shown(screen.get(), "benchmarkRun")->click();
    ASSERT_TRUE(waitUntil([&] { return screen->step() == BenchmarkStep::results; }));
    const auto stored = BenchmarkResultsManager::getResults();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].qualityScore, c.score);
    // Every other field is the runner's.
    auto runnerJson = resultOfRun(QStringLiteral("9001")).toJson();
    auto storedJson = stored[0].toJson();
    // Both results took the current time when they were made, so their timestamps may differ. An
    // unset score writes no key, which is why only the stored side needs it removed; erasing an
    // absent key does nothing.
    runnerJson.erase("timestamp");
    storedJson.erase("timestamp");
    storedJson.erase("qualityScore");
    EXPECT_EQ(storedJson.dump(), runnerJson.dump());
  }
}

TEST_F(ScreenBenchmarkFlow, CancelStopsTheQualityPassAtTheNextQuestionAndKeepsTheMeasurement) {
  int asked = 0;
  benchmarkScreenSeams().qualityRun = [&](std::shared_ptr<BenchmarkRunner>) -> QCoro::AsyncGenerator<QualityProgress> {
    for (int i = 1; i <= 50; ++i) {
      // Each question takes a moment, which returns control to the event loop. Otherwise all 50
      // would be through before the click on Cancel could happen.
      co_await QCoro::sleepFor(std::chrono::milliseconds(20));
      ++asked;
      co_yield QualityProgress{i, 50, i};
    }
  };
  auto screen = openScreen();
  shown(screen.get(), "benchmarkContinue")->click();
  shown<QCheckBox>(screen.get(), "benchmarkQuality")->click();
  shown(screen.get(), "benchmarkRun")->click();
  ASSERT_TRUE(waitUntil([&] { return asked >= 3; }));
  shown(screen.get(), "benchmarkCancel")->click();
  // Read straight after the click with no events handled in between, so only the question already
  // under way may still be added: at most one more.
  const int atCancel = asked;
  // Waits for the running step to end rather than for the results, so that landing on the wrong
  // step fails at the next check and not by timeout.
  ASSERT_TRUE(waitUntil([&] { return screen->step() != BenchmarkStep::running; }));
  EXPECT_LE(asked, atCancel + 1);
  EXPECT_EQ(screen->step(), BenchmarkStep::results);
  const auto stored = BenchmarkResultsManager::getResults();
  ASSERT_EQ(stored.size(), 1);
  EXPECT_FALSE(stored[0].qualityScore.has_value());
}

TEST_F(ScreenBenchmarkFlow, TheDeviceTileOpensTheHardwarePage) {
  Navigator navigator;
  // Built by hand instead of with openScreen, because opening the hardware page needs a navigator
  // around the wizard to put it on.
  auto* screen = new ScreenBenchmark();
  navigator.setRoot(screen);
  navigator.resize(560, 960);
  navigator.show();
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
  const auto hardwarePages = [&] { return navigator.findChildren<ScreenDeviceHardware*>().size(); };
  auto* tile = shown<QWidget>(screen, "benchmarkDeviceTile");
  ASSERT_NE(tile, nullptr);
  EXPECT_EQ(hardwarePages(), 0);
  QTest::mouseClick(tile, Qt::LeftButton);
  // Exactly one page: a click that opened two would fail here, as would the depth of 2 below.
  ASSERT_TRUE(waitUntil([&] { return hardwarePages() == 1; }));
  EXPECT_EQ(navigator.depth(), 2);
  ASSERT_TRUE(navigator.pop());
  // The tile is used again once the wizard is back on top. Its pointer is still good, since the
  // wizard stays the root page under the one that was opened.
  ASSERT_TRUE(waitUntil([&] { return navigator.depth() == 1; }));
  // The keyboard reaches it too.
  QTest::keyClick(tile, Qt::Key_Return);
  EXPECT_TRUE(waitUntil([&] { return navigator.depth() == 2; }));
}

TEST_F(ScreenBenchmarkFlow, OnlineNeedsAServerModelAndTheQualityChoiceOutlastsAModeSwitch) {
  OllamaProfile profile;
  profile.id = QStringLiteral("p1");
  profile.name = QStringLiteral("Home server");
  // The address need not answer, because this test never presses the button that loads the models.
  profile.host = QStringLiteral("http://127.0.0.1:9");
  OllamaProfileManager::saveProfiles({profile});
  auto screen = openScreen();
  shown(screen.get(), "benchmarkContinue")->click();
  // Ticked in the local mode before the detour through the other two modes. The check at the end
  // shows that those switches do not reset the choice.
  shown<QCheckBox>(screen.get(), "benchmarkQuality")->click();
  shown(screen.get(), "benchmarkBack")->click();
  shown(screen.get(), "benchmarkMode_1")->click();
  // Before any fetch the server offers only the load button, and there is nothing to run.
  EXPECT_NE(shown(screen.get(), "benchmarkLoadServerModels"), nullptr);
  EXPECT_FALSE(shown(screen.get(), "benchmarkContinue")->isEnabled());
  shown(screen.get(), "benchmarkMode_2")->click();
  EXPECT_FALSE(shown(screen.get(), "benchmarkContinue")->isEnabled());  // no cloud provider in a fresh home
  shown(screen.get(), "benchmarkMode_0")->click();
  shown(screen.get(), "benchmarkContinue")->click();
  EXPECT_TRUE(shown<QCheckBox>(screen.get(), "benchmarkQuality")->isChecked());
}

TEST_F(ScreenBenchmarkFlow, ServerModelsComeFromTheProfilesServer) {
  HttpPeer peer;
  // The peer handles requests on a thread of its own, so the list of requests is guarded by this
  // mutex and the status is atomic.
  std::mutex lock;
  std::vector<std::pair<std::string, std::string>> seen;  // path, Authorization
  std::atomic<int> status{200};
  const auto answer = [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> guard(lock);
      // "-" stands for no header at all, which keeps that apart from a header with an empty value.
      seen.emplace_back(req.path, req.has_header("Authorization") ? req.get_header_value("Authorization") : "-");
    }
    // Read for each request, so the test can turn the same server into a refusing one without
    // registering new handlers.
    res.status = status;
    res.set_content(req.path == "/api/tags" ? R"({"models":[{"name":"llama3:8b"},{"name":"qwen3:4b"}]})"
                                            : R"({"data":[{"id":"mistral-small"}]})",
                    "application/json");
  };
  peer.server.Get("/api/tags", answer);
  peer.server.Get("/v1/models", answer);
  peer.start();
  OllamaProfile ollama;
  ollama.id = QStringLiteral("p1");
  ollama.name = QStringLiteral("Home");
  ollama.host = peer.url();
  ollama.authValue = QStringLiteral("  ");
  // A copy with the same host, so the two profiles differ in protocol and credential but not in
  // server. The path of a request then shows which protocol was used.
  OllamaProfile compatible = ollama;
  compatible.id = QStringLiteral("p2");
  compatible.name = QStringLiteral("Lab");
  compatible.backendType = OnlineBackendType::openaiCompatible;
  compatible.authValue = QStringLiteral("sk-test");
  OllamaProfileManager::saveProfiles({ollama, compatible});

  auto screen = openScreen();
  shown(screen.get(), "benchmarkMode_1")->click();
  shown(screen.get(), "benchmarkLoadServerModels")->click();
  ASSERT_TRUE(waitUntil([&] { return shown<QComboBox>(screen.get(), "benchmarkServerModel") != nullptr; }));
  EXPECT_EQ(shown<QComboBox>(screen.get(), "benchmarkServerModel")->count(), 2);
  EXPECT_TRUE(shown(screen.get(), "benchmarkContinue")->isEnabled());
  {
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "/api/tags");
    EXPECT_EQ(seen[0].second, "-");  // a blank credential sends no header
  }
  // The other profile speaks the compatible protocol with its key.
  auto* profiles = shown<QComboBox>(screen.get(), "benchmarkProfile");
  profiles->setCurrentIndex(1);
  // Setting the index from code does not emit activated, which Qt reserves for a choice made by
  // the user, so the signal is sent by hand.
  Q_EMIT profiles->activated(1);
  ASSERT_TRUE(waitUntil([&] {
    // Looked up anew on every poll, because the step view may be replaced while the models load
    // and an earlier pointer would refer to the old box.
    auto* models = shown<QComboBox>(screen.get(), "benchmarkServerModel");
    return models && models->currentText() == QStringLiteral("mistral-small");
  }));
  {
    std::lock_guard<std::mutex> guard(lock);
    // Two in total: choosing the other profile made one request and did not ask the first protocol
    // again.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].first, "/v1/models");
    EXPECT_EQ(seen[1].second, "Bearer sk-test");
  }
  // A server that refuses: said so, the lists stay.
  status = 404;
  profiles = shown<QComboBox>(screen.get(), "benchmarkProfile");
  profiles->setCurrentIndex(0);
  Q_EMIT profiles->activated(0);
  ASSERT_TRUE(waitUntil([&] { return !snack(screen.get()).isEmpty(); }));
  EXPECT_EQ(snack(screen.get()).toStdString(), "Could not reach server: HTTP 404");
  EXPECT_FALSE(shown(screen.get(), "benchmarkContinue")->isEnabled());
}

TEST_F(ScreenBenchmarkFlow, PublishAsksWithThePayloadAndShowsTheOutcome) {
  int calls = 0;
  QVariantMap sent;
  // Counts the calls and keeps the payload instead of sending it anywhere. Both variables are
  // captured by reference and are declared before the screen, so they outlive it.
  benchmarkScreenSeams().publishCall = [&](QString, QVariantMap data) -> QCoro::Task<QVariantMap> {
    ++calls;
    sent = data;
    co_return QVariantMap{{QStringLiteral("published"), true}};
  };
  auto screen = openScreen();
  runFromStart(*screen);
  ASSERT_TRUE(waitUntil([&] { return screen->step() == BenchmarkStep::results; }));
  // Dismissed: nothing sent, the button ready again.
  shown(screen.get(), "benchmarkPublish")->click();
  QDialog* dialog = question("benchmarkPublishDialog");
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(
      dialog->findChild<QPlainTextEdit*>()->toPlainText().contains(QStringLiteral("\"provenance\": \"community\"")));
  dialog->reject();
  // The condition never holds, so this just runs the event loop for 50 ms. A call wrongly started
  // by the dismissal gets the time to show up before the count is checked.
  waitUntil([] { return false; }, 50);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(shown(screen.get(), "benchmarkPublish")->isEnabled());
  shown(screen.get(), "benchmarkPublish")->click();
  answer("benchmarkPublishDialog", "benchmarkPublishConfirm");
  ASSERT_TRUE(waitUntil([&] { return snack(screen.get()) == QStringLiteral("Published — thank you."); }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sent.value(QStringLiteral("run")).toMap().value(QStringLiteral("run_id")).toString(),
            QStringLiteral("9001"));
  EXPECT_EQ(shown(screen.get(), "benchmarkPublish")->text(), QStringLiteral("Publish"));
  EXPECT_TRUE(shown(screen.get(), "benchmarkPublish")->isEnabled());
}

TEST_F(ScreenBenchmarkFlow, DeletingAndClearingAskFirstThenRefresh) {
  // One run an hour old and one half an hour old. With the run made below the order is 9001, 2, 1,
  // so row 2 in the checks is the oldest.
  ASSERT_TRUE(BenchmarkResultsManager::saveResult(resultOfRun(QStringLiteral("1"), 3600)));
  ASSERT_TRUE(BenchmarkResultsManager::saveResult(resultOfRun(QStringLiteral("2"), 1800)));
  auto screen = openScreen();
  EXPECT_TRUE(shown(screen.get(), "benchmarkHistoryAction") != nullptr);
  runFromStart(*screen);
  ASSERT_TRUE(waitUntil([&] { return screen->step() == BenchmarkStep::results; }));
  // Collected afresh on each call, as deleting rebuilds the list. Rows of a hidden view are left
  // out, and the order found is taken as the order shown.
  auto rows = [&] {
    QList<BenchmarkHistoryRow*> out;
    for (auto* r : screen->findChildren<BenchmarkHistoryRow*>())
      if (r->isVisibleTo(screen.get())) out << r;
    return out;
  };
  ASSERT_EQ(rows().size(), 3);
  EXPECT_EQ(rows()[0]->result().id, QStringLiteral("9001"));  // newest first

  // The menu key opens the row's menu at the row.
  QTimer::singleShot(50, [] {
    // A menu can hold control in its own event loop until it closes, so the timer that inspects
    // and closes it is started before the key event is sent.
    if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
      EXPECT_EQ(menu->actions().size(), 4);  // open, copy, separator, delete
      menu->close();
    }
  });
  QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(4, 4), rows()[1]->mapToGlobal(QPoint(4, 4)));
  QApplication::sendEvent(rows()[1], &key);

  // Deleting asks; "Cancel" keeps the row.
  rows()[2]->findChild<QAbstractButton*>(QStringLiteral("benchmarkRowDelete"))->click();
  answer("benchmarkDeleteQuestion", "benchmarkDeleteCancel");
  EXPECT_EQ(BenchmarkResultsManager::getResults().size(), 3);
  rows()[2]->findChild<QAbstractButton*>(QStringLiteral("benchmarkRowDelete"))->click();
  answer("benchmarkDeleteQuestion", "benchmarkDeleteConfirm");
  ASSERT_TRUE(waitUntil([&] { return rows().size() == 2; }));
  // The rows on screen, the store and the wizard's own list are checked one by one, since each of
  // them could be left behind by the deletion.
  EXPECT_EQ(BenchmarkResultsManager::getResults().size(), 2);
  EXPECT_EQ(screen->history().size(), 2);

  // "Clear All" asks too; a no leaves everything stored.
  shown(screen.get(), "benchmarkClearAll")->click();
  answer("benchmarkClearQuestion", "benchmarkClearCancel");
  EXPECT_EQ(BenchmarkResultsManager::getResults().size(), 2);
  shown(screen.get(), "benchmarkClearAll")->click();
  answer("benchmarkClearQuestion", "benchmarkClearConfirm");
  ASSERT_TRUE(waitUntil([&] { return rows().isEmpty(); }));
  EXPECT_TRUE(BenchmarkResultsManager::getResults().isEmpty());
  EXPECT_TRUE(screen->history().isEmpty());
  shown(screen.get(), "benchmarkDone")->click();
  // With nothing left in the history the first step no longer offers the button that opens it.
  EXPECT_EQ(shown(screen.get(), "benchmarkHistoryAction"), nullptr);
}

TEST_F(ScreenBenchmarkFlow, ClearingInTheHistorySheetRefreshesTheWizard) {
  ASSERT_TRUE(BenchmarkResultsManager::saveResult(resultOfRun(QStringLiteral("1"), 60)));
  auto screen = openScreen();
  shown(screen.get(), "benchmarkHistoryAction")->click();
  BenchmarkHistoryView* sheet = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    // The sheet sits in a window of its own and not below the wizard, so every top-level window is
    // searched for it.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* s = w->findChild<BenchmarkHistoryView*>(QStringLiteral("benchmarkHistorySheet")); s && s->isVisible())
        sheet = s;
    return sheet != nullptr;
  }));
  // The single stored run does not appear under this filter, which shows the empty notice.
  // Choosing "all" brings it back, so filtering hides rows without removing them.
  shown(sheet, "benchmarkFilter_mlx")->click();
  EXPECT_NE(shown<QLabel>(sheet, "benchmarkNoResults"), nullptr);
  shown(sheet, "benchmarkFilter_all")->click();
  EXPECT_EQ(sheet->rows().size(), 1);
  shown(sheet, "benchmarkClearAll")->click();
  answer("benchmarkClearQuestion", "benchmarkClearConfirm");
  ASSERT_TRUE(waitUntil([&] { return sheet->rows().isEmpty(); }));
  // The clearing happened in the sheet, yet the wizard's own list and its history button must
  // follow without the screen being opened again.
  EXPECT_TRUE(screen->history().isEmpty());
  EXPECT_EQ(shown(screen.get(), "benchmarkHistoryAction"), nullptr);
}

TEST_F(ScreenBenchmarkFlow, NoModelOffersTheModelLibraryAndOnlyMlxStillProceeds) {
  models.clear();
  int opened = 0;
  benchmarkScreenSeams().openLocalModels = [&](QWidget*) -> QCoro::Task<> {
    ++opened;
    // Plays the part of a download made while the library is open. Continue can become enabled
    // only if the wizard asks for the models again after this returns.
    models << model("fresh-download", ModelFormat::Gguf);
    co_return;
  };
  auto screen = openScreen();
  EXPECT_FALSE(shown(screen.get(), "benchmarkContinue")->isEnabled());
  ASSERT_NE(shown(screen.get(), "benchmarkOpenLocalModels"), nullptr);
  shown(screen.get(), "benchmarkOpenLocalModels")->click();
  ASSERT_TRUE(waitUntil([&] { return shown(screen.get(), "benchmarkContinue")->isEnabled(); }));
  EXPECT_EQ(opened, 1);

  // Only an MLX model: GGUF shows none, yet the first download is chosen and can be measured.
  models = {model("mlx-only", ModelFormat::Mlx)};
  auto other = openScreen();
  EXPECT_NE(shown<QLabel>(other.get(), "benchmarkNoModels"), nullptr);
  // The library is offered when nothing is downloaded, not merely when the chosen format has no
  // model.
  EXPECT_EQ(shown(other.get(), "benchmarkOpenLocalModels"), nullptr);
  EXPECT_TRUE(shown(other.get(), "benchmarkContinue")->isEnabled());
  runFromStart(*other);
  ASSERT_TRUE(waitUntil([&] { return other->step() == BenchmarkStep::results; }));
  // Shows that the run was made with the chosen MLX model, and guards the access to it in the next
  // line.
  ASSERT_TRUE(target && target->localModel);
  EXPECT_EQ(target->localModel->id, QStringLiteral("mlx-only"));
}

TEST_F(ScreenBenchmarkFlow, ClosingAfterALocalRunLoadsTheChatModelBack) {
  std::shared_ptr<BenchmarkRunner> restored;
  benchmarkScreenSeams().restoreAfterLocalRun = [&](std::shared_ptr<BenchmarkRunner> r) { restored = r; };
  {
    auto screen = openScreen();
    // Closed without a run. The seam must stay untouched, because no chat model was pushed aside.
    screen.reset();
  }
  EXPECT_EQ(restored, nullptr);  // nothing was measured, nothing replaced
  {
    auto screen = openScreen();
    runFromStart(*screen);
    ASSERT_TRUE(waitUntil([&] { return screen->step() == BenchmarkStep::results; }));
  }
  // The screen of the second block is gone by now, and its closing handed over the very runner
  // that had measured.
  EXPECT_EQ(restored, runner);
}

TEST_F(ScreenBenchmarkFlow, Screenshots) {
  // Without a directory the whole walk and its checks still run; only the saving of images is
  // skipped.
  const QString dir = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  ASSERT_TRUE(BenchmarkResultsManager::saveResult(resultOfRun(QStringLiteral("1"), 86400)));
  // A cloud run with zero prompt speed and zero memory, so that the history is also drawn for a
  // run lacking those figures.
  BenchmarkResult cloud = resultOfRun(QStringLiteral("2"), 7200);
  cloud.runtimeType = BenchmarkRuntimeType::cloud;
  cloud.providerName = QStringLiteral("Anthropic");
  cloud.modelName = QStringLiteral("claude-haiku");
  cloud.promptProcessingSpeed = 0;
  cloud.peakMemoryMB = 0;
  ASSERT_TRUE(BenchmarkResultsManager::saveResult(cloud));
  models << model("qwen3-1.7b", ModelFormat::Gguf);
  // Stops in the middle of the second repetition so that the running step can be captured. When
  // the flag is raised it delivers a scored result instead of a cancellation. The id 3 differs
  // from the two stored runs, which makes three rows in the history.
  script = [](ScriptedRunner& r) -> QCoro::AsyncGenerator<BenchmarkProgress> {
    co_yield BenchmarkProgress{BenchmarkRepComplete{0, 310.2, 41.8, 182}};
    co_yield BenchmarkProgress{BenchmarkPhaseUpdate{QStringLiteral("Generating rep 2/3…"), 1, 42.3, 80}};
    while (!r.cancelled) co_await QCoro::sleepFor(std::chrono::milliseconds(10));
    BenchmarkResult done = resultOfRun(QStringLiteral("3"));
    done.qualityScore = 0.74;
    co_yield BenchmarkProgress{BenchmarkComplete{done}};
  };
  struct Look {
    const char* name;
    const char* brightness;
    const char* locale;
  };
  for (const Look& look : {Look{"light", "light", "en"}, Look{"dark", "dark", "en"}, Look{"arabic", "light", "ar"}}) {
    // Theme and language are set before the screen is made, so it is built in the look being
    // captured.
    Preferences::instance().setString(QStringLiteral("brightness"), QString::fromLatin1(look.brightness));
    AppTheme::apply();
    Localization::instance().apply(QLocale(QString::fromLatin1(look.locale)));
    auto screen = openScreen();
    const auto shoot = [&](const char* step) {
      // Runs the event loop for 150 ms, so that layout and painting can settle before the picture
      // is taken.
      waitUntil([] { return false; }, 150);
      if (!dir.isEmpty())
        screen->grab().save(dir +
                            QStringLiteral("/benchmark_%1_%2.png").arg(QLatin1String(step), QLatin1String(look.name)));
    };
    shoot("select");
    shown(screen.get(), "benchmarkContinue")->click();
    shoot("configure");
    shown(screen.get(), "benchmarkPreset_1")->click();
    shoot("configure_custom");
    shown(screen.get(), "benchmarkRun")->click();
    ASSERT_TRUE(waitUntil([&] { return shown<QLabel>(screen.get(), "benchmarkRunReps") != nullptr; }));
    shoot("running");
    // The flag is set directly and the Cancel button left alone, so the wizard sees an ordinary
    // completion and goes on to the results.
    runner->cancelled = true;  // the script then completes
    ASSERT_TRUE(waitUntil([&] { return screen->step() == BenchmarkStep::results; }));
    shoot("result");
    EXPECT_FALSE(snack(screen.get()).contains(QStringLiteral("Error")));
    shown(screen.get(), "benchmarkPublish")->click();
    if (QDialog* publish = question("benchmarkPublishDialog")) {
      waitUntil([] { return false; }, 150);
      if (!dir.isEmpty())
        publish->grab().save(dir + QStringLiteral("/benchmark_publish_%1.png").arg(QLatin1String(look.name)));
      // Dismissed, never confirmed: this test does not replace the publish call.
      publish->reject();
    }
    shown(screen.get(), "benchmarkDone")->click();
    shown(screen.get(), "benchmarkHistoryAction")->click();
    BenchmarkHistoryView* sheet = nullptr;
    waitUntil([&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* s = w->findChild<BenchmarkHistoryView*>(QStringLiteral("benchmarkHistorySheet")); s && s->isVisible())
          sheet = s;
      return sheet != nullptr;
    });
    ASSERT_NE(sheet, nullptr);
    waitUntil([] { return false; }, 150);
    if (!dir.isEmpty())
      sheet->window()->grab().save(dir + QStringLiteral("/benchmark_history_%1.png").arg(QLatin1String(look.name)));
    // The two runs stored beforehand and the one made in this round.
    EXPECT_EQ(sheet->rows().size(), 3);
    sheet->window()->close();
    // Puts the store back to the two starting runs, so that the next look begins with the same
    // history and again ends with three rows.
    Preferences::instance().remove(QString::fromLatin1(BenchmarkResultsManager::kStoreKey));
    ASSERT_TRUE(BenchmarkResultsManager::saveResult(resultOfRun(QStringLiteral("1"), 86400)));
    ASSERT_TRUE(BenchmarkResultsManager::saveResult(cloud));
  }
  // The applied theme is shared by the whole process, and neither SetUp nor TearDown applies it
  // again, so the light look is restored here for the tests that follow.
  Preferences::instance().setString(QStringLiteral("brightness"), QStringLiteral("light"));
  AppTheme::apply();
  Localization::instance().apply(QLocale(QStringLiteral("en_US")));
}

}  // namespace
