#pragma once

// Agent tasks and their steps across restarts, in the SQLite file databases/agent_tasks.db of
// the app's home. Records keep their keys and JSON texts: "agent_task_<id>" (the task),
// "agent_task_last_step_ts_<id>" (time of its last step) and "agent_tasks_index" (ids in the
// order first saved) in `records`; each step is one row of `steps` under "agent_task_<id>_steps",
// so a run's growing list is appended to, never rewritten.
//
// Steps are buffered and written 100 ms after the last of a burst, one transaction per flush.
// A flush that fails keeps its steps pending, ahead of newer ones. SQLite calls here run to
// their end without yielding, so flushes and index updates never interleave. UI thread only.

#include "agents/agent_step.h"
#include "agents/agent_task.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

class QTimer;

namespace corvelle::app {

class SqliteDatabase;

class TaskPersistence {
 public:
  TaskPersistence();
  ~TaskPersistence();
  TaskPersistence(const TaskPersistence&) = delete;
  TaskPersistence& operator=(const TaskPersistence&) = delete;

  // databases/agent_tasks.db under the current home; the store follows the home when it changes.
  static QString databasePath();

  // Writes the task and adds its id to the end of the index when missing. Throws on a failed write.
  void saveTask(const AgentTask& task);
  // None when absent; throws AgentRecordError for a record that cannot be read.
  std::optional<AgentTask> loadTask(const QString& id);
  // Buffers the step (in call order) and schedules a flush 100 ms from now.
  void appendStep(const AgentStep& step);
  // Writes buffered steps first (throws when that fails), then reads the task's steps in order.
  QList<AgentStep> loadSteps(const QString& id);
  QStringList listTaskIds();
  void archiveTask(const QString& id);
  void deleteTask(const QString& id);
  // Start-up: no run survives the process that started it, so every stored `running` task
  // becomes `interrupted`. A record that cannot be read is logged, skipped and left as it is.
  void hydrateForResume();

  // Writes every buffered step in one transaction now; on failure they stay pending and it throws.
  void flush();
  bool hasPendingSteps() const { return !_pending.empty(); }
  // Flushes that wrote steps, since construction (tests wait on it).
  int flushesWritten() const { return _flushesWritten; }

 private:
  SqliteDatabase& db();
  QStringList readIndex();
  void writeIndex(const QStringList& ids);
  void scheduleFlush();

  struct Pending {
    QString taskId;
    std::vector<AgentStep> steps;
  };
  std::unique_ptr<SqliteDatabase> _db;
  QString _path;
  std::vector<Pending> _pending;  // in order of first appearance of each task
  std::unique_ptr<QTimer> _timer;
  int _flushesWritten = 0;
};

}  // namespace corvelle::app
