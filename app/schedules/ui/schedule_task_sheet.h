#pragma once

#include "agents/agent_task.h"
#include "schedules/reminders_manager.h"
#include "schedules/scheduled_agent_task.h"

#include <QDateTime>
#include <QDialog>
#include <QFrame>
#include <QList>
#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTimeEdit;
class QVBoxLayout;

namespace corvelle::app {

// What a new schedule is made from: a task's or an edited record's fields.
struct ScheduleSheetInput {
  QString title;
  QString goalText;
  std::optional<QString> goalScope;
  TaskSource source = TaskSource::adHoc;
  std::optional<QString> skillId;
  nlohmann::ordered_json scope = nlohmann::ordered_json::object();
  QStringList toolAllowlist;
  QString modelRef;

  static ScheduleSheetInput fromTask(const AgentTask& task);
  static ScheduleSheetInput fromConfig(const ScheduledAgentTaskConfig& config);
};

// Creates a schedule for a task or edits one; saving stores it through the manager.
class ScheduleAgentTaskSheet : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kMaxIntervalHours = 720;

  ScheduleAgentTaskSheet(ScheduleSheetInput input, std::optional<ScheduledAgentTaskConfig> editing,
                         QWidget* parent = nullptr);

  bool canSave() const;
  bool showsTimePicker() const;
  // The record the sheet would store at `now`.
  ScheduledAgentTaskConfig record(const QDateTime& now) const;
  // Stores the record; false (the error shown, the sheet open) when the manager refused it.
  bool save();

  RecurrenceType selectedType() const { return _type; }
  const QList<int>& selectedDays() const { return _days; }
  void selectType(RecurrenceType type);
  void toggleDay(int day);

  QLineEdit* titleField() const { return _title; }
  QPlainTextEdit* goalField() const { return _goal; }
  QSpinBox* intervalField() const { return _interval; }
  QTimeEdit* timeField() const { return _time; }
  QCheckBox* enabledSwitch() const { return _enabled; }
  QPushButton* saveButton() const { return _save; }

 private:
  void update();

  ScheduleSheetInput _input;
  std::optional<ScheduledAgentTaskConfig> _editing;
  RecurrenceType _type = RecurrenceType::daily;
  QList<int> _days{1};
  QLineEdit* _title;
  QPlainTextEdit* _goal;
  QList<QPushButton*> _typeChips;
  QWidget* _daysRow;
  QList<QPushButton*> _dayChips;
  QWidget* _intervalRow;
  QSpinBox* _interval;
  QWidget* _timeRow;
  QTimeEdit* _time;
  QCheckBox* _enabled;
  QLabel* _error;
  QPushButton* _save;
};

// "in 2d", "in 5h", "soon": the time from `now` to `next`, whole days then whole hours.
QString scheduleTimeToNextRun(const QDateTime& next, const QDateTime& now);

// One schedule in the Scheduled tab: last result, title, recurrence and next run, its switch
// and its menu (edit, run now, delete).
class ScheduledConfigCard : public QFrame {
  Q_OBJECT
 public:
  struct Actions {
    std::function<void(bool)> toggle;
    std::function<void()> edit;
    std::function<void()> runNow;
    std::function<void()> remove;
  };
  enum class Result { none, success, failure };

  ScheduledConfigCard(ScheduledAgentTaskConfig config, Actions actions, const QDateTime& now,
                      QWidget* parent = nullptr);
  const ScheduledAgentTaskConfig& config() const { return _config; }
  Result result() const { return _result; }
  void showMenu(const QPoint& at);

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  ScheduledAgentTaskConfig _config;
  Actions _actions;
  Result _result = Result::none;
};

// The Tasks screen's Scheduled tab: the schedules as cards and the repeating reminders, each
// with delete after a question. Lists again on every change of the schedules.
class ScheduledTasksTab : public QWidget {
  Q_OBJECT
 public:
  explicit ScheduledTasksTab(QWidget* parent = nullptr);
  void rebuild();
  // Opens the sheet for `config`; returned for tests.
  ScheduleAgentTaskSheet* editSchedule(const ScheduledAgentTaskConfig& config);

 private:
  void confirmDelete(const ScheduledAgentTaskConfig& config);
  void confirmDeleteReminder(const StoredReminder& reminder);

  QVBoxLayout* _content;
};

// Fills the Tasks screen's Scheduled tab and its "Schedule" entry.
void installScheduleScreens();

}  // namespace corvelle::app
