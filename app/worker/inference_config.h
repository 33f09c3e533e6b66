#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace corvelle::app {

// Where answers come from. The order is stored ("inference_mode" holds the index).
enum class InferenceMode : int { Online = 0, Offline = 1, Auto = 2, Cloud = 3 };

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
};

}  // namespace corvelle::app
