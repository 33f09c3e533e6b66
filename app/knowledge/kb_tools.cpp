#include "knowledge/kb_tools.h"

#include "knowledge/rag_manager.h"
#include "tools/builtin/tool_args.h"

#include <algorithm>

namespace corvelle::app {

namespace {

using Json = nlohmann::ordered_json;

std::string kbU8(const QString& s) { return s.toStdString(); }
QString kbText(const Json& j) { return QString::fromStdString(j.dump()); }

QString kbArgumentError(const QString& message) { return QStringLiteral("Invalid argument(s): ") + message; }

// A text argument that must be present and non-empty (untrimmed); a value of another type is a
// type error.
QString kbRequired(const ToolArgs& args, const char* key) {
  std::optional<QString> value;
  try {
    value = tool_args::optionalString(args, key);
  } catch (const ToolError& e) {
    throw AgentToolError(e.textForm());
  }
  if (!value || value->isEmpty())
    throw AgentToolError(kbArgumentError(QLatin1String(key) + QStringLiteral(" is required")));
  return *value;
}

int kbInt(const ToolArgs& args, const char* key, int fallback) {
  std::optional<qint64> value;
  try {
    value = tool_args::optionalInt(args, key);
  } catch (const ToolError& e) {
    throw AgentToolError(e.textForm());
  }
  if (!value) return fallback;
  return int(std::clamp<qint64>(*value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// A plain text argument for kb_add_chunk, which never fails: anything but a text counts as none.
QString kbLooseText(const ToolArgs& args, const char* key) {
  if (!args.is_object()) return {};
  const auto it = args.find(key);
  return it != args.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

}  // namespace

QCoro::Task<QString> RagTools::list(ToolArgs /*args*/) {
  Json bases = Json::array();
  try {
    for (const KnowledgeBase& base : RAGManager::getKnowledgeBases())
      bases.push_back(Json{{"id", kbU8(base.id)},
                           {"name", kbU8(base.name)},
                           {"description", kbU8(base.description)},
                           {"document_count", base.documentCount}});
  } catch (const KnowledgeError& e) {
    throw AgentToolError(e.textForm());
  }
  co_return kbText(Json{{"knowledge_bases", std::move(bases)}});
}

QCoro::Task<QString> RagTools::search(ToolArgs args) {
  const QString kbId = kbRequired(args, "kb_id");
  const QString query = kbRequired(args, "query");
  // At least one: the search engine takes a negative count as no limit at all.
  const int topK = std::max(1, kbInt(args, "top_k", 3));
  QList<SearchResult> hits;
  try {
    auto searching = RAGManager::semanticSearch(kbId, query, topK, 0.0);
    hits = co_await std::move(searching);
  } catch (const KnowledgeError& e) {
    throw AgentToolError(e.textForm());
  }
  Json results = Json::array();
  for (const SearchResult& hit : hits)
    results.push_back(Json{{"chunk_id", kbU8(hit.chunk.id)},
                           {"document_id", kbU8(hit.chunk.documentId)},
                           {"score", hit.score},
                           {"content", kbU8(tool_args::capped(hit.chunk.content, kSearchContentCap))}});
  co_return kbText(Json{{"query", kbU8(query)}, {"results", std::move(results)}});
}

QCoro::Task<QString> RagTools::getChunk(ToolArgs args) {
  const QString documentId = kbRequired(args, "document_id");
  const QString chunkId = kbRequired(args, "chunk_id");
  QList<DocumentChunk> chunks;
  try {
    chunks = RAGManager::getChunks(documentId);
  } catch (const KnowledgeError& e) {
    throw AgentToolError(e.textForm());
  }
  for (const DocumentChunk& chunk : chunks) {
    if (chunk.id != chunkId) continue;
    co_return kbText(Json{{"chunk_id", kbU8(chunk.id)},
                          {"document_id", kbU8(chunk.documentId)},
                          {"chunk_index", chunk.chunkIndex},
                          {"content", kbU8(chunk.content)},
                          {"metadata", chunk.metadata}});
  }
  throw AgentToolError(
      kbArgumentError(QStringLiteral("Chunk ") + chunkId + QStringLiteral(" not found in document ") + documentId));
}

QCoro::Task<QString> RagTools::addChunk(ToolArgs args) {
  const QString kbId = kbLooseText(args, "kb_id");
  if (kbId.isEmpty()) co_return kbText(Json{{"success", false}, {"error", "Missing kb_id."}});
  const QString content = kbLooseText(args, "content");
  if (content.trimmed().isEmpty()) co_return kbText(Json{{"success", false}, {"error", "Content is empty."}});
  QStringList tags;
  if (args.is_object()) {
    const auto it = args.find("tags");
    if (it != args.end() && it->is_array())
      for (const auto& tag : *it)
        if (tag.is_string()) tags << QString::fromStdString(tag.get<std::string>());
  }
  try {
    const QString chunkId = RAGManager::addCapturedChunk(content, kbId, tags);
    co_return kbText(Json{{"success", true}, {"kb_id", kbU8(kbId)}, {"chunk_id", kbU8(chunkId)}});
  } catch (const KnowledgeError& e) {
    co_return kbText(Json{{"success", false}, {"error", kbU8(e.textForm())}});
  } catch (const std::exception& e) {
    co_return kbText(Json{{"success", false}, {"error", kbU8(toolErrorText(e))}});
  }
}

const QStringList& RagTools::toolNames() {
  static const QStringList names{"kb_list", "kb_search", "kb_get_chunk", "kb_add_chunk"};
  return names;
}

ToolFunction RagTools::handler(const QString& toolName) {
  if (toolName == u"kb_list") return &RagTools::list;
  if (toolName == u"kb_search") return &RagTools::search;
  if (toolName == u"kb_get_chunk") return &RagTools::getChunk;
  if (toolName == u"kb_add_chunk") return &RagTools::addChunk;
  return {};
}

}  // namespace corvelle::app
