#include "model_library/model_family_icons.h"

namespace corvelle::app {

namespace {

FamilyMark svg(const char* name, bool white) {
  return FamilyMark{
      QStringLiteral(":/corvelle/model_icons/") + QString::fromLatin1(name) + QStringLiteral(".svg"), white, {}};
}
FamilyMark letter(const char* l) { return FamilyMark{{}, false, QString::fromLatin1(l)}; }

struct MarkRow {
  std::vector<const char*> prefixes;
  FamilyMark mark;
};

bool startsWithAny(const QString& t, const std::vector<const char*>& prefixes) {
  for (const char* p : prefixes) {
    if (t.startsWith(QLatin1String(p))) return true;
  }
  return false;
}

}  // namespace

std::optional<FamilyMark> ModelFamilyIcons::markFor(const QString& family) {
  const QString t = family.trimmed().toLower();
  static const std::vector<MarkRow> rows = {
      {{"gemma", "medgemma"}, svg("gemma", false)},
      {{"qwen"}, svg("qwen", false)},
      {{"mistral", "mixtral", "voxtral"}, svg("mistral", false)},
      {{"deepseek"}, svg("deepseek", false)},
      {{"smollm", "smolvlm"}, svg("huggingface", false)},
      {{"nemotron", "nvidia"}, svg("nvidia", false)},
      {{"llama", "tinyllama"}, svg("meta", true)},
      {{"phi"}, svg("azure", true)},
      {{"granite"}, svg("ibm", true)},
      {{"olmo"}, svg("ai2", true)},
      {{"lfm"}, svg("liquid", true)},
      {{"gpt-oss"}, svg("openai", true)},
      {{"internvl"}, svg("internlm", true)},
      {{"minicpm"}, letter("M")},
      {{"nanbeige"}, letter("N")},
      {{"spark"}, letter("S")},
      {{"bonsai"}, letter("B")},
      {{"ornith"}, letter("O")},
      {{"ostrel"}, letter("O")},
  };
  for (const auto& r : rows) {
    if (startsWithAny(t, r.prefixes)) return r.mark;
  }
  return std::nullopt;
}

QColor ModelFamilyIcons::bgColorFor(const QString& family, const QColor& fallback) {
  const QString t = family.trimmed().toLower();
  static const std::vector<std::pair<std::vector<const char*>, const char*>> rows = {
      {{"gemma", "medgemma", "qwen", "mistral", "mixtral", "voxtral", "deepseek", "nemotron", "nvidia"}, "#1C1C2E"},
      {{"ostrel"}, "#FF6B35"},
      {{"smollm", "smolvlm"}, "#FFD21E"},
      {{"llama", "tinyllama"}, "#0866FF"},
      {{"phi"}, "#7B2FBE"},
      {{"granite"}, "#006699"},
      {{"olmo"}, "#009AC7"},
      {{"lfm"}, "#6E56CF"},
      {{"gpt-oss"}, "#111111"},
      {{"internvl"}, "#1A4FBF"},
      {{"minicpm"}, "#1D4ED8"},
      {{"nanbeige"}, "#0E7490"},
      {{"spark"}, "#B45309"},
      {{"bonsai"}, "#2F855A"},
      {{"ornith"}, "#7C2D12"},
  };
  for (const auto& [prefixes, colour] : rows) {
    if (startsWithAny(t, prefixes)) return QColor(QString::fromLatin1(colour));
  }
  return fallback;
}

std::optional<FamilyMark> ModelFamilyIcons::markForProvider(const QString& id) {
  if (id == QLatin1String("anthropic")) return svg("anthropic", true);
  if (id == QLatin1String("openai")) return svg("openai", true);
  if (id == QLatin1String("google")) return svg("google", true);
  if (id == QLatin1String("openrouter")) return letter("OR");
  if (id == QLatin1String("groq")) return letter("GQ");
  return std::nullopt;
}

QColor ModelFamilyIcons::bgColorForProvider(const QString& id) {
  if (id == QLatin1String("anthropic")) return QColor(0x7F, 0x00, 0x00);
  if (id == QLatin1String("openai")) return QColor(0x11, 0x11, 0x11);
  if (id == QLatin1String("google")) return QColor(0x1C, 0x1C, 0x2E);
  if (id == QLatin1String("openrouter")) return QColor(0x62, 0x36, 0xFF);
  if (id == QLatin1String("groq")) return QColor(0xCC, 0x3A, 0x1E);
  return QColor(0xB7, 0x1C, 0x1C);
}

QString ModelFamilyIcons::inferOnlineFamily(const QString& modelName) {
  const QString t = modelName.section(QLatin1Char(':'), 0, 0).toLower();
  static const std::vector<std::pair<std::vector<const char*>, const char*>> rows = {
      {{"internvl"}, "InternVL"},
      {{"minicpm"}, "MiniCPM"},
      {{"gemma"}, "Gemma"},
      {{"qwen"}, "Qwen"},
      {{"ornith"}, "Ornith"},
      {{"mistral", "mixtral", "voxtral"}, "Mistral"},
      {{"deepseek"}, "DeepSeek"},
      {{"llama", "tinyllama"}, "Llama"},
      {{"phi"}, "Phi"},
      {{"smollm", "smolvlm"}, "SmolLM"},
      {{"nemotron", "nvidia"}, "Nemotron"},
      {{"gpt-oss"}, "gpt-oss"},
      {{"granite"}, "Granite"},
      {{"olmo"}, "OLMo"},
      {{"lfm"}, "LFM"},
      {{"nanbeige"}, "Nanbeige"},
      {{"spark-x"}, "Spark"},
      {{"bonsai"}, "Bonsai"},
      {{"ostrel"}, "Ostrel"},
  };
  for (const auto& [needles, family] : rows) {
    for (const char* n : needles) {
      if (t.contains(QLatin1String(n))) return QString::fromLatin1(family);
    }
  }
  return QString();
}

}  // namespace corvelle::app
