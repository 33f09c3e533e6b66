/*
 * Lets models store, search, list and delete memories at the Mem0 service, and manages the key
 * this needs. A tool checks its arguments and hands its work to whenConfigured(), which runs a
 * Mem0Client call; that call loads the key and user id, sends the request and unpacks the JSON.
 * The key stays in the keychain and is read off the calling thread. Whether one exists is cached
 * in KnownKey, so that keyGated() can decide without waiting if a tool is offered. Key changes
 * must go through Mem0Config, which keeps that cache in step.
 */
#include "tools/builtin/mem0.h"

#include "app_services/secret_text.h"
#include "l10n/gen/app_localizations.h"
#include "platform/detach.h"
#include "platform/keychain.h"
#include "platform/preferences.h"
#include "tools/builtin/tool_args.h"
#include "tools/tool_http.h"

#include <QDateTime>
#include <QUrl>
#include <QUrlQuery>

#include <cmath>

namespace corvelle::app {

namespace {

const AppLocalizations& texts() { return AppLocalizations::current(); }

// Both names are storage keys: renaming one leaves the value saved under the old name unread.
const QString kKeyEntry = QStringLiteral("mem0_api_key");
const QString kUserIdKey = QStringLiteral("mem0_user_id");
constexpr std::chrono::seconds kRequestLimit{30};
// Applies to each request of testConnection(), which may send two in a row.
constexpr std::chrono::seconds kCheckLimit{15};

QString baseUrl() { return toolEndpoint(QStringLiteral("tools.mem0_base_url"), QStringLiteral("https://api.mem0.ai")); }

// The key is a parameter so that testConnection() can try one that has not been stored.
ToolHttpHeaders headersFor(const QString& key) {
  return {{"Authorization", ("Token " + key).toUtf8()},
          {"Content-Type", "application/json"},
          {"User-Agent", "Corvelle/1.0"}};
}

// Reads the keychain for each request, so a replaced key is used from the next call on. The test
// for a missing key is needed even after whenConfigured(), as the key can be removed between the
// two reads.
QCoro::Task<ToolHttpHeaders> storedHeaders() {
  auto read = Mem0Config::getApiKey();
  const auto key = co_await std::move(read);
  if (!key || key->isEmpty())
    throw ToolError::general(QStringLiteral(
        "Mem0 API key not configured. Please add your API key in Settings > Tools & Functions > Mem0 Memory."));
  co_return headersFor(*key);
}

// Turns a parse error into a ToolError of the format kind, so callers deal with one error type for
// a body that is not JSON.
ToolArgs decode(const QByteArray& body) {
  try {
    return ToolArgs::parse(body.toStdString());
  } catch (const nlohmann::json::parse_error& e) {
    throw ToolError::format(QString::fromUtf8(e.what()));
  }
}

// The memories of a body: a bare list, else its "memories", else its "results", else none.
ToolArgs memoryList(const ToolArgs& body) {
  if (body.is_array()) return body;
  if (body.is_object()) {
    for (const char* key : {"memories", "results"}) {
      // A key that is present but holds no list is passed over: {"memories": null, "results":
      // [...]} still gives the results. Callers always get an array and can loop over it without a
      // check.
      const auto it = body.find(key);
      if (it != body.end() && it->is_array()) return *it;
    }
  }
  return ToolArgs::array();
}

QUrl url(const QString& path, const QUrlQuery& query = {}) {
  QUrl u(baseUrl() + path);
  if (!query.isEmpty()) u.setQuery(query);
  return u;
}

// Takes the first of three fields that is present and not null. The fallback word keeps an entry
// without text in the numbered lists.
QString memoryText(const ToolArgs& memory) {
  for (const char* key : {"memory", "content", "text"}) {
    if (memory.is_object() && memory.contains(key) && !memory[key].is_null()) return tool_args::valueText(memory[key]);
  }
  return QStringLiteral("Unknown");
}

const QString kNotConfigured = QStringLiteral(
    "Mem0 is not configured. Please add your API key in Settings > Tools & Functions to enable persistent memory.");

// Runs `work` when a key is stored; a missing key and service failures are failures of the
// call, so the model and the person see them as such.
template <typename Work>
QCoro::Task<QString> whenConfigured(QString failurePrefix, Work work) {
  // This check stands outside the try block, so the advice to add a key reaches the reader without
  // the failure prefix.
  auto check = Mem0Config::isConfigured();
  if (!co_await std::move(check)) throw ToolError::general(kNotConfigured);
  try {
    // `work` is a coroutine lambda, and its body reaches its captures through the closure object.
    // Taking it by value keeps that object in this frame until the task has finished; a reference
    // to a temporary would dangle after the first wait.
    auto task = work();
    co_return co_await std::move(task);
  } catch (const std::exception& e) {
    // The error is rebuilt as a general one: its text is kept behind the prefix, its original kind
    // is not.
    throw ToolError::general(failurePrefix + toolErrorText(e));
  }
}

// The memory tools are offered to models only while the service has a key: without one
// they could only answer that it is missing. The answer is cached, not a keychain read.
std::shared_ptr<Tool> keyGated(std::shared_ptr<Tool> tool) {
  // Asked on each chat turn, so it must not wait. The first question may answer false and start a
  // check; a later one sees the result.
  tool->offered = [] { return Mem0Config::isConfiguredNow(); };
  return tool;
}

qint64 limitArgument(const ToolArgs& args, qint64 fallback) {
  return tool_args::optionalInt(args, "limit").value_or(fallback);
}

}  // namespace

namespace {
// Whether a key is stored, once known: asked on every chat turn, and the keychain may be
// the desktop keyring behind a D-Bus call. Filled by reads on the keychain's own thread.
struct KnownKey {
  // Empty means not known, which is different from false: it makes isConfiguredNow() start a
  // check.
  std::optional<bool> configured;
  // The keychain generation the answer belongs to. It starts empty, so the first call of
  // knownKey() always sets it.
  std::optional<quint64> of;
  quint64 changes = 0;    // keys stored or removed here: a read begun before one is stale
  bool checking = false;  // a background check is under way
};

// All access to the cache goes through here, so an answer from another keychain is dropped before
// it can be read.
KnownKey& knownKey() {
  static KnownKey known;
  // Another keychain (another profile in tests) knows nothing of this answer.
  if (known.of != platform::Keychain::generation()) {
    known.of = platform::Keychain::generation();
    known.configured.reset();
    // Counting this as a change also stops a read begun on the previous keychain from filling in
    // the cache when it ends.
    ++known.changes;
  }
  return known;
}

std::optional<bool>& knownConfigured() { return knownKey().configured; }

// The result is ignored because getApiKey(), further down the call, fills the cache itself. The
// flag is raised before the wait and, since the catch swallows everything, lowered on failure too.
// After a failed read the answer stays unknown, and the next question starts a new check.
QCoro::Task<> checkInBackground() {
  knownKey().checking = true;
  try {
    auto check = Mem0Config::isConfigured();
    co_await std::move(check);
  } catch (...) {
  }
  knownKey().checking = false;
}
}  // namespace

QCoro::Task<std::optional<QString>> Mem0Config::getApiKey() {
  // Noted before the wait and compared after it. If the count is 3 here and setApiKey() raises it
  // meanwhile, the read still returns its key but leaves the cache alone.
  const quint64 changes = knownKey().changes;
  auto reading = platform::Keychain::readOffThread(kKeyEntry);
  const platform::KeychainAnswer answer = co_await std::move(reading);
  std::optional<QString> key;
  // An empty stored value counts as no key. A read that failed also returns none, but it does not
  // mark the key as missing in the cache.
  if (answer.value && !answer.value->isEmpty()) key = QString::fromUtf8(*answer.value);
  // A fresh read: the cached answer follows it, unless the key changed meanwhile.
  if (answer.ok && knownKey().changes == changes) knownConfigured() = key.has_value();
  co_return key;
}

QCoro::Task<> Mem0Config::setApiKey(QString key) {
  // The count goes up before and after the write. From 5 it becomes 6, then 7: a read begun before
  // the write holds 5, one begun during it holds 6, and neither may set the cache, as both may
  // have seen the old key.
  ++knownKey().changes;
  knownConfigured().reset();
  auto writing = platform::Keychain::writeOffThread(kKeyEntry, key.toUtf8());
  const platform::KeychainAnswer answer = co_await std::move(writing);
  // On failure the cache stays empty, so the next question asks the keychain what it really holds.
  if (!answer.ok) throw ToolError::general(AppLocalizations::current().toolsMem0KeyNotStored(answer.error));
  ++knownKey().changes;
  // Storing an empty key counts as not configured, in line with getApiKey().
  knownConfigured() = !key.isEmpty();
}

QCoro::Task<> Mem0Config::clearApiKey() {
  ++knownKey().changes;
  auto removing = platform::Keychain::removeOffThread(kKeyEntry);
  const platform::KeychainAnswer answer = co_await std::move(removing);
  ++knownKey().changes;
  // If the removal failed the key may still be there, so the answer becomes unknown rather than
  // false.
  knownConfigured() = answer.ok ? std::optional<bool>(false) : std::nullopt;
}

// Reads the keychain on each call and refreshes the cache on the way; isConfiguredNow() is the
// variant that does not wait.
QCoro::Task<bool> Mem0Config::isConfigured() {
  auto read = getApiKey();
  const auto key = co_await std::move(read);
  co_return key && !key->isEmpty();
}

bool Mem0Config::isConfiguredNow() {
  if (knownConfigured()) return *knownConfigured();
  // Not known yet (just started, or the keychain changed): the tools stay unoffered until
  // the keychain has answered on its own thread.
  checkKeyInBackground();
  return false;
}

// Returns at once when the answer is known or a check is running, so it can be called on each turn
// without piling up keychain reads.
void Mem0Config::checkKeyInBackground() {
  if (knownConfigured() || knownKey().checking) return;
  platform::detach(checkInBackground(), "memory key check");
}

// The id is made once from the clock in milliseconds, as in "corvelle_user_1700000000000", and
// then kept. Memories are filed under it: if the preference is lost, a new id is made and requests
// no longer ask for the earlier memories.
QCoro::Task<QString> Mem0Config::getUserId() {
  auto& prefs = platform::Preferences::instance();
  QString id = prefs.getString(kUserIdKey).value_or(QString());
  if (id.isEmpty()) {
    id = QStringLiteral("corvelle_user_") + QString::number(QDateTime::currentMSecsSinceEpoch());
    prefs.setString(kUserIdKey, id);
  }
  co_return id;
}

QCoro::Task<ToolArgs> Mem0Client::addMemory(QString content, std::optional<ToolArgs> metadata) {
  auto headersTask = storedHeaders();
  const auto headers = co_await std::move(headersTask);
  auto idTask = Mem0Config::getUserId();
  const QString userId = co_await std::move(idTask);
  ToolArgs body = ToolArgs::object();
  // ToolArgs::array() states that the outer braces are a list. The inner pairs become an object
  // because each one starts with a string.
  body["messages"] = ToolArgs::array({ToolArgs{{"role", "user"}, {"content", content.toStdString()}}});
  body["user_id"] = userId.toStdString();
  if (metadata) body["metadata"] = *metadata;
  auto request = toolHttpRequest("POST", url(QStringLiteral("/v1/memories/")), headers,
                                 QByteArray::fromStdString(body.dump()), kRequestLimit, ToolCancelToken::current());
  const auto response = co_await std::move(request);
  if (response.status != 200 && response.status != 201)
    throw ToolError::general(QStringLiteral("Failed to add memory: %1").arg(response.status));
  ToolArgs decoded = decode(response.body);
  // A bare list is wrapped as "results", so the add tool has one place to count stored items.
  if (decoded.is_array()) co_return ToolArgs{{"results", decoded}};
  co_return decoded;
}

QCoro::Task<ToolArgs> Mem0Client::searchMemories(QString query, qint64 limit) {
  auto headersTask = storedHeaders();
  const auto headers = co_await std::move(headersTask);
  auto idTask = Mem0Config::getUserId();
  const QString userId = co_await std::move(idTask);
  // Here the limit travels in the JSON body, while getAllMemories() sends its limit in the
  // address.
  ToolArgs body{{"query", query.toStdString()}, {"user_id", userId.toStdString()}, {"limit", limit}};
  auto request = toolHttpRequest("POST", url(QStringLiteral("/v1/memories/search/")), headers,
                                 QByteArray::fromStdString(body.dump()), kRequestLimit, ToolCancelToken::current());
  const auto response = co_await std::move(request);
  if (response.status != 200)
    throw ToolError::general(QStringLiteral("Failed to search memories: %1").arg(response.status));
  co_return memoryList(decode(response.body));
}

QCoro::Task<ToolArgs> Mem0Client::getAllMemories(qint64 limit) {
  auto headersTask = storedHeaders();
  const auto headers = co_await std::move(headersTask);
  auto idTask = Mem0Config::getUserId();
  const QString userId = co_await std::move(idTask);
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("user_id"), userId);
  // The limit is sent as the page size and no further page is requested, so the list holds what
  // the service puts on one page.
  query.addQueryItem(QStringLiteral("page_size"), QString::number(limit));
  auto request = toolHttpRequest("GET", url(QStringLiteral("/v1/memories/"), query), headers, {}, kRequestLimit,
                                 ToolCancelToken::current());
  const auto response = co_await std::move(request);
  if (response.status != 200)
    throw ToolError::general(QStringLiteral("Failed to get memories: %1").arg(response.status));
  co_return memoryList(decode(response.body));
}

QCoro::Task<> Mem0Client::deleteMemory(QString memoryId) {
  auto headersTask = storedHeaders();
  const auto headers = co_await std::move(headersTask);
  // One path segment: a "/" or "?" in the id must not reach another route.
  const QString segment = QString::fromLatin1(QUrl::toPercentEncoding(memoryId));
  // The segment is already encoded and goes in as it is: "a/b" arrives as "a%2Fb" and stays one
  // segment.
  QUrl target(baseUrl() + QStringLiteral("/v1/memories/") + segment + u'/', QUrl::StrictMode);
  auto request = toolHttpRequest("DELETE", target, headers, {}, kRequestLimit, ToolCancelToken::current());
  const auto response = co_await std::move(request);
  // Both codes mean success; 204 comes without a body, so none is read.
  if (response.status != 200 && response.status != 204)
    throw ToolError::general(QStringLiteral("Failed to delete memory: %1").arg(response.status));
}

// Tries a key without storing it. Standard exceptions thrown while the requests run become a
// result with a message, so the caller has one shape to show. The user id is created here if there
// is none yet.
QCoro::Task<Mem0ConnectionCheck> Mem0Client::testConnection(QString apiKey) {
  const QString key = apiKey.trimmed();
  // Each result is worded when it is known: the language may change while the check waits.
  if (key.isEmpty()) co_return Mem0ConnectionCheck{texts().toolsMem0KeyEmpty(), false};
  const auto ok = [] { return Mem0ConnectionCheck{texts().toolsMem0Connected(), true}; };
  const auto invalid = [] { return Mem0ConnectionCheck{texts().toolsMem0InvalidKey(), false}; };
  try {
    auto idTask = Mem0Config::getUserId();
    const QString userId = co_await std::move(idTask);
    // A search for a single hit is enough, since the status code decides and the memories found
    // are not read.
    ToolArgs body{{"query", "test"}, {"user_id", userId.toStdString()}, {"limit", 1}};
    auto search = toolHttpRequest("POST", url(QStringLiteral("/v1/memories/search/")), headersFor(key),
                                  QByteArray::fromStdString(body.dump()), kCheckLimit);
    const auto response = co_await std::move(search);
    if (response.status == 200) co_return ok();
    if (response.status == 401) co_return invalid();
    if (response.status == 403) co_return Mem0ConnectionCheck{texts().toolsMem0AccessDenied(), false};
    // A 400 is about the request rather than the key, so it does not settle the question. A
    // second, plain listing decides: 200 means the key works, 401 that it does not.
    if (response.status == 400) {
      QUrlQuery query;
      query.addQueryItem(QStringLiteral("user_id"), userId);
      query.addQueryItem(QStringLiteral("page_size"), QStringLiteral("1"));
      auto list = toolHttpRequest("GET", url(QStringLiteral("/v1/memories/"), query), headersFor(key), {}, kCheckLimit);
      const auto second = co_await std::move(list);
      if (second.status == 200) co_return ok();
      if (second.status == 401) co_return invalid();
      co_return Mem0ConnectionCheck{texts().toolsMem0ValidationFailed(), false};
    }
    co_return Mem0ConnectionCheck{texts().toolsMem0FailedWithStatus(response.status, QString::fromUtf8(response.body)),
                                  false};
  } catch (const ToolError& e) {
    // The kinds are tested first, then the start of the message, because a network failure is
    // recognised here by its wording. If the "Network error" text changes where it is thrown, this
    // case falls through to the general message.
    if (e.kind() == ToolError::Kind::timeout) co_return Mem0ConnectionCheck{texts().toolsMem0TimedOut(), false};
    if (e.kind() == ToolError::Kind::format) co_return Mem0ConnectionCheck{texts().toolsMem0InvalidResponse(), false};
    if (e.message().startsWith(QStringLiteral("Network error")))
      co_return Mem0ConnectionCheck{texts().toolsMem0Unreachable(), false};
    co_return Mem0ConnectionCheck{texts().toolsMem0Failed(e.textForm()), false};
  } catch (const std::exception& e) {
    co_return Mem0ConnectionCheck{texts().toolsMem0Failed(QString::fromUtf8(e.what())), false};
  }
}

// Tools

std::shared_ptr<Tool> createMem0AddMemoryTool() {
  auto run = [](ToolArgs args) -> QCoro::Task<QString> {
    const QString content = tool_args::optionalString(args, "content").value_or(QString());
    if (content.trimmed().isEmpty()) throw ToolError::argument(QStringLiteral("Content cannot be empty"));
    const auto category = tool_args::optionalString(args, "category");
    // The service keeps what it is sent and hands it back into later prompts: a key, password
    // or card number must never leave for it.
    if (textHoldsSecret(content) || (category && textHoldsSecret(*category)))
      throw ToolError::argument(
          QStringLiteral("Not stored: the content holds a password, key or card number, which is never remembered"));
    // The lambda copies content and category, so the work does not depend on the arguments once it
    // is waiting for the service.
    auto work = [content, category]() -> QCoro::Task<QString> {
      std::optional<ToolArgs> metadata;
      if (category) metadata = ToolArgs{{"category", category->toStdString()}};
      auto add = Mem0Client::addMemory(content, metadata);
      const ToolArgs answer = co_await std::move(add);
      // An answer without a list of results counts as 0 and gets the neutral sentence below, which
      // does not claim that an item was stored.
      const auto results = answer.is_object() && answer.contains("results") && answer["results"].is_array()
                               ? answer["results"].size()
                               : size_t(0);
      if (results == 0) co_return QStringLiteral("Memory processed. The information has been noted.");
      co_return QStringLiteral(
          "Successfully stored %1 memory item%2. I will remember this information for future "
          "conversations.")
          .arg(results)
          .arg(results >= 2 ? QStringLiteral("s") : QString());
    };
    auto task = whenConfigured(QStringLiteral("Failed to store memory: "), work);
    co_return co_await std::move(task);
  };
  return keyGated(std::make_shared<Tool>(
      QStringLiteral("mem0_add_memory"),
      QStringLiteral("Store important information, facts, or user preferences in persistent memory. Use this to "
                     "remember things the user tells you about themselves, their preferences, or any information they "
                     "want you to recall in future conversations."),
      toolParameters({{"content", "string", "The information to remember. Be specific and include context.", true},
                      {"category", "string",
                       "Optional category for the memory (e.g., \"preference\", \"fact\", \"instruction\")", false}}),
      run, ToolCategory::utility, false, QStringLiteral("🧠"), true));
}

std::shared_ptr<Tool> createMem0SearchMemoryTool() {
  auto run = [](ToolArgs args) -> QCoro::Task<QString> {
    const QString query = tool_args::optionalString(args, "query").value_or(QString());
    if (query.trimmed().isEmpty()) throw ToolError::argument(QStringLiteral("Query cannot be empty"));
    const qint64 limit = limitArgument(args, 5);
    auto work = [query, limit]() -> QCoro::Task<QString> {
      auto search = Mem0Client::searchMemories(query, limit);
      const ToolArgs memories = co_await std::move(search);
      // An empty list is a normal answer and gets a sentence of its own; failures arrive as
      // exceptions and do not reach this point.
      if (memories.empty()) co_return QStringLiteral("No memories found matching \"%1\".").arg(query);
      QString out = QStringLiteral("Found %1 relevant memories:\n\n").arg(memories.size());
      int n = 0;
      for (const auto& m : memories) {
        // The memory text is filled in last, so a "%1" inside it is not taken for a placeholder.
        out += QStringLiteral("%1. %2\n").arg(++n).arg(memoryText(m));
        // The score is treated as a fraction and shown as a whole percentage: 0.874 reads "87%".
        // An entry without a numeric score just lacks this line.
        if (m.is_object() && m.contains("score") && m["score"].is_number())
          out += QStringLiteral("   Relevance: %1%\n").arg(std::llround(m["score"].get<double>() * 100));
        if (m.is_object() && m.contains("created_at") && !m["created_at"].is_null())
          out += QStringLiteral("   Stored: %1\n").arg(tool_args::valueText(m["created_at"]));
        out += u'\n';
      }
      // Trimming removes the blank line that follows the last entry.
      co_return out.trimmed();
    };
    auto task = whenConfigured(QStringLiteral("Failed to search memories: "), work);
    co_return co_await std::move(task);
  };
  return keyGated(std::make_shared<Tool>(
      QStringLiteral("mem0_search_memory"),
      QStringLiteral("Search and recall previously stored memories. Use this to find information the user has shared "
                     "before, their preferences, or any facts you were asked to remember."),
      toolParameters({{"query", "string", "What to search for in memories. Use natural language.", true},
                      {"limit", "integer", "Maximum number of memories to return (default: 5)", false}}),
      run, ToolCategory::utility, false, QStringLiteral("🔍"), true));
}

std::shared_ptr<Tool> createMem0ListMemoriesTool() {
  auto run = [](ToolArgs args) -> QCoro::Task<QString> {
    const qint64 limit = limitArgument(args, 20);
    auto work = [limit]() -> QCoro::Task<QString> {
      auto list = Mem0Client::getAllMemories(limit);
      const ToolArgs memories = co_await std::move(list);
      if (memories.empty())
        co_return QStringLiteral("No memories stored yet. Use mem0_add_memory to store information.");
      QString out = QStringLiteral("Your stored memories (%1 total):\n\n").arg(memories.size());
      int n = 0;
      for (const auto& m : memories) {
        out += QStringLiteral("%1. %2\n").arg(++n).arg(memoryText(m));
        // The id is printed because mem0_delete_memory needs it. The search tool's answer does not
        // show ids, so this listing is where a model can find them.
        if (m.is_object() && m.contains("id") && !m["id"].is_null()) {
          const QString id = tool_args::valueText(m["id"]);
          if (!id.isEmpty()) out += QStringLiteral("   ID: %1\n").arg(id);
        }
        if (m.is_object() && m.contains("created_at") && !m["created_at"].is_null())
          out += QStringLiteral("   Stored: %1\n").arg(tool_args::valueText(m["created_at"]));
        out += u'\n';
      }
      co_return out.trimmed();
    };
    auto task = whenConfigured(QStringLiteral("Failed to list memories: "), work);
    co_return co_await std::move(task);
  };
  return keyGated(std::make_shared<Tool>(
      QStringLiteral("mem0_list_memories"),
      QStringLiteral("List all stored memories for the current user. Use this to see everything that has been "
                     "remembered across all conversations."),
      toolParameters({{"limit", "integer", "Maximum number of memories to return (default: 20)", false}}), run,
      ToolCategory::utility, false, QStringLiteral("📋"), true));
}

std::shared_ptr<Tool> createMem0DeleteMemoryTool() {
  auto run = [](ToolArgs args) -> QCoro::Task<QString> {
    const QString id = tool_args::optionalString(args, "memory_id").value_or(QString());
    if (id.trimmed().isEmpty()) throw ToolError::argument(QStringLiteral("Memory ID cannot be empty"));
    // Failures are thrown by deleteMemory(), so the success text is reached only after the service
    // answered 200 or 204.
    auto work = [id]() -> QCoro::Task<QString> {
      auto remove = Mem0Client::deleteMemory(id);
      co_await std::move(remove);
      co_return QStringLiteral("Memory deleted successfully.");
    };
    auto task = whenConfigured(QStringLiteral("Failed to delete memory: "), work);
    co_return co_await std::move(task);
  };
  return keyGated(std::make_shared<Tool>(
      QStringLiteral("mem0_delete_memory"),
      QStringLiteral("Delete a specific memory by its ID. Use this when the user wants to forget something or remove "
                     "outdated information."),
      toolParameters({{"memory_id", "string", "The ID of the memory to delete", true}}), run, ToolCategory::utility,
      true, QStringLiteral("🗑️"), true));
}

}  // namespace corvelle::app
