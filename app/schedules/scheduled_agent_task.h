#pragma once

#include "agents/agent_task.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>

namespace corvelle::app {

// Stored by name, in this order.
enum class RecurrenceType { hourly, daily, weekly, weekdays, weekends, custom };
enum class ScheduledNotifyMode { always, onlyWhenNotable };

QString recurrenceTypeName(RecurrenceType type);
std::optional<RecurrenceType> recurrenceTypeFromName(const QString& name);
QString scheduledNotifyModeName(ScheduledNotifyMode mode);

// A stored record that cannot be read, or a recurrence without a day to run on.
class ScheduleRecordError : public std::runtime_error {
 public:
  explicit ScheduleRecordError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// When a scheduled agent task runs. Day-based kinds run at the local wall-clock time of day;
// hourly and interval runs add elapsed time.
struct RecurrenceSchedule {
  RecurrenceType type = RecurrenceType::daily;
  int timeOfDayHour = 9;                 // 0–23
  int timeOfDayMinute = 0;               // 0–59
  std::optional<QList<int>> daysOfWeek;  // 1 = Monday … 7 = Sunday
  std::optional<int> intervalHours;      // custom only

  // The next run strictly after `from` (a local time). Throws ScheduleRecordError when a
  // day-based kind has no day from 1 to 7.
  QDateTime nextFireTime(const QDateTime& from) const;
  // "Every hour", "Daily at 9:00 AM", "Every Mon, Wed at 9:05 AM", "Every 6h"…
  QString toRecurrenceLabel() const;

  // All five keys, absent values as null.
  nlohmann::ordered_json toJson() const;
  // Throws ScheduleRecordError on an unknown type or non-integer time keys.
  static RecurrenceSchedule fromJson(const nlohmann::ordered_json& json);

  bool operator==(const RecurrenceSchedule&) const = default;

  // "9:05 AM": hour of the period (0 and 12 show as 12), two-digit minute, AM/PM.
  static QString formatTime(int hour, int minute);
  // 1…7 → "Mon"…"Sun"; anything else → empty.
  static QString dayName(int day);
};

// Local time as ISO-8601 without zone: milliseconds always, microseconds when not zero.
QString scheduleIsoTime(const QDateTime& time);
// Reads any ISO-8601 text (a zone suffix is honoured, then shown as local); invalid on failure.
QDateTime parseScheduleIsoTime(const QString& text);

// A stored instruction to run an agent task again and again.
struct ScheduledAgentTaskConfig {
  QString id;
  QString title;
  QString goalText;
  std::optional<QString> goalScope;
  TaskSource source = TaskSource::adHoc;
  std::optional<QString> skillId;
  nlohmann::ordered_json scope = nlohmann::ordered_json::object();  // FsScope object
  QStringList toolAllowlist;
  QString modelRef;
  RecurrenceSchedule recurrence;
  ScheduledNotifyMode notifyMode = ScheduledNotifyMode::always;
  QString resultChatId;
  bool isEnabled = true;
  QDateTime createdAt;
  std::optional<QDateTime> lastRunAt;
  QDateTime nextRunAt;
  std::optional<QString> lastTaskId;

  // Only these four may change in a copy; an empty argument keeps the old value.
  ScheduledAgentTaskConfig copyWith(std::optional<bool> isEnabled = std::nullopt,
                                    std::optional<QDateTime> lastRunAt = std::nullopt,
                                    std::optional<QString> lastTaskId = std::nullopt,
                                    std::optional<QDateTime> nextRunAt = std::nullopt) const;

  nlohmann::ordered_json toJson() const;
  // Throws ScheduleRecordError when a required key is missing or of the wrong type. A
  // missing or unknown notifyMode reads as always.
  static ScheduledAgentTaskConfig fromJson(const nlohmann::ordered_json& json);
};

}  // namespace corvelle::app
