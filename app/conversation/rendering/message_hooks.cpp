/*
 * Keeps the installed hooks and the latest code run results in function-local statics, built on
 * first use. A setter replaces its whole struct, and the getters return references, so one taken
 * earlier shows the new hooks.
 */
#include "conversation/rendering/message_hooks.h"

#include <list>
#include <unordered_map>

namespace corvelle::app {

namespace {

CodeRunSupport& runSupport() {
  static CodeRunSupport s;
  return s;
}

MessageActionHooks& actionHooks() {
  static MessageActionHooks h;
  return h;
}

struct ResultCache {
  // List iterators survive other insertions and erasures, so the index can hold them.
  std::list<std::pair<QString, CodeRunResult>> entries;  // oldest first
  std::unordered_map<QString, decltype(entries)::iterator> index;
};

ResultCache& results() {
  static ResultCache c;
  return c;
}

}  // namespace

void setCodeRunSupport(CodeRunSupport support) { runSupport() = std::move(support); }
const CodeRunSupport& codeRunSupport() { return runSupport(); }
void setMessageActionHooks(MessageActionHooks hooks) { actionHooks() = std::move(hooks); }
const MessageActionHooks& messageActionHooks() { return actionHooks(); }

std::optional<CodeRunResult> CodeRunResults::get(const QString& code) {
  auto& c = results();
  const auto it = c.index.find(code);
  if (it == c.index.end()) return std::nullopt;
  return it->second->second;
}

void CodeRunResults::put(const QString& code, const CodeRunResult& result) {
  auto& c = results();
  if (auto it = c.index.find(code); it != c.index.end()) {
    it->second->second = result;  // keeps its place
    return;
  }
  c.entries.emplace_back(code, result);
  c.index.emplace(code, std::prev(c.entries.end()));
  // The 101st distinct code drops the oldest insertion, since neither a lookup nor an update moves
  // an entry.
  if (c.entries.size() > 100) {
    // The key is read from the front entry, so this must come before the pop.
    c.index.erase(c.entries.front().first);
    c.entries.pop_front();
  }
}

void CodeRunResults::remove(const QString& code) {
  auto& c = results();
  const auto it = c.index.find(code);
  if (it == c.index.end()) return;
  c.entries.erase(it->second);
  c.index.erase(it);
}

}  // namespace corvelle::app
