/*
 * Supplies the prompt text, the statistics and the chip name for a benchmark. benchmarkPrompt
 * picks between the fixed text and a filler text that _generateCustomPrompt sizes by word count,
 * without a tokenizer. _stdDev takes its centre from benchmarkMean, while normalizeChipset stands
 * apart and works from two lookup tables. No function changes shared state, so they can be called
 * in any order.
 */
#include "benchmarks/benchmark_config.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <utility>

namespace corvelle::app {

const char* const kStandardBenchmarkPrompt =
    "Explain the principles of quantum computing, including superposition, entanglement, and quantum interference. "
    "Describe how quantum gates work and their differences from classical logic gates. Then discuss the historical "
    "development of computing from vacuum tubes to modern transistors, the role of Moore's Law, and current "
    "challenges in semiconductor scaling. Finally, write a Python function that implements a binary search "
    "algorithm on a sorted list, explain its time complexity in Big O notation, and compare it with linear search "
    "performance for large datasets. Include a brief discussion of when each approach is preferable and provide two "
    "concrete examples with different input sizes. Consider also the impact of cache locality on algorithm "
    "performance in modern CPU architectures and how data structure choice affects real-world throughput in "
    "high-performance computing systems beyond theoretical bounds. Summarize the key insights that connect these "
    "three domains: physics, history, and computer science, and how they inform our understanding of computational "
    "limits and future directions in artificial intelligence research, particularly for large language model "
    "training and inference. Quantum computing, classical computing, and algorithmic theory together define the "
    "landscape of what machines can and cannot compute efficiently.";

// The blank at the end matters: it keeps the last word of one copy apart from the first word of
// the next when the sentence is repeated.
const char* const kBenchmarkFillerSentence =
    "The quick brown fox jumps over the lazy dog near the riverbank. Artificial intelligence research explores deep "
    "learning, transformers, and large language models to solve complex reasoning tasks. ";

namespace {
// Far above any context a model runs with; the filler never grows past it.
constexpr int kMaxPromptTokens = 1 << 20;
}  // namespace

QString _generateCustomPrompt(int promptTokens) {
  const QString filler = QString::fromLatin1(kBenchmarkFillerSentence);
  // The blank at the end adds an empty piece, so 28 words count as 29.
  const auto pieces = filler.split(QLatin1Char(' ')).size();
  // Clamping turns a negative request into 0, which yields zero copies and an empty prompt, and
  // bounds the memory a huge one can take.
  const int tokens = std::clamp(promptTokens, 0, kMaxPromptTokens);
  // Reckons 0.75 words to a token and rounds up to whole sentences: 512 tokens give 384 words, 384
  // / 29 is about 13.2, so 14 copies.
  const int copies = int(std::ceil(tokens * 0.75 / double(pieces)));
  return filler.repeated(copies).trimmed();
}

// A standard run ignores promptTokens here; its text is the same whatever size the config holds.
QString benchmarkPrompt(const BenchmarkConfig& config) {
  return config.isStandard ? QString::fromLatin1(kStandardBenchmarkPrompt) : _generateCustomPrompt(config.promptTokens);
}

double benchmarkMean(const QList<double>& values) {
  if (values.isEmpty()) return 0.0;
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum / double(values.size());
}

double _stdDev(const QList<double>& values) {
  if (values.size() < 2) return 0.0;
  const double mean = benchmarkMean(values);
  double squares = 0.0;
  for (double v : values) squares += (v - mean) * (v - mean);
  const double variance = squares / double(values.size());
  // Equal values stop here, since a start at 0 would make the first round divide 0 by 0. The
  // negated test also catches NaN.
  if (!(variance > 0.0)) return 0.0;
  double root = variance / 2.0;
  // Each round averages the estimate with variance / estimate. For 10, 12 and 14 the variance is
  // about 2.667, and the root goes 1.333, 1.667, 1.633 and settles there.
  for (int i = 0; i < 20; ++i) root = (root + variance / root) / 2.0;
  return root;
}

QString normalizeChipset(const QString& gpuName, const QString& deviceModel) {
  static const std::pair<const char*, const char*> kCodeNames[] = {
      {"pineapple", "Snapdragon 8 Gen 3"}, {"kalama", "Snapdragon 8 Gen 2"}, {"taro", "Snapdragon 8 Gen 1"},
      {"lahaina", "Snapdragon 888"},       {"kona", "Snapdragon 865"},       {"sun", "Snapdragon 8 Elite"},
      {"crow", "Snapdragon 7+ Gen 2"},     {"parrot", "Snapdragon 7 Gen 1"}, {"holi", "Snapdragon 690"},
      {"exynos2400", "Exynos 2400"},       {"exynos2200", "Exynos 2200"},    {"s5e9945", "Exynos 2400"},
      {"s5e9925", "Exynos 2200"},          {"gs101", "Google Tensor"},       {"gs201", "Google Tensor G2"},
      {"zuma", "Google Tensor G3"},        {"zumapro", "Google Tensor G4"},  {"mt6983", "Dimensity 9000"},
      {"mt6985", "Dimensity 9200"},        {"mt6989", "Dimensity 9300"}};
  // The comma closes the family number, so "Mac15,3" gives "Apple M3" while a longer number such
  // as "Mac150,1" would not match.
  static const std::pair<const char*, const char*> kModelPrefixes[] = {
      {"Mac14,", "Apple M2"},         {"Mac15,", "Apple M3"},
      {"Mac16,", "Apple M4"},         {"iPhone15,", "Apple A16 Bionic"},
      {"iPhone16,", "Apple A17 Pro"}, {"iPhone17,", "Apple A18"}};
  const QString trimmed = gpuName.trimmed();
  const QString key = trimmed.toLower();
  if (!key.isEmpty()) {
    // Whole names are compared, so "zumapro" cannot be taken for "zuma" and the table's order is
    // free.
    for (const auto& [code, chip] : kCodeNames)
      if (key == QLatin1String(code)) return QString::fromLatin1(chip);
    // A GPU name outside the table is returned as reported, in its own case; only an empty name or
    // "unknown" goes on to the device model.
    if (key != QLatin1String("unknown")) return trimmed;
  }
  const QString model = deviceModel.trimmed();
  for (const auto& [prefix, chip] : kModelPrefixes)
    if (model.startsWith(QLatin1String(prefix))) return QString::fromLatin1(chip);
  return QStringLiteral("unknown");
}

}  // namespace corvelle::app
