#include "model_library/model_scoring.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <map>

namespace corvelle::app {

namespace {

struct SpeedRow {
  const char* key;
  double high, mid, low;
  int quality;
};

// Base tokens per second by tier, and size points, per size key.
const SpeedRow kRows[] = {
    {"135M", 100.0, 60.0, 30.0, 10}, {"270M", 75.0, 45.0, 22.0, 13}, {"360M", 60.0, 36.0, 18.0, 15},
    {"0.5B", 50.0, 30.0, 15.0, 20},  {"0.6B", 45.0, 27.0, 13.0, 22}, {"1B", 35.0, 21.0, 10.0, 30},
    {"1.1B", 32.0, 19.0, 9.0, 32},   {"1.2B", 28.0, 17.0, 8.0, 34},  {"1.5B", 24.0, 14.0, 7.0, 38},
    {"1.7B", 20.0, 12.0, 6.0, 41},   {"2B", 18.0, 10.0, 5.0, 46},    {"3B", 12.0, 7.0, 3.5, 54},
    {"3.8B", 9.0, 5.0, 2.5, 58},     {"4B", 8.0, 4.5, 2.0, 60},      {"8B", 4.5, 2.5, 1.2, 66},
    {"12B", 3.2, 1.8, 0.8, 71},      {"14B", 2.8, 1.5, 0.7, 73},     {"24B", 1.8, 1.0, 0.4, 77},
    {"27B", 1.5, 0.8, 0.3, 78},      {"32B", 1.2, 0.6, 0.2, 80},     {"70B", 0.5, 0.2, 0.1, 85},
};

const SpeedRow& row(const QString& key) {
  for (const auto& r : kRows) {
    if (key == QLatin1String(r.key)) return r;
  }
  return kRows[5];
}

const std::pair<double, const char*> kBounds[] = {
    {0.15, "135M"}, {0.3, "270M"}, {0.4, "360M"},  {0.55, "0.5B"}, {0.8, "0.6B"}, {1.05, "1B"},  {1.15, "1.1B"},
    {1.35, "1.2B"}, {1.6, "1.5B"}, {1.85, "1.7B"}, {2.5, "2B"},    {3.5, "3B"},   {3.9, "3.8B"}, {6, "4B"},
    {10, "8B"},     {13, "12B"},   {19, "14B"},    {26, "24B"},    {30, "27B"},   {50, "32B"},
};

double familySpeed(const QString& f) {
  static const std::map<QString, double> t = {
      {QStringLiteral("LFM"), 1.3},         {QStringLiteral("LFM 2.5"), 1.3},     {QStringLiteral("Granite 4"), 1.2},
      {QStringLiteral("SmolLM"), 1.1},      {QStringLiteral("SmolLM2"), 1.1},     {QStringLiteral("SmolLM3"), 1.1},
      {QStringLiteral("Gemma 3n"), 1.15},   {QStringLiteral("Gemma 4n"), 1.15},   {QStringLiteral("Gemma 4"), 1.05},
      {QStringLiteral("Nemotron 3"), 1.25}, {QStringLiteral("Nanbeige4.2"), 0.5}, {QStringLiteral("TinyLlama"), 1.05}};
  auto it = t.find(f);
  return it == t.end() ? 1.0 : it->second;
}

int familyPoints(const QString& f) {
  static const std::map<QString, int> t = {
      {QStringLiteral("Nanbeige4.2"), 14},   {QStringLiteral("Qwen3.6"), 14},   {QStringLiteral("Qwen3.5"), 12},
      {QStringLiteral("SmolLM3"), 12},       {QStringLiteral("Gemma 4"), 12},   {QStringLiteral("Ornith"), 12},
      {QStringLiteral("Gemma 4n"), 11},      {QStringLiteral("LFM 2.5"), 11},   {QStringLiteral("Qwen3"), 10},
      {QStringLiteral("Phi-4"), 10},         {QStringLiteral("Llama 3.3"), 9},  {QStringLiteral("Mistral"), 9},
      {QStringLiteral("Qwen 2.5 Coder"), 9}, {QStringLiteral("Granite 4"), 9},  {QStringLiteral("Nemotron 3"), 8},
      {QStringLiteral("MiniCPM5"), 8},       {QStringLiteral("Spark X2.5"), 8}, {QStringLiteral("DeepSeek"), 8},
      {QStringLiteral("Gemma 3"), 8},        {QStringLiteral("Gemma 3n"), 8},   {QStringLiteral("Granite 3"), 7},
      {QStringLiteral("OLMo 3"), 7},         {QStringLiteral("Qwen 2.5"), 6},   {QStringLiteral("OLMo 2"), 5},
      {QStringLiteral("Llama 3.2"), 5},      {QStringLiteral("Phi-3"), 5},      {QStringLiteral("Gemma 2"), 4},
      {QStringLiteral("SmolLM2"), 3},        {QStringLiteral("LFM"), 2},        {QStringLiteral("MiniCPM"), 5},
      {QStringLiteral("InternVL3"), 6},      {QStringLiteral("Voxtral"), 6},    {QStringLiteral("SmolVLM2"), 2},
      {QStringLiteral("TinyLlama"), 0},      {QStringLiteral("Gemma 1.1"), 0},  {QStringLiteral("FunctionGemma"), 2},
      {QStringLiteral("MedGemma"), 6},       {QStringLiteral("Ostrel"), 8}};
  auto it = t.find(f);
  return it == t.end() ? 0 : it->second;
}

}  // namespace

QString ModelScoring::closestParamKey(const QString& parameterCount) {
  const QString text = parameterCount.trimmed().toUpper();
  for (const auto& r : kRows) {
    if (text == QLatin1String(r.key)) return text;
  }
  static const QRegularExpression number(QStringLiteral("(\\d+(?:\\.\\d+)?)"));
  const auto m = number.match(text);
  if (!m.hasMatch()) return QStringLiteral("1B");
  bool ok = false;
  double value = m.captured(1).toDouble(&ok);
  if (!ok) value = 1;
  const int after = m.capturedEnd(1);
  if (after < text.size() && text.at(after) == QLatin1Char('M')) value /= 1000.0;
  for (const auto& [bound, key] : kBounds) {
    if (value <= bound) return QString::fromLatin1(key);
  }
  return QStringLiteral("70B");
}

std::optional<QString> ModelScoring::moeActiveParamKey(const LocalModel& model) {
  const QString id = model.id.toLower();
  static const std::pair<const char*, const char*> t[] = {{"lfm2-8b", "1.5B"},       {"qwen3-30b-a3b", "3B"},
                                                          {"qwen3.5-35b-a3b", "3B"}, {"qwen3.6-35b-a3b", "3B"},
                                                          {"ornith-35b", "3B"},      {"gemma-4-26b-a4b", "4B"}};
  for (const auto& [prefix, key] : t) {
    if (id.startsWith(QLatin1String(prefix))) return QString::fromLatin1(key);
  }
  return std::nullopt;
}

QString ModelScoring::modelFamily(const LocalModel& model) {
  const QString n = model.name.toLower(), f = model.modelFamily.toLower(), id = model.id.toLower();
  auto nf = [&](const char* s) { return n.contains(QLatin1String(s)) || f.contains(QLatin1String(s)); };
  auto nfi = [&](const char* s) { return nf(s) || id.contains(QLatin1String(s)); };
  auto nm = [&](const char* s) { return n.contains(QLatin1String(s)); };
  auto fm = [&](const char* s) { return f.contains(QLatin1String(s)); };
  auto im = [&](const char* s) { return id.contains(QLatin1String(s)); };
  if (nfi("smolvlm")) return QStringLiteral("SmolVLM2");
  if (nf("smollm3")) return QStringLiteral("SmolLM3");
  if (nf("smollm2")) return QStringLiteral("SmolLM2");
  if (nf("smollm")) return QStringLiteral("SmolLM");
  if (nfi("qwen3.6") || nf("qwen 3.6")) return QStringLiteral("Qwen3.6");
  if (nfi("qwen3.5") || nf("qwen 3.5")) return QStringLiteral("Qwen3.5");
  if (nfi("qwen3") || nf("qwen 3")) return QStringLiteral("Qwen3");
  if (nm("qwen2.5") || nm("qwen 2.5") || fm("qwen")) return QStringLiteral("Qwen 2.5");
  if (nm("phi-4") || nm("phi4") || fm("phi-4")) return QStringLiteral("Phi-4");
  if (nm("phi-3") || nm("phi3") || fm("phi")) return QStringLiteral("Phi-3");
  if (nm("qwen2.5-coder") || nm("qwen 2.5 coder") || im("qwen2.5-coder")) return QStringLiteral("Qwen 2.5 Coder");
  if (nm("granite 4") || nm("granite-4") || im("granite-4") || fm("granite 4")) return QStringLiteral("Granite 4");
  if (nm("granite 3") || nm("granite-3") || im("granite-3") || fm("granite 3") || nf("granite"))
    return QStringLiteral("Granite 3");
  if (nm("olmo 3") || nm("olmo-3") || im("olmo-3") || fm("olmo 3")) return QStringLiteral("OLMo 3");
  if (nm("olmo 2") || nm("olmo-2") || im("olmo-2") || fm("olmo 2") || nf("olmo")) return QStringLiteral("OLMo 2");
  if (nf("deepseek")) return QStringLiteral("DeepSeek");
  if (nf("mistral")) return QStringLiteral("Mistral");
  if (nm("llama 3.3") || nm("llama-3.3") || im("llama-3.3") || fm("llama 3.3")) return QStringLiteral("Llama 3.3");
  if (nm("gemma 4n") || nm("gemma-4n") || im("gemma-4n")) return QStringLiteral("Gemma 4n");
  if (nm("gemma 4") || nm("gemma-4") || im("gemma-4")) return QStringLiteral("Gemma 4");
  if (nm("gemma 3n") || nm("gemma-3n") || im("gemma-3n")) return QStringLiteral("Gemma 3n");
  if (nm("gemma 3") || nm("gemma-3") || im("gemma-3")) return QStringLiteral("Gemma 3");
  if (nm("gemma 2") || nm("gemma-2") || im("gemma-2")) return QStringLiteral("Gemma 2");
  if (nm("gemma 1") || nm("gemma-1")) return QStringLiteral("Gemma 1.1");
  if (nm("llama 3.2") || nm("llama-3.2") || fm("llama")) return QStringLiteral("Llama 3.2");
  if (nfi("nanbeige")) return QStringLiteral("Nanbeige4.2");
  if (nfi("ornith")) return QStringLiteral("Ornith");
  if (nfi("nemotron")) return QStringLiteral("Nemotron 3");
  if (nfi("internvl")) return QStringLiteral("InternVL3");
  if (nfi("voxtral")) return QStringLiteral("Voxtral");
  if (nm("functiongemma") || im("functiongemma")) return QStringLiteral("FunctionGemma");
  if (nfi("medgemma")) return QStringLiteral("MedGemma");
  if (nfi("ostrel")) return QStringLiteral("Ostrel");
  if (nm("minicpm5") || im("minicpm5")) return QStringLiteral("MiniCPM5");
  if (nfi("minicpm")) return QStringLiteral("MiniCPM");
  if (nm("spark-x2.5") || im("spark-x2.5")) return QStringLiteral("Spark X2.5");
  if (nfi("lfm2.5")) return QStringLiteral("LFM 2.5");
  if (nf("lfm")) return QStringLiteral("LFM");
  if (nf("tinyllama")) return QStringLiteral("TinyLlama");
  if (nm("gemma")) return QStringLiteral("Gemma 2");
  return QStringLiteral("Unknown");
}

double ModelScoring::estimateTokensPerSecond(const LocalModel& model, const ModelDevice& device) {
  const QString key = moeActiveParamKey(model).value_or(closestParamKey(model.parameterCount));
  const SpeedRow& r = row(key);
  const double base = device.isHighEndDevice ? r.high : device.isMidRangeDevice ? r.mid : r.low;
  const double family = familySpeed(modelFamily(model));
  double memory = 1.0;
  if (device.totalMemoryMB > 0) {
    const double ratio = (double(model.sizeBytes) / 1048576.0) / double(device.totalMemoryMB);
    memory = ratio <= 0.4 ? 1.0 : ratio <= 0.65 ? 0.85 : ratio <= 0.85 ? 0.55 : ratio <= 1.0 ? 0.25 : 0.08;
  }
  const auto formats = model.availableFormats();
  double format = 1.0;
  if (device.isUnifiedMemory && device.gpuAcceleration == QLatin1String("Metal") &&
      formats.contains(ModelFormat::Mlx)) {
    format = 2.5;
  } else if (device.androidSdkVersion > 0 && formats.contains(ModelFormat::Litertlm) &&
             model.backendForFormat(ModelFormat::Litertlm) != QStringLiteral("cpu")) {
    format = 1.8;
  }
  double quant = 1.0;
  if (format <= 1.0) {
    const QString arch = device.architecture.toUpper();
    if (arch.contains(QLatin1String("ARM")) || arch.contains(QLatin1String("AARCH"))) {
      const QString q = model.quantization.toUpper();
      if (q == QLatin1String("Q4_0"))
        quant = 1.3;
      else if (q == QLatin1String("Q8_0"))
        quant = 1.15;
    }
  }
  return base * family * quant * memory * format;
}

double ModelScoring::getSpeedScore(const LocalModel& model, const ModelDevice& device) {
  const double t = estimateTokensPerSecond(model, device);
  if (t >= 100) return 90 + std::min(std::max(t - 100, 0.0), 100.0) / 100 * 10;
  if (t >= 50) return 78 + (t - 50) / 50 * 12;
  if (t >= 25) return 65 + (t - 25) / 25 * 13;
  if (t >= 12) return 55 + (t - 12) / 13 * 10;
  if (t >= 8) return 42 + (t - 8) / 4 * 13;
  if (t >= 5) return 25 + (t - 5) / 3 * 17;
  if (t >= 2) return (t - 2) / 3 * 25;
  return 0;
}

int ModelScoring::getQualityScore(const LocalModel& model) {
  int score = row(closestParamKey(model.parameterCount)).quality;
  score += familyPoints(modelFamily(model));
  if (model.id.toLower().startsWith(QLatin1String("lfm2-8b"))) score -= 15;
  if (model.isReasoningModel) score += 5;
  if (model.contextLength && *model.contextLength >= 128000)
    score += 4;
  else if (model.contextLength && *model.contextLength >= 32000)
    score += 2;
  if (model.isMultimodal) score += 3;
  const QString spec = model.specialization.toLower();
  bool function = spec.contains(QLatin1String("function"));
  for (const auto& c : model.capabilities) function = function || c.toLower().contains(QLatin1String("function"));
  if (function) score += 3;
  if (spec.contains(QLatin1String("medical")) || spec.contains(QLatin1String("education"))) score += 8;
  if (model.releaseYear >= 2026)
    score += 8;
  else if (model.releaseYear == 2025)
    score += 5;
  else if (model.releaseYear == 2024)
    score += 2;
  return std::clamp(score, 0, 100);
}

int ModelScoring::getDeviceScore(const LocalModel& model, const ModelDevice& device) {
  const double v = 0.5 * getSpeedScore(model, device) + 0.5 * getQualityScore(model);
  return std::clamp(int(std::round(v)), 0, 100);
}

}  // namespace corvelle::app
