#pragma once

#include "local_inference/inference_config.h"

#include <QCoroTask>

namespace corvelle::app {

// The one holder of the inference settings. Loads them from the preferences store once
// (initialize), saves them back, and resolves the "auto" mode per request. UI thread only.
class InferenceManager {
 public:
  static InferenceManager& instance();

  const InferenceConfig& config() const { return _config; }
  bool isInitialized() const { return _initialized; }
  // Set by the local inference facade after a load, cleared on unload or a failed load.
  bool localModelLoaded = false;

  // Loads the configuration once; later calls return at once.
  QCoro::Task<> initialize();
  // The effective mode: auto becomes online when connected with a server set, or when no
  // local model is loaded; otherwise offline.
  QCoro::Task<InferenceMode> getActiveMode();
  QCoro::Task<bool> isConnected();
  // Saves the configuration with the mode; logs a change of mode.
  QCoro::Task<> setMode(InferenceMode mode);
  // Changes the in-memory mode only.
  void setModeSync(InferenceMode mode);
  // Stores the configuration (threads at least 4) and makes it current.
  QCoro::Task<> saveConfig(InferenceConfig config);
  // The hosted onboarding assistant: cloud mode with the "managed" provider.
  QCoro::Task<> enterFreeOnboardingMode();

  void resetForTesting();

 private:
  InferenceManager() = default;
  InferenceConfig load();

  InferenceConfig _config;
  bool _initialized = false;
};

}  // namespace corvelle::app
