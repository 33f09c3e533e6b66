// The studio's manager over the real image runtime and engine library with the tiny model:
// the order of the prompt checks, loading that waits for the chat model's queue, generation
// into the history, the thermal reactions on a scripted monitor and injected timers, and the
// chat model unloaded for the studio and loaded again after it.

#include "agents/model/agent_invoker_factory.h"
#include "common/await_result.h"
#include "common/http_peer.h"
#include "common/small_disk.h"
#include "common/temp_home.h"
#include "daubrey/binding/daubrey_api.h"
#include "device/thermal_monitor.h"
#include "image_fixture.h"
#include "image_studio/image_studio_manager.h"
#include "local_inference/generation_queue.h"
#include "local_inference/image/sdcpp_runtime.h"
#include "model_library/local_model_manager.h"
#include "platform/atomic_file.h"
#include "platform/preferences.h"
#include "tiny_model_facade.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/mount.h>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::platform::Preferences;
using corvelle::test::finish;
using corvelle::test::resultOf;
using corvelle::test::waitUntil;
using namespace std::chrono_literals;
using corvelle::test::SmallDisk;

namespace {

// A machine with one thermal zone whose temperature the test sets.
class HotZone {
 public:
  HotZone() {
    const QString zone = QDir(_root.path()).filePath(QStringLiteral("sys/class/thermal/thermal_zone0"));
    QDir().mkpath(zone);
    _zone = zone;
    write(QStringLiteral("trip_point_0_type"), "passive");
    write(QStringLiteral("trip_point_0_temp"), "80000");
    write(QStringLiteral("trip_point_1_type"), "hot");
    write(QStringLiteral("trip_point_1_temp"), "90000");
    write(QStringLiteral("trip_point_2_type"), "critical");
    write(QStringLiteral("trip_point_2_temp"), "100000");
    set(30000);
  }
  void set(int milliCelsius) { write(QStringLiteral("temp"), QByteArray::number(milliCelsius)); }
  QString root() const { return _root.path(); }

 private:
  void write(const QString& name, const QByteArray& text) {
    QFile f(QDir(_zone).filePath(name));
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(text);
  }
  QTemporaryDir _root;
  QString _zone;
};

struct PendingTimer {
  std::chrono::milliseconds after;
  std::function<void()> fire;
  bool cancelled = false;
};

LocalModel imageModel(const QString& id, const std::optional<QString>& path) {
  LocalModel m;
  m.id = id;
  m.name = id;
  m.filePath = path;
  m.isDownloaded = path.has_value();
  m.modelFormat = ModelFormat::Sdgguf;
  return m;
}

QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

struct WriteLimit {
  explicit WriteLimit(qint64 bytes) { corvelle::platform::setAtomicWriteLimitForTesting(bytes); }
  ~WriteLimit() { corvelle::platform::setAtomicWriteLimitForTesting(-1); }
};

// A chat turn as the chat has one: the queue's turn held around a stream of the chat model.
QCoro::Task<> chatTurn(std::function<void()> onFirstPiece, int* pieces, std::optional<QString>* failure, bool* ended) {
  auto& chat = LocalInference::instance();
  auto acquiring = chat.generationQueue()->acquire(nullptr);
  auto turn = co_await std::move(acquiring);
  try {
    auto records = chat.completeStream(QStringLiteral("Tell me about lighthouses."), 200, 0.0);
    auto it = co_await records.begin();
    while (it != records.end()) {
      if (++*pieces == 1 && onFirstPiece) onFirstPiece();
      co_await ++it;
    }
  } catch (const std::exception& e) {
    *failure = QString::fromUtf8(e.what());
  }
  *ended = true;
}

const ImageGenPreset kTiny{QStringLiteral("Fast"), 64, 64, 3};

class Studio : public ::testing::Test {
 protected:
  static std::shared_ptr<SdcppRuntime> sharedRuntime() {
    static auto runtime = std::make_shared<SdcppRuntime>();  // the library keeps one model for the process
    return runtime;
  }

  void SetUp() override {
    Preferences::setPrefix(QStringLiteral("ollama."));
    ImageRuntimeRegistry::instance().clearForTesting();
    ImageRuntimeRegistry::instance().registerRuntime(sharedRuntime());
    configure({});
    manager().setAnalyticsHook([this](const QString& name, const nlohmann::ordered_json& params) {
      events.push_back({name, params});
    });
  }
  void TearDown() override {
    manager().setAnalyticsHook({});
    manager().configure({});
    ImageRuntimeRegistry::instance().clearForTesting();
  }

  void configure(ImageStudioSetup setup) {
    setup.preferences = &Preferences::instance();
    if (setup.documentsFolder.isEmpty()) setup.documentsFolder = home.path();
    setup.thermalMonitor = &monitor;
    setup.clock = [this] { return clock; };
    setup.startTimer = [this](std::chrono::milliseconds after, std::function<void()> fire) {
      auto timer = std::make_shared<PendingTimer>(PendingTimer{after, std::move(fire)});
      timers.push_back(timer);
      return std::function<void()>([timer] { timer->cancelled = true; });
    };
    setup.keepAwake = false;
    manager().configure(std::move(setup));
  }

  static ImageStudioManager& manager() { return ImageStudioManager::instance(); }

  void loadTiny(const QString& id = QStringLiteral("tiny-sd")) {
    const auto error = resultOf(manager().ensureModelLoaded(imageModel(id, corvelle::test::tinyImageModel())), 120000);
    ASSERT_EQ(error, std::nullopt) << error->toStdString();
  }

  std::vector<ImageGenEvent> run(const std::shared_ptr<ImageGenStream>& stream) {
    return resultOf(ImageGenStream::collect(stream), 120000);
  }

  QStringList eventNames() const {
    QStringList names;
    for (const auto& [name, params] : events) names << name;
    return names;
  }

  corvelle::test::TempHome home;
  HotZone zone;
  ThermalMonitor monitor{zone.root(), 10};
  QDateTime clock = QDateTime::fromMSecsSinceEpoch(1'766'206'000'000);
  std::vector<std::shared_ptr<PendingTimer>> timers;
  std::vector<std::pair<QString, nlohmann::ordered_json>> events;
};

TEST_F(Studio, PreflightChecksCooldownThenContentThenHeat) {
  auto check = [](const char* prompt, const char* negative = "") {
    return resultOf(manager().preflight(QString::fromUtf8(prompt), QString::fromUtf8(negative)));
  };
  const PreflightResult allowed = check("a lighthouse at dusk", "blurry, red dress");
  EXPECT_TRUE(allowed.allowed());
  EXPECT_EQ(allowed.cleanedNegativePrompt, QStringLiteral("blurry"));
  EXPECT_EQ(allowed.removedTerms, QStringList{QStringLiteral("dress")});

  const PreflightResult first = check("a nude figure", "red dress");
  EXPECT_EQ(first.reason, PreflightRefusalReason::contentBlock);
  EXPECT_EQ(first.cooldown, std::nullopt);
  EXPECT_EQ(first.cleanedNegativePrompt, QStringLiteral("red dress"));
  EXPECT_EQ(image_studio_manager::imageBlockDisplayMessage(first),
            QStringLiteral("Image Studio does not generate sexual or explicit imagery. Try describing the scene "
                           "without it."));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].first, QStringLiteral("image_gen_blocked"));
  EXPECT_EQ(events[0].second,
            (nlohmann::ordered_json{{"block_tier", "restricted"}, {"block_category", "sexual"}, {"model", "none"}}));

  // Allowed prompts in between change nothing; the third block starts five minutes.
  check("a lighthouse");
  check("gory battlefield");
  const PreflightResult third = check("a nude figure");
  EXPECT_EQ(third.reason, PreflightRefusalReason::contentBlock);
  EXPECT_EQ(third.cooldown, 300s);
  EXPECT_TRUE(image_studio_manager::imageBlockDisplayMessage(third).endsWith(
      QStringLiteral("\n\nImage generation is paused for 5 min after repeated blocked prompts.")));
  EXPECT_EQ(eventNames().count(QStringLiteral("image_gen_cooldown")), 1);
  EXPECT_EQ(events.back().second["strikes"], 3);

  // During the cooldown even a blocked prompt is only the cooldown, and strikes stay.
  clock = clock.addSecs(60);
  const qsizetype before = events.size();
  const PreflightResult cooling = check("a nude figure");
  EXPECT_EQ(cooling.reason, PreflightRefusalReason::cooldown);
  EXPECT_EQ(cooling.cooldown, 240s);
  EXPECT_EQ(manager().guard().strikes(), 0);
  EXPECT_EQ(qsizetype(events.size()), before);

  // After it, a hot machine refuses an allowed prompt.
  clock = clock.addSecs(300);
  zone.set(95000);
  const PreflightResult hot = check("a lighthouse", "dress");
  EXPECT_EQ(hot.reason, PreflightRefusalReason::thermal);
  EXPECT_EQ(hot.message, QStringLiteral("Device is too hot right now — try again in a minute."));
  EXPECT_TRUE(hot.removedTerms.isEmpty());
  zone.set(85000);
  EXPECT_TRUE(check("a lighthouse").allowed());
}

// A megabyte of prompt is read on a worker: the call hands the UI thread back before the
// verdict, and a refused word at its very end still counts.
TEST_F(Studio, AHugePromptIsCheckedOffTheUiThreadAndStillRefused) {
  QString prompt;
  while (prompt.size() < 1024 * 1024) prompt += QStringLiteral("a lighthouse at dusk, oil painting, ");
  prompt += QStringLiteral("n\u200Bude");
  auto checking = manager().preflight(prompt, {});
  EXPECT_FALSE(checking.isReady());
  const PreflightResult result = resultOf(std::move(checking));
  EXPECT_EQ(result.reason, PreflightRefusalReason::contentBlock);
  ASSERT_TRUE(result.verdict);
  EXPECT_EQ(result.verdict->category, PromptBlockCategory::sexual);
}

TEST_F(Studio, GuardWithoutPreferencesAndLoadingWithoutRuntimeOrFileSayWhy) {
  manager().configure({});
  EXPECT_THROW(manager().guard(), std::logic_error);
  ImageRuntimeRegistry::instance().clearForTesting();
  EXPECT_EQ(resultOf(manager().ensureModelLoaded(imageModel(QStringLiteral("x"), std::nullopt))),
            QStringLiteral("Image generation is not supported on this device."));
  ImageRuntimeRegistry::instance().registerRuntime(sharedRuntime());
  configure({});
  int unloads = 0;
  ImageStudioSetup setup;
  setup.unloadChatModel = [&unloads]() -> QCoro::Task<> {
    ++unloads;
    co_return;
  };
  configure(setup);
  EXPECT_EQ(resultOf(manager().ensureModelLoaded(imageModel(QStringLiteral("x"), std::nullopt))),
            QStringLiteral("Model file not found — re-download the model."));
  EXPECT_EQ(resultOf(manager().ensureModelLoaded(imageModel(QStringLiteral("x"), home.file(QStringLiteral("gone"))))),
            QStringLiteral("Model file not found — re-download the model."));
  EXPECT_EQ(unloads, 2);

  auto events = run(manager().generate(QStringLiteral("a cat"), {}, kTiny, 1, ImageGenTier::high));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ImageGenError>(events[0]).message, QStringLiteral("No image model loaded."));
}

// A model file without its text encoder's merge list beside it: the load fetches the list
// from the model's address first, and when that fails says what is missing.
TEST_F(Studio, AModelWithoutItsMergeListFetchesItBeforeTheLoadOrSaysWhatIsMissing) {
  std::string mergeList = "#version: 0.2\n";
  for (const std::string& m : corvelle::test::tinyClipMerges()) mergeList += m + "\n";
  HttpPeer hub;
  hub.server.Get("/clip/merges.txt",
                 [&](const httplib::Request&, httplib::Response& res) { res.set_content(mergeList, "text/plain"); });
  hub.start();
  const QString path = home.file(QStringLiteral("models/bare-sd.gguf"));
  ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
  corvelle::test::TinyDiffusionOptions options;
  options.format = corvelle::test::TinyDiffusionOptions::Format::Gguf;
  options.mergesBeside = false;
  std::string error;
  ASSERT_TRUE(corvelle::test::writeTinyDiffusionModel(path.toStdString(), options, &error)) << error;
  ImageStudioSetup setup;
  setup.prepareModelFiles = [](LocalModel model) { return LocalModelManager::instance().ensureMergeList(model); };
  configure(setup);

  LocalModel model = imageModel(QStringLiteral("bare-sd"), path);
  model.mergesUrl = hub.url(QStringLiteral("/clip/missing.txt"));
  const auto missing = resultOf(manager().ensureModelLoaded(model), 120000);
  ASSERT_TRUE(missing.has_value());
  const QString list = home.file(QStringLiteral("models/bare-sd.merges.txt"));
  EXPECT_TRUE(missing->startsWith(QStringLiteral("This model's text encoder needs its merge list at ") + list))
      << missing->toStdString();
  EXPECT_FALSE(manager().loadedModel().has_value());
  EXPECT_FALSE(QFileInfo::exists(list));

  model.mergesUrl = hub.url(QStringLiteral("/clip/merges.txt"));
  const auto loaded = resultOf(manager().ensureModelLoaded(model), 120000);
  EXPECT_EQ(loaded, std::nullopt) << loaded->toStdString();
  EXPECT_TRUE(QFileInfo(list).isFile());
  auto events = run(manager().generate(QStringLiteral("a red cat"), {}, kTiny, 5, ImageGenTier::high));
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(std::holds_alternative<ImageGenDone>(events.back()));
}

TEST_F(Studio, GeneratesIntoTheHistoryWithTheSeedUsed) {
  loadTiny(QStringLiteral("tiny-sd"));
  const auto events =
      run(manager().generate(QStringLiteral("a red cat"), QStringLiteral("dog"), kTiny, -1, ImageGenTier::high));
  ASSERT_EQ(events.size(), 4u);
  const auto& done = std::get<ImageGenDone>(events.back());
  EXPECT_TRUE(QFile::exists(done.imagePath));
  EXPECT_EQ(QFileInfo(done.imagePath).absolutePath(), QDir(home.path()).filePath(QStringLiteral("image_studio")));
  EXPECT_FALSE(manager().isGenerating());

  const auto history = resultOf(manager().history().load());
  ASSERT_EQ(history.size(), 1);
  const ImageHistoryEntry& entry = history[0];
  EXPECT_EQ(entry.id, QString::number(clock.toMSecsSinceEpoch()));
  EXPECT_EQ(entry.imagePath, done.imagePath);
  EXPECT_EQ(entry.seed, done.seed);
  EXPECT_GE(entry.seed, 0);
  // A guided model is sent the safety terms with the person's negative prompt.
  EXPECT_EQ(entry.negativePrompt, QStringLiteral("dog, nsfw, nude, naked, nipples, genitalia, sexual, underage"));
  EXPECT_EQ(entry.modelId, QStringLiteral("tiny-sd"));
  EXPECT_EQ(entry.presetName, QStringLiteral("Fast"));
  EXPECT_EQ(std::tie(entry.width, entry.height, entry.steps), std::tie(kTiny.width, kTiny.height, kTiny.steps));
  EXPECT_EQ(eventNames(), (QStringList{QStringLiteral("image_gen_start"), QStringLiteral("image_gen_complete")}));
  EXPECT_EQ(this->events.back().second["thermal_peak"], "none");

  // A model without guidance is sent no negative prompt at all.
  loadTiny(QStringLiteral("sdxl-lightning-4step"));
  clock = clock.addSecs(1);
  run(manager().generate(QStringLiteral("a red cat"), QStringLiteral("dog"), kTiny, 5, ImageGenTier::high));
  const auto again = resultOf(manager().history().load());
  ASSERT_EQ(again.size(), 2);
  EXPECT_EQ(again[0].negativePrompt, QString());
  EXPECT_EQ(again[0].seed, 5);
}

TEST_F(Studio, HeatSlowsPausesAndAbortsUntilSamplingIsDone) {
  loadTiny();
  // Severe heat pauses at once; the injected 60 s timer then aborts.
  auto stream = manager().generate(QStringLiteral("a red cat"), {}, kTiny, 1, ImageGenTier::high);
  Q_EMIT monitor.statusChanged(ThermalStatus::severe);
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0]->after, 60s);
  // While it runs, another prompt is refused at once.
  EXPECT_EQ(resultOf(manager().preflight(QStringLiteral("a nude figure"), {})).reason,
            PreflightRefusalReason::alreadyGenerating);
  timers[0]->fire();
  auto events = run(stream);
  EXPECT_EQ(std::get<ImageGenAborted>(events.back()).reason, ImageAbortReason::thermalTimeout);
  EXPECT_EQ(this->events.back().first, QStringLiteral("image_gen_abort"));
  EXPECT_EQ(this->events.back().second["reason"], "thermalTimeout");
  EXPECT_EQ(this->events.back().second["thermal_peak"], "severe");

  // Critical heat aborts at once; a cooler report first lifts the pause and the timer.
  stream = manager().generate(QStringLiteral("a red cat"), {}, kTiny, 1, ImageGenTier::high);
  Q_EMIT monitor.statusChanged(ThermalStatus::severe);
  Q_EMIT monitor.statusChanged(ThermalStatus::moderate);
  EXPECT_TRUE(timers.back()->cancelled);
  Q_EMIT monitor.statusChanged(ThermalStatus::critical);
  events = run(stream);
  EXPECT_EQ(std::get<ImageGenAborted>(events.back()).reason, ImageAbortReason::thermalCritical);

  // The person's cancel is theirs, even when the machine was hot before.
  stream = manager().generate(QStringLiteral("a red cat"), {}, kTiny, 1, ImageGenTier::high);
  Q_EMIT monitor.statusChanged(ThermalStatus::severe);
  finish(manager().cancel());
  events = run(stream);
  EXPECT_EQ(std::get<ImageGenAborted>(events.back()).reason, ImageAbortReason::userCancel);
  EXPECT_EQ(this->events.back().first, QStringLiteral("image_gen_cancel"));

  // Once the last step is in, only the decode is left: critical heat no longer aborts.
  stream = manager().generate(QStringLiteral("a red cat"), {}, kTiny, 1, ImageGenTier::high);
  std::vector<ImageGenEvent> seen;
  bool closed = false;
  stream->listen(
      [&](const ImageGenEvent& e) {
        seen.push_back(e);
        if (const auto* step = std::get_if<ImageGenStep>(&e); step && step->step == step->totalSteps)
          Q_EMIT monitor.statusChanged(ThermalStatus::critical);
      },
      [&] { closed = true; });
  ASSERT_TRUE(waitUntil([&] { return closed; }, 120000));
  EXPECT_TRUE(std::holds_alternative<ImageGenDone>(seen.back()));
  EXPECT_EQ(manager().thermalPeak(), ThermalStatus::critical);
}

TEST_F(Studio, TheChatModelWaitsForItsQueueGoesForTheStudioAndComesBack) {
  corvelle::test::resetLocalInference();
  auto& chat = LocalInference::instance();
  const QString chatModel = corvelle::test::tinyChatModel(QStringLiteral("corvelle-tiny-chat.gguf"));
  ASSERT_EQ(corvelle::test::loadIntoFacade(chatModel, corvelle::test::tinyModelConfig(), 60000), std::nullopt);
  configure(ImageStudioSetup::withChatModel({}));

  // A chat turn holds the queue: the studio's load waits for it, the chat model stays.
  auto turn = resultOf(chat.generationQueue()->acquire(nullptr));
  std::optional<std::optional<QString>> outcome;
  auto load = [](std::optional<std::optional<QString>>& out, LocalModel m) -> QCoro::Task<> {
    auto loading = ImageStudioManager::instance().ensureModelLoaded(std::move(m));
    out = co_await std::move(loading);
  };
  auto waiting = load(outcome, imageModel(QStringLiteral("tiny-sd"), corvelle::test::tinyImageModel()));
  waitUntil([] { return false; }, 300);
  EXPECT_FALSE(outcome.has_value());
  EXPECT_TRUE(chat.isModelLoaded());
  turn.reset();
  ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }, 120000));
  EXPECT_EQ(*outcome, std::nullopt);
  EXPECT_FALSE(chat.isModelLoaded());
  EXPECT_FALSE(chat.generationQueue()->isBusy());

  const auto events = run(manager().generate(QStringLiteral("a red cat"), {}, kTiny, 3, ImageGenTier::high));
  EXPECT_TRUE(std::holds_alternative<ImageGenDone>(events.back()));

  finish(manager().studioClosed(), 60000);
  EXPECT_TRUE(chat.isModelLoaded());
  EXPECT_EQ(chat.loadedModelPath(), chatModel);
  finish(chat.unloadModel());
}

// Generate pressed while the chat model streams a reply, then the studio closed before the
// reply ends: the reply runs to its end on its model, and the model stays for the chat's
// next turn (no image model comes in for a studio that is gone).
TEST_F(Studio, ClosingTheStudioWhileTheChatStreamsKeepsTheChatModel) {
  corvelle::test::resetLocalInference();
  auto& chat = LocalInference::instance();
  const QString chatModel = corvelle::test::tinyChatModel(QStringLiteral("corvelle-tiny-chat.gguf"));
  ASSERT_EQ(corvelle::test::loadIntoFacade(chatModel, corvelle::test::tinyModelConfig(), 60000), std::nullopt);
  configure(ImageStudioSetup::withChatModel({}));

  std::optional<std::optional<QString>> outcome;
  auto load = [](std::optional<std::optional<QString>>& out, LocalModel m) -> QCoro::Task<> {
    auto loading = ImageStudioManager::instance().ensureModelLoaded(std::move(m));
    out = co_await std::move(loading);
  };
  std::optional<QCoro::Task<>> loading;
  int pieces = 0;
  std::optional<QString> failure;
  bool ended = false;
  auto turn = chatTurn(
      [&] {
        loading.emplace(load(outcome, imageModel(QStringLiteral("tiny-sd"), corvelle::test::tinyImageModel())));
        finish(manager().studioClosed());
      },
      &pieces, &failure, &ended);
  ASSERT_TRUE(waitUntil([&] { return ended && outcome.has_value(); }, 120000));
  EXPECT_EQ(failure, std::nullopt);
  EXPECT_GT(pieces, 1);
  EXPECT_NE(*outcome, std::nullopt);
  EXPECT_TRUE(chat.isModelLoaded());
  EXPECT_EQ(chat.loadedModelPath(), chatModel);
  EXPECT_FALSE(manager().loadedModel().has_value());
  EXPECT_FALSE(manager().isLoading());

  // Opened again, the studio's load waits for the next reply and then takes the model; closed,
  // the chat model comes back.
  pieces = 0;
  ended = false;
  outcome.reset();
  auto second = chatTurn(
      [&] { loading.emplace(load(outcome, imageModel(QStringLiteral("tiny-sd"), corvelle::test::tinyImageModel()))); },
      &pieces, &failure, &ended);
  ASSERT_TRUE(waitUntil([&] { return ended && outcome.has_value(); }, 120000));
  EXPECT_EQ(failure, std::nullopt);
  EXPECT_EQ(*outcome, std::nullopt);
  EXPECT_FALSE(chat.isModelLoaded());
  // Closed while it generates: the image goes into the history first, then the chat model
  // comes back.
  auto stream = manager().generate(QStringLiteral("a red cat"), {}, kTiny, 3, ImageGenTier::high);
  finish(manager().studioClosed());
  EXPECT_FALSE(chat.isModelLoaded());
  EXPECT_TRUE(std::holds_alternative<ImageGenDone>(run(stream).back()));
  ASSERT_TRUE(waitUntil([&] { return chat.isModelLoaded(); }, 60000));
  EXPECT_EQ(chat.loadedModelPath(), chatModel);
  EXPECT_EQ(resultOf(manager().history().load()).size(), 1);
  finish(chat.unloadModel());
}

// A full disk under the studio: the image that cannot be written is an error and leaves no
// file; a history that cannot be written is an error too and keeps its old file whole; the
// next generation with room again lists both the old and the new image.
TEST_F(Studio, AFullDiskFailsTheGenerationAndLosesNothingFromTheHistory) {
  SmallDisk disk(512);
  if (!disk.mounted) GTEST_SKIP() << "no permission to mount a tmpfs here";
  ImageStudioSetup setup;
  setup.documentsFolder = disk.dir.path();
  configure(setup);
  loadTiny();
  auto events = run(manager().generate(QStringLiteral("a red cat"), {}, kTiny, 1, ImageGenTier::high));
  ASSERT_TRUE(std::holds_alternative<ImageGenDone>(events.back()));
  const QDir folder(QDir(disk.dir.path()).filePath(QStringLiteral("image_studio")));
  const QString historyFile = folder.filePath(QStringLiteral("history.json"));
  const QByteArray before = readAll(historyFile);
  const QStringList files = folder.entryList(QDir::Files | QDir::Hidden);
  ASSERT_EQ(files.size(), 2);

  disk.fill();
  clock = clock.addSecs(1);
  events = run(manager().generate(QStringLiteral("a red cat"), {}, kTiny, 2, ImageGenTier::high));
  ASSERT_TRUE(std::holds_alternative<ImageGenError>(events.back()));
  EXPECT_EQ(std::get<ImageGenError>(events.back()).message, QStringLiteral("generation failed (code 1)"));
  EXPECT_EQ(folder.entryList(QDir::Files | QDir::Hidden), files);
  EXPECT_EQ(readAll(historyFile), before);
  EXPECT_FALSE(manager().isGenerating());
  disk.empty();

  {
    WriteLimit limit(0);
    clock = clock.addSecs(1);
    events = run(manager().generate(QStringLiteral("a blue cat"), {}, kTiny, 3, ImageGenTier::high));
  }
  ASSERT_TRUE(std::holds_alternative<ImageGenError>(events.back()));
  EXPECT_EQ(std::get<ImageGenError>(events.back()).message,
            QStringLiteral("Image generation failed: could not write the image history: No space left on device"));
  EXPECT_EQ(readAll(historyFile), before);
  EXPECT_EQ(resultOf(manager().history().load()).size(), 1);

  clock = clock.addSecs(1);
  events = run(manager().generate(QStringLiteral("a green cat"), {}, kTiny, 4, ImageGenTier::high));
  ASSERT_TRUE(std::holds_alternative<ImageGenDone>(events.back()));
  const auto history = resultOf(manager().history().load());
  ASSERT_EQ(history.size(), 2);
  EXPECT_EQ(history[0].prompt, QStringLiteral("a green cat"));
  EXPECT_EQ(history[1].prompt, QStringLiteral("a red cat"));
}

// Generate pressed while the chat model still loads (the app just started): the load ends
// first and the chat model then goes, instead of coming in beside the image model; closing
// the studio brings it back.
TEST_F(Studio, AChatModelStillLoadingGoesOnceItIsInAndComesBack) {
  corvelle::test::resetLocalInference();
  auto& chat = LocalInference::instance();
  const QString chatModel = corvelle::test::tinyChatModel(QStringLiteral("corvelle-tiny-chat.gguf"));
  configure(ImageStudioSetup::withChatModel({}));
  std::optional<QString> chatError;
  bool chatDone = false;
  auto chatLoad = [](bool* done, std::optional<QString>* error, QString path) -> QCoro::Task<> {
    try {
      auto loading = LocalInference::instance().loadModel(path, corvelle::test::tinyModelConfig());
      co_await std::move(loading);
    } catch (const std::exception& e) {
      *error = QString::fromUtf8(e.what());
    }
    *done = true;
  }(&chatDone, &chatError, chatModel);
  ASSERT_FALSE(chatDone);
  const auto outcome = resultOf(
      manager().ensureModelLoaded(imageModel(QStringLiteral("tiny-sd"), corvelle::test::tinyImageModel())), 120000);
  EXPECT_EQ(outcome, std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return chatDone; }, 60000));
  EXPECT_EQ(chatError, std::nullopt);
  EXPECT_FALSE(chat.isModelLoaded());
  EXPECT_TRUE(manager().loadedModel().has_value());
  finish(manager().studioClosed(), 60000);
  EXPECT_TRUE(chat.isModelLoaded());
  EXPECT_EQ(chat.loadedModelPath(), chatModel);
  finish(chat.unloadModel());
}

// An agent task's local call holds the chat model's queue as a chat turn does: the studio's
// load waits for its reply, which comes whole from the model it started on.
TEST_F(Studio, ALoadWaitsForAnAgentCallOnTheChatModel) {
  corvelle::test::resetLocalInference();
  auto& library = LocalModelManager::instance();
  library.resetForTesting();
  finish(library.initialize());
  const QString agentPath = library.getModelsDirectory() + QStringLiteral("/tiny-agent.gguf");
  ASSERT_TRUE(QFile::copy(corvelle::test::tinyChatModel(QStringLiteral("corvelle-tiny-chat.gguf")), agentPath));
  LocalModel agentModel;
  agentModel.id = QStringLiteral("tiny-agent");
  agentModel.name = agentModel.id;
  agentModel.filePath = agentPath;
  agentModel.sizeBytes = QFileInfo(agentPath).size();
  agentModel.isDownloaded = true;
  agentModel.downloadedAt = QDateTime::currentDateTime();
  Preferences::instance().setStringList(QStringLiteral("downloaded_models"),
                                        {QString::fromStdString(agentModel.toJson().dump())});
  library.resetForTesting();
  auto& chat = LocalInference::instance();
  ASSERT_EQ(corvelle::test::loadIntoFacade(agentPath, corvelle::test::tinyModelConfig(), 60000), std::nullopt);
  const auto invoker = resultOf(
      AgentInvokerFactory::build(QStringLiteral("tiny-agent"), nlohmann::ordered_json{{"temperature", 0.0}}, 24),
      60000);
  ASSERT_TRUE(invoker.has_value());
  configure(ImageStudioSetup::withChatModel({}));

  std::optional<QString> reply;
  std::optional<QString> agentError;
  auto agentCall = [](AgentInvoker call, std::optional<QString>* out, std::optional<QString>* error) -> QCoro::Task<> {
    try {
      auto calling = call(QStringLiteral("tiny-agent"), {{QStringLiteral("user"), QStringLiteral("Hi")}}, std::nullopt);
      *out = co_await std::move(calling);
    } catch (const std::exception& e) {
      *error = QString::fromUtf8(e.what());
    }
  }(*invoker, &reply, &agentError);
  ASSERT_TRUE(chat.generationQueue()->isBusy());
  bool replyFirst = false;
  std::optional<std::optional<QString>> outcome;
  auto load = [](std::optional<std::optional<QString>>* out, bool* replyFirst, const std::optional<QString>* reply,
                 LocalModel m) -> QCoro::Task<> {
    auto loading = ImageStudioManager::instance().ensureModelLoaded(std::move(m));
    *out = co_await std::move(loading);
    *replyFirst = reply->has_value();
  }(&outcome, &replyFirst, &reply, imageModel(QStringLiteral("tiny-sd"), corvelle::test::tinyImageModel()));
  ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }, 120000));
  EXPECT_EQ(agentError, std::nullopt);
  EXPECT_TRUE(replyFirst);
  EXPECT_EQ(*outcome, std::nullopt);
  EXPECT_FALSE(chat.isModelLoaded());
  finish(manager().studioClosed(), 60000);
  EXPECT_EQ(chat.loadedModelPath(), agentPath);
  finish(chat.unloadModel());
  library.resetForTesting();
}

}  // namespace
