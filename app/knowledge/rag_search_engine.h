#pragma once

#include "knowledge/knowledge_records.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>
#include <optional>
#include <vector>

namespace corvelle::app {

using ChunkVectors = QHash<QString, std::optional<QVector<double>>>;

// A base's chunks made ready for ranking once: every term's postings (chunk, count), each
// chunk's token total and the IDF of every term, beside the chunks and their vectors. Built
// and read off the UI thread, never changed once built: a query then reads only the chunks
// that hold its terms, instead of splitting every chunk's text again.
struct PreparedChunks {
  QList<DocumentChunk> chunks;
  std::vector<std::optional<QVector<double>>> vectors;  // by chunk; empty without vectors
  QHash<QString, int> termIds;
  std::vector<std::vector<std::pair<int, int>>> postings;  // by term id: (chunk, count)
  std::vector<int> totals;                                 // tokens a chunk
  std::vector<double> idf;                                 // by term id
};

// Ranks chunks against a query: TF-IDF with an in-order bonus and a depth penalty, or mixed
// with the cosine of embedding vectors. IDF tables are cached per caller-chosen key until
// that key is invalidated. search and hybridSearch are UI thread only; prepare and rank use
// nothing shared and run on any thread.
class RAGSearchEngine {
 public:
  static QList<SearchResult> search(const QList<DocumentChunk>& chunks, const std::optional<QString>& cacheKey,
                                    const QString& query, int topK, double minScore);
  static QList<SearchResult> hybridSearch(const ChunkVectors& vectors, const QList<DocumentChunk>& chunks,
                                          const std::optional<QString>& cacheKey, const QString& query,
                                          const QVector<double>& queryVector, int topK, double minScore);
  // Vectors whose size differs from the first present one are dropped.
  static std::shared_ptr<const PreparedChunks> prepare(QList<DocumentChunk> chunks, const ChunkVectors& vectors = {});
  // search (without a query vector) or hybridSearch (with one) over prepared chunks, with the
  // same scores and order.
  static QList<SearchResult> rank(const PreparedChunks& prepared, const QString& query,
                                  const std::optional<QVector<double>>& queryVector, int topK, double minScore);
  static double cosineSimilarityVec(const QVector<double>& a, const QVector<double>& b);
  static void invalidateCache(const QString& cacheKey);

  // Words of 3 or more characters, stop words left out; Chinese, Japanese and Thai runs as
  // overlapping pairs of characters (a run of one as itself).
  static QStringList tokenize(const QString& lowerText);

 private:
  using IdfTable = QHash<QString, double>;
  static IdfTable idfFor(const QList<DocumentChunk>& chunks, const std::optional<QString>& cacheKey);
  static double scoreChunk(const DocumentChunk& chunk, const QString& lowerContent, const QStringList& queryTerms,
                           const IdfTable& idf);
  static bool containsPhrase(const QString& lowerContent, const QStringList& queryTerms);
  static QStringList matchedTerms(const QStringList& queryTerms, const QString& lowerContent);
  static QList<SearchResult> cut(QList<SearchResult> results, double threshold, int topK);
};

}  // namespace corvelle::app
