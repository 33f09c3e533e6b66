#include "local_inference/inference_manager.h"

#include "local_inference/inference_environment.h"
#include "local_inference/local_inference.h"

#include "platform/preferences.h"
#include "telemetry/firebase_analytics_manager.h"

#include <QDebug>

#include <nlohmann/json.hpp>

namespace corvelle::app {

using platform::Preferences;

namespace {

QString key(const char* k) { return QString::fromLatin1(k); }

std::optional<QStringList> readStopSequences(const Preferences& prefs, const QString& provider) {
  const auto raw = prefs.getString(QStringLiteral("cloud.advanced.") + provider + QStringLiteral(".stop_sequences"));
  if (!raw) return std::nullopt;
  const auto json = nlohmann::json::parse(raw->toStdString(), nullptr, false);
  if (!json.is_array()) return std::nullopt;
  QStringList list;
  for (const auto& item : json) {
    if (!item.is_string()) return std::nullopt;
    list.append(QString::fromStdString(item.get<std::string>()));
  }
  return list;
}

}  // namespace

InferenceManager& InferenceManager::instance() {
  static InferenceManager manager;
  return manager;
}

void InferenceManager::resetForTesting() {
  _config = InferenceConfig();
  _initialized = false;
  localModelLoaded = false;
}

InferenceConfig InferenceManager::load() {
  auto& prefs = Preferences::instance();
  const DeviceProfile device = InferenceEnvironment::instance().deviceProfile();
  try {
    if (!prefs.containsKey(key("inference_macos_perf_v1"))) {
      prefs.setInt(key("inference_threads"), device.recommendedThreads());
      prefs.setInt(key("inference_context_size"), device.recommendedContextSize());
      prefs.setBool(key("inference_macos_perf_v1"), true);
    }
    if (!prefs.containsKey(key("inference_desktop_perf_v2"))) {
      const auto stored = prefs.getInt(key("inference_context_size"));
      if (!stored || *stored == 2048) prefs.setInt(key("inference_context_size"), device.recommendedContextSize());
      prefs.setBool(key("inference_desktop_perf_v2"), true);
    }
  } catch (const std::exception& e) {
    qDebug().noquote() << "InferenceManager: migration failed:" << e.what();
  }

  InferenceConfig c;
  c.mode = inferenceModeFromIndex(prefs.getInt(key("inference_mode"), 0));
  c.modelPath = prefs.getString(key("local_model_path"));
  c.contextSize = prefs.getInt(key("inference_context_size"), device.recommendedContextSize());
  c.threads = prefs.getInt(key("inference_threads"), device.recommendedThreads());
  c.gpuLayers = prefs.getInt(key("inference_gpu_layers"), device.gpuLayersForModel(QString()));
  c.temperature = prefs.getDouble(key("inference_temperature"), 0.7);
  c.topP = prefs.getDouble(key("inference_top_p"), 0.95);
  c.topK = prefs.getInt(key("inference_top_k"), 40);
  c.minP = prefs.getDouble(key("inference_min_p"), 0.05);
  c.penaltyRepeat = prefs.getDouble(key("inference_penalty_repeat"), 1.1);
  c.penaltyFrequency = prefs.getDouble(key("inference_penalty_frequency"), 0.0);
  c.maxTokens = prefs.getInt(key("inference_max_tokens"), 4096);
  c.kvCacheCompression = prefs.getString(key("kv_cache_compression"), QStringLiteral("tq4"));
  c.flashAttn = prefs.getBool(key("inference_flash_attn"), true);
  c.mmprojPath.reset();
  c.cloudProvider = prefs.getString(key("cloud_provider"));
  c.cloudModel = prefs.getString(key("cloud_model"));
  c.cloudTemperature = prefs.getDouble(key("cloud_temperature"), 0.7);
  c.cloudMaxTokens = prefs.getInt(key("cloud_max_tokens"), 4096);
  if (const auto provider = prefs.getString(key("cloud_active_provider"))) {
    const QString base = QStringLiteral("cloud.advanced.") + *provider;
    c.cloudTopP = prefs.getDouble(base + QStringLiteral(".top_p"));
    c.cloudFrequencyPenalty = prefs.getDouble(base + QStringLiteral(".frequency_penalty"));
    c.cloudPresencePenalty = prefs.getDouble(base + QStringLiteral(".presence_penalty"));
    c.cloudStopSequences = readStopSequences(prefs, *provider);
  }
  if (c.threads < 4) {
    c.threads = 4;
    prefs.setInt(key("inference_threads"), 4);
  }
  return c;
}

QCoro::Task<> InferenceManager::initialize() {
  if (_initialized) co_return;
  _config = load();
  _initialized = true;
}

QCoro::Task<bool> InferenceManager::isConnected() {
  try {
    co_return InferenceEnvironment::instance().isConnected();
  } catch (...) {
    co_return false;
  }
}

QCoro::Task<InferenceMode> InferenceManager::getActiveMode() {
  if (_config.mode != InferenceMode::Auto) co_return _config.mode;
  auto check = isConnected();
  const bool connected = co_await std::move(check);
  const QString host = InferenceEnvironment::instance().ollamaHost();
  if (connected && !host.isEmpty()) co_return InferenceMode::Online;
  if (!localModelLoaded) co_return InferenceMode::Online;
  co_return InferenceMode::Offline;
}

QCoro::Task<> InferenceManager::saveConfig(InferenceConfig config) {
  if (config.threads < 4) config.threads = 4;
  auto& prefs = Preferences::instance();
  prefs.setInt(key("inference_mode"), static_cast<int>(config.mode));
  if (config.modelPath) prefs.setString(key("local_model_path"), *config.modelPath);
  prefs.setInt(key("inference_context_size"), config.contextSize);
  prefs.setInt(key("inference_threads"), std::max<qint64>(config.threads, 4));
  prefs.setInt(key("inference_gpu_layers"), config.gpuLayers);
  prefs.setDouble(key("inference_temperature"), config.temperature);
  prefs.setDouble(key("inference_top_p"), config.topP);
  prefs.setInt(key("inference_top_k"), config.topK);
  prefs.setDouble(key("inference_min_p"), config.minP);
  prefs.setDouble(key("inference_penalty_repeat"), config.penaltyRepeat);
  prefs.setDouble(key("inference_penalty_frequency"), config.penaltyFrequency);
  prefs.setInt(key("inference_max_tokens"), config.maxTokens);
  prefs.setString(key("kv_cache_compression"), config.kvCacheCompression);
  prefs.setBool(key("inference_flash_attn"), config.flashAttn);
  if (config.cloudProvider) prefs.setString(key("cloud_provider"), *config.cloudProvider);
  if (config.cloudModel) prefs.setString(key("cloud_model"), *config.cloudModel);
  prefs.setDouble(key("cloud_temperature"), config.cloudTemperature);
  prefs.setInt(key("cloud_max_tokens"), config.cloudMaxTokens);
  LocalInference::instance().onConfigChanged(_config, config);
  _config = config;
  co_return;
}

QCoro::Task<> InferenceManager::setMode(InferenceMode mode) {
  const InferenceMode previous = _config.mode;
  InferenceConfigChanges changes;
  changes.mode = mode;
  auto save = saveConfig(_config.copyWith(changes));
  co_await std::move(save);
  if (mode != previous) FirebaseAnalyticsManager::instance().logInferenceModeChanged(inferenceModeName(mode));
}

void InferenceManager::setModeSync(InferenceMode mode) {
  InferenceConfigChanges changes;
  changes.mode = mode;
  _config = _config.copyWith(changes);
}

QCoro::Task<> InferenceManager::enterFreeOnboardingMode() {
  auto& prefs = Preferences::instance();
  prefs.setInt(key("inference_mode"), 3);
  prefs.setString(key("cloud_active_provider"), QStringLiteral("managed"));
  InferenceEnvironment::instance().setActiveCloudProvider(QStringLiteral("managed"));
  setModeSync(InferenceMode::Cloud);
  co_return;
}

}  // namespace corvelle::app
