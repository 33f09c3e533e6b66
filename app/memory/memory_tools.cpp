/*
 * Turns the JSON arguments of the memory tools into calls on MemoryManager and MemoryRetrieval,
 * and the results back into JSON text. Arguments are checked before the store is touched, and a
 * JSON null counts as an absent argument. A MemoryError is rethrown as AgentToolError with its
 * text, so callers have one error type to handle for both bad input and store failures.
 */
#include "memory/memory_tools.h"

#include "memory/memory_manager.h"
#include "memory/memory_retrieval.h"
#include "tools/builtin/tool_args.h"

namespace corvelle::app {

namespace {

using Json = nlohmann::ordered_json;

std::string memU8(const QString& s) { return s.toStdString(); }
QString memText(const Json& j) { return QString::fromStdString(j.dump()); }

// Returns the error instead of throwing it, so each call site needs its own throw.
AgentToolError memTypeError(const ToolArgs& value, const char* wanted, const char* key) {
  return AgentToolError(ToolError::type(QStringLiteral("type '%1' is not a subtype of type '%2' for \"%3\"")
                                            .arg(tool_args::typeName(value), QLatin1String(wanted), QLatin1String(key)))
                            .textForm());
}

// The result points into args and is valid only while args lives. Arguments that are not an object
// behave like an empty one, so a required key is then reported as missing.
const ToolArgs* memFind(const ToolArgs& args, const char* key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() || it->is_null() ? nullptr : &*it;
}

// A text that must hold more than white space; the untrimmed text.
QString memRequired(const ToolArgs& args, const char* key) {
  const ToolArgs* value = memFind(args, key);
  // A wrong type is reported before blankness, so a number gets the type message and not "is
  // required".
  if (value && !value->is_string()) throw memTypeError(*value, "String?", key);
  const QString text = value ? QString::fromStdString(value->get<std::string>()) : QString();
  if (text.trimmed().isEmpty())
    throw AgentToolError(QStringLiteral("Invalid argument(s): ") + QLatin1String(key) + QStringLiteral(" is required"));
  return text;
}

Json memTags(const QStringList& tags) {
  Json out = Json::array();
  for (const QString& tag : tags) out.push_back(memU8(tag));
  return out;
}

}  // namespace

QCoro::Task<QString> MemoryTools::remember(ToolArgs args) {
  const QString content = memRequired(args, "content").trimmed();
  QStringList tags;
  if (const ToolArgs* list = memFind(args, "tags")) {
    if (!list->is_array()) throw memTypeError(*list, "List<String>?", "tags");
    for (const auto& tag : *list) {
      // One tag that is not a string, null included, rejects the whole call before anything is
      // saved.
      if (!tag.is_string()) throw memTypeError(tag, "String", "tags");
      tags << QString::fromStdString(tag.get<std::string>());
    }
  }
  double importance = 0.5;
  if (const ToolArgs* value = memFind(args, "importance")) {
    if (!value->is_number()) throw memTypeError(*value, "num?", "importance");
    importance = value->get<double>();
  }
  std::optional<MemoryFact> fact;
  try {
    auto adding = MemoryManager::instance().add(content, importance, tags);
    fact = co_await std::move(adding);
  } catch (const MemoryError& e) {
    throw AgentToolError(e.textForm());
  }
  // When add returns no fact, that is an answer and not an error: ok is false and id stays null.
  Json out{{"ok", fact.has_value()}, {"id", nullptr}};
  if (fact) out["id"] = memU8(fact->id);
  co_return memText(out);
}

QCoro::Task<QString> MemoryTools::search(ToolArgs args) {
  const QString query = memRequired(args, "query");
  std::optional<QString> block;
  try {
    // The last argument skips the enabled check, so the search runs even with the preference off.
    // The empty scope leaves out facts bound to a persona, and the empty allowlist means no tag
    // filter.
    auto recalling = MemoryRetrieval::contextFor(std::nullopt, std::nullopt, std::nullopt, query, true);
    block = co_await std::move(recalling);
  } catch (const MemoryError& e) {
    throw AgentToolError(e.textForm());
  }
  // A query without usable words, an empty store and scores below the minimum all arrive as
  // nullopt and share this one reply.
  co_return memText(
      Json{{"query", memU8(query)},
           {"result", memU8(block && !block->isEmpty() ? *block : QStringLiteral("No matching memories."))}});
}

QCoro::Task<QString> MemoryTools::list(ToolArgs /*args*/) {
  QList<MemoryFact> facts;
  try {
    // No scope filter is applied here, so the list can hold persona-bound facts that memory_search
    // leaves out.
    facts = MemoryManager::instance().getCurrentFacts();
  } catch (const MemoryError& e) {
    throw AgentToolError(e.textForm());
  }
  Json out = Json::array();
  for (const MemoryFact& fact : facts)
    out.push_back(Json{{"id", memU8(fact.id)},
                       {"content", memU8(fact.content)},
                       {"tags", memTags(fact.tags)},
                       {"importance", fact.importance}});
  co_return memText(Json{{"facts", std::move(out)}});
}

const QStringList& MemoryTools::toolNames() {
  static const QStringList names{"memory_remember", "memory_search", "memory_list"};
  return names;
}

// These names must match toolNames() exactly; a new tool needs an entry in both places.
ToolFunction MemoryTools::handler(const QString& toolName) {
  if (toolName == u"memory_remember") return &MemoryTools::remember;
  if (toolName == u"memory_search") return &MemoryTools::search;
  if (toolName == u"memory_list") return &MemoryTools::list;
  return {};
}

}  // namespace corvelle::app
