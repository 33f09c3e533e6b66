#pragma once

#include "agents/agent_step.h"
#include "agents/agent_task.h"
#include "agents/task_detail_model.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace corvelle::platform {
template <typename T>
class StreamChannel;
}

namespace corvelle::app {

class StepColumn;

// Pushes the detail of one task over `context`'s navigator; ends when it is left.
QCoro::Task<> openTaskDetail(QWidget* context, QString taskId);

// Seams the skills and schedules areas fill; unset, their entries stay hidden.
struct TaskDetailSeams {
  // "Schedule this task": opens the schedule sheet for the task.
  std::function<void(QWidget* context, const AgentTask& task)> scheduleTask;
  // The follow-up chips of a skill's finished task; nullptr when the skill has none.
  std::function<QWidget*(const QString& skillId, QWidget* parent)> followUps;
};
TaskDetailSeams& taskDetailSeams();

// One task while it runs and after: its header, request, tools, criteria, the active tool,
// a card per step in order of arrival, and once done its sources and result actions. Follows
// the runtime's step stream and task updates from construction to destruction.
class TaskDetailScreen : public QWidget {
  Q_OBJECT
 public:
  explicit TaskDetailScreen(AgentTask task, QWidget* parent = nullptr);
  ~TaskDetailScreen() override;

  const AgentTask& task() const { return _task; }
  int receivedSteps() const { return int(_steps.size()); }
  // Applies what arrived and is waiting for the next rebuild (tests, benchmarks).
  void flushForTesting();

 Q_SIGNALS:
  void stepsChanged();
  void taskChanged();

 protected:
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QCoro::Task<> followSteps(std::shared_ptr<platform::StreamChannel<AgentStep>> steps, qsizetype skip = 0);
  // After a resume from this screen: the new run's steps join the ones shown.
  void followResumedRun();
  QCoro::Task<> followTask(std::shared_ptr<platform::StreamChannel<AgentTask>> updates);
  void receive(AgentStep step);
  void scheduleRebuild();
  void addCards();
  void rebuild();
  void rebuildHeader();
  void rebuildSections();
  void rebuildDone();
  void placeJumpButton();
  void updateAtBottom();
  void showMenu();
  void archive();
  void removeTask();
  void continueInChat();
  void say(const QString& text);
  void leaveToMainChat();

  AgentTask _task;
  QList<AgentStep> _steps;
  StepDigest _digest;
  bool _rebuildPending = false;
  qsizetype _shownSteps = 0;
  bool _resuming = false;
  QElapsedTimer _lastRebuild;
  bool _atBottom = false;
  int _criteriaBuiltFor = -1;
  int _doneBuiltFor = -2;  // -1: built for a task that is not done
  std::shared_ptr<platform::StreamChannel<AgentStep>> _stepChannel;
  std::shared_ptr<platform::StreamChannel<AgentTask>> _updateChannel;

  QLabel* _title;
  QToolButton* _terminate;
  QToolButton* _resume;
  QToolButton* _menu;
  QLabel* _statusDot;
  QLabel* _status;
  QLabel* _model;
  QLabel* _elapsed;
  QLabel* _turns;
  QScrollArea* _scroll;
  QWidget* _content;
  QLabel* _request;
  QWidget* _tools;
  QWidget* _criteria;
  QWidget* _activity;
  QLabel* _activityText;
  StepColumn* _column;
  QWidget* _done;
  QToolButton* _jump;
};

}  // namespace corvelle::app
