#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <optional>

namespace corvelle::app {

enum class EmbeddingTaskType { Query, Document };

using EmbeddingVector = std::optional<QVector<double>>;

// The app's one text-embedding service: the on-device model file, vectors through the
// engine's embedding worker, one vector file a document or note ("rag_emb/<id>.bin" in the
// documents folder: per chunk a little-endian int32 count, then that many float32 values), and
// the sessions that keep the model loaded. UI thread only.
class RagEmbeddingManager {
 public:
  static constexpr int kModelVersion = 2;
  static inline const QString kModelFileName = QStringLiteral("embeddinggemma-300m-sentence-transformers-q8_0.gguf");
  // Where the knowledge-base screen installs it, in the documents folder.
  static inline const QString kInstalledFileName = QStringLiteral("embeddinggemma-300m-q8_0.gguf");

  static bool isAvailable();
  static std::optional<QString> modelPath();
  static QString applyTaskPrefix(const QString& text, EmbeddingTaskType task);

  static QCoro::Task<EmbeddingVector> embed(QString text, EmbeddingTaskType task);
  static QCoro::Task<QList<EmbeddingVector>> embedBatch(QStringList texts);

  // Throws KnowledgeError when the file cannot be written.
  static void saveEmbeddings(const QString& id, const QList<EmbeddingVector>& vectors);
  static std::optional<QList<EmbeddingVector>> loadEmbeddings(const QString& id);
  static void deleteEmbeddings(const QString& id);
  // Grows with every save or delete of vectors, so a base's prepared search sees the change.
  static quint64 revision();
  static QString embeddingPath(const QString& id);
  // The file's bytes for these vectors, and the vectors a file's bytes hold (none when unreadable).
  static QByteArray encodeEmbeddings(const QList<EmbeddingVector>& vectors);
  static std::optional<QList<EmbeddingVector>> decodeEmbeddings(const QByteArray& bytes);

  static void beginSession();
  static void endSession();
  static void freeModel();
  static int openSessions();

  // The model file from the hub (base "model_hub_base_url", repository the preference
  // "rag_embedding_model_repo"). Progress is a fraction; completion gets an error text or none.
  // A call while a download runs follows that one (its destination is not used).
  static QCoro::Task<> downloadModel(QString destination, std::function<void(double)> progress,
                                     std::function<void(std::optional<QString>)> completion);
  static bool isDownloading();
  // The fraction the download under way has reached (0 when none runs or its length is unknown).
  static double downloadProgress();
  static QString downloadUrl();
  static void setModelPath(const QString& path);
  static void markModelVersionCurrent();
  static bool isModelVersionStale();

  // Tests: counts the engine's free requests.
  static int freeRequestsForTesting();
};

}  // namespace corvelle::app
