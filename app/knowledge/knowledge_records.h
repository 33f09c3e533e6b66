#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>

namespace corvelle::app {

// A failure of the knowledge-base services. what() is the message; people and stored error
// fields see textForm(), "Exception: " and the message.
class KnowledgeError : public std::runtime_error {
 public:
  explicit KnowledgeError(const QString& message) : std::runtime_error(message.toStdString()) {}
  QString message() const { return QString::fromUtf8(what()); }
  QString textForm() const { return QStringLiteral("Exception: ") + message(); }
};

// An error text with every "Exception: " prefix taken out, as when one failure wraps another.
inline QString withoutExceptionPrefix(QString text) { return text.remove(QStringLiteral("Exception: ")); }

// Local time with microseconds and no zone, as the stored records carry it.
QString knowledgeTimestamp(const QDateTime& time);
std::optional<QDateTime> parseKnowledgeTimestamp(const QString& text);

struct KnowledgeBase {
  QString id;
  QString name;
  QString description;
  QString icon;
  QString color;
  QDateTime createdAt;
  QDateTime updatedAt;
  qint64 documentCount = 0;
  qint64 totalSizeBytes = 0;

  nlohmann::ordered_json toJson() const;
  static std::optional<KnowledgeBase> fromJson(const nlohmann::ordered_json& json);
};

struct RagDocument {
  QString id;
  QString knowledgeBaseId;
  QString fileName;
  QString filePath;
  QString fileType;
  qint64 fileSizeBytes = 0;
  QDateTime createdAt;
  QDateTime indexedAt;
  qint64 chunkCount = 0;
  QString status = QStringLiteral("pending");
  std::optional<QString> errorMessage;

  nlohmann::ordered_json toJson() const;
  static std::optional<RagDocument> fromJson(const nlohmann::ordered_json& json);
};

// One piece of a document's (or a note's) text.
struct DocumentChunk {
  QString id;
  QString documentId;
  QString content;
  qint64 startIndex = 0;
  qint64 endIndex = 0;
  qint64 chunkIndex = 0;
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();

  nlohmann::ordered_json toJson() const;
  static std::optional<DocumentChunk> fromJson(const nlohmann::ordered_json& json);
};

struct SearchResult {
  DocumentChunk chunk;
  double score = 0;
  QStringList matchedTerms;
};

}  // namespace corvelle::app
