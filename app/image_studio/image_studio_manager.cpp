#include "image_studio/image_studio_manager.h"

#include "app_services/wake_lock_guard.h"
#include "daubrey/binding/daubrey_api.h"
#include "device/thermal_monitor.h"
#include "image_studio/off_thread.h"
#include "l10n/gen/app_localizations.h"
#include "local_inference/generation_queue.h"
#include "local_inference/local_inference.h"
#include "platform/app_paths.h"
#include "platform/detach.h"
#include "platform/preferences.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <thread>

namespace corvelle::app {

namespace {

constexpr const char* kWakeHolder = "image_studio";
constexpr const char* kUseGpuKey = "image_gen_use_gpu";
constexpr std::chrono::seconds kSevereHeatAbort{60};
constexpr int kSlowStepDelayMs = 1500;
// The longest the studio waits for a chat model's load before it unloads the chat model.
constexpr std::chrono::minutes kChatLoadWait{5};

bool isLoadingChat(ModelLoadingState state) {
  return state == ModelLoadingState::Validating || state == ModelLoadingState::Loading ||
         state == ModelLoadingState::WarmingUp;
}

using image_studio::offThread;

int thermalRank(ThermalStatus s) {
  switch (s) {
    case ThermalStatus::none:
      return 0;
    case ThermalStatus::light:
      return 1;
    case ThermalStatus::moderate:
      return 2;
    case ThermalStatus::severe:
      return 3;
    case ThermalStatus::critical:
      return 4;
    case ThermalStatus::emergency:
      return 5;
    case ThermalStatus::unknown:
      return -1;
  }
  return -1;
}

QString refusalFor(PromptBlockCategory category) {
  const auto& l = AppLocalizations::current();
  switch (category) {
    case PromptBlockCategory::none:
      return l.imageCoreBlockNone();
    case PromptBlockCategory::sexual:
      return l.imageCoreBlockSexual();
    case PromptBlockCategory::minorSafety:
      return l.imageCoreBlockMinorSafety();
    case PromptBlockCategory::likeness:
      return l.imageCoreBlockLikeness();
    case PromptBlockCategory::gore:
      return l.imageCoreBlockGore();
    case PromptBlockCategory::nonConsensual:
      return l.imageCoreBlockNonConsensual();
  }
  return l.imageCoreBlockNone();
}

}  // namespace

namespace image_studio_manager {

QString imageBlockDisplayMessage(const PreflightResult& result) {
  QString text = result.message.value_or(AppLocalizations::current().imageCoreBlockNone());
  if (result.reason == PreflightRefusalReason::contentBlock && result.cooldown)
    text += QStringLiteral("\n\n") + image_guard_enforcer::imageCooldownMessage(*result.cooldown);
  return text;
}

}  // namespace image_studio_manager

ImageStudioSetup ImageStudioSetup::withChatModel(ImageStudioSetup setup) {
  auto& engine = LocalInference::instance();
  setup.chatQueue = engine.generationQueue();
  // The chat model to bring back is the one the studio found loaded.
  auto held = std::make_shared<std::optional<std::pair<QString, InferenceConfig>>>();
  setup.unloadChatModel = [held]() -> QCoro::Task<> {
    auto& e = LocalInference::instance();
    // A chat model still loading (the app just started) would come in after the unload, beside
    // the image model: its load ends first, then it goes.
    const auto until = std::chrono::steady_clock::now() + kChatLoadWait;
    while (isLoadingChat(e.loadingState()) && std::chrono::steady_clock::now() < until)
      co_await QCoro::sleepFor(std::chrono::milliseconds(50));
    if (e.isModelLoaded() && e.loadedModelPath() && e.loadedConfig())
      *held = std::pair{*e.loadedModelPath(), *e.loadedConfig()};
    auto unloading = e.unloadModel();
    co_await std::move(unloading);
  };
  setup.reloadChatModel = [held]() -> QCoro::Task<> {
    auto& e = LocalInference::instance();
    if (!*held || e.isModelLoaded()) co_return;
    const auto [path, config] = **held;
    held->reset();
    try {
      auto loading = e.loadModel(path, config);
      co_await std::move(loading);
    } catch (const std::exception& error) {
      qInfo().noquote() << "Image studio: the chat model did not load again:" << error.what();
    }
  };
  return setup;
}

ImageStudioManager& ImageStudioManager::instance() {
  static ImageStudioManager* manager = new ImageStudioManager();  // lives as long as the process
  return *manager;
}

void ImageStudioManager::configure(ImageStudioSetup setup) {
  if (_runtime && _generating) stopThermalWatch();
  _setup = std::move(setup);
  _runtime.reset();
  _loadedModel.reset();
  _history.reset();
  _guard.reset();
  _historyFolder.reset();
  _generating = false;
  _loading = false;
  _systemAbort = false;
  _thermalStatus = ThermalStatus::none;
  _thermalPeak = ThermalStatus::none;
  _chatModelUnloaded = false;
  _closeRequested = false;
  ++_epoch;
}

std::shared_ptr<ImageGenerationRuntime> ImageStudioManager::runtime() {
  if (!_runtime) _runtime = ImageRuntimeRegistry::instance().selectRuntime();
  return _runtime;
}

QDateTime ImageStudioManager::now() const { return _setup.clock ? _setup.clock() : QDateTime::currentDateTime(); }

ThermalMonitor& ImageStudioManager::monitor() const {
  return _setup.thermalMonitor ? *_setup.thermalMonitor : ThermalMonitor::instance();
}

void ImageStudioManager::send(const QString& name, const nlohmann::ordered_json& params) {
  if (!_analytics) return;
  try {
    _analytics(name, params);
  } catch (const std::exception& e) {
    qInfo().noquote() << "Image studio: analytics failed:" << e.what();
  }
}

QString ImageStudioManager::historyFolder() {
  if (!_historyFolder) {
    const QString documents =
        _setup.documentsFolder.isEmpty() ? platform::AppPaths::documentsDir() : _setup.documentsFolder;
    const QString folder = QDir(documents).filePath(QStringLiteral("image_studio"));
    QDir().mkpath(folder);
    _historyFolder = folder;
  }
  return *_historyFolder;
}

ImageStudioHistory& ImageStudioManager::history() {
  if (!_history) _history = std::make_unique<ImageStudioHistory>(historyFolder());
  return *_history;
}

ImageGuardEnforcer& ImageStudioManager::guard() {
  if (!_setup.preferences)
    throw std::logic_error(
        "ImageStudioManager: configure() with prefs first (production wiring passes the app prefs instance)");
  if (!_guard) _guard = std::make_unique<ImageGuardEnforcer>(*_setup.preferences);
  return *_guard;
}

QCoro::Task<PreflightResult> ImageStudioManager::preflight(QString prompt, QString negativePrompt) {
  const auto& l = AppLocalizations::current();
  PreflightResult result;
  if (_generating) {
    result.message = l.imageCoreAlreadyGenerating();
    result.reason = PreflightRefusalReason::alreadyGenerating;
    co_return result;
  }
  const QDateTime at = now();
  // A prompt can be megabytes long and the filter reads it many times over: on a worker.
  std::function<PromptVerdict()> work = [prompt, negativePrompt] {
    return image_prompt_filter::checkImagePrompt(prompt, negativePrompt);
  };
  auto checking = offThread<PromptVerdict>(std::move(work));
  const PromptVerdict verdict = co_await std::move(checking);
  result.cleanedNegativePrompt = verdict.cleanedNegativePrompt;
  result.removedTerms = verdict.removedTerms;
  ImageGuardEnforcer& g = guard();
  if (const auto remaining = g.cooldownRemaining(at)) {
    result.message = image_guard_enforcer::imageCooldownMessage(*remaining);
    result.cooldown = *remaining;
    result.reason = PreflightRefusalReason::cooldown;
    co_return result;
  }
  if (!verdict.allowed()) {
    const std::string tier = promptBlockTierName(verdict.tier).toStdString();
    const std::string model = _loadedModel ? _loadedModel->id.toStdString() : std::string("none");
    send(QStringLiteral("image_gen_blocked"),
         {{"block_tier", tier},
          {"block_category", promptBlockCategoryName(verdict.category).toStdString()},
          {"model", model}});
    const auto started = g.recordBlock(verdict, at);
    if (started) {
      send(QStringLiteral("image_gen_cooldown"),
           {{"block_tier", tier}, {"strikes", verdict.tier == PromptBlockTier::zeroTolerance ? 0 : 3}});
      result.cooldown = std::chrono::duration_cast<std::chrono::milliseconds>(*started);
    }
    result.message = refusalFor(verdict.category);
    result.verdict = verdict;
    result.reason = PreflightRefusalReason::contentBlock;
    co_return result;
  }
  const ThermalStatus heat = monitor().current();
  if (heat == ThermalStatus::severe || heat == ThermalStatus::critical || heat == ThermalStatus::emergency) {
    result.message = l.imageCoreTooHot();
    result.removedTerms.clear();
    result.reason = PreflightRefusalReason::thermal;
    co_return result;
  }
  co_return result;
}

QCoro::Task<std::optional<QString>> ImageStudioManager::ensureModelLoaded(LocalModel model) {
  const auto& l = AppLocalizations::current();
  auto rt = runtime();
  if (!rt || !rt->binding()) co_return l.imageCoreNotSupported();
  _closeRequested = false;
  const quint64 epoch = _epoch;
  _loading = true;
  Q_EMIT loadingChanged(true);
  struct Done {
    ImageStudioManager* self;
    quint64 epoch;
    ~Done() {
      if (self->_epoch != epoch) return;
      self->_loading = false;
      Q_EMIT self->loadingChanged(false);
      if (self->_closeRequested) platform::detach(self->reloadChatIfIdle(), "chat model reload");
    }
  } done{this, epoch};

  // A model downloaded before its merge list was fetched with it gets the list now, before
  // the chat model is held or let go. A list that cannot be fetched stops nothing: the file
  // may carry its own.
  std::optional<QString> missing;
  const bool loadedAlready = _loadedModel && _loadedModel->id == model.id && rt->isModelLoaded();
  if (_setup.prepareModelFiles && !loadedAlready && model.filePath && QFileInfo(*model.filePath).isFile()) {
    auto preparing = _setup.prepareModelFiles(model);
    missing = co_await std::move(preparing);
    if (_epoch != epoch) co_return std::nullopt;
  }

  // A chat turn, an agent task or a local API request that holds the chat model finishes
  // before the model goes; nothing new starts on it until the image model is in.
  std::shared_ptr<GenerationQueue::Turn> turn;
  if (_setup.chatQueue) {
    auto waiting = _setup.chatQueue->acquire(nullptr);
    turn = co_await std::move(waiting);
  }
  // The studio closed while the chat had the model: it stays, and no image model comes in
  // for a screen that is gone (the chat's next turn would find no model).
  if (_epoch == epoch && _closeRequested) co_return l.imageCoreLoadFailed();
  if (_setup.unloadChatModel) {
    auto unloading = _setup.unloadChatModel();
    co_await std::move(unloading);
    _chatModelUnloaded = true;
  }
  if (_epoch != epoch) co_return std::nullopt;

  if (_loadedModel && _loadedModel->id == model.id && rt->isModelLoaded()) co_return std::nullopt;
  if (!model.filePath || model.filePath->isEmpty() || !QFileInfo(*model.filePath).isFile())
    co_return l.imageCoreModelFileMissing();
  historyFolder();

  const int processors = _setup.processorCount > 0 ? _setup.processorCount : QThread::idealThreadCount();
  const int threads = std::clamp(processors, 2, 6);
  const bool gpu = _setup.preferences && _setup.preferences->getBool(QString::fromLatin1(kUseGpuKey), false);
  bool loaded = false;
  try {
    auto loading = rt->binding()->loadModel(*model.filePath, threads, gpu);
    loaded = co_await std::move(loading);
  } catch (const daubrey::DaubreyLibraryError& e) {
    // Reaches the caller, in the person's words.
    throw std::runtime_error(l.imageCoreLibraryUnavailable(QString::fromUtf8(e.what())).toStdString());
  }
  if (_epoch != epoch) co_return std::nullopt;
  if (!loaded) {
    // The library let the old model go with the failed load.
    _loadedModel.reset();
    co_return missing.value_or(l.imageCoreLoadFailed());
  }
  _loadedModel = std::move(model);
  co_return std::nullopt;
}

std::shared_ptr<ImageGenStream> ImageStudioManager::generate(QString prompt, QString negativePrompt,
                                                             ImageGenPreset preset, qint64 seed, ImageGenTier tier) {
  auto out = ImageGenStream::create();
  auto rt = runtime();
  if (!rt || !_loadedModel || !rt->isModelLoaded() || _generating) {
    out->add(ImageGenError{_generating ? AppLocalizations::current().imageCoreAlreadyGenerating()
                                       : AppLocalizations::current().imageCoreNoModelLoaded()});
    out->close();
    return out;
  }
  const QString modelId = _loadedModel->id;
  const ImageModelSamplerConfig sampler = image_gen_presets::samplerConfigForModel(modelId);
  _generating = true;
  _systemAbort = false;
  _thermalPeak = ThermalStatus::none;
  _samplingDone = false;
  if (_setup.keepAwake) platform::detach(safeWakelockEnable(QString::fromLatin1(kWakeHolder)), "wake lock");
  nlohmann::ordered_json params = {{"tier", imageGenTierName(tier).toStdString()},
                                   {"preset", preset.name.toStdString()},
                                   {"model", modelId.toStdString()}};
  send(QStringLiteral("image_gen_start"), params);
  rt->setThermalStatusProvider([this]() -> std::optional<ThermalStatus> { return _thermalStatus; });
  startThermalWatch();

  const ImageGenParams effective = image_gen_presets::effectiveParams(modelId, preset);
  _effectiveSteps = effective.steps;
  ImageGenRequest request;
  request.prompt = prompt;
  request.negativePrompt =
      sampler.guidanceScale > 1.0 ? image_prompt_filter::appendSafetyNegative(negativePrompt) : QString();
  request.width = effective.width;
  request.height = effective.height;
  request.steps = effective.steps;
  request.guidanceScale = sampler.guidanceScale;
  request.seed = seed;
  request.sampler = sampler.sampler;
  platform::detach(runGeneration(out, std::move(request), preset, effective, std::move(params)), "image generation");
  return out;
}

QCoro::Task<> ImageStudioManager::runGeneration(std::shared_ptr<ImageGenStream> out, ImageGenRequest request,
                                                ImageGenPreset preset, ImageGenParams params,
                                                nlohmann::ordered_json analytics) {
  const quint64 epoch = _epoch;
  auto rt = _runtime;
  const QString modelId = _loadedModel ? _loadedModel->id : QString();
  try {
    const QString folder = historyFolder();
    const QDateTime started = now();
    const QString id = QString::number(started.toMSecsSinceEpoch());
    request.outputPath = QDir(folder).filePath(id + QStringLiteral(".png"));
    auto events = rt->generate(request);
    while (true) {
      auto reading = events->next();
      auto event = co_await std::move(reading);
      if (!event) break;
      if (auto* step = std::get_if<ImageGenStep>(&*event)) {
        if (step->totalSteps == params.steps && step->step >= step->totalSteps) {
          _samplingDone = true;
          cancelSevereTimer();
        }
        out->add(*step);
      } else if (auto* finished = std::get_if<ImageGenDone>(&*event)) {
        ImageHistoryEntry entry;
        entry.id = id;
        entry.prompt = request.prompt;
        entry.negativePrompt = request.negativePrompt;
        entry.seed = finished->seed;
        entry.presetName = preset.name;
        entry.modelId = modelId;
        entry.imagePath = finished->imagePath;
        entry.createdAt = now();
        entry.width = params.width;
        entry.height = params.height;
        entry.steps = params.steps;
        auto adding = history().add(entry);
        co_await std::move(adding);
        auto complete = analytics;
        complete["duration_ms"] = qint64(finished->elapsed.count());
        complete["thermal_peak"] = thermalStatusName(_thermalPeak).toStdString();
        send(QStringLiteral("image_gen_complete"), complete);
        out->add(*finished);
      } else if (std::holds_alternative<ImageGenAborted>(*event)) {
        if (_systemAbort) {
          auto abort = analytics;
          abort["reason"] = imageAbortReasonName(_abortReason).toStdString();
          abort["thermal_peak"] = thermalStatusName(_thermalPeak).toStdString();
          send(QStringLiteral("image_gen_abort"), abort);
          out->add(ImageGenAborted{_abortReason});
        } else {
          send(QStringLiteral("image_gen_cancel"), analytics);
          out->add(*event);
        }
      } else {
        out->add(*event);
      }
    }
  } catch (const std::exception& e) {
    out->add(ImageGenError{AppLocalizations::current().imageCoreGenerationFailed(QString::fromUtf8(e.what()))});
  }
  if (_epoch == epoch) {
    stopThermalWatch();
    if (_setup.keepAwake) platform::detach(safeWakelockDisable(QString::fromLatin1(kWakeHolder)), "wake lock");
    _generating = false;
  }
  out->close();
  if (_epoch == epoch && _closeRequested) platform::detach(reloadChatIfIdle(), "chat model reload");
}

QCoro::Task<> ImageStudioManager::cancel() {
  _systemAbort = false;
  if (_runtime) _runtime->cancel();
  co_return;
}

QCoro::Task<> ImageStudioManager::studioClosed() {
  _closeRequested = true;
  auto reloading = reloadChatIfIdle();
  co_await std::move(reloading);
}

QCoro::Task<> ImageStudioManager::reloadChatIfIdle() {
  if (_generating || _loading || !_chatModelUnloaded || !_closeRequested) co_return;
  _chatModelUnloaded = false;
  _closeRequested = false;
  if (_setup.reloadChatModel) {
    auto reloading = _setup.reloadChatModel();
    co_await std::move(reloading);
  }
}

void ImageStudioManager::startThermalWatch() {
  QObject::disconnect(_thermalConnection);
  _thermalConnection =
      connect(&monitor(), &ThermalMonitor::statusChanged, this, [this](ThermalStatus status) { onThermal(status); });
}

void ImageStudioManager::stopThermalWatch() {
  cancelSevereTimer();
  QObject::disconnect(_thermalConnection);
  _thermalConnection = {};
  if (_runtime) {
    _runtime->setThermalStatusProvider({});
    _runtime->setThrottle(false, 0);
  }
}

void ImageStudioManager::cancelSevereTimer() {
  if (auto cancel = std::exchange(_cancelSevereTimer, {})) cancel();
}

std::function<void()> ImageStudioManager::startTimer(std::chrono::milliseconds after, std::function<void()> fire) {
  if (_setup.startTimer) return _setup.startTimer(after, std::move(fire));
  auto* timer = new QTimer(this);
  timer->setSingleShot(true);
  connect(timer, &QTimer::timeout, this, [timer, fire = std::move(fire)] {
    timer->deleteLater();
    fire();
  });
  timer->start(after);
  QPointer<QTimer> guard(timer);
  return [guard] {
    if (guard) guard->deleteLater();
  };
}

void ImageStudioManager::onThermal(ThermalStatus status) {
  _thermalStatus = status;
  if (status != ThermalStatus::unknown && thermalRank(status) > thermalRank(_thermalPeak)) _thermalPeak = status;
  if (!_runtime || !_generating) return;
  switch (status) {
    case ThermalStatus::moderate:
      cancelSevereTimer();
      _runtime->setThrottle(false, kSlowStepDelayMs);
      break;
    case ThermalStatus::severe:
      _runtime->setThrottle(true, 0);
      cancelSevereTimer();
      if (!_samplingDone) {
        _cancelSevereTimer = startTimer(kSevereHeatAbort, [this, epoch = _epoch] {
          if (_epoch != epoch || !_generating) return;
          _cancelSevereTimer = {};
          _systemAbort = true;
          _abortReason = ImageAbortReason::thermalTimeout;
          if (_runtime) _runtime->cancel();
        });
      }
      break;
    case ThermalStatus::critical:
    case ThermalStatus::emergency:
      cancelSevereTimer();
      if (!_samplingDone) {
        _systemAbort = true;
        _abortReason = ImageAbortReason::thermalCritical;
        _runtime->cancel();
      }
      break;
    case ThermalStatus::none:
    case ThermalStatus::light:
    case ThermalStatus::unknown:
      cancelSevereTimer();
      _runtime->setThrottle(false, 0);
      break;
  }
}

}  // namespace corvelle::app
