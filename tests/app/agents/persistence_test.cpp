// The task store on a real SQLite file: batched step writes, a write that fails once, the
// index, deletion and the start-up pass over tasks left running or unreadable.

#include "agents/task_persistence.h"
#include "cloud_providers/sqlite_database.h"
#include "common/temp_home.h"

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::test::TempHome;
using corvelle::test::waitUntil;

namespace {

// Saves tasks and appends thought steps through TaskPersistence, then reads them back to check
// order, batching and recovery. Several tests open a second SqliteDatabase on the same path to
// refuse inserts, damage rows or count them, so the store is compared with what the file really
// holds. The start-up tests build a second TaskPersistence over that file in place of a new
// process. The temporary home is declared before the store, so it is constructed first and
// destroyed last.
class TaskStore : public ::testing::Test {
 protected:
  TempHome home;
  TaskPersistence store;

  static AgentTask task(const QString& id, TaskStatus status = TaskStatus::queued) {
    return AgentTask::adHoc(id, "t", Goal{"s", {}, {}, {}}, std::nullopt, emptyScopeJson(), {}, "m")
        .copyWith({.status = status});
  }
  static AgentStep thought(const QString& taskId, int index) {
    return AgentStep::make(taskId, index, ThoughtStep{QStringLiteral("step %1").arg(index)});
  }
  static QList<int> indexes(const QList<AgentStep>& steps) {
    QList<int> out;
    for (const auto& s : steps) out.append(s.index);
    return out;
  }
};

}  // namespace

TEST_F(TaskStore, StepsOfABurstAreWrittenByOneFlushInOrder) {
  store.saveTask(task("a"));
  store.appendStep(thought("a", 0));
  store.appendStep(thought("b", 0));
  store.appendStep(thought("a", 1));
  store.appendStep(thought("a", 2));
  // Nothing before this wait reads or flushes, because loadSteps writes the buffer itself and
  // would hide whether the store flushes on its own.
  ASSERT_TRUE(waitUntil([&] { return store.flushesWritten() > 0; }));
  EXPECT_EQ(store.flushesWritten(), 1);
  EXPECT_FALSE(store.hasPendingSteps());
  EXPECT_EQ(indexes(store.loadSteps("a")), (QList<int>{0, 1, 2}));
  EXPECT_EQ(store.loadSteps("b").size(), 1);

  // A read right after an append sees it: the read writes the buffer first.
  store.appendStep(thought("a", 3));
  EXPECT_EQ(indexes(store.loadSteps("a")), (QList<int>{0, 1, 2, 3}));
}

TEST_F(TaskStore, AFailedWriteKeepsItsStepsAheadOfNewerOnes) {
  store.saveTask(task("a"));
  SqliteDatabase other(TaskPersistence::databasePath());
  // The trigger refuses inserts into steps only, so a flush fails while the task records stay
  // writable. It sits in the file, so it also acts on the store's own connection.
  other.exec("CREATE TRIGGER refuse BEFORE INSERT ON steps BEGIN SELECT RAISE(ABORT, 'disk refused'); END;");

  store.appendStep(thought("a", 0));
  store.appendStep(thought("a", 1));
  // The read writes the buffer first, so the refusal comes out of loadSteps. Steps 0 and 1 must go
  // back to the buffer, ahead of step 2 appended next.
  EXPECT_THROW(store.loadSteps("a"), SqliteError);
  store.appendStep(thought("a", 2));
  EXPECT_TRUE(store.hasPendingSteps());

  other.exec("DROP TRIGGER refuse;");
  EXPECT_EQ(indexes(store.loadSteps("a")), (QList<int>{0, 1, 2}));
  // Nothing half written by the failed transaction.
  EXPECT_EQ(other.query("SELECT count(*) AS n FROM steps")[0]["n"].get<int>(), 3);
}

TEST_F(TaskStore, IndexKeepsFirstSaveOrderAndDeleteRemovesEverything) {
  store.saveTask(task("a"));
  store.saveTask(task("b"));
  // Saving a known id replaces its record but must not move it behind "b" in the index.
  store.saveTask(task("a", TaskStatus::running));
  EXPECT_EQ(store.listTaskIds(), (QStringList{"a", "b"}));
  EXPECT_EQ(store.loadTask("a")->status, TaskStatus::running);

  store.appendStep(thought("a", 0));
  store.flush();
  store.deleteTask("a");
  EXPECT_EQ(store.listTaskIds(), QStringList{"b"});
  EXPECT_FALSE(store.loadTask("a"));
  EXPECT_TRUE(store.loadSteps("a").isEmpty());
  SqliteDatabase other(TaskPersistence::databasePath());
  // In LIKE an underscore matches one character of any kind, so this finds every key of two or
  // more characters that ends in a, agent_task_a among them.
  EXPECT_TRUE(other.query("SELECT key FROM records WHERE key LIKE '%_a'").empty());

  store.deleteTask("missing");
  store.archiveTask("missing");
  EXPECT_EQ(store.listTaskIds(), QStringList{"b"});
  store.archiveTask("b");
  EXPECT_TRUE(store.loadTask("b")->archived);
}

TEST_F(TaskStore, StartUpInterruptsEveryRunningTaskAndSkipsUnreadableOnes) {
  store.saveTask(task("fresh", TaskStatus::running));
  store.appendStep(thought("fresh", 0));  // a step a moment ago: still no run survives a restart
  store.flush();
  store.saveTask(task("old", TaskStatus::running));
  store.saveTask(task("broken"));
  store.saveTask(task("done", TaskStatus::done));
  // Saved after the broken task, so its change of status shows that the pass goes on beyond a
  // record it cannot read.
  store.saveTask(task("last", TaskStatus::running));
  SqliteDatabase other(TaskPersistence::databasePath());
  // The closing brace is missing, so parsing fails although the text still says running. The pass
  // has to leave these bytes as they are.
  const QString garbage = QStringLiteral(R"({"id":"broken","status":"running")");
  other.run("UPDATE records SET value = ? WHERE key = 'agent_task_broken'", {garbage});

  TaskPersistence restarted;
  restarted.hydrateForResume();
  EXPECT_EQ(restarted.loadTask("fresh")->status, TaskStatus::interrupted);
  EXPECT_EQ(restarted.loadTask("old")->status, TaskStatus::interrupted);
  EXPECT_EQ(restarted.loadTask("last")->status, TaskStatus::interrupted);
  EXPECT_EQ(restarted.loadTask("done")->status, TaskStatus::done);
  EXPECT_THROW(restarted.loadTask("broken"), AgentRecordError);
  EXPECT_EQ(other.query("SELECT value FROM records WHERE key = 'agent_task_broken'")[0]["value"].get<std::string>(),
            garbage.toStdString());
}

TEST_F(TaskStore, ADamagedStepRowHidesNoneOfTheOthers) {
  store.saveTask(task("a"));
  for (int i = 0; i < 4; ++i) store.appendStep(thought("a", i));
  store.flush();
  SqliteDatabase other(TaskPersistence::databasePath());
  const auto rows = other.query("SELECT seq FROM steps ORDER BY seq");
  ASSERT_EQ(rows.size(), 4u);
  // One row is not valid JSON at all. The other parses but holds a string where the index number
  // belongs, so both kinds of failure are covered.
  const QString cut = QStringLiteral(R"({"taskId":"a","index":1,"type")");
  const QString wrongType = QStringLiteral(R"({"taskId":"a","index":"two","type":"thought"})");
  // Ordered by seq, rows 1 and 2 hold step indexes 1 and 2, which leaves 0 and 3 readable on
  // either side of the damage.
  other.run("UPDATE steps SET value = ? WHERE seq = ?", {cut, QVariant(qint64(rows[1]["seq"].get<qint64>()))});
  other.run("UPDATE steps SET value = ? WHERE seq = ?", {wrongType, QVariant(qint64(rows[2]["seq"].get<qint64>()))});

  TaskPersistence restarted;
  EXPECT_EQ(indexes(restarted.loadSteps("a")), (QList<int>{0, 3}));
  // The damaged rows are kept as they were.
  EXPECT_EQ(other.query("SELECT value FROM steps ORDER BY seq")[1]["value"].get<std::string>(), cut.toStdString());
}
