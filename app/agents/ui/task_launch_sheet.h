#pragma once

#include "agents/agent_task.h"
#include "agents/model/agent_model_ref.h"
#include "agents/tools/fs_scope.h"

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QComboBox;
class QDialog;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace corvelle::app {

class ScopePicker;

// The launch sheet over `context`: a request, its goal, a folder and a model; the id of the
// task it started, or nothing when the person left it.
QCoro::Task<std::optional<QString>> runTaskLaunchSheet(QWidget* context);

// What a re-run starts from: the old task's request, goal and folders.
struct TaskLaunchPrefill {
  QString request;
  std::optional<Goal> goal;
  std::optional<FsScope> scope;
  // The model to select when it is still offered; the current model otherwise.
  QString modelRef;
};
QCoro::Task<std::optional<QString>> runTaskLaunchSheet(QWidget* context, TaskLaunchPrefill prefill);
// The model the sheet starts on: `wanted` (a re-run's own model) while it is still offered,
// else the current one.
QString launchInitialModelRef(const QList<AgentModelOption>& options, const QString& current, const QString& wanted);

// What Run hands to the launch step.
struct TaskLaunchRequest {
  Goal goal;
  QString modelRef;
  QString request;
  FsScope scope;
  QStringList tools;
};

struct TaskLaunchConfig {
  QString initialRequest;
  QList<AgentModelOption> options;
  QString initialModelRef;
  // The request's goal; a failure is reported in the sheet.
  std::function<QCoro::Task<Goal>(QString request, QString modelRef)> extractGoal;
  // Starts the task and answers its id; AgentLaunchRejected and AgentRuntimeError are reported.
  std::function<QCoro::Task<QString>(TaskLaunchRequest launch)> onLaunch;
  std::optional<Goal> initialGoal;
  std::optional<FsScope> initialScope;
};

// The tools a task may use, in the sheet's fixed order: the file tools only with a folder,
// only tools that are installed (AgentToolRegistry::installedToolNames) and switched on.
QStringList taskLaunchToolNames(bool folderGranted);

// The goal of a request through the model of `modelRef` (at most 512 tokens); a model that
// cannot be reached or fails gives the goal built from the request itself.
QCoro::Task<Goal> extractTaskGoal(QString request, QString modelRef);
// The ad-hoc launch on the app's runtime.
QCoro::Task<QString> launchTaskOnRuntime(TaskLaunchRequest launch);

// Shows the sheet with `config` over `context`; the started task's id, none when left.
QCoro::Task<std::optional<QString>> showTaskLaunchSheet(QWidget* context, TaskLaunchConfig config);

class TaskLaunchSheet : public QWidget {
  Q_OBJECT
 public:
  TaskLaunchSheet(TaskLaunchConfig config, QDialog* surface, QWidget* parent = nullptr);

  const std::optional<Goal>& goal() const { return _goal; }
  const std::optional<FsScope>& scope() const { return _scope; }
  std::optional<AgentModelOption> selectedOption() const;
  bool busy() const { return _busy; }
  ScopePicker* scopePicker() const { return _picker; }
  // The confirmation sheet's step; the real sheet unless a test replaces it.
  std::function<QCoro::Task<std::optional<Goal>>(QWidget* context, Goal goal)> confirmGoal;

  QCoro::Task<> extractAndConfirm();
  QCoro::Task<> launch();

 private:
  void refresh();

  TaskLaunchConfig _config;
  QPointer<QDialog> _surface;
  std::optional<Goal> _goal;
  std::optional<FsScope> _scope;
  bool _busy = false;
  bool _launching = false;
  QPlainTextEdit* _request = nullptr;
  QLabel* _goalLabel = nullptr;
  QPushButton* _extract = nullptr;
  QProgressBar* _progress = nullptr;
  ScopePicker* _picker = nullptr;
  QComboBox* _models = nullptr;
  QPushButton* _run = nullptr;
};

// The confirmation of an extracted goal: its statement editable, the criteria count and the
// constraints shown. Confirm gives the edited goal; none when cancelled.
QCoro::Task<std::optional<Goal>> showGoalConfirmSheet(QWidget* context, Goal goal);

class GoalConfirmSheet : public QWidget {
  Q_OBJECT
 public:
  // More constraints than a person reads at a glance are left out of the goal and the sheet.
  static constexpr qsizetype kShownConstraints = 20;

  GoalConfirmSheet(Goal goal, QDialog* surface, QWidget* parent = nullptr);
  Goal confirmed() const;
  std::function<void(const Goal&)> onConfirm;

 private:
  Goal _goal;
  QStringList _constraints;
  QPointer<QDialog> _surface;
  QPlainTextEdit* _statement = nullptr;
};

}  // namespace corvelle::app
