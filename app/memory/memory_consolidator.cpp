/*
 * Finds duplicate and stale facts and hands their ids to the store's softDelete. maybeRun checks
 * the saved time of the last run, run passes the current facts to plan, and apply carries the
 * result out. plan works from its arguments alone and changes nothing, so its choices can be
 * checked without a store.
 */
#include "memory/memory_consolidator.h"

#include "memory/memory_manager.h"
#include "platform/preferences.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace corvelle::app {

int ConsolidationPlan::affectedCount() const {
  int count = int(staleIds.size());
  for (const MemoryMerge& merge : merges) count += int(merge.dropIds.size());
  return count;
}

// Drops punctuation and symbols, lower-cases and collapses whitespace, so "Likes tea!" and "likes
// TEA" both give "likes tea".
QString MemoryConsolidator::normalise(const QString& content) {
  QString out;
  for (const QChar c : content.toLower()) {
    // Letters of every script count: an ASCII-only rule would make all Arabic or CJK facts equal.
    const bool word = c.isLetterOrNumber() || c == u'_';
    if (word || c.isSpace()) out += c;
  }
  static const QRegularExpression spaces(QStringLiteral("\\s+"));
  out.replace(spaces, QStringLiteral(" "));
  return out.trimmed();
}

// A missing or unreadable time counts as due, so a damaged entry is overwritten by the next
// maybeRun instead of blocking the tidy for good. Exactly 43200 seconds after the last run is
// already due.
bool MemoryConsolidator::isDue(const platform::Preferences& prefs, const QDateTime& now) {
  const auto text = prefs.getString(QString::fromLatin1(kLastRunKey));
  if (!text) return true;
  const auto last = parseMemoryTimestamp(*text);
  if (!last) return true;
  return last->secsTo(now) >= kIntervalSeconds;
}

std::optional<int> MemoryConsolidator::maybeRun(platform::Preferences& prefs) {
  const QDateTime now = MemoryManager::instance().currentTime();
  if (!isDue(prefs, now)) return std::nullopt;
  // Stamped before the work, so a run that is cut short still waits out the interval instead of
  // being due again at once.
  prefs.setString(QString::fromLatin1(kLastRunKey), memoryTimestamp(now.toLocalTime()));
  const int count = run(now);
  prefs.setInt(QString::fromLatin1(kLastCountKey), count);
  return count;
}

int MemoryConsolidator::run(const QDateTime& now) {
  const ConsolidationPlan p = plan(MemoryManager::instance().getCurrentFacts(), now);
  if (p.isEmpty()) return 0;
  return apply(p);
}

ConsolidationPlan MemoryConsolidator::plan(const QList<MemoryFact>& facts, const QDateTime& now) {
  ConsolidationPlan out;
  QList<MemoryFact> candidates;
  for (const MemoryFact& fact : facts)
    if (fact.isCurrent() && !fact.isPinned()) candidates << fact;
  if (candidates.isEmpty()) return out;
  // A duplicate is one only within its own scope: the same text in another scope is that
  // scope's fact.
  QList<QPair<QPair<std::optional<QString>, QString>, QList<MemoryFact>>> groups;
  for (const MemoryFact& fact : candidates) {
    const auto key = qMakePair(fact.sourcePersonaId, normalise(fact.content));
    // Nothing left to compare (emoji, punctuation): not a duplicate of anything.
    if (key.second.isEmpty()) {
      groups.append({key, {fact}});
      continue;
    }
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
    if (it == groups.end())
      groups.append({key, {fact}});
    else
      it->second << fact;
  }
  QSet<QString> touched;
  for (auto& group : groups) {
    if (group.second.size() < 2) continue;
    // Oldest first, so index 0 stays; equal validFrom values keep their input order.
    std::stable_sort(group.second.begin(), group.second.end(),
                     [](const MemoryFact& a, const MemoryFact& b) { return a.validFrom < b.validFrom; });
    MemoryMerge merge;
    for (qsizetype i = 0; i < group.second.size(); ++i) {
      // The surviving oldest fact is marked too, so a group's last copy cannot also be retired as
      // stale in the same plan.
      touched.insert(group.second[i].id);
      if (i > 0) merge.dropIds << group.second[i].id;
    }
    out.merges << merge;
  }
  QList<MemoryFact> stale;
  for (const MemoryFact& fact : candidates)
    if (!touched.contains(fact.id) && fact.importance < 0.35 && fact.useCount == 0 &&
        fact.lastUsedAt.secsTo(now) > kStaleSeconds)
      stale << fact;
  std::stable_sort(stale.begin(), stale.end(),
                   [](const MemoryFact& a, const MemoryFact& b) { return a.importance < b.importance; });
  // An upper limit on the stale facts retired per run, least important first: half of all facts
  // passed in, pinned ones included, but at least one. 5 facts give 2, and 1 fact gives 1.
  const int keep = std::max(1, int(facts.size() * 0.5));
  for (int i = 0; i < stale.size() && i < keep; ++i) out.staleIds << stale[i].id;
  return out;
}

int MemoryConsolidator::apply(const ConsolidationPlan& plan) {
  auto& store = MemoryManager::instance();
  for (const MemoryMerge& merge : plan.merges)
    for (const QString& id : merge.dropIds) store.softDelete(id);
  for (const QString& id : plan.staleIds) store.softDelete(id);
  return plan.affectedCount();
}

}  // namespace corvelle::app
