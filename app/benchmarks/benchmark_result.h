#pragma once

#include <QDateTime>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace corvelle::app {

// What a run measured; stored by its name.
enum class BenchmarkRuntimeType { gguf, litert, mlx, ollama, cloud };

QString benchmarkRuntimeTypeName(BenchmarkRuntimeType type);
// "BenchmarkRuntimeType.gguf" and so on.
QString benchmarkRuntimeTypeText(BenchmarkRuntimeType type);
// An unknown name reads as gguf, as older results carried none.
BenchmarkRuntimeType benchmarkRuntimeTypeFromName(const QString& name);

// One finished measurement. Never changed once made: a quality score makes a new record.
struct BenchmarkResult {
  QString modelId;
  QString modelName;
  QString modelSize;
  QString modelParams;
  int promptTokens = 0;
  int generationTokens = 0;
  int parallelPrompts = 1;
  int repetitions = 0;
  int contextSize = 0;
  int batchSize = 0;
  int ubatchSize = 0;
  int cpuThreads = 0;
  int gpuLayers = 0;
  bool flashAttention = false;
  double promptProcessingSpeed = 0.0;
  double tokenGenerationSpeed = 0.0;
  int totalTimeMs = 0;
  int peakMemoryMB = 0;
  int totalMemoryMB = 0;
  QString deviceModel;
  int cpuCores = 0;
  QString architecture;
  QDateTime timestamp;
  QString id;
  BenchmarkRuntimeType runtimeType = BenchmarkRuntimeType::gguf;
  int ttftMs = 0;
  double promptSpeedStdDev = 0.0;
  double genSpeedStdDev = 0.0;
  bool isStandard = false;
  std::optional<double> qualityScore;
  std::optional<QString> providerName;
  QString chipset = QStringLiteral("unknown");
  QString gpuName = QStringLiteral("unknown");
  QString osVersion;
  QString quantization = QStringLiteral("unknown");
  int modelFileSizeMB = 0;
  QString backend = QStringLiteral("cpu");
  bool speculativeDecoding = false;
  QString runtimeVersion;
  QString kvCacheType = QStringLiteral("unknown");
  bool isDebugBuild = false;
  QString thermalAtStart = QStringLiteral("unknown");

  // Keys in field order; qualityScore and providerName only when present.
  nlohmann::ordered_json toJson() const;
  // Throws std::invalid_argument naming the key when a required key is missing or a key holds
  // the wrong type; keys from runtimeType on take their defaults when absent.
  static BenchmarkResult fromJson(const nlohmann::ordered_json& json);

  // "—" for 0, else seconds with two decimals and "s" (523 gives "0.52s").
  QString ttftFormatted() const;

  BenchmarkResult withQualityScore(std::optional<double> score) const;
};

}  // namespace corvelle::app
