/*
 * Keeps the code files worked out for recent reply texts, so that a repeated text costs a lookup
 * and not a new inference. The entries sit in a list, with a map from text to list position beside
 * it, and the two must change together.
 */
#include "conversation/rendering/inferred_files_cache.h"

#include "conversation/rendering/reply_segments.h"

#include <QHash>

#include <list>
#include <unordered_map>

namespace corvelle::app {

namespace {

// Keyed by the full text: two texts that share a hash never share an entry.
struct Cache {
  CodeFileInference inference;
  std::list<std::pair<QString, std::vector<CodeFile>>> entries;  // oldest first
  std::unordered_map<QString, decltype(entries)::iterator> index;
  int computed = 0;
};

Cache& cache() {
  static Cache c;
  return c;
}

constexpr size_t kMaxEntries = 100;

}  // namespace

void InferredFilesCache::setInference(CodeFileInference inference) {
  cache().inference = std::move(inference);
  cache().entries.clear();
  cache().index.clear();
}

const std::vector<CodeFile>& InferredFilesCache::get(const QString& text) {
  Cache& c = cache();
  if (auto it = c.index.find(text); it != c.index.end()) return it->second->second;
  ++c.computed;
  std::vector<CodeFile> files = c.inference ? c.inference(text) : std::vector<CodeFile>{};
  c.entries.emplace_back(text, std::move(files));
  c.index.emplace(text, std::prev(c.entries.end()));
  // The 101st text pushes out the one added first. A hit does not move its entry, so age decides
  // and not use. The index entry goes first because its key is read from the list's front.
  if (c.entries.size() > kMaxEntries) {
    c.index.erase(c.entries.front().first);
    c.entries.pop_front();
  }
  // The reference holds until this entry is pushed out or the cache is cleared.
  return c.entries.back().second;
}

int InferredFilesCache::computedCountForTesting() { return cache().computed; }

void InferredFilesCache::clearForTesting() {
  cache().entries.clear();
  cache().index.clear();
  cache().computed = 0;
}

int fenceLineCount(const QString& text) {
  int count = 0;
  qsizetype start = 0;
  while (start <= text.size()) {
    qsizetype end = text.indexOf(QLatin1Char('\n'), start);
    if (end < 0) end = text.size();
    qsizetype i = start;
    while (i < end && isTrimSpace(text.at(i))) ++i;
    if (end - i >= 3 && text.at(i) == QLatin1Char('`') && text.at(i + 1) == QLatin1Char('`') &&
        text.at(i + 2) == QLatin1Char('`'))
      ++count;
    start = end + 1;
  }
  return count;
}

}  // namespace corvelle::app
