/*
 * Stores tasks and their steps through one lazily opened SQLite connection. Task changes are
 * written at once, together with the index, while steps wait in _pending until the timer,
 * loadSteps or a direct call runs flush. Database access goes through db(), which may replace the
 * connection and empty _pending, so code that uses either must call it first. Changes to several
 * rows run in a transaction, and these must not be nested, because SQLite refuses a BEGIN inside
 * another.
 */
#include "agents/task_persistence.h"

#include "cloud_providers/sqlite_database.h"
#include "platform/app_paths.h"
#include "platform/store_problems.h"

#include <QDebug>
#include <QTimer>

namespace corvelle::app {

using json = nlohmann::ordered_json;

namespace {

const char* const kTaskIndexKey = "agent_tasks_index";

QString taskKey(const QString& id) { return QStringLiteral("agent_task_") + id; }
QString stepsKey(const QString& id) { return QStringLiteral("agent_task_") + id + QStringLiteral("_steps"); }
QString lastStepKey(const QString& id) { return QStringLiteral("agent_task_last_step_ts_") + id; }

std::optional<QString> readRecord(SqliteDatabase& db, const QString& key) {
  const auto rows = db.query("SELECT value FROM records WHERE key = ?", {key});
  if (rows.empty() || !rows[0]["value"].is_string()) return std::nullopt;
  return QString::fromStdString(rows[0]["value"].get<std::string>());
}

void writeRecord(SqliteDatabase& db, const QString& key, const QString& value) {
  db.run("INSERT INTO records (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
         {key, value});
}

// Turns the JSON library's exception into AgentRecordError. loadSteps and hydrateForResume catch
// only that type to skip a bad record, so a raw parse error would end their loops.
json parseStored(const QString& text) {
  try {
    return json::parse(text.toStdString());
  } catch (const json::exception& e) {
    throw AgentRecordError(AgentRecordError::Kind::type, QStringLiteral("not JSON: ") + QString::fromUtf8(e.what()));
  }
}

}  // namespace

TaskPersistence::TaskPersistence() : _timer(std::make_unique<QTimer>()) {
  _timer->setSingleShot(true);
  _timer->setInterval(100);
  // Exceptions must not escape into Qt's event loop, so a failed write ends here. The timer
  // belongs to this object, so the captured this cannot outlive it.
  QObject::connect(_timer.get(), &QTimer::timeout, [this] {
    try {
      flush();
    } catch (const std::exception& e) {
      // The steps stay pending; the next flush (timer or loadSteps) writes them.
      qWarning().noquote() << "[agents] writing steps failed:" << e.what();
    }
  });
}

// Defined here because the header only forward-declares SqliteDatabase and QTimer, and unique_ptr
// needs the full types to delete them. It does not write pending steps; flush has to run before if
// the last burst is to be kept.
TaskPersistence::~TaskPersistence() = default;

QString TaskPersistence::databasePath() {
  return platform::AppPaths::dataFile(QStringLiteral("databases/agent_tasks.db"));
}

SqliteDatabase& TaskPersistence::db() {
  const QString path = databasePath();
  if (_db && path == _path) return *_db;
  // The old connection is closed and its buffered steps are dropped before the new file is opened.
  // If opening throws, _db stays empty, and the next call tries again.
  _db.reset();
  _pending.clear();
  _db = SqliteDatabase::openStore(path, QStringLiteral("TaskPersistence"), [](SqliteDatabase& db) {
    // As the chat store: a step survives the app being killed; only a power cut may lose the
    // last ones, and the file stays whole either way.
    db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    // seq grows with each insert and so records the order of steps. The index on (key, seq) lets
    // loadSteps find one task's rows already sorted.
    db.exec(
        "CREATE TABLE IF NOT EXISTS records (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS steps (seq INTEGER PRIMARY KEY AUTOINCREMENT, key TEXT NOT NULL,"
        " value TEXT NOT NULL);"
        "CREATE INDEX IF NOT EXISTS steps_by_key ON steps (key, seq);");
  });
  _path = path;
  return *_db;
}

// A missing index means no tasks yet and gives an empty list. Text that is not a JSON list throws
// instead, so a damaged index is not taken for an empty one and overwritten by the next save.
// Entries that are not strings are skipped.
QStringList TaskPersistence::readIndex() {
  const auto text = readRecord(db(), QString::fromLatin1(kTaskIndexKey));
  if (!text) return {};
  const json ids = parseStored(*text);
  QStringList out;
  if (!ids.is_array()) throw AgentRecordError(AgentRecordError::Kind::type, QStringLiteral("task index is not a list"));
  for (const auto& id : ids)
    if (id.is_string()) out.append(QString::fromStdString(id.get<std::string>()));
  return out;
}

void TaskPersistence::writeIndex(const QStringList& ids) {
  writeRecord(db(), QString::fromLatin1(kTaskIndexKey), QString::fromStdString(agent_json::textArray(ids).dump()));
}

void TaskPersistence::saveTask(const AgentTask& task) {
  auto& d = db();
  // IMMEDIATE takes the write lock at the start, so the index cannot be changed by another
  // connection between reading and writing it. The task and its index entry are stored together or
  // not at all.
  d.exec("BEGIN IMMEDIATE");
  try {
    writeRecord(d, taskKey(task.id), QString::fromStdString(task.toJson().dump()));
    // readIndex and writeIndex reach the same open connection through db(), so they take part in
    // this transaction. An unreadable index throws and also undoes the task record written above.
    QStringList ids = readIndex();
    if (!ids.contains(task.id)) {
      ids.append(task.id);
      writeIndex(ids);
    }
    d.exec("COMMIT");
  } catch (...) {
    d.exec("ROLLBACK");
    throw;
  }
}

std::optional<AgentTask> TaskPersistence::loadTask(const QString& id) {
  const auto text = readRecord(db(), taskKey(id));
  if (!text) return std::nullopt;
  return AgentTask::fromJson(parseStored(*text));
}

void TaskPersistence::appendStep(const AgentStep& step) {
  db();  // a change of home drops what was buffered for the old one before this step joins
  auto it = std::find_if(_pending.begin(), _pending.end(), [&](const Pending& p) { return p.taskId == step.taskId; });
  if (it == _pending.end()) {
    _pending.push_back({step.taskId, {}});
    // push_back may move the vector's contents and invalidate the old iterator, so it is taken
    // again from the end.
    it = std::prev(_pending.end());
  }
  it->steps.push_back(step);
  scheduleFlush();
}

// Starting a running timer restarts it, so each step delays the write: steps at 0, 60 and 120 ms
// are written together at about 220 ms.
void TaskPersistence::scheduleFlush() { _timer->start(); }

void TaskPersistence::flush() {
  // A direct call makes the waiting timeout needless, so it is cancelled.
  _timer->stop();
  // Checked before db() so that a flush with nothing to write does not open the database, and
  // again after it because db() may have emptied the buffer.
  if (_pending.empty()) return;
  auto& d = db();  // a change of home drops the old home's steps here
  if (_pending.empty()) return;
  // Steps appended while this runs (none can be: it does not yield) would join a fresh list.
  std::vector<Pending> batch = std::move(_pending);
  // A moved-from vector is valid, but its contents are unspecified; clearing it makes it surely
  // empty.
  _pending.clear();
  try {
    d.exec("BEGIN IMMEDIATE");
    try {
      for (const auto& p : batch) {
        const QString key = stepsKey(p.taskId);
        for (const auto& step : p.steps)
          d.run("INSERT INTO steps (key, value) VALUES (?, ?)", {key, QString::fromStdString(step.toJson().dump())});
        // back() needs at least one step, which holds because appendStep adds a step right after
        // creating an entry. The time kept is that of the step appended last.
        writeRecord(d, lastStepKey(p.taskId), p.steps.back().timestamp.text());
      }
      d.exec("COMMIT");
    } catch (...) {
      try {
        // SQLite may already have rolled back by itself after some errors, and then ROLLBACK
        // fails. That second error is swallowed so that the first one reaches the caller.
        d.exec("ROLLBACK");
      } catch (const SqliteError&) {
      }
      throw;
    }
  } catch (...) {
    // Put the batch back ahead of anything newer, task by task.
    for (auto& p : _pending) {
      // With A: 1, 2 in the batch and A: 3, B: 1 pending, the result is A: 1, 2, 3 and B: 1, so
      // order within a task is kept.
      auto same = std::find_if(batch.begin(), batch.end(), [&](const Pending& b) { return b.taskId == p.taskId; });
      if (same == batch.end()) {
        batch.push_back(std::move(p));
      } else {
        for (auto& s : p.steps) same->steps.push_back(std::move(s));
      }
    }
    _pending = std::move(batch);
    throw;
  }
  // Reached only after a commit; empty and failed flushes do not count.
  ++_flushesWritten;
}

QList<AgentStep> TaskPersistence::loadSteps(const QString& id) {
  flush();
  QList<AgentStep> out;
  // One damaged row must not hide the rest of the task's steps; it stays in the file as it is.
  for (const auto& row : db().query("SELECT seq, value FROM steps WHERE key = ? ORDER BY seq", {stepsKey(id)})) {
    try {
      out.append(AgentStep::fromJson(parseStored(QString::fromStdString(row["value"].get<std::string>()))));
    } catch (const AgentRecordError& e) {
      qWarning().noquote() << "[agents] a step of task" << id << "cannot be read and is left as stored:" << e.message();
      platform::reportStoreProblem(platform::StoreProblem::Unreadable, stepsKey(id));
    }
  }
  return out;
}

QStringList TaskPersistence::listTaskIds() { return readIndex(); }

void TaskPersistence::archiveTask(const QString& id) {
  const auto task = loadTask(id);
  // An unknown id is ignored. The task is saved as a whole and keeps its place in the index.
  if (task) saveTask(task->copyWith({.archived = true}));
}

void TaskPersistence::deleteTask(const QString& id) {
  auto& d = db();
  // Buffered steps go too, or the next flush would write rows for a task that no longer exists.
  std::erase_if(_pending, [&](const Pending& p) { return p.taskId == id; });
  d.exec("BEGIN IMMEDIATE");
  try {
    d.run("DELETE FROM records WHERE key IN (?, ?)", {taskKey(id), lastStepKey(id)});
    d.run("DELETE FROM steps WHERE key = ?", {stepsKey(id)});
    QStringList ids = readIndex();
    // Removing one entry is enough, since saveTask adds an id only when it is missing.
    ids.removeOne(id);
    writeIndex(ids);
    d.exec("COMMIT");
  } catch (...) {
    d.exec("ROLLBACK");
    throw;
  }
}

void TaskPersistence::hydrateForResume() {
  for (const QString& id : readIndex()) {
    std::optional<AgentTask> task;
    // The try covers loading only. A failed save leaves the method with its exception, and the
    // tasks after it keep their stored status until a later call.
    try {
      task = loadTask(id);
    } catch (const AgentRecordError& e) {
      qWarning().noquote() << "[agents] task" << id << "cannot be read and is left as stored:" << e.message();
      platform::reportStoreProblem(platform::StoreProblem::Unreadable, taskKey(id));
      continue;
    }
    // An id in the index without a record gives no task and is passed over. Finished tasks are not
    // rewritten, so running this twice changes nothing more.
    if (task && task->status == TaskStatus::running) saveTask(task->copyWith({.status = TaskStatus::interrupted}));
  }
}

}  // namespace corvelle::app
