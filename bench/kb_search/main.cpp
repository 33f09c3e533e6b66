// Knowledge-base search over 10,000 stored chunks (10 documents of 1,000) with 768-wide
// vectors: RAGManager::semanticSearch (query embedded by a tiny 768-wide model, chunks and
// vectors read from the store and the vector files, hybrid ranking, top 3) against the bare
// work in the same run: the same engine call, then TF-IDF and cosine over the same texts and
// vectors held in memory, top 3.
// Then a base holding one 20 MB document (20,000 chunks of about 1,000 characters, stored as
// one chunk list) without vectors: RAGManager::semanticSearch once its prepared chunks are
// built (the query still embedded) against one in-memory scan of the same texts (the query
// embedded, then every chunk lower-cased and searched for each query word), top 3.
// Last line: ratio=<ours over the one scan> for the 20 MB base; ratio_10k= before it for the
// first case.
#include "kb_bench.h"
#include "knowledge/knowledge_store.h"
#include "knowledge/rag_embedding_manager.h"
#include "knowledge/rag_manager.h"
#include "knowledge/rag_search_engine.h"
#include "tamsel/binding/io/tamsel_io_embedding.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

using namespace corvelle::app;
using corvelle::bench::run;
using corvelle::bench::useTinyEmbeddingModel;

namespace {

constexpr int kDocuments = 10;
constexpr int kChunksPerDocument = 1000;
constexpr int kWidth = 768;
constexpr int kRuns = 20;

QString text(QRandomGenerator& rng, int words) {
  static const char* const syllables[] = {"ka",  "lo", "mi",  "ren", "dor", "pel", "tas", "vi", "sun", "bar",
                                          "quo", "ne", "zel", "fin", "hu",  "gra", "ost", "li", "mar", "tek"};
  QString out;
  for (int w = 0; w < words; ++w) {
    if (w) out += QLatin1Char(' ');
    const int n = 2 + rng.bounded(3);
    for (int i = 0; i < n; ++i) out += QLatin1String(syllables[rng.bounded(20)]);
    if (rng.bounded(12) == 0) out += QLatin1Char('.');
  }
  return out;
}

// The bare ranking: every term's document frequency counted afresh, TF-IDF of the query
// terms per chunk, cosine, 0.7 / 0.3 mix, top 3.
QList<int> bareRank(const QList<QStringList>& terms, const QList<QVector<double>>& vectors, const QStringList& query,
                    const QVector<double>& q) {
  QHash<QString, int> df;
  for (const QStringList& t : terms) {
    const QSet<QString> distinct(t.begin(), t.end());
    for (const QString& term : distinct) ++df[term];
  }
  const double n = terms.size();
  QVector<double> keyword(terms.size()), score(terms.size());
  double best = 0;
  for (qsizetype i = 0; i < terms.size(); ++i) {
    double sum = 0;
    for (const QString& term : query) {
      if (!df.contains(term) || terms[i].isEmpty()) continue;
      sum += double(terms[i].count(term)) / terms[i].size() * std::log(n / df.value(term));
    }
    keyword[i] = sum / std::max<qsizetype>(1, query.size());
    best = std::max(best, keyword[i]);
  }
  for (qsizetype i = 0; i < terms.size(); ++i) {
    double dot = 0, a = 0, b = 0;
    for (int k = 0; k < kWidth; ++k) {
      dot += q[k] * vectors[i][k];
      a += q[k] * q[k];
      b += vectors[i][k] * vectors[i][k];
    }
    const double cosine = std::clamp(dot / std::sqrt(a * b), 0.0, 1.0);
    score[i] = 0.7 * cosine + 0.3 * (best > 0 ? keyword[i] / best : 0);
  }
  QList<int> order(terms.size());
  std::iota(order.begin(), order.end(), 0);
  std::partial_sort(order.begin(), order.begin() + 3, order.end(), [&](int x, int y) { return score[x] > score[y]; });
  order.resize(3);
  return order;
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir home;
  qputenv("CORVELLE_HOME", home.path().toUtf8());
  QCoreApplication app(argc, argv);

  corvelle::test::TinyGgufOptions opts;
  opts.embeddingWidth = kWidth;
  opts.feedForwardWidth = 1024;
  opts.heads = 8;
  opts.kvHeads = 4;
  const QString model = home.filePath(QStringLiteral("embed768.gguf"));
  if (!useTinyEmbeddingModel(model, opts)) return 1;

  // The base, its documents and their chunks, written as the store keeps them.
  const KnowledgeBase base = RAGManager::createKnowledgeBase(QStringLiteral("Bench"), QString(), QStringLiteral("📚"),
                                                             QStringLiteral("#4A90E2"));
  QRandomGenerator rng(7);
  nlohmann::ordered_json documents = nlohmann::ordered_json::array();
  QList<QStringList> allTerms;
  QList<QVector<double>> allVectors;
  for (int d = 0; d < kDocuments; ++d) {
    RagDocument document;
    document.id = QStringLiteral("doc%1").arg(d);
    document.knowledgeBaseId = base.id;
    document.fileName = document.id + QStringLiteral(".txt");
    document.filePath = home.filePath(document.fileName);
    document.fileType = QStringLiteral("txt");
    document.createdAt = document.indexedAt = QDateTime::currentDateTime();
    document.chunkCount = kChunksPerDocument;
    document.status = QStringLiteral("indexed");
    documents.push_back(document.toJson());
    nlohmann::ordered_json chunks = nlohmann::ordered_json::array();
    QList<EmbeddingVector> vectors;
    for (int c = 0; c < kChunksPerDocument; ++c) {
      DocumentChunk chunk;
      chunk.id = document.id + QStringLiteral("_chunk_") + QString::number(c);
      chunk.documentId = document.id;
      chunk.content = text(rng, 250);
      chunk.chunkIndex = c;
      chunk.endIndex = chunk.content.size();
      chunk.metadata = {{"fileName", document.fileName.toStdString()}};
      chunks.push_back(chunk.toJson());
      allTerms.append(RAGSearchEngine::tokenize(chunk.content.toLower()));
      QVector<double> v(kWidth);
      for (double& x : v) x = rng.generateDouble() * 2 - 1;
      vectors.append(v);
      // What the file gives back: single precision.
      for (double& x : v) x = double(float(x));
      allVectors.append(v);
    }
    KnowledgeStore::instance().write(QStringLiteral("rag_chunks_") + document.id, chunks);
    RagEmbeddingManager::saveEmbeddings(document.id, vectors);
  }
  KnowledgeStore::instance().write(QStringLiteral("rag_documents_") + base.id, documents);

  const QString query = QStringLiteral("kaloren dorpel sunbar");
  const QStringList queryTerms = RAGSearchEngine::tokenize(query.toLower());
  // Warm: the first search builds the base's IDF table, the model loads once in each path.
  run(RAGManager::semanticSearch(base.id, query, 3, 0.0001));

  QElapsedTimer timer;
  double ours = 0, bare = 0;
  for (int r = 0; r < kRuns; ++r) {
    timer.start();
    const auto results = run(RAGManager::semanticSearch(base.id, query, 3, 0.0001));
    ours += timer.nsecsElapsed() / 1e6;
    if (results.size() != 3) std::fprintf(stderr, "search gave %d results\n", int(results.size()));

    timer.start();
    const auto vector = run(corvelle::tamsel::tamselEmbedding(
        model, RagEmbeddingManager::applyTaskPrefix(query, EmbeddingTaskType::Query)));
    const QList<int> top = bareRank(allTerms, allVectors, queryTerms, *vector);
    corvelle::tamsel::tamselEmbeddingFree();
    bare += timer.nsecsElapsed() / 1e6;
    if (top.size() != 3) std::fprintf(stderr, "bare ranking gave %d results\n", int(top.size()));
  }
  ours /= kRuns;
  bare /= kRuns;
  std::printf("chunks=%d width=%d runs=%d\n", kDocuments * kChunksPerDocument, kWidth, kRuns);
  std::printf("semanticSearch_ms=%.2f\n", ours);
  std::printf("bare_embed_tfidf_cosine_ms=%.2f\n", bare);
  std::printf("ratio_10k=%.3f\n", ours / bare);

  // The 20 MB base: one document, its chunks in one stored list, no vectors.
  const KnowledgeBase big =
      RAGManager::createKnowledgeBase(QStringLiteral("Big"), QString(), QStringLiteral("📚"), QStringLiteral("#4A90E2"));
  RagDocument document;
  document.id = QStringLiteral("big");
  document.knowledgeBaseId = big.id;
  document.fileName = QStringLiteral("big.txt");
  document.filePath = home.filePath(document.fileName);
  document.fileType = QStringLiteral("txt");
  document.createdAt = document.indexedAt = QDateTime::currentDateTime();
  document.status = QStringLiteral("indexed");
  nlohmann::ordered_json bigChunks = nlohmann::ordered_json::array();
  QStringList texts;
  qint64 characters = 0;
  for (int c = 0; characters < 20'000'000; ++c) {
    DocumentChunk chunk;
    chunk.id = document.id + QStringLiteral("_chunk_") + QString::number(c);
    chunk.documentId = document.id;
    chunk.content = text(rng, 170);
    chunk.chunkIndex = c;
    chunk.endIndex = chunk.content.size();
    chunk.metadata = {{"fileName", document.fileName.toStdString()}};
    characters += chunk.content.size();
    texts.append(chunk.content);
    bigChunks.push_back(chunk.toJson());
  }
  document.chunkCount = int(texts.size());
  KnowledgeStore::instance().write(QStringLiteral("rag_chunks_big"), bigChunks);
  KnowledgeStore::instance().write(QStringLiteral("rag_documents_") + big.id,
                                   nlohmann::ordered_json::array({document.toJson()}));
  // Warm: the first search prepares the base's chunks on the search worker.
  timer.start();
  run(RAGManager::semanticSearch(big.id, query, 3, 0.0001));
  const double prepareMs = timer.nsecsElapsed() / 1e6;

  double oursBig = 0, scan = 0;
  for (int r = 0; r < kRuns; ++r) {
    timer.start();
    const auto results = run(RAGManager::semanticSearch(big.id, query, 3, 0.0001));
    oursBig += timer.nsecsElapsed() / 1e6;
    if (results.size() != 3) std::fprintf(stderr, "20 MB search gave %d results\n", int(results.size()));

    timer.start();
    const auto vector = run(corvelle::tamsel::tamselEmbedding(
        model, RagEmbeddingManager::applyTaskPrefix(query, EmbeddingTaskType::Query)));
    corvelle::tamsel::tamselEmbeddingFree();
    QList<QPair<int, int>> hits;  // (words found, chunk)
    for (qsizetype i = 0; i < texts.size(); ++i) {
      const QString lower = texts[i].toLower();
      int found = 0;
      for (const QString& term : queryTerms) found += lower.contains(term) ? 1 : 0;
      if (found) hits.append({found, int(i)});
    }
    std::partial_sort(hits.begin(), hits.begin() + std::min<qsizetype>(3, hits.size()), hits.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    scan += timer.nsecsElapsed() / 1e6;
    if (!vector || hits.size() < 3) std::fprintf(stderr, "the scan found %d chunks\n", int(hits.size()));
  }
  oursBig /= kRuns;
  scan /= kRuns;
  std::printf("big_chunks=%d big_chars=%lld prepare_ms=%.2f\n", int(texts.size()), characters, prepareMs);
  std::printf("semanticSearch_20mb_ms=%.2f\n", oursBig);
  std::printf("one_scan_ms=%.2f\n", scan);
  std::printf("ratio=%.3f\n", oursBig / scan);
  return 0;
}
