#pragma once

#include <QDateTime>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

namespace corvelle::app {

// How a recurring prompt repeats; stored by name.
enum class RecurrencePattern { Daily, Weekly, Biweekly, Monthly };
QString recurrencePatternName(RecurrencePattern pattern);

// A message text to send to the assistant at a chosen time, once or repeatedly. Times are
// local. The id is the creation time in milliseconds since the epoch, as decimal digits.
struct ScheduledPrompt {
  QString id;
  QString prompt;
  QString title;
  QDateTime scheduledTime;
  bool recurring = false;
  std::optional<RecurrencePattern> recurrencePattern;
  std::optional<QString> chatId;  // carried to the next occurrence, never used for sending
  QDateTime createdAt;
  bool isCompleted = false;  // sent through Send Now
  std::optional<QDateTime> completedAt;
  bool hasBeenNotified = false;  // handed to the hook once; never handed over again

  // The stored object, keys in their stored order.
  nlohmann::ordered_json toJson() const;
  // None when a required key is missing or of another type, or a time cannot be read. A
  // pattern name that is not a pattern reads as daily.
  static std::optional<ScheduledPrompt> fromJson(const nlohmann::ordered_json& json);

  // "Jan 5": the English month abbreviation and the day without a leading zero.
  QString formattedDate() const;
  // "9:05 AM": twelve-hour clock, midnight as 12 AM and noon as 12 PM.
  QString formattedTime() const;
};

// Whether "Send Now" may send the prompt's text: a model is selected and no reply runs.
bool canSendScheduledPrompt(bool modelSelected, bool replyIdle);

}  // namespace corvelle::app
