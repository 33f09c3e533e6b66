#pragma once

#include "schedules/scheduled_prompt.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace corvelle::app {

// The changes `updatePrompt` applies; a value left empty keeps the old one.
struct ScheduledPromptChanges {
  std::optional<QString> prompt;
  std::optional<QString> title;
  std::optional<QDateTime> scheduledTime;
  std::optional<bool> recurring;
  std::optional<RecurrencePattern> recurrencePattern;
};

// Scheduled prompts while the app runs: kept in memory (in insertion order) and in the
// preference "scheduled_prompts" (one JSON array text), checked every 30 s for prompts whose
// time has passed; each due prompt is handed once to the hook that the main screen sets.
// Loading and saving never fail towards the caller. A stored element that cannot be read is
// logged and kept: saves write it back after the readable ones. A stored text that is not a
// JSON array is copied aside before anything is saved over it. Process-wide, UI thread only.
class ScheduledPromptManager {
 public:
  static constexpr const char* kStoreKey = "scheduled_prompts";
  static constexpr std::chrono::seconds kCheckInterval{30};
  using Hook = std::function<void(const ScheduledPrompt&)>;

  // The receiver of due prompts; the main screen sets it while it is shown.
  static void setScheduledPromptHook(Hook hook);

  // Once per run: loads the prompts, starts the due check and checks once at once.
  static void initialize();
  // Stops the due check.
  static void dispose();
  static bool isChecking();

  // The new prompt's id, or none when the time is not ahead or it could not be stored. The
  // title defaults to one made from the text.
  static std::optional<QString> schedulePrompt(const QString& prompt, const QDateTime& scheduledTime,
                                               const std::optional<QString>& title = std::nullopt,
                                               bool recurring = false,
                                               std::optional<RecurrencePattern> pattern = std::nullopt,
                                               const std::optional<QString>& chatId = std::nullopt);
  static void updatePrompt(const QString& id, const ScheduledPromptChanges& changes);
  static void cancelPrompt(const QString& id);
  // Completes the prompt; a recurring one with a pattern gets its next occurrence after now
  // as a new prompt.
  static void markCompleted(const QString& id);
  // The answers to a due prompt: Send Now completes it, Dismiss takes it off the due list (it
  // stays stored, neither pending nor completed) and a recurring one gets its next occurrence.
  static void executeNotification(const QString& id);
  static void dismissNotification(const QString& id);
  // A due prompt that could not be sent: due again at the next check, so it is not lost.
  static void releaseNotification(const QString& id);
  static void clearCompletedPrompts();

  // By scheduled time, earliest first.
  static QList<ScheduledPrompt> allPrompts();
  // Time ahead and not completed.
  static QList<ScheduledPrompt> pendingPrompts();
  static QList<ScheduledPrompt> completedPrompts();
  // Handed to the hook and not yet answered.
  static QList<ScheduledPrompt> pendingNotifications();

  // The time the manager goes by (a test's clock when one is set).
  static QDateTime currentTime();

  // One due check (the timer runs it).
  static void checkForDuePrompts();

  // Daily, weekly and biweekly add elapsed time; monthly keeps the wall-clock day, hour and
  // minute in the next month, an overlong day running on into the month after.
  static QDateTime calculateNextOccurrence(const QDateTime& time, RecurrencePattern pattern);
  // The first occurrence after `after`, stepping from `time`.
  static QDateTime nextOccurrenceAfter(const QDateTime& time, RecurrencePattern pattern, const QDateTime& after);
  // The first five words; over 30 characters, its first 30 and "...".
  static QString generateTitle(const QString& text);

  // Tests: the clock, the check's period, and a fresh start.
  static void setClockForTesting(std::function<QDateTime()> clock);
  static void setCheckIntervalForTesting(std::chrono::milliseconds interval);
  static void resetForTesting();
};

}  // namespace corvelle::app
