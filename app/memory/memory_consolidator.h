#pragma once

#include "memory/memory_fact.h"

#include <QDateTime>
#include <QList>
#include <QStringList>

#include <optional>

namespace corvelle::platform {
class Preferences;
}

namespace corvelle::app {

struct MemoryMerge {
  QStringList dropIds;  // the newer duplicates; the oldest of the group stays
};

struct ConsolidationPlan {
  QList<MemoryMerge> merges;
  QStringList staleIds;
  bool isEmpty() const { return merges.isEmpty() && staleIds.isEmpty(); }
  int affectedCount() const;
};

// The start-up tidy of the memory store, at most every 12 hours: duplicates within one scope
// (same normalised text, the oldest kept) and stale facts (low importance, never recalled,
// unused for 90 days) are retired. Fixed rules only.
class MemoryConsolidator {
 public:
  static constexpr const char* kLastRunKey = "dream_last_run";
  static constexpr const char* kLastCountKey = "dream_last_count";
  static constexpr qint64 kIntervalSeconds = 43200;
  static constexpr qint64 kStaleSeconds = 7776000;

  // Facts retired, or none when no run was due.
  static std::optional<int> maybeRun(platform::Preferences& prefs);
  static bool isDue(const platform::Preferences& prefs, const QDateTime& now);
  static int run(const QDateTime& now);
  static ConsolidationPlan plan(const QList<MemoryFact>& facts, const QDateTime& now);
  static int apply(const ConsolidationPlan& plan);
  static QString normalise(const QString& content);
};

}  // namespace corvelle::app
