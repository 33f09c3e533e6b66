#include "knowledge/knowledge_records.h"

#include <QRegularExpression>

namespace corvelle::app {

namespace {

using json = nlohmann::ordered_json;

QString q(const std::string& text) { return QString::fromStdString(text); }
std::string s(const QString& text) { return text.toStdString(); }

std::optional<QString> requiredText(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return q(it->get<std::string>());
}

// Absent or null gives the fallback; any other kind of value makes the record unreadable.
std::optional<QString> optionalText(const json& object, const char* key, const QString& fallback) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (!it->is_string()) return std::nullopt;
  return q(it->get<std::string>());
}

std::optional<qint64> requiredInt(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<qint64>();
}

std::optional<qint64> optionalInt(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) return std::nullopt;
  return it->get<qint64>();
}

std::optional<QDateTime> requiredTime(const json& object, const char* key) {
  const auto text = requiredText(object, key);
  if (!text) return std::nullopt;
  return parseKnowledgeTimestamp(*text);
}

}  // namespace

QString knowledgeTimestamp(const QDateTime& time) {
  const QDateTime local = time.toLocalTime();
  return local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QStringLiteral("000");
}

std::optional<QDateTime> parseKnowledgeTimestamp(const QString& text) {
  QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
  if (!parsed.isValid()) {
    // Microseconds: Qt reads at most milliseconds, so drop the rest of the fraction.
    static const QRegularExpression micro(QStringLiteral("^(.*\\.\\d{3})\\d+(.*)$"));
    const auto match = micro.match(text);
    if (match.hasMatch()) parsed = QDateTime::fromString(match.captured(1) + match.captured(2), Qt::ISODateWithMs);
  }
  if (!parsed.isValid()) return std::nullopt;
  return parsed;
}

json KnowledgeBase::toJson() const {
  json out = json::object();
  out["id"] = s(id);
  out["name"] = s(name);
  out["description"] = s(description);
  out["icon"] = s(icon);
  out["color"] = s(color);
  out["createdAt"] = s(knowledgeTimestamp(createdAt));
  out["updatedAt"] = s(knowledgeTimestamp(updatedAt));
  out["documentCount"] = documentCount;
  out["totalSizeBytes"] = totalSizeBytes;
  return out;
}

std::optional<KnowledgeBase> KnowledgeBase::fromJson(const json& in) {
  if (!in.is_object()) return std::nullopt;
  KnowledgeBase base;
  auto id = requiredText(in, "id");
  auto name = requiredText(in, "name");
  auto description = optionalText(in, "description", QString());
  auto icon = requiredText(in, "icon");
  auto color = requiredText(in, "color");
  auto created = requiredTime(in, "createdAt");
  auto updated = requiredTime(in, "updatedAt");
  auto count = optionalInt(in, "documentCount");
  auto size = optionalInt(in, "totalSizeBytes");
  if (!id || !name || !description || !icon || !color || !created || !updated || !count || !size) return std::nullopt;
  base.id = *id;
  base.name = *name;
  base.description = *description;
  base.icon = *icon;
  base.color = *color;
  base.createdAt = *created;
  base.updatedAt = *updated;
  base.documentCount = *count;
  base.totalSizeBytes = *size;
  return base;
}

json RagDocument::toJson() const {
  json out = json::object();
  out["id"] = s(id);
  out["knowledgeBaseId"] = s(knowledgeBaseId);
  out["fileName"] = s(fileName);
  out["filePath"] = s(filePath);
  out["fileType"] = s(fileType);
  out["fileSizeBytes"] = fileSizeBytes;
  out["createdAt"] = s(knowledgeTimestamp(createdAt));
  out["indexedAt"] = s(knowledgeTimestamp(indexedAt));
  out["chunkCount"] = chunkCount;
  out["status"] = s(status);
  out["errorMessage"] = errorMessage ? json(s(*errorMessage)) : json(nullptr);
  return out;
}

std::optional<RagDocument> RagDocument::fromJson(const json& in) {
  if (!in.is_object()) return std::nullopt;
  RagDocument doc;
  auto id = requiredText(in, "id");
  auto base = requiredText(in, "knowledgeBaseId");
  auto fileName = requiredText(in, "fileName");
  auto filePath = requiredText(in, "filePath");
  auto fileType = requiredText(in, "fileType");
  auto size = requiredInt(in, "fileSizeBytes");
  auto created = requiredTime(in, "createdAt");
  auto indexed = requiredTime(in, "indexedAt");
  auto chunks = optionalInt(in, "chunkCount");
  auto status = optionalText(in, "status", QStringLiteral("pending"));
  if (!id || !base || !fileName || !filePath || !fileType || !size || !created || !indexed || !chunks || !status)
    return std::nullopt;
  doc.id = *id;
  doc.knowledgeBaseId = *base;
  doc.fileName = *fileName;
  doc.filePath = *filePath;
  doc.fileType = *fileType;
  doc.fileSizeBytes = *size;
  doc.createdAt = *created;
  doc.indexedAt = *indexed;
  doc.chunkCount = *chunks;
  doc.status = *status;
  const auto error = in.find("errorMessage");
  if (error != in.end() && !error->is_null()) {
    if (!error->is_string()) return std::nullopt;
    doc.errorMessage = q(error->get<std::string>());
  }
  return doc;
}

json DocumentChunk::toJson() const {
  json out = json::object();
  out["id"] = s(id);
  out["documentId"] = s(documentId);
  out["content"] = s(content);
  out["startIndex"] = startIndex;
  out["endIndex"] = endIndex;
  out["chunkIndex"] = chunkIndex;
  out["metadata"] = metadata.is_object() ? metadata : json::object();
  return out;
}

std::optional<DocumentChunk> DocumentChunk::fromJson(const json& in) {
  if (!in.is_object()) return std::nullopt;
  DocumentChunk chunk;
  auto id = requiredText(in, "id");
  auto document = requiredText(in, "documentId");
  auto content = requiredText(in, "content");
  auto start = requiredInt(in, "startIndex");
  auto end = requiredInt(in, "endIndex");
  auto index = requiredInt(in, "chunkIndex");
  if (!id || !document || !content || !start || !end || !index) return std::nullopt;
  chunk.id = *id;
  chunk.documentId = *document;
  chunk.content = *content;
  chunk.startIndex = *start;
  chunk.endIndex = *end;
  chunk.chunkIndex = *index;
  const auto meta = in.find("metadata");
  if (meta != in.end() && !meta->is_null()) {
    if (!meta->is_object()) return std::nullopt;
    chunk.metadata = *meta;
  }
  return chunk;
}

}  // namespace corvelle::app
