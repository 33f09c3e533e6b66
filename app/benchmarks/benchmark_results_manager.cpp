/*
 * Each change here works on the whole stored list: it reads the list, alters a copy and sends the
 * copy back through one preferences key. saveResult and deleteResult both take the old value
 * first, get a usable list from storedListForWrite and finish in write, which puts the old value
 * back if saving fails. Reading is more lenient: getResults passes each entry to readEntry and
 * skips those that fail. Entries are JSON texts inside the JSON list, so one bad text can be
 * stepped over without losing its neighbours.
 */
#include "benchmarks/benchmark_results_manager.h"

#include "platform/json_depth.h"
#include "platform/preferences.h"
#include "platform/store_problems.h"
#include "platform/unreadable_store.h"

#include <QDebug>

#include <optional>

namespace corvelle::app {

namespace {

using json = nlohmann::ordered_json;
using platform::Preferences;

// Deepest nesting an entry may have before it is turned away unparsed.
constexpr int kMaxResultDepth = 8;
const QString kComponent = QStringLiteral("benchmark results");

QString key() { return QString::fromLatin1(BenchmarkResultsManager::kStoreKey); }

// Size and depth are checked on the raw text, before the parser sees it. The size counts UTF-8
// bytes, so 65536 bytes pass and 65537 do not.
std::optional<BenchmarkResult> readEntry(const json& entry) {
  if (!entry.is_string()) return std::nullopt;
  const auto& text = entry.get_ref<const std::string&>();
  if (text.size() > std::size_t(BenchmarkResultsManager::kMaxResultTextLength)) return std::nullopt;
  if (platform::jsonNestsDeeperThan(text, kMaxResultDepth)) return std::nullopt;
  // With exceptions switched off, malformed text comes back as a discarded value; only fromJson
  // below can throw, for a missing key or a wrong type.
  const json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  try {
    return BenchmarkResult::fromJson(parsed);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The stored list as it stands; a stored value that is not a list is copied aside first so
// that the write that follows cannot destroy it. nullopt when it could not be kept.
std::optional<json> storedListForWrite(QString* error) {
  const auto stored = Preferences::instance().getJson(key());
  // Nothing stored yet, or a stored null, counts as an empty list and needs no copy set aside.
  if (!stored || stored->is_null()) return json::array();
  if (stored->is_array()) return *stored;
  if (platform::keepUnreadableAside(key(), platform::storedText(key()), kComponent).isEmpty()) {
    if (error) *error = QStringLiteral("The stored benchmark results could not be read or kept aside.");
    return std::nullopt;
  }
  platform::reportStoreProblem(platform::StoreProblem::Unreadable, key());
  return json::array();
}

// A failed save leaves the new value in memory, where the history would show it and the next
// save of any other setting would write it; the value held before goes back in its place.
void putBack(const std::optional<json>& previous) {
  // No previous value means the key did not exist, so it is removed rather than set to null.
  if (previous)
    Preferences::instance().setJson(key(), *previous);
  else
    Preferences::instance().remove(key());
}

bool write(const json& list, const std::optional<json>& previous, QString* error) {
  if (Preferences::instance().setJson(key(), list)) return true;
  putBack(previous);
  if (error) *error = QStringLiteral("The benchmark results could not be saved.");
  return false;
}

}  // namespace

QList<BenchmarkResult> BenchmarkResultsManager::getResults() {
  const auto stored = Preferences::instance().getJson(key());
  if (!stored || !stored->is_array()) {
    if (stored && !stored->is_null())
      qWarning().noquote() << kComponent + QStringLiteral(": stored value is not a list");
    return {};
  }
  // The subtraction is guarded because the sizes are unsigned and would wrap. With 1200 entries,
  // first is 200 and entries 200 to 1199 are read.
  const std::size_t count = stored->size();
  const std::size_t first = count > std::size_t(kMaxReadResults) ? count - std::size_t(kMaxReadResults) : 0;
  QList<BenchmarkResult> results;
  int unreadable = 0;
  for (std::size_t i = first; i < count; ++i) {
    if (auto r = readEntry((*stored)[i]))
      results << std::move(*r);
    else
      ++unreadable;
  }
  if (unreadable > 0)
    qWarning().noquote() << kComponent + QStringLiteral(": skipped") << unreadable
                         << "stored result(s) that could not be read; they are kept as they were";
  return results;
}

bool BenchmarkResultsManager::saveResult(const BenchmarkResult& result, QString* error) {
  // Taken before storedListForWrite, which may answer with an empty list in place of a damaged
  // value; a failed save must restore the damaged value itself.
  const auto previous = Preferences::instance().getJson(key());
  auto list = storedListForWrite(error);
  if (!list) return false;
  list->push_back(result.toJson().dump());
  return write(*list, previous, error);
}

bool BenchmarkResultsManager::deleteResult(const QString& id, QString* error) {
  const auto previous = Preferences::instance().getJson(key());
  auto list = storedListForWrite(error);
  if (!list) return false;
  json kept = json::array();
  for (auto& entry : *list) {
    const auto r = readEntry(entry);
    // An unreadable entry has no id to compare, so it is kept.
    if (r && r->id == id) continue;
    kept.push_back(std::move(entry));
  }
  // Equal sizes mean no entry matched, so nothing is written and the call still succeeds.
  if (kept.size() == list->size()) return true;
  return write(kept, previous, error);
}

bool BenchmarkResultsManager::clearAll(QString* error) {
  const auto previous = Preferences::instance().getJson(key());
  if (Preferences::instance().remove(key())) return true;
  putBack(previous);
  if (error) *error = QStringLiteral("The benchmark results could not be cleared.");
  return false;
}

}  // namespace corvelle::app
