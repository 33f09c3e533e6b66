#pragma once

// The one service that launches agent tasks, runs each through a driver, stores and publishes
// every step as it arrives, waits on the person's approvals, and settles the task's final
// status, outcome and preview. At most one task runs at a time. UI thread only.

#include "agents/agent_driver.h"
#include "agents/agent_step.h"
#include "agents/agent_task.h"
#include "agents/model/agent_model_ref.h"
#include "agents/task_persistence.h"
#include "platform/stream_channel.h"

#include <QHash>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

namespace corvelle::app {

// A launch, resume or query refused in the runtime's current state; `what()` is the text.
class AgentRuntimeError : public std::runtime_error {
 public:
  explicit AgentRuntimeError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

QString agentModelTierName(AgentModelTier tier);

// The tier check of a skill launch: allowed when the offered tier is at least the required one.
struct TierGateDecision {
  bool allowed = true;
  AgentModelTier modelTier = AgentModelTier::notSupported;
  AgentModelTier requiredTier = AgentModelTier::notSupported;
};

// A skill launch refused because the model's tier is below the skill's minimum.
class AgentLaunchRejected : public std::runtime_error {
 public:
  explicit AgentLaunchRejected(TierGateDecision decision);
  const TierGateDecision& decision() const { return _decision; }

 private:
  TierGateDecision _decision;
};

// What a launch needs of a skill (the skills live above this area and hand this in).
struct AgentSkillLaunch {
  QString id;
  QString name;
  QStringList toolAllowlist;
  int steps = 0;               // the skill budget's step count
  qint64 durationSeconds = 0;  // its time budget
  std::optional<int> maxMessages;
  bool needsAgentCapable = false;  // the skill's model requirements name agentCapable as minimum
};

struct AgentSkillOptions {
  QList<PlannedAction> boundPlan;
  AgentModelTier modelTier = AgentModelTier::skillCapable;
  std::optional<QString> scheduledConfigId;
  std::optional<AgentRunCallbacks> callbacks;
};

// What the person is asked about: the call, the gate's reason ("Overwrites existing data."…),
// and what it acts on (a path, an address, a recipient; empty when nothing) with the call's
// arguments reordered so that it comes first whatever order the model wrote them in.
struct PendingApproval {
  ToolCall call;
  QString reason;
  QString target;
  ToolArgs arguments;
};

// The call's arguments with every argument that names a target (a path, an address, a
// recipient) first; `target` gets that target as one text (empty when there is none).
ToolArgs agentTargetFirst(const ToolArgs& arguments, QString* target);

struct AgentAdHocOptions {
  std::optional<QString> chatId;
  std::optional<QString> scheduledConfigId;
  // Callbacks for this run only (an unattended run approving everything); none: the configured ones.
  std::optional<AgentRunCallbacks> callbacks;
};

// Called by the scheduled-task executor when a finished scheduled run is to be reported. The
// schedules, above this area, install who shows it; without one it completes at once.
class AgentNotifications {
 public:
  using Handler = std::function<QCoro::Task<>(QString scheduledConfigId, QString taskId)>;
  static QCoro::Task<> notifyScheduledCompleted(QString scheduledConfigId, QString taskId);
  static void setScheduledCompletedHandler(Handler handler);
};

class AgentRuntime {
 public:
  static AgentRuntime& instance();
  AgentRuntime();
  ~AgentRuntime();
  AgentRuntime(const AgentRuntime&) = delete;
  AgentRuntime& operator=(const AgentRuntime&) = delete;

  // The app shell's standing callbacks; a later call replaces both. A run keeps the callbacks
  // it was launched or resumed with.
  void configure(AgentApprovalPresenter presenter, AgentRunInvoker invoker);

  // Seams start-up fills: the driver and tool gate of each run, what a model reference is, and
  // how a typed request narrows its goal (identity when unset).
  void setDriverFactory(AgentDriverFactory factory) { _driverFactory = std::move(factory); }
  void setToolGateFactory(AgentToolGateFactory factory) { _gateFactory = std::move(factory); }
  void setModelFacts(AgentModelFactsLookup lookup) { _modelFacts = std::move(lookup); }
  void setGoalNarrowing(std::function<Goal(Goal goal, nlohmann::ordered_json scope, QString request)> narrow) {
    _narrowGoal = std::move(narrow);
  }

  // Stores the task, marks it running, starts its run and answers the running task. Throws
  // AgentRuntimeError before configure() or while another task runs.
  QCoro::Task<AgentTask> launchAdHoc(Goal goal, QString modelRef, QString requestText, nlohmann::ordered_json scope,
                                     QStringList toolAllowlist, AgentAdHocOptions options = {});
  // Checks the model's tier against the skill's, then launches as launchAdHoc does, with the
  // skill's budgets and tools and the goal unchanged. Throws AgentLaunchRejected.
  QCoro::Task<AgentTask> launchSkill(Goal goal, nlohmann::ordered_json scope, QString modelRef, AgentSkillLaunch skill,
                                     bool supervised, AgentSkillOptions options = {});
  static TierGateDecision checkTier(AgentModelTier offered, AgentModelTier required);
  // Runs an interrupted or paused task again (new session; new steps follow the stored ones).
  QCoro::Task<AgentTask> resume(QString taskId, std::optional<AgentRunCallbacks> callbacks = std::nullopt);
  // Ends the task's run: open approvals are answered `deny`, the model and tool calls in flight
  // are told to stop and no longer waited for, and the calls still queued never start.
  void cancel(const QString& taskId);

  std::optional<PendingApproval> pendingApprovalFor(const QString& taskId, int approvalIndex) const;
  // Whether the question is still asked, without copying the call: an open dialog asks often.
  bool hasPendingApproval(const QString& taskId, int approvalIndex) const {
    const auto task = _pendingApprovals.find(taskId);
    return task != _pendingApprovals.end() && task->second.count(approvalIndex) > 0;
  }
  bool isActive(const QString& taskId) const { return _active.count(taskId) > 0; }

  // Snapshots published from now on (launch, resume, end of run, archive, delete); no replay.
  std::shared_ptr<platform::StreamChannel<AgentTask>> taskUpdates();
  // A finished task: its stored steps, then the end. A running one: the steps so far, then each
  // new step, ending with the run; nothing missed or repeated between the two.
  std::shared_ptr<platform::StreamChannel<AgentStep>> stepsFor(const QString& taskId);

  // Newest first: the last 50 tasks of the index that are not archived, and the newest 200
  // archived ones. A record that cannot be read is logged and left out.
  QList<AgentTask> listTasks();
  QList<AgentTask> listArchivedTasks();
  std::optional<AgentTask> loadTask(const QString& taskId) { return _persistence.loadTask(taskId); }
  // A finished task without a preview gets its outcome and preview from its steps (once a process).
  AgentTask fillResult(const AgentTask& task);
  void archiveTask(const QString& taskId);
  void deleteTask(const QString& taskId);
  void hydrateOnStartup() { _persistence.hydrateForResume(); }
  bool skillHasRunBefore(const QString& skillId) const;

  TaskPersistence& persistence() { return _persistence; }

  // Whitespace runs made one space; over 60 characters: the first 57 and "...".
  static QString deriveTitle(const QString& requestText);
  static AgentTask applyOnDeviceBudgets(const AgentTask& task, bool isLiteRT, bool isLocal);

 private:
  struct ActiveRun;
  void reserveRunSlot();
  QCoro::Task<AgentModelFacts> factsFor(QString modelRef) const;
  AgentTask storeAsRunning(const AgentTask& task, const AgentModelFacts& facts);
  AgentRunCallbacks callbacksFor(const std::optional<AgentRunCallbacks>& given) const;
  std::shared_ptr<ActiveRun> startRun(const AgentTask& running, AgentRunCallbacks callbacks, QList<PlannedAction> plan);
  QCoro::Task<> driveRun(std::shared_ptr<ActiveRun> run, QList<PlannedAction> plan);
  QCoro::Task<> settle(AgentTask launched, bool failed);
  QCoro::Task<ApprovalOutcome> approvalBridge(std::shared_ptr<ActiveRun> run, ToolCall call, QString reason);
  static QCoro::Task<QString> invokeModel(std::shared_ptr<ActiveRun> run, nlohmann::ordered_json messages,
                                          std::optional<QString> grammarJson);
  void publish(const AgentTask& task);

  TaskPersistence _persistence;
  std::map<QString, std::shared_ptr<ActiveRun>> _active;
  bool _slotReserved = false;  // a launch or resume between its check and its run's registration
  std::optional<AgentApprovalPresenter> _presenter;
  std::optional<AgentRunInvoker> _invoker;
  std::map<QString, std::map<int, PendingApproval>> _pendingApprovals;
  std::vector<std::weak_ptr<platform::StreamChannel<AgentTask>>> _updateListeners;
  QHash<QString, AgentTask> _backfills;
  AgentDriverFactory _driverFactory;
  AgentToolGateFactory _gateFactory;
  AgentModelFactsLookup _modelFacts;
  std::function<Goal(Goal, nlohmann::ordered_json, QString)> _narrowGoal;
};

}  // namespace corvelle::app
