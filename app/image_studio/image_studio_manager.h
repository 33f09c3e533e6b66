#pragma once

// The one object through which the app makes images on the machine: checks a prompt, makes an
// image model current, generates with a preset under a thermal watch and keeps the history.
// UI thread only; the native work runs on the image runtime's short-lived workers.

#include "image_studio/image_gen_presets.h"
#include "image_studio/image_history.h"
#include "image_studio/image_prompt_filter.h"
#include "image_studio/image_studio_events.h"
#include "local_inference/image/image_generation_runtime.h"
#include "model_library/local_model.h"

#include <nlohmann/json.hpp>

#include <QCoroTask>
#include <QDateTime>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace corvelle::platform {
class Preferences;
}

namespace corvelle::app {

class GenerationQueue;
class ThermalMonitor;

// What the manager needs of the rest of the app; each part may be left out (tests leave out
// what they do not look at).
struct ImageStudioSetup {
  // The app's preferences (GPU choice, the guard's cooldown, the policy acceptance).
  platform::Preferences* preferences = nullptr;
  // The folder "image_studio" goes under; empty: the app's documents folder.
  QString documentsFolder;

  // The chat model. Before an image model loads, the manager waits for `chatQueue` (a chat
  // turn, an agent task or a local API request holding it finishes first), then unloads the
  // chat model while it holds the queue; `reloadChatModel` brings the chat's selected model
  // back when the studio closes.
  std::shared_ptr<GenerationQueue> chatQueue;
  std::function<QCoro::Task<>()> unloadChatModel;
  std::function<QCoro::Task<>()> reloadChatModel;

  // Where heat is read; null: `ThermalMonitor::instance()`.
  ThermalMonitor* thermalMonitor = nullptr;
  // The time now; null: the system clock.
  std::function<QDateTime()> clock;
  // Starts a one-shot timer and answers how to cancel it; null: a QTimer.
  using StartTimer = std::function<std::function<void()>(std::chrono::milliseconds, std::function<void()>)>;
  StartTimer startTimer;
  // Keeps the machine awake while a generation runs; off in tests that do not look at it.
  bool keepAwake = true;
  // Processor count for the load's threads (clamped to 2 … 6); 0: the machine's.
  int processorCount = 0;
  // Brings what the model's file needs beside it before a load (its text encoder's merge
  // list); none when ready, else what is missing, shown when the load then fails.
  std::function<QCoro::Task<std::optional<QString>>(LocalModel)> prepareModelFiles;

  // `setup` with the three chat-model parts over the app's `LocalInference`: its queue, an
  // unload that remembers the loaded model and its settings, and a reload of that model.
  static ImageStudioSetup withChatModel(ImageStudioSetup setup);
};

class ImageStudioManager : public QObject {
  Q_OBJECT

 public:
  static ImageStudioManager& instance();

  // Returns the manager to its first state with these parts.
  void configure(ImageStudioSetup setup);
  // Receives every analytics event (name, parameters); none: nothing is sent.
  using AnalyticsHook = std::function<void(const QString&, const nlohmann::ordered_json&)>;
  void setAnalyticsHook(AnalyticsHook hook) { _analytics = std::move(hook); }

  // Checks a prompt before generating; the refusal, or an answer that allows it.
  QCoro::Task<PreflightResult> preflight(QString prompt, QString negativePrompt);
  // Makes `model` the loaded image model; none when ready, else the text to show.
  QCoro::Task<std::optional<QString>> ensureModelLoaded(LocalModel model);
  // Returned at once; ends after its closing event.
  std::shared_ptr<ImageGenStream> generate(QString prompt, QString negativePrompt, ImageGenPreset preset, qint64 seed,
                                           ImageGenTier tier);
  // Asks the running generation to stop; the user's cancel.
  QCoro::Task<> cancel();
  // The studio was closed: the chat's selected model is loaded again when the studio had
  // unloaded it. Nothing while a generation or a load runs (it happens when they end).
  QCoro::Task<> studioClosed();

  bool isGenerating() const { return _generating; }
  bool isLoading() const { return _loading; }
  const std::optional<LocalModel>& loadedModel() const { return _loadedModel; }
  ThermalStatus thermalStatus() const { return _thermalStatus; }
  ThermalStatus thermalPeak() const { return _thermalPeak; }

  // Created on first use over the history folder.
  ImageStudioHistory& history();
  // Throws std::logic_error without a configured preferences store.
  ImageGuardEnforcer& guard();
  // "<documents>/image_studio", created on first use.
  QString historyFolder();

 Q_SIGNALS:
  // A model load started or ended; the screens show it.
  void loadingChanged(bool loading);

 private:
  ImageStudioManager() = default;

  std::shared_ptr<ImageGenerationRuntime> runtime();
  QDateTime now() const;
  ThermalMonitor& monitor() const;
  std::function<void()> startTimer(std::chrono::milliseconds after, std::function<void()> fire);
  void send(const QString& name, const nlohmann::ordered_json& params);
  QCoro::Task<> runGeneration(std::shared_ptr<ImageGenStream> out, ImageGenRequest request, ImageGenPreset preset,
                              ImageGenParams params, nlohmann::ordered_json analytics);
  void startThermalWatch();
  void stopThermalWatch();
  void onThermal(ThermalStatus status);
  void cancelSevereTimer();
  QCoro::Task<> reloadChatIfIdle();

  ImageStudioSetup _setup;
  AnalyticsHook _analytics;
  std::shared_ptr<ImageGenerationRuntime> _runtime;
  std::optional<LocalModel> _loadedModel;
  bool _generating = false;
  bool _loading = false;
  bool _systemAbort = false;
  ImageAbortReason _abortReason = ImageAbortReason::thermalCritical;
  QMetaObject::Connection _thermalConnection;
  std::function<void()> _cancelSevereTimer;
  ThermalStatus _thermalStatus = ThermalStatus::none;
  ThermalStatus _thermalPeak = ThermalStatus::none;
  bool _samplingDone = false;
  int _effectiveSteps = 0;
  std::unique_ptr<ImageStudioHistory> _history;
  std::unique_ptr<ImageGuardEnforcer> _guard;
  std::optional<QString> _historyFolder;
  // The studio unloaded the chat model and owes it a reload.
  bool _chatModelUnloaded = false;
  // The studio closed while a load or a generation ran: the reload follows when it ends.
  bool _closeRequested = false;
  // Bumped by configure so work of an earlier setup drops its results.
  quint64 _epoch = 0;
};

}  // namespace corvelle::app
