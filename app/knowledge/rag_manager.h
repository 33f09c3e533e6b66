#pragma once

#include "knowledge/knowledge_records.h"
#include "knowledge/rag_search_engine.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvelle::app {

// The knowledge bases: their records (bases, documents, chunks, chat assignments, captured
// snippets) in the knowledge store, document indexing, search and the context block.
// Failures are KnowledgeError. UI thread only; each change reads, changes and writes its list
// with no wait in between, so overlapping operations never undo each other.
class RAGManager {
 public:
  static inline const QString kQuickCaptureId = QStringLiteral("quick-capture");

  static QList<KnowledgeBase> getKnowledgeBases();
  static std::optional<KnowledgeBase> getKnowledgeBaseById(const QString& id);
  static KnowledgeBase createKnowledgeBase(const QString& name, const QString& description, const QString& icon,
                                           const QString& color);
  static void updateKnowledgeBase(const KnowledgeBase& base);
  static void deleteKnowledgeBase(const QString& id);

  static QList<RagDocument> getDocuments(const QString& knowledgeBaseId);
  static RagDocument addDocument(const QString& filePath, const QString& knowledgeBaseId);
  static void deleteDocument(const QString& documentId);
  static QList<DocumentChunk> getChunks(const QString& documentId);

  static std::optional<QString> getKnowledgeBaseForChat(const QString& chatId);
  static bool assignKnowledgeBaseToChat(const QString& chatId, const QString& knowledgeBaseId);
  static bool removeKnowledgeBaseFromChat(const QString& chatId);

  static QString addCapturedChunk(const QString& content, const QString& knowledgeBaseId, const QStringList& tags);

  static QCoro::Task<> indexDocument(QString documentId);
  // Ranks on the search worker over the base's prepared chunks (built once, until the store or
  // the vectors change). With vectors, passages below `vectorFloor` are dropped too: a base
  // with nothing near the question gives none.
  static QCoro::Task<QList<SearchResult>> semanticSearch(QString knowledgeBaseId, QString query, int topK,
                                                         double minScore, double vectorFloor = 0);
  static QCoro::Task<std::shared_ptr<const PreparedChunks>> preparedChunks(QString knowledgeBaseId);
  // The least mixed score (0.7 of the cosine, 0.3 of the keyword share) a passage needs to be
  // sent with a chat message: the best keyword match always passes, a passage without the
  // question's words needs a cosine of about 0.43.
  static constexpr double kChatRelevanceFloor = 0.3;
  static QString buildRAGContext(const QList<SearchResult>& results);
  static bool documentNeedsEmbeddingRefresh(const QString& documentId);
  static QCoro::Task<int> reindexEmbeddings(QString documentId);

 private:
  static void saveKnowledgeBases(const QList<KnowledgeBase>& bases);
  static void saveDocuments(const QString& knowledgeBaseId, const QList<RagDocument>& documents);
  static void saveChunks(const QString& documentId, const QList<DocumentChunk>& chunks);
  static void deleteChunks(const QString& documentId);
  static QHash<QString, QString> chatKBMap();
  static bool saveChatKBMap(const QHash<QString, QString>& map);
  static std::optional<RagDocument> findDocument(const QString& documentId);
  static bool documentExists(const QString& knowledgeBaseId, const QString& documentId);
  static void updateCounters(const QString& knowledgeBaseId, const QList<RagDocument>& documents);
  static void markFailed(const RagDocument& document, const QString& errorText);
};

}  // namespace corvelle::app
