#pragma once

// The time and model texts of the task lists: run times, "how long ago", a card's time of
// day, weekday or date, and the day groups of the task history and the archive. Every
// function takes `now`, so the lists and their tests read one clock.

#include "agents/agent_task.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <variant>

namespace corvelle::app {

// "< 1m" under a minute (a negative span too), "59m", "1h 0m", "3h 5m".
QString formatDuration(qint64 seconds);
QString formatDuration(const AgentTime& from, const AgentTime& to);

// "just now", "5m ago", "23h ago", "2d ago".
QString relativeTime(const QDateTime& time, const QDateTime& now);

// The time of day up to yesterday, the abbreviated weekday up to six days back, else the
// abbreviated month and day; each in the default locale's own form.
QString taskTimeLabel(const QDateTime& createdAt, const QDateTime& now);

// The locale's forms for the three labels: 24-hour hours and minutes, and month and day
// without the year or the weekday.
QString localeHourMinuteFormat(const QLocale& locale);
QString localeMonthDayFormat(const QLocale& locale);

// The history in display order with a day label ("Today", "Yesterday", "This week",
// "Earlier") put in front of each run of tasks that changes the label.
using TaskListEntry = std::variant<QString, AgentTask>;
QList<TaskListEntry> groupTasksByDay(const QList<AgentTask>& tasks, const QDateTime& now);

// The archive's groups in order ("Today", "Yesterday", "Last 7 days", "Older"), each task in
// its fetched order; groups without tasks are left out.
struct TaskGroup {
  QString label;
  QList<AgentTask> tasks;
};
QList<TaskGroup> archiveGroups(const QList<AgentTask>& tasks, const QDateTime& now);

// What the card's model line shows of a model reference.
struct TaskModelLabel {
  QString displayName;
  QString kindText;  // "On-device", "Cloud" or "Online"
  QString family;    // empty when none is known
  std::optional<QString> providerId;
};
using LocalModelNameLookup = std::function<std::optional<QString>(const QString& modelId)>;
TaskModelLabel taskModelLabel(const QString& modelRef, const LocalModelNameLookup& lookup);

// A task still holding the run slot: it is neither archived nor deleted.
inline bool taskIsLive(const AgentTask& task) {
  return task.status == TaskStatus::running || task.status == TaskStatus::queued;
}

}  // namespace corvelle::app
