#pragma once

#include "schedules/scheduled_prompt.h"

#include <QDateTime>
#include <QDialog>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

class QCheckBox;
class QDateEdit;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimeEdit;
class QVBoxLayout;

namespace corvelle::app {

// "in 5 min", "2 hours", "Overdue": the time left until `time`, in the catalogue's words.
QString scheduledPromptTimeUntil(const QDateTime& time, const QDateTime& now);
// "Daily" … "Monthly", or "Recurring" without a pattern.
QString scheduledPromptPatternLabel(std::optional<RecurrencePattern> pattern);

// Schedules a new prompt or changes one: its text, title, date, time and repetition.
class SchedulePromptDialog : public QDialog {
  Q_OBJECT
 public:
  struct Result {
    QString prompt;                // trimmed
    std::optional<QString> title;  // none when left empty
    QDateTime scheduledTime;       // local, zero seconds
    bool recurring = false;
    std::optional<RecurrencePattern> recurrencePattern;  // only while recurring
  };

  SchedulePromptDialog(const std::optional<ScheduledPrompt>& editing, const QDateTime& now, QWidget* parent = nullptr);
  Result result() const;

  QPlainTextEdit* promptField() const { return _prompt; }
  QLineEdit* titleField() const { return _title; }
  QDateEdit* dateField() const { return _date; }
  QTimeEdit* timeField() const { return _time; }
  QCheckBox* recurringSwitch() const { return _recurring; }
  QPushButton* patternChip(RecurrencePattern pattern) const;
  QPushButton* submitButton() const { return _submit; }

 private:
  void update();

  QPlainTextEdit* _prompt;
  QLineEdit* _title;
  QDateEdit* _date;
  QTimeEdit* _time;
  QCheckBox* _recurring;
  QWidget* _chipRow;
  QList<QPushButton*> _chips;
  std::optional<RecurrencePattern> _pattern;
  QPushButton* _submit;
};

// The scheduled prompts, upcoming and completed: send one now, edit or delete it, schedule a
// new one. Built again after every change.
class ScheduledPromptsSheet : public QDialog {
  Q_OBJECT
 public:
  using SendAction = std::function<void(const QString&)>;
  static constexpr int kCompletedShown = 10;

  explicit ScheduledPromptsSheet(SendAction send, QWidget* parent = nullptr);
  void rebuild();

  // The schedule dialog for a new prompt or for `editing`; its answer is stored on accept.
  SchedulePromptDialog* openScheduleDialog(const std::optional<ScheduledPrompt>& editing);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* promptCard(const ScheduledPrompt& prompt, bool pending);
  void showCardMenu(const ScheduledPrompt& prompt, QWidget* card, const QPoint& at);
  void askDelete(const ScheduledPrompt& prompt);
  void askClearCompleted();

  SendAction _send;
  QVBoxLayout* _content;
};

// Opens the sheet over `context`'s window; `send` puts a text into the open chat.
ScheduledPromptsSheet* showScheduledPromptsSheet(QWidget* context, ScheduledPromptsSheet::SendAction send);

}  // namespace corvelle::app
