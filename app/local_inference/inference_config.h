#pragma once

#include <QString>
#include <QStringList>

#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace corvelle::app {

// Where answers come from. The order is stored ("inference_mode" holds the index).
enum class InferenceMode : int { Online = 0, Offline = 1, Auto = 2, Cloud = 3 };

// "online", "offline", "auto", "cloud" (the analytics form).
QString inferenceModeName(InferenceMode mode);
// "InferenceMode." followed by the name.
QString inferenceModeText(InferenceMode mode);
// The stored index; anything outside 0..3 reads as online.
InferenceMode inferenceModeFromIndex(qint64 index);

struct InferenceConfig;

// The fields copyWith may change; an absent value keeps the current one.
struct InferenceConfigChanges {
  std::optional<InferenceMode> mode;
  std::optional<qint64> contextSize;
  std::optional<qint64> threads;
  std::optional<qint64> gpuLayers;
  std::optional<double> temperature;
  std::optional<double> topP;
  std::optional<qint64> topK;
  std::optional<double> minP;
  std::optional<double> penaltyRepeat;
  std::optional<double> penaltyFrequency;
  std::optional<qint64> maxTokens;
  std::optional<QString> kvCacheCompression;
  std::optional<bool> flashAttn;
  std::optional<QString> mmprojPath;
  // Clears mmprojPath, winning over a given one.
  bool clearMmprojPath = false;
  std::optional<QString> cloudModel;
  std::optional<double> cloudTemperature;
  std::optional<qint64> cloudMaxTokens;
};

// The answering settings: the mode, the on-device engine's settings and the cloud
// sampling settings. Values here are the built-in defaults of a fresh manager.
struct InferenceConfig {
  InferenceMode mode = InferenceMode::Online;
  std::optional<QString> modelPath;
  qint64 contextSize = 2048;
  qint64 threads = 4;
  qint64 gpuLayers = 0;
  double temperature = 0.7;
  double topP = 0.95;
  qint64 topK = 40;
  double minP = 0.05;
  double penaltyRepeat = 1.1;
  double penaltyFrequency = 0.0;
  qint64 maxTokens = 2048;
  QString kvCacheCompression = QStringLiteral("tq4");  // "off", "tq4" or "tq3"
  bool flashAttn = true;
  std::optional<QString> mmprojPath;
  std::optional<QString> cloudProvider;
  std::optional<QString> cloudModel;
  double cloudTemperature = 0.7;
  qint64 cloudMaxTokens = 4096;
  std::optional<double> cloudTopP;
  std::optional<double> cloudFrequencyPenalty;
  std::optional<double> cloudPresencePenalty;
  std::optional<QStringList> cloudStopSequences;

  // modelPath, cloudProvider and the four advanced cloud values are always kept.
  InferenceConfig copyWith(const InferenceConfigChanges& changes) const;
  // The record as JSON; flashAttn and mmprojPath are not part of it.
  nlohmann::ordered_json toJson() const;
  // The largest maximum-token value offered for a context size:
  // floor(clamp(c × 0.75, 4096, 16384) / 256) × 256.
  static qint64 maxTokensCeiling(qint64 contextSize);
};

}  // namespace corvelle::app
