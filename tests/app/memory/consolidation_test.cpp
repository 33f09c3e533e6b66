// Consolidation plans over hand-made facts, and a due run against the store.

#include "common/await_result.h"
#include "memory/memory_consolidator.h"
#include "memory_home.h"

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::test::resultOf;

namespace {

// A fixed present, so the ages in the table are exact and do not depend on the day the tests run.
const QDateTime kNow(QDate(2026, 6, 1), QTime(12, 0));

// Builds a fact created ageDays before kNow. The use count is set through a copy, as create() is
// not given one.
MemoryFact fact(const QString& id, const QString& content, double importance = 0.5, qint64 ageDays = 1,
                qint64 useCount = 0, std::optional<QString> scope = std::nullopt) {
  MemoryFact f = MemoryFact::create(content, id, std::nullopt, scope, {}, importance, kNow.addDays(-ageDays));
  return f.copyWith({.useCount = useCount});
}

TEST(Consolidation, PlanTable) {
  struct Case {
    const char* name;
    QList<MemoryFact> facts;
    // One list per merge, holding the ids that are dropped. The surviving id is not listed, and
    // the order counts in the comparison.
    QList<QStringList> merges;
    QStringList stale;
  };
  // In the first row "b" is nine days old and survives, so "a" and "c" go. For staleness, 91 days
  // with importance 0.3 and no use qualifies, while 89 days, importance 0.35 or a single use each
  // prevent it. Four facts allow two stale ones, so 0.1 and 0.2 go and 0.3 stays; a lone fact may
  // still go, although half of one rounds down to zero. A fact that survives a merge, such as
  // "d1", is not called stale either.
  const QList<Case> cases{
      {"duplicates keep the oldest",
       {fact("a", "Likes tea!", 0.5, 3), fact("b", "likes  TEA", 0.5, 9), fact("c", "Likes tea.", 0.5, 1)},
       {{"a", "c"}},
       {}},
      {"pinned facts are never grouped", {fact("p", "Likes tea", 1.0), fact("q", "likes tea")}, {}, {}},
      {"each scope keeps its own copy",
       {fact("m", "Likes tea", 0.5, 1, 0, QStringLiteral("mira")),
        fact("o", "likes tea", 0.5, 2, 0, QStringLiteral("odo")), fact("n", "likes tea", 0.5, 3)},
       {},
       {}},
      {"stale bounds",
       {fact("s", "old trivia", 0.3, 91), fact("i", "important", 0.35, 91), fact("u", "used", 0.3, 91, 1),
        fact("r", "recent", 0.3, 89)},
       {},
       {"s"}},
      {"at most half are stale, lowest first",
       {fact("x", "x one", 0.3, 100), fact("y", "y two", 0.1, 100), fact("z", "z three", 0.2, 100),
        fact("k", "kept", 0.9, 100)},
       {},
       {"y", "z"}},
      {"one stale fact alone goes", {fact("only", "trivia", 0.1, 200)}, {}, {"only"}},
      {"a duplicate is never stale",
       {fact("d1", "trivia", 0.1, 200), fact("d2", "Trivia", 0.1, 150), fact("t", "other", 0.1, 120),
        fact("w", "w", 0.9, 1)},
       {{"d2"}},
       {"t"}},
      {"text in other scripts is compared by its letters",
       {fact("ar1", "أحب الشاي", 0.5, 3), fact("ar2", "أعيش في القاهرة", 0.5, 2), fact("ar3", "أحبُّ الشاي!", 0.5, 1),
        fact("jp", "I live in 東京", 0.5, 2), fact("os", "I live in 大阪", 0.5, 1)},
       {{"ar3"}},
       {}},
      {"facts with nothing left after normalising are never grouped",
       {fact("e1", "🐱", 0.5, 3), fact("e2", "🐶", 0.5, 2), fact("e3", "!!", 0.5, 1)},
       {},
       {}},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message, since the checks are shared by the whole table.
    SCOPED_TRACE(c.name);
    const ConsolidationPlan plan = MemoryConsolidator::plan(c.facts, kNow);
    QList<QStringList> merges;
    for (const auto& merge : plan.merges) merges << merge.dropIds;
    EXPECT_EQ(merges, c.merges);
    EXPECT_EQ(plan.staleIds, c.stale);
  }
}

TEST(Consolidation, RunsEveryTwelveHoursAndRecordsItsCount) {
  corvelle::test::MemoryHome m;
  *m.clock = kNow;
  auto& prefs = m.prefs();
  resultOf(m.store().add(QStringLiteral("Likes tea!"), 0.5));
  m.advance(10);
  const auto newer = resultOf(m.store().add(QStringLiteral("likes, tea"), 0.5));
  // Eleven hours since the last run is too soon, and the result is empty. Thirteen hours is
  // enough, and the result is the number of facts dealt with.
  prefs.setString(QStringLiteral("dream_last_run"), memoryTimestamp(m.clock->addSecs(-11 * 3600)));
  EXPECT_FALSE(MemoryConsolidator::maybeRun(prefs));
  prefs.setString(QStringLiteral("dream_last_run"), memoryTimestamp(m.clock->addSecs(-13 * 3600)));
  EXPECT_EQ(MemoryConsolidator::maybeRun(prefs), 1);
  EXPECT_EQ(prefs.getInt(QStringLiteral("dream_last_count")), 1);
  EXPECT_EQ(m.store().getById(newer->id)->supersededBy, QString());
  EXPECT_EQ(m.store().getCurrentFacts().size(), 1);
  // The run above recorded its own time, so another call straight away is not due.
  EXPECT_FALSE(MemoryConsolidator::maybeRun(prefs));
  // An unreadable time counts as due. With nothing left to merge the run returns 0, which differs
  // from not running, and the stored count of 1 is overwritten.
  prefs.setString(QStringLiteral("dream_last_run"), QStringLiteral("not a date"));
  EXPECT_EQ(MemoryConsolidator::maybeRun(prefs), 0);
  EXPECT_EQ(prefs.getInt(QStringLiteral("dream_last_count")), 0);
}

}  // namespace
