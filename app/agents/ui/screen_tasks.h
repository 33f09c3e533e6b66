#pragma once

#include "agents/agent_task.h"

#include <QCoroTask>
#include <QDateTime>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QBoxLayout;
class QStackedWidget;
class QTabWidget;
class QToolButton;
class QPushButton;

namespace corvelle::app {

// What the areas above the tasks screen fill in: the Skills and Scheduled tabs, and the
// card's "Rerun" and "Schedule" entries. An empty seam keeps the tab's empty state and hides
// the entry.
struct TasksScreenSeams {
  std::function<QWidget*(QWidget* parent)> skillsTab;
  std::function<QWidget*(QWidget* parent)> scheduledTab;
  std::function<QCoro::Task<>(QWidget* context, AgentTask task)> rerun;
  std::function<QCoro::Task<>(QWidget* context, AgentTask task)> schedule;
};
TasksScreenSeams& tasksScreenSeams();

// The home of agent tasks: the history grouped by day, the skills and the scheduled tasks.
class ScreenTasks : public QWidget {
  Q_OBJECT
 public:
  explicit ScreenTasks(QWidget* parent = nullptr);
  ~ScreenTasks() override;

  // Fetches the history again and rebuilds the Tasks tab (every task update does).
  void reload();
  // The clock the day groups and time labels read; the current time when unset.
  std::function<QDateTime()> clock;
  // The launch sheet, then the started task's detail.
  void launchNewTask();

 protected:
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void retext();
  void tabChanged();
  void placeFab();
  QCoro::Task<> launch();

  QTabWidget* _tabs;
  QToolButton* _history;
  QPushButton* _fab;
  QStackedWidget* _taskBody;
  QWidget* _emptyTasks;
  QWidget* _taskList;
  QBoxLayout* _taskColumn;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
  std::shared_ptr<void> _updates;
};

// Opens the tasks screen over `context`; ends when it is left.
QCoro::Task<> openTasksScreen(QWidget* context);

// The name of a model on disk by its id, for the cards' model line; none when it is not there.
std::optional<QString> localModelDisplayName(const QString& modelId);

}  // namespace corvelle::app
