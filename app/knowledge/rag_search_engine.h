#pragma once

#include "knowledge/knowledge_records.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>

namespace corvelle::app {

using ChunkVectors = QHash<QString, std::optional<QVector<double>>>;

// Ranks chunks against a query: TF-IDF with an in-order bonus and a depth penalty, or mixed
// with the cosine of embedding vectors. IDF tables are cached per caller-chosen key until
// that key is invalidated. UI thread only.
class RAGSearchEngine {
 public:
  static QList<SearchResult> search(const QList<DocumentChunk>& chunks, const std::optional<QString>& cacheKey,
                                    const QString& query, int topK, double minScore);
  static QList<SearchResult> hybridSearch(const ChunkVectors& vectors, const QList<DocumentChunk>& chunks,
                                          const std::optional<QString>& cacheKey, const QString& query,
                                          const QVector<double>& queryVector, int topK, double minScore);
  static double cosineSimilarityVec(const QVector<double>& a, const QVector<double>& b);
  static void invalidateCache(const QString& cacheKey);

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
