#include "local_inference/inference_config.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace corvelle::app {

namespace {

nlohmann::ordered_json orNull(const std::optional<QString>& v) {
  return v ? nlohmann::ordered_json(v->toStdString()) : nlohmann::ordered_json();
}
nlohmann::ordered_json orNull(const std::optional<double>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
}

}  // namespace

QString inferenceModeName(InferenceMode mode) {
  switch (mode) {
    case InferenceMode::Offline:
      return QStringLiteral("offline");
    case InferenceMode::Auto:
      return QStringLiteral("auto");
    case InferenceMode::Cloud:
      return QStringLiteral("cloud");
    case InferenceMode::Online:
      break;
  }
  return QStringLiteral("online");
}

QString inferenceModeText(InferenceMode mode) { return QStringLiteral("InferenceMode.") + inferenceModeName(mode); }

InferenceMode inferenceModeFromIndex(qint64 index) {
  return index >= 0 && index <= 3 ? static_cast<InferenceMode>(index) : InferenceMode::Online;
}

InferenceConfig InferenceConfig::copyWith(const InferenceConfigChanges& c) const {
  InferenceConfig n = *this;
  if (c.mode) n.mode = *c.mode;
  if (c.contextSize) n.contextSize = *c.contextSize;
  if (c.threads) n.threads = *c.threads;
  if (c.gpuLayers) n.gpuLayers = *c.gpuLayers;
  if (c.temperature) n.temperature = *c.temperature;
  if (c.topP) n.topP = *c.topP;
  if (c.topK) n.topK = *c.topK;
  if (c.minP) n.minP = *c.minP;
  if (c.penaltyRepeat) n.penaltyRepeat = *c.penaltyRepeat;
  if (c.penaltyFrequency) n.penaltyFrequency = *c.penaltyFrequency;
  if (c.maxTokens) n.maxTokens = *c.maxTokens;
  if (c.kvCacheCompression) n.kvCacheCompression = *c.kvCacheCompression;
  if (c.flashAttn) n.flashAttn = *c.flashAttn;
  if (c.clearMmprojPath)
    n.mmprojPath.reset();
  else if (c.mmprojPath)
    n.mmprojPath = *c.mmprojPath;
  if (c.cloudModel) n.cloudModel = *c.cloudModel;
  if (c.cloudTemperature) n.cloudTemperature = *c.cloudTemperature;
  if (c.cloudMaxTokens) n.cloudMaxTokens = *c.cloudMaxTokens;
  return n;
}

nlohmann::ordered_json InferenceConfig::toJson() const {
  nlohmann::ordered_json j;
  j["mode"] = inferenceModeText(mode).toStdString();
  j["modelPath"] = orNull(modelPath);
  j["contextSize"] = contextSize;
  j["threads"] = threads;
  j["gpuLayers"] = gpuLayers;
  j["temperature"] = temperature;
  j["topP"] = topP;
  j["topK"] = topK;
  j["minP"] = minP;
  j["penaltyRepeat"] = penaltyRepeat;
  j["penaltyFrequency"] = penaltyFrequency;
  j["maxTokens"] = maxTokens;
  j["kvCacheCompression"] = kvCacheCompression.toStdString();
  j["cloudProvider"] = orNull(cloudProvider);
  j["cloudModel"] = orNull(cloudModel);
  j["cloudTemperature"] = cloudTemperature;
  j["cloudMaxTokens"] = cloudMaxTokens;
  j["cloudTopP"] = orNull(cloudTopP);
  j["cloudFrequencyPenalty"] = orNull(cloudFrequencyPenalty);
  j["cloudPresencePenalty"] = orNull(cloudPresencePenalty);
  if (cloudStopSequences) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& s : *cloudStopSequences) list.push_back(s.toStdString());
    j["cloudStopSequences"] = list;
  } else {
    j["cloudStopSequences"] = nullptr;
  }
  return j;
}

qint64 InferenceConfig::maxTokensCeiling(qint64 contextSize) {
  const double clamped = std::clamp(double(contextSize) * 0.75, 4096.0, 16384.0);
  return qint64(std::floor(clamped / 256.0)) * 256;
}

}  // namespace corvelle::app
