// Memory recall over 120 current and 380 retired facts with 768-wide vectors:
// MemoryRetrieval::contextFor (query embedded by a tiny 768-wide model, scope filter, BM25 and
// cosine, top 3, the usage bump and its write) against the bare work in the same run: the same
// engine call, BM25 and cosine over token lists and vectors held in memory, top 3, and one
// atomic write of the whole fact list as JSON.
// Last line: ratio=<ours over bare>.
#include "kb_bench.h"
#include "knowledge/rag_embedding_manager.h"
#include "memory/memory_manager.h"
#include "memory/memory_retrieval.h"
#include "platform/preferences.h"
#include "tamsel/binding/io/tamsel_io_embedding.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

using namespace corvelle::app;
using corvelle::bench::run;
using corvelle::bench::useTinyEmbeddingModel;

namespace {

constexpr int kFacts = 500;
constexpr int kWidth = 768;
constexpr int kRuns = 30;

QString sentence(QRandomGenerator& rng) {
  static const char* const words[] = {"likes", "tea",     "lives", "in",    "oslo", "plays", "cello",   "works",
                                      "as",    "nurse",   "has",   "a",     "dog",  "named", "rex",     "prefers",
                                      "short", "answers", "cooks", "pasta", "runs", "every", "morning", "reads"};
  QStringList out;
  const int n = 4 + rng.bounded(5);
  for (int i = 0; i < n; ++i) out << QLatin1String(words[rng.bounded(24)]);
  out << QString::number(rng.bounded(100000));
  return out.join(u' ');
}

double bm25(const QStringList& query, const QHash<QString, int>& tf, int length) {
  double score = 0;
  for (const QString& t : query) {
    const double f = tf.value(t, 0);
    if (f > 0) score += f * 2.5 / (f + 1.5 * (0.25 + 0.75 * length / 20.0));
  }
  return score;
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir home;
  qputenv("CORVELLE_HOME", home.path().toUtf8());
  QCoreApplication app(argc, argv);
  corvelle::platform::Preferences::instance().setBool(QStringLiteral("memory_v2_enabled"), true);

  corvelle::test::TinyGgufOptions opts;
  opts.embeddingWidth = kWidth;
  opts.feedForwardWidth = 1024;
  opts.heads = 8;
  opts.kvHeads = 4;
  const QString model = home.filePath(QStringLiteral("embed768.gguf"));
  if (!useTinyEmbeddingModel(model, opts)) return 1;

  // 500 facts, each with a vector; the soft cap retires all but the newest 120.
  QRandomGenerator rng(11);
  auto& store = MemoryManager::instance();
  store.setEmbedder([&rng](QString) -> QCoro::Task<std::optional<QVector<double>>> {
    QVector<double> v(kWidth);
    for (double& x : v) x = rng.generateDouble() * 2 - 1;
    co_return v;
  });
  for (int i = 0; i < kFacts; ++i) run(store.add(sentence(rng), 0.5));
  store.setEmbedder({});
  const QList<MemoryFact> current = store.getCurrentFacts();
  const QList<MemoryFact> all = store.getAllFactsIncludingHistory();
  // The bare side's arrays: token counts and vectors of the current facts, the whole list's JSON.
  QList<QHash<QString, int>> tfs;
  QList<int> lengths;
  QList<QVector<double>> vectors;
  QList<double> importances;
  for (const MemoryFact& f : current) {
    QHash<QString, int> tf;
    const QStringList tokens = MemoryRetrieval::tokenize(f.content);
    for (const QString& t : tokens) ++tf[t];
    tfs << tf;
    lengths << int(tokens.size());
    vectors << *f.embedding;
    importances << f.importance;
  }
  QList<nlohmann::ordered_json> objects;
  for (const MemoryFact& f : all) objects << f.toJson();

  const QString query = QStringLiteral("does my dog rex like tea in the morning");
  // Warm: the model loads once in each path.
  run(MemoryRetrieval::contextFor(std::nullopt, std::nullopt, std::nullopt, query, true));

  QElapsedTimer timer;
  double ours = 0, bare = 0;
  for (int r = 0; r < kRuns; ++r) {
    timer.start();
    const auto block = run(MemoryRetrieval::contextFor(std::nullopt, std::nullopt, std::nullopt, query, true));
    ours += timer.nsecsElapsed() / 1e6;
    if (!block) std::fprintf(stderr, "recall gave nothing\n");

    timer.start();
    const auto q = run(corvelle::tamsel::tamselEmbedding(
        model, RagEmbeddingManager::applyTaskPrefix(query, EmbeddingTaskType::Query)));
    const QStringList queryTokens = MemoryRetrieval::tokenize(query);
    QVector<double> raw(tfs.size()), score(tfs.size());
    for (qsizetype i = 0; i < tfs.size(); ++i) raw[i] = bm25(queryTokens, tfs[i], lengths[i]);
    const double best = *std::max_element(raw.cbegin(), raw.cend());
    for (qsizetype i = 0; i < tfs.size(); ++i) {
      double dot = 0, a = 0, b = 0;
      for (int k = 0; k < kWidth; ++k) {
        dot += (*q)[k] * vectors[i][k];
        a += (*q)[k] * (*q)[k];
        b += vectors[i][k] * vectors[i][k];
      }
      const double cosine = a * b > 0 ? dot / std::sqrt(a * b) : 0;
      score[i] = (0.6 * cosine + 0.4 * (best > 0 ? raw[i] / best : 0)) * (0.7 + 0.3 * importances[i]);
    }
    QList<int> order(tfs.size());
    std::iota(order.begin(), order.end(), 0);
    std::partial_sort(order.begin(), order.begin() + 3, order.end(), [&](int x, int y) { return score[x] > score[y]; });
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& o : objects) list.push_back(o);
    QSaveFile file(home.filePath(QStringLiteral("facts.json")));
    file.open(QIODevice::WriteOnly);
    file.write(QByteArray::fromStdString(list.dump()));
    file.commit();
    bare += timer.nsecsElapsed() / 1e6;
  }
  ours /= kRuns;
  bare /= kRuns;
  std::printf("facts=%d current=%d width=%d runs=%d\n", int(all.size()), int(current.size()), kWidth, kRuns);
  std::printf("contextFor_ms=%.2f\n", ours);
  std::printf("bare_embed_bm25_cosine_write_ms=%.2f\n", bare);
  std::printf("ratio=%.3f\n", ours / bare);
  return 0;
}
