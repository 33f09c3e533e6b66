#pragma once

#include "model_library/local_model.h"
#include "model_library/model_device.h"

#include <optional>

namespace corvelle::app {

// How well a catalogue model suits this machine: an estimated speed, a quality score from
// size, family and traits, and their blend as a device score from 0 to 100.
class ModelScoring {
 public:
  static int getDeviceScore(const LocalModel& model, const ModelDevice& device);
  static int getQualityScore(const LocalModel& model);
  static double getSpeedScore(const LocalModel& model, const ModelDevice& device);
  static double estimateTokensPerSecond(const LocalModel& model, const ModelDevice& device);
  static QString modelFamily(const LocalModel& model);
  static QString closestParamKey(const QString& parameterCount);
  static std::optional<QString> moeActiveParamKey(const LocalModel& model);
};

}  // namespace corvelle::app
