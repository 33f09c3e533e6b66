/*
 * Starts agent tasks, drives their steps, and records how they end. A launch reserves the one run
 * slot, stores the task as running, publishes it and hands it to a detached coroutine; a resume
 * does the same from the stored record. That coroutine builds the tool gate and the driver, and
 * passes the steps it gets to memory, to live listeners and to the store. When the stream ends,
 * the final status is worked out from the stored steps. A cancel sets a flag shared with the run's
 * waits, denies open approvals, ends the waits and fires the token the calls watch.
 */
#include "agents/agent_runtime.h"

#include "agents/agent_step.h"
#include "chat_store/chat_time.h"
#include "knowledge/rag_embedding_manager.h"
#include "local_inference/local_inference.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "telemetry/firebase_analytics_manager.h"
#include "tools/tool_http.h"

#include <QCoroTimer>
#include <QDebug>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTimer>

#include <chrono>

namespace corvelle::app {

using json = nlohmann::ordered_json;
using platform::StreamChannel;

namespace {

const char* const kNotConfigured = "AgentRuntime.configure(...) must be called before launching.";
const char* const kAlreadyRunning = "Another agent task is already running. Pause or cancel it first.";

// Preferences key of a skill's run count. `driveRun` raises the count and `skillHasRunBefore`
// reads it, so both go through here. The id `abc` gives `skill_run_count_abc`.
QString agentRunSkillCountKey(const QString& skillId) { return QStringLiteral("skill_run_count_") + skillId; }

QString agentFailureText(const std::exception& error) { return toolErrorText(error); }

// The arguments that name what a call acts on (a path, an address, a recipient), most telling first.
const char* const kAgentTargetKeys[] = {"path",  "from",   "url",   "to",  "recipient", "recipients", "phoneNumber",
                                        "phone", "number", "email", "dir", "toDir",     "address",    "location"};

// The calls a run waits on. A cancel ends every wait at once, whatever the call is doing; the
// call itself is told to stop through the run's tokens and ends on its own.
struct AgentRunStops {
  // Set by `cancel` and not cleared again: a run that was cancelled stays so until it ends.
  bool cancelled = false;
  int nextId = 0;
  // The waits now open, by an id that lets each one take out its own entry when it ends.
  std::map<int, std::function<void(AgentRunStopped::Why)>> waits;

  void stopAll(AgentRunStopped::Why why) {
    // The map is emptied before the callbacks run, so a wait that ends meanwhile and erases its id
    // cannot disturb this loop. Erasing an id that is already gone does nothing.
    auto all = std::exchange(waits, {});
    for (auto& [id, stop] : all) stop(why);
  }
};

// `budgetText` is used for a spent time budget alone, so callers that can only be cancelled pass
// an empty text.
AgentRunStopped agentStopped(AgentRunStopped::Why why, const QString& budgetText) {
  return AgentRunStopped(why, why == AgentRunStopped::Why::cancelled ? QStringLiteral("cancelled") : budgetText);
}

// Carries the outcome of a call into a channel. It runs detached, with nobody awaiting it, so an
// exception has to travel through the channel to reach the one who waits.
template <typename T>
QCoro::Task<> agentForward(QCoro::Task<T> call, std::shared_ptr<StreamChannel<T>> done) {
  try {
    T value = co_await std::move(call);
    done->add(std::move(value));
    done->close();
  } catch (...) {
    done->addError(std::current_exception());
  }
}

// Waits for a call already started, unless the run is cancelled first or, with `left`, that
// much time passes; then it throws AgentRunStopped and leaves the call to end by itself. After
// a cancel the call still has `grace` to answer: a tool told to stop, or a question answered
// `deny`, ends at once, and its steps then stay on the record.
template <typename T>
QCoro::Task<T> agentUnlessStopped(std::shared_ptr<AgentRunStops> stops, QCoro::Task<T> call,
                                  std::optional<std::chrono::milliseconds> left, QString budgetText,
                                  std::chrono::milliseconds grace = std::chrono::milliseconds(0)) {
  auto done = StreamChannel<T>::create();
  // Shared, because copies of the stop callback sit in the waits map and in the timer, and the
  // reason they note is read here after the wait has ended.
  auto why = std::make_shared<AgentRunStopped::Why>(AgentRunStopped::Why::cancelled);
  // Detached, so leaving the wait early does not destroy the call halfway: its coroutine goes on
  // and ends by itself.
  platform::detach(agentForward(std::move(call), done), "agent call");
  auto stop = [done, why, grace](AgentRunStopped::Why reason) {
    // The first to close the channel wins. A timer or cancel that comes after the answer must not
    // change the outcome.
    if (done->isClosed()) return;
    *why = reason;
    // With a grace the channel stays open a little longer. At 300 ms, a tool that answers 100 ms
    // after the cancel still delivers its steps; one that needs 500 ms finds the channel closed,
    // and the wait has thrown by then.
    if (reason == AgentRunStopped::Why::cancelled && grace.count() > 0) {
      QTimer::singleShot(grace, [done] { done->close(); });
      return;
    }
    done->close();
  };
  const int id = stops->nextId++;
  stops->waits[id] = stop;
  std::unique_ptr<QTimer> timer;
  if (left) {
    timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    QObject::connect(timer.get(), &QTimer::timeout, [stop] { stop(AgentRunStopped::Why::timeBudget); });
    // Time already used up counts as 0 ms: the timer then fires as soon as the event loop gets to
    // it.
    timer->start(std::max(*left, std::chrono::milliseconds(0)));
  }
  // A cancel from before this wait was registered has already run `stopAll` and missed it. Without
  // this check the wait would last until the call answered by itself.
  if (stops->cancelled) stop(AgentRunStopped::Why::cancelled);
  // A failure is kept rather than passed on at once, so that the wait's entry is erased on every
  // path before anything is thrown.
  std::optional<T> value;
  std::exception_ptr failure;
  try {
    auto next = done->next();
    value = co_await next;
  } catch (...) {
    failure = std::current_exception();
  }
  stops->waits.erase(id);
  if (failure) std::rethrow_exception(failure);
  // No value and no failure means that the channel was closed by `stop`, which noted the reason.
  if (!value) throw agentStopped(*why, budgetText);
  co_return std::move(*value);
}

// How long a tool call may still take to answer once its task is cancelled.
constexpr std::chrono::milliseconds kToolGrace{300};

// The run's face of the tool gate: each call starts with the run's cancel token current, and
// a cancel stops the wait for it, after the short grace above.
class AgentRunGate : public AgentToolGate {
 public:
  AgentRunGate(std::shared_ptr<AgentToolGate> inner, std::shared_ptr<AgentRunStops> stops,
               std::shared_ptr<ToolCancelToken> token)
      : _inner(std::move(inner)), _stops(std::move(stops)), _token(std::move(token)) {}

  QCoro::Task<QList<AgentStep>> execute(ToolCall call, int firstIndex) override {
    // After a cancel no further tool call is started, even if the driver still asks for one.
    if (_stops->cancelled) throw agentStopped(AgentRunStopped::Why::cancelled, {});
    // Held in an optional so that the call can be started inside the token's scope and awaited
    // outside it. A QCoro task starts at once, so the gate's first stretch of code runs with the
    // token current. The scope must close before this coroutine suspends, or unrelated code on the
    // thread would find this run's token.
    std::optional<QCoro::Task<QList<AgentStep>>> running;
    {
      ToolCancelToken::Scope current(_token);
      running.emplace(run(_inner, std::move(call), firstIndex));
    }
    // Tool calls get no time limit here: the wait ends with the answer, with a cancel plus the
    // grace, or with the end of the run.
    auto waiting = agentUnlessStopped(_stops, std::move(*running), std::nullopt, {}, kToolGrace);
    co_return co_await std::move(waiting);
  }

 private:
  // Holds the gate for as long as a call it started runs, also after the run has ended.
  static QCoro::Task<QList<AgentStep>> run(std::shared_ptr<AgentToolGate> gate, ToolCall call, int index) {
    auto executing = gate->execute(std::move(call), index);
    co_return co_await std::move(executing);
  }

  std::shared_ptr<AgentToolGate> _inner;
  std::shared_ptr<AgentRunStops> _stops;
  std::shared_ptr<ToolCancelToken> _token;
};

// Fired on a later turn of the event loop: what it wakes never runs inside the caller.
void agentCancelLater(const std::shared_ptr<ToolCancelToken>& token) {
  // The queued function holds the token, so it still exists when the event loop gets there, even
  // if the run is gone by then.
  QMetaObject::invokeMethod(
      token.get(), [token] { token->cancel(); }, Qt::QueuedConnection);
}

// The last step decides. No steps at all, or a last step that is neither complete nor cancelled,
// such as an observation after which the stream just ended, count as an error.
TaskStatus agentFinalStatus(const QList<AgentStep>& steps) {
  if (steps.isEmpty()) return TaskStatus::error;
  if (steps.back().is<CancelledStep>()) return TaskStatus::cancelled;
  if (steps.back().is<CompleteStep>()) return TaskStatus::done;
  return TaskStatus::error;
}

}  // namespace

// The switch has no default, so a compiler can warn when a tier is added; the last return serves
// `agentCapable`.
QString agentModelTierName(AgentModelTier tier) {
  switch (tier) {
    case AgentModelTier::notSupported:
      return QStringLiteral("notSupported");
    case AgentModelTier::skillCapable:
      return QStringLiteral("skillCapable");
    case AgentModelTier::agentCapable:
      break;
  }
  return QStringLiteral("agentCapable");
}

// The text reads, for example, "Model tier skillCapable is below required agentCapable". The
// decision is kept beside it for callers that want the tiers themselves.
AgentLaunchRejected::AgentLaunchRejected(TierGateDecision decision)
    : std::runtime_error((QStringLiteral("Model tier ") + agentModelTierName(decision.modelTier) +
                          QStringLiteral(" is below required ") + agentModelTierName(decision.requiredTier))
                             .toStdString()),
      _decision(decision) {}

namespace {

// The argument that names what a call acts on, none when it has none.
std::optional<std::string> agentApprovalTargetKey(const ToolArgs& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  // The order of the key list decides, not the order in the call, and a null value counts as
  // absent: with a null `path` and a `url`, the answer is `url`.
  for (const char* key : kAgentTargetKeys)
    if (const auto it = arguments.find(key); it != arguments.end() && !it->is_null()) return std::string(key);
  return std::nullopt;
}

}  // namespace

// Copies a call's arguments with those that name its target in front, and writes that target as
// text for the approval question. The new order shows only if `ToolArgs` keeps keys in the order
// they were added. `target` must point to a string; it is left as it was when the arguments are no
// object or none of the known keys has a value.
ToolArgs agentTargetFirst(const ToolArgs& arguments, QString* target) {
  if (!arguments.is_object()) return arguments;
  ToolArgs out = ToolArgs::object();
  // A call that writes a named file into a folder (a download) acts on that file, not on the
  // address it reads from: the file it may replace is what the question names first.
  if (const auto name = arguments.find("filename"); name != arguments.end() && name->is_string()) {
    QString file = QString::fromStdString(name->get<std::string>());
    if (const auto dir = arguments.find("dir"); dir != arguments.end() && dir->is_string()) {
      out["dir"] = *dir;
      QString folder = QString::fromStdString(dir->get<std::string>());
      // Joins folder and name with exactly one added slash when needed: `Docs` and `a.pdf` give
      // `Docs/a.pdf`, as does `Docs/`. An empty folder adds nothing, so the name stands alone.
      if (!folder.isEmpty() && !folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
      file = folder + file;
    }
    out["filename"] = *name;
    // The other arguments follow in their own order. A `dir` that is not a string was not placed
    // above and is copied here like the rest.
    for (auto it = arguments.begin(); it != arguments.end(); ++it)
      if (!out.contains(it.key())) out[it.key()] = it.value();
    *target = file;
    return out;
  }
  // All known target keys move to the front, not just the one that becomes the target: `body`,
  // `to`, `path` come out as `path`, `to`, `body`. Those with a null value are left for the next
  // loop, so no argument is lost.
  for (const char* key : kAgentTargetKeys)
    if (const auto it = arguments.find(key); it != arguments.end() && !it->is_null()) out[key] = *it;
  for (auto it = arguments.begin(); it != arguments.end(); ++it)
    if (!out.contains(it.key())) out[it.key()] = it.value();
  if (const auto key = agentApprovalTargetKey(arguments)) {
    const auto& value = arguments[*key];
    if (value.is_string()) {
      *target = QString::fromStdString(value.get<std::string>());
    } else if (value.is_array()) {
      // A list becomes one line: the strings `a` and `b` give `a, b`. Parts that are not strings
      // are written as JSON.
      QStringList parts;
      for (const auto& part : value)
        parts.append(part.is_string() ? QString::fromStdString(part.get<std::string>())
                                      : QString::fromStdString(part.dump()));
      *target = parts.join(QStringLiteral(", "));
    } else {
      *target = QString::fromStdString(value.dump());
    }
  }
  return out;
}

// The state of one run. `_active`, the detached `driveRun` and the callbacks made for the driver
// and the gate share it, so it can outlive its entry in `_active` for as long as one of them needs
// it.
struct AgentRuntime::ActiveRun {
  // Kept as `startRun` received it. `settle` writes the final status to the store, not here, so
  // for `reserveRunSlot` the run counts as running until its entry is erased.
  AgentTask task;
  AgentRunCallbacks callbacks;
  // The steps since this run was started or resumed, replayed by `stepsFor` to a listener that
  // joins late.
  QList<AgentStep> steps;
  // Weak, so a reader who lets go of the channel is simply skipped from then on.
  std::vector<std::weak_ptr<StreamChannel<AgentStep>>> listeners;
  std::shared_ptr<AgentRunStops> stops = std::make_shared<AgentRunStops>();
  // The questions still waiting for an answer, by the index the presenter is given.
  std::map<int, std::shared_ptr<StreamChannel<ApprovalOutcome>>> approvals;
  // Told to the model call and the tool call in flight when the run is cancelled or ends.
  std::shared_ptr<ToolCancelToken> cancelToken = std::make_shared<ToolCancelToken>();
  QElapsedTimer clock;  // since the driver started, for the time budget of a model call
};

namespace {
// Kept inside the function so that it exists at first use, whatever the order in which statics are
// set up.
AgentNotifications::Handler& scheduledCompletedHandler() {
  static AgentNotifications::Handler handler;
  return handler;
}
}  // namespace

void AgentNotifications::setScheduledCompletedHandler(Handler handler) {
  scheduledCompletedHandler() = std::move(handler);
}

QCoro::Task<> AgentNotifications::notifyScheduledCompleted(QString scheduledConfigId, QString taskId) {
  // Works on a copy: the handler may be replaced while its task is still awaited, and the copy
  // keeps the function alive until then.
  const Handler handler = scheduledCompletedHandler();
  if (!handler) co_return;
  auto shown = handler(std::move(scheduledConfigId), std::move(taskId));
  co_await std::move(shown);
}

AgentRuntime& AgentRuntime::instance() {
  static AgentRuntime runtime;
  return runtime;
}

AgentRuntime::AgentRuntime() = default;
AgentRuntime::~AgentRuntime() = default;

// Sets the pair for later launches. Runs already going keep the callbacks they were started with,
// since `startRun` stores its own copy.
void AgentRuntime::configure(AgentApprovalPresenter presenter, AgentRunInvoker invoker) {
  _presenter = std::move(presenter);
  _invoker = std::move(invoker);
}

AgentRunCallbacks AgentRuntime::callbacksFor(const std::optional<AgentRunCallbacks>& given) const {
  // Callbacks given for one run are all that run uses: half a pair never borrows the other half.
  if (given) {
    if (!given->complete()) throw AgentRuntimeError(QString::fromLatin1(kNotConfigured));
    return *given;
  }
  // Tested on two levels: whether a callback was stored at all, and whether the stored function
  // can be called.
  if (!_presenter || !_invoker || !*_presenter || !*_invoker)
    throw AgentRuntimeError(QString::fromLatin1(kNotConfigured));
  return {*_presenter, *_invoker};
}

// Throws when a launch is under way or a run is still registered. The flag covers the time before
// a run is in `_active`: looking up the model's facts suspends the launch, and a second one could
// otherwise pass this check. Whoever reserves must clear the flag again, also on failure. A
// cancelled run still blocks until `driveRun` has taken it out.
void AgentRuntime::reserveRunSlot() {
  bool busy = _slotReserved;
  for (const auto& [id, run] : _active)
    if (run->task.status == TaskStatus::running || run->task.status == TaskStatus::queued) busy = true;
  if (busy) throw AgentRuntimeError(QString::fromLatin1(kAlreadyRunning));
  _slotReserved = true;
}

// Makes a one-line title of at most 60 characters. Runs of white space, line breaks included,
// become one space; a text of 80 characters keeps its first 57 and gets three dots.
QString AgentRuntime::deriveTitle(const QString& requestText) {
  static const QRegularExpression spaces(QStringLiteral(R"(\s+)"), QRegularExpression::UseUnicodePropertiesOption);
  QString title = requestText.trimmed();
  title.replace(spaces, QStringLiteral(" "));
  if (title.size() <= 60) return title;
  QString cut = title.left(57);
  // The cut may fall between the two halves of a surrogate pair; the half left over is dropped, as
  // it is no valid character.
  if (cut.back().isHighSurrogate()) cut.chop(1);
  return cut + QStringLiteral("...");
}

// Without an installed lookup the defaults stand: not local, no runtime and no known context
// window.
QCoro::Task<AgentModelFacts> AgentRuntime::factsFor(QString modelRef) const {
  AgentModelFacts facts;
  if (_modelFacts) {
    auto looking = _modelFacts(modelRef);
    facts = co_await std::move(looking);
  }
  co_return facts;
}

// A new task is stored as created, then as running.
AgentTask AgentRuntime::storeAsRunning(const AgentTask& task, const AgentModelFacts& facts) {
  // The budgets are set before the first save, so both stored versions carry them. A save that
  // throws reaches the launch, which then frees the run slot.
  const AgentTask budgeted = applyOnDeviceBudgets(task, facts.isLiteRT, facts.isLocal);
  _persistence.saveTask(budgeted);
  AgentTask running = budgeted.copyWith({.status = TaskStatus::running, .startedAt = AgentTime::now()});
  _persistence.saveTask(running);
  return running;
}

// Gives on-device models more time. A LiteRT task without a message limit gets 1200 seconds and 12
// messages. Other local tasks get 1200 seconds if they are ad hoc or had less: a skill's 300
// becomes 1200, while its 1800 stays. Tasks on remote models come back unchanged.
AgentTask AgentRuntime::applyOnDeviceBudgets(const AgentTask& task, bool isLiteRT, bool isLocal) {
  if (isLiteRT && !task.maxMessages) return task.copyWith({.timeBudgetSeconds = 1200, .maxMessages = 12});
  if (isLocal && (task.source == TaskSource::adHoc || task.timeBudgetSeconds < 1200))
    return task.copyWith({.timeBudgetSeconds = 1200});
  return task;
}

// Answers as soon as the run has been started, not when it is over; progress comes through
// `stepsFor` and `taskUpdates`.
QCoro::Task<AgentTask> AgentRuntime::launchAdHoc(Goal goal, QString modelRef, QString requestText, json scope,
                                                 QStringList toolAllowlist, AgentAdHocOptions options) {
  // Checked before the slot is reserved, so a throw here leaves nothing to release.
  const AgentRunCallbacks callbacks = callbacksFor(options.callbacks);
  // The check and the reservation are one step: nothing else may launch until this run is
  // registered or this launch has failed.
  reserveRunSlot();
  std::exception_ptr failure;
  AgentTask running;
  try {
    auto looking = factsFor(modelRef);
    const AgentModelFacts facts = co_await std::move(looking);
    // Must come before the task is made, which moves the scope away.
    if (_narrowGoal) goal = _narrowGoal(std::move(goal), scope, requestText);
    AgentTask task = AgentTask::adHoc(newUuid(), deriveTitle(requestText), std::move(goal), options.chatId,
                                      std::move(scope), std::move(toolAllowlist), modelRef, options.scheduledConfigId);
    running = storeAsRunning(task, facts);
  } catch (...) {
    failure = std::current_exception();
  }
  // Released on success and failure alike. There must be no `co_await` between here and
  // `startRun`: another launch could then pass the check before this run is in `_active`.
  _slotReserved = false;
  if (failure) std::rethrow_exception(failure);
  // Comes before `startRun`, because `driveRun` begins at once: a run that ended immediately could
  // otherwise be published as finished before it was published as running.
  publish(running);
  startRun(running, callbacks, {});
  co_return running;
}

// Compares the enum values, so the tiers must stay declared from weakest to strongest. An
// `agentCapable` model may run a `skillCapable` skill, but not the other way round.
TierGateDecision AgentRuntime::checkTier(AgentModelTier offered, AgentModelTier required) {
  return {int(offered) >= int(required), offered, required};
}

QCoro::Task<AgentTask> AgentRuntime::launchSkill(Goal goal, json scope, QString modelRef, AgentSkillLaunch skill,
                                                 bool supervised, AgentSkillOptions options) {
  const AgentRunCallbacks callbacks = callbacksFor(options.callbacks);
  // The tier is checked before the slot is reserved or anything is stored, so a refused launch
  // leaves no task behind.
  const AgentModelTier required = skill.needsAgentCapable ? AgentModelTier::agentCapable : AgentModelTier::skillCapable;
  const TierGateDecision decision = checkTier(options.modelTier, required);
  if (!decision.allowed) throw AgentLaunchRejected(decision);
  reserveRunSlot();
  std::exception_ptr failure;
  AgentTask running;
  try {
    auto looking = factsFor(modelRef);
    const AgentModelFacts facts = co_await std::move(looking);
    AgentTask task = AgentTask::skill(newUuid(), skill.name, std::move(goal), skill.id, std::move(scope),
                                      skill.toolAllowlist, modelRef, skill.steps, skill.durationSeconds,
                                      skill.maxMessages, supervised, options.scheduledConfigId);
    running = storeAsRunning(task, facts);
  } catch (...) {
    failure = std::current_exception();
  }
  _slotReserved = false;
  if (failure) std::rethrow_exception(failure);
  publish(running);
  // Logged after the task was stored, so launches that were refused or failed are not counted.
  FirebaseAnalyticsManager::instance().logEvent(QStringLiteral("agent_skill_run"),
                                                {{"skill_id", skill.id.toStdString()}, {"supervised", supervised}});
  startRun(running, callbacks, options.boundPlan.isEmpty() ? QList<PlannedAction>{} : options.boundPlan);
  co_return running;
}

QCoro::Task<AgentTask> AgentRuntime::resume(QString taskId, std::optional<AgentRunCallbacks> given) {
  const AgentRunCallbacks callbacks = callbacksFor(given);
  const auto task = _persistence.loadTask(taskId);
  if (!task) throw AgentRuntimeError(QStringLiteral("Unknown task: ") + taskId);
  // A task that is already being driven is answered as stored; a second run would write steps to
  // the same record.
  if (isActive(taskId)) co_return *task;
  if (task->status != TaskStatus::interrupted && task->status != TaskStatus::paused)
    throw AgentRuntimeError(
        QStringLiteral("Task %1 is not resumable (status: %2)").arg(taskId, taskStatusName(task->status)));
  reserveRunSlot();
  std::exception_ptr failure;
  AgentTask running;
  try {
    // Nothing but the status changes: the budgets from the launch and the first start time stay.
    // The clock for the time budget, however, starts anew in `driveRun`.
    running = task->copyWith({.status = TaskStatus::running});
    _persistence.saveTask(running);
  } catch (...) {
    failure = std::current_exception();
  }
  _slotReserved = false;
  if (failure) std::rethrow_exception(failure);
  publish(running);
  startRun(running, callbacks, {});
  co_return running;
}

std::shared_ptr<AgentRuntime::ActiveRun> AgentRuntime::startRun(const AgentTask& running, AgentRunCallbacks callbacks,
                                                                QList<PlannedAction> plan) {
  auto run = std::make_shared<ActiveRun>();
  run->task = running;
  run->callbacks = std::move(callbacks);
  // Registered before the coroutine starts, because that runs at once and erases this entry when
  // it ends. The other way round, a run that failed immediately would stay registered and block
  // later launches.
  _active[running.id] = run;
  platform::detach(driveRun(run, std::move(plan)), "agent task run");
  return run;
}

QCoro::Task<> AgentRuntime::driveRun(std::shared_ptr<ActiveRun> run, QList<PlannedAction> plan) {
  const AgentTask task = run->task;
  bool failed = false;
  QString failureText;
  // Declared outside the try block, whose local stream works on the session and the gate: the
  // stream is gone before they are.
  AgentSession session;
  std::unique_ptr<AgentToolGate> gate;
  std::unique_ptr<AgentDriver> driver;
  // Tells whether the embedder's session was begun, so that it is ended only then.
  bool embedding = false;
  try {
    // Not thrown to the launcher, who has long had an answer: it ends up below as an error step on
    // the task's record.
    if (!_gateFactory || !_driverFactory) throw std::runtime_error("Agent tasks are not available in this build.");
    AgentModelFacts facts;
    if (_modelFacts) {
      auto looking = _modelFacts(task.modelRef);
      facts = co_await std::move(looking);
    }
    // The model's window, when known, sizes what each tool result may take of it.
    std::shared_ptr<AgentToolGate> inner = _gateFactory(
        task,
        [this, run](ToolCall call, QString reason) { return approvalBridge(run, std::move(call), std::move(reason)); },
        facts.contextWindow);
    gate = std::make_unique<AgentRunGate>(std::move(inner), run->stops, run->cancelToken);
    AgentDriverContext context;
    context.invoke = [run](json messages, std::optional<QString> grammarJson) {
      return invokeModel(run, std::move(messages), std::move(grammarJson));
    };
    context.isCancelled = [stops = run->stops] { return stops->cancelled; };
    context.isLiteRT = facts.isLiteRT;
    context.runtimeId = facts.runtimeId;
    // The driver learns the window for this one runtime only, while the gate above gets it
    // whatever the runtime.
    if (facts.runtimeId == QLatin1String("tamsel")) context.contextWindow = facts.contextWindow;
    context.boundPlan = std::move(plan);
    driver = _driverFactory(std::move(context));
    // Keeps the knowledge-base embedder loaded while the task may search.
    RagEmbeddingManager::beginSession();
    embedding = true;
    // Started after the facts lookup, so that time is not charged to the budget. `invokeModel`
    // reads this clock and needs it running.
    run->clock.start();
    auto stream = driver->run(task, session, *gate);
    auto it = co_await stream.begin();
    for (; it != stream.end(); co_await ++it) {
      const AgentStep step = *it;
      // List and listeners are served without an await in between, so a reader joining through
      // `stepsFor` gets the step either from the replay or from the channel, not from both.
      run->steps.append(step);
      for (const auto& weak : run->listeners)
        if (auto listener = weak.lock()) listener->add(step);
      _persistence.appendStep(step);
      const auto* observation = step.as<ObservationStep>();
      // An observation reports its own success; among the other steps only an error counts as
      // failed.
      const bool success = observation ? observation->success : !step.is<ErrorStep>();
      FirebaseAnalyticsManager::instance().logEvent(QStringLiteral("agent_step"),
                                                    {{"type", step.typeName().toStdString()}, {"success", success}});
    }
    // Counts a run whose stream ended without an exception, also when its last step is an error or
    // a cancel.
    if (task.source == TaskSource::skill && task.skillId) {
      auto& prefs = platform::Preferences::instance();
      const QString key = agentRunSkillCountKey(*task.skillId);
      prefs.setInt(key, prefs.getInt(key, 0) + 1);
    }
  } catch (const std::exception& e) {
    failed = true;
    failureText = agentFailureText(e);
  } catch (...) {
    failed = true;
    failureText = QStringLiteral("Unknown error");
  }
  // A driver that gives up on a cancelled call ends cancelled, not failed.
  if (failed && run->stops->cancelled) {
    failed = false;
    // The index continues the run's own list: after three steps, numbered from 0, this one gets 3.
    const AgentStep step = AgentStep::make(task.id, int(run->steps.size()), CancelledStep{QStringLiteral("cancelled")});
    run->steps.append(step);
    for (const auto& weak : run->listeners)
      if (auto listener = weak.lock()) listener->add(step);
    _persistence.appendStep(step);
  }
  if (failed) {
    const AgentStep step = AgentStep::make(task.id, int(run->steps.size()), ErrorStep{failureText, false});
    run->steps.append(step);
    for (const auto& weak : run->listeners)
      if (auto listener = weak.lock()) listener->add(step);
    _persistence.appendStep(step);
  }
  if (embedding) RagEmbeddingManager::endSession();
  // Closed after the last step was added, which tells readers that no more will come.
  for (const auto& weak : run->listeners)
    if (auto listener = weak.lock()) listener->close();
  run->listeners.clear();
  // Questions still open are answered with a refusal, so that the `approvalBridge` coroutines
  // waiting on them can finish.
  for (auto& [index, completion] : run->approvals) {
    completion->add(ApprovalOutcome::deny);
    completion->close();
  }
  run->approvals.clear();
  // Whatever the run started and no longer waits for stops now.
  run->stops->stopAll(AgentRunStopped::Why::cancelled);
  agentCancelLater(run->cancelToken);
  // From here on the slot is free and `stepsFor` reads from the store, even while `settle` is
  // still retrying.
  _active.erase(task.id);
  _pendingApprovals.erase(task.id);
  auto settling = settle(task, failed);
  co_await std::move(settling);
}

QCoro::Task<> AgentRuntime::settle(AgentTask launched, bool failed) {
  // A settle that cannot write leaves the task `running` in the store for no run at all:
  // try again a little later, and failing that, at least record the task as failed.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A `co_await` is not allowed inside a catch block, so this flag carries the outcome out to
    // where the pause is made.
    bool settled = false;
    try {
      const QList<AgentStep> steps = _persistence.loadSteps(launched.id);
      const TaskResult result = taskResultFromSteps(steps);
      // A failed run is an error whatever its stored steps say.
      const TaskStatus status = failed ? TaskStatus::error : agentFinalStatus(steps);
      // Read again so that changes saved since the launch are kept; the launched copy serves when
      // there is no record.
      const AgentTask stored = _persistence.loadTask(launched.id).value_or(launched);
      AgentTaskChanges changes{.status = status, .finishedAt = AgentTime::now(), .resultPreview = result.preview};
      changes.outcome = result.outcome;
      const AgentTask saved = stored.copyWith(changes);
      _persistence.saveTask(saved);
      publish(saved);
      json event = {{"source", taskSourceName(saved.source).toStdString()},
                    {"outcome", taskStatusName(status).toStdString()},
                    {"step_count", steps.size()}};
      // Searched from the end, since the latest progress is the one that holds. With two of three
      // criteria met, the event carries 2 and 3; without a progress step it has neither field.
      for (auto it = steps.crbegin(); it != steps.crend(); ++it) {
        if (const auto* progress = it->as<GoalProgressStep>()) {
          event["criteria_passed"] = std::count_if(progress->statuses.begin(), progress->statuses.end(),
                                                   [](const CriterionStatus& s) { return s.passed; });
          event["criteria_total"] = progress->statuses.size();
          break;
        }
      }
      FirebaseAnalyticsManager::instance().logEvent(QStringLiteral("agent_task_complete"), event);
      settled = true;
    } catch (const std::exception& e) {
      qWarning().noquote() << "[agents] settling task" << launched.id << "failed:" << e.what();
    }
    if (settled) co_return;
    // The pauses grow: 200, 400 and 600 ms, the last one before the fallback below.
    co_await QCoro::sleepFor(std::chrono::milliseconds(200 * (attempt + 1)));
  }
  try {
    // The fallback leaves the steps alone, as reading them may be what failed. If the record
    // itself cannot be read, the launched copy is written in its place.
    AgentTask stored = launched;
    try {
      if (auto s = _persistence.loadTask(launched.id)) stored = *s;
    } catch (const AgentRecordError&) {
    }
    const AgentTask saved = stored.copyWith({.status = TaskStatus::error, .finishedAt = AgentTime::now()});
    _persistence.saveTask(saved);
    publish(saved);
  } catch (const std::exception& e) {
    qWarning().noquote() << "[agents] task" << launched.id << "stays running until the next start:" << e.what();
  }
}

QCoro::Task<QString> AgentRuntime::invokeModel(std::shared_ptr<ActiveRun> run, json messages,
                                               std::optional<QString> grammarJson) {
  if (run->stops->cancelled) throw agentStopped(AgentRunStopped::Why::cancelled, {});
  // The time budget holds while the model is still answering, not only between turns.
  const qint64 budget = run->task.timeBudgetSeconds * 1000;
  // The budget covers the whole run, not one call: with 1200 seconds and 1150 gone, this call may
  // take 50. When it is used up, 0 is left and the wait ends almost at once.
  const auto left = std::chrono::milliseconds(std::max<qint64>(0, budget - run->clock.elapsed()));
  auto calling =
      run->callbacks.invoker(run->task.modelRef, std::move(messages), std::move(grammarJson), run->cancelToken);
  // No grace here: a cancel ends the wait right away and a reply that comes later is dropped. When
  // the budget runs out, the call itself is told to stop once `driveRun` ends and fires the token.
  auto waiting = agentUnlessStopped(run->stops, std::move(calling), left,
                                    QStringLiteral("Time budget exhausted (%1s).").arg(run->task.timeBudgetSeconds));
  co_return co_await std::move(waiting);
}

// Asks the person about one call and waits for the answer. The question is kept in
// `_pendingApprovals`, where `pendingApprovalFor` finds it by the task id and index that the
// presenter receives.
QCoro::Task<ApprovalOutcome> AgentRuntime::approvalBridge(std::shared_ptr<ActiveRun> run, ToolCall call,
                                                          QString reason) {
  const QString taskId = run->task.id;
  const int index = int(run->approvals.size());
  auto completion = StreamChannel<ApprovalOutcome>::create();
  run->approvals[index] = completion;
  PendingApproval pending{call, reason.isEmpty() ? QStringLiteral("Approval required for ") + call.toolName : reason,
                          QString(), ToolArgs()};
  pending.arguments = agentTargetFirst(call.arguments, &pending.target);
  // Stored before the presenter is called, which may look the question up at once.
  _pendingApprovals[taskId][index] = std::move(pending);
  // Captures nothing and takes all it needs as parameters: a coroutine copies its parameters into
  // its own frame, while captures would vanish with this lambda when the function returns.
  auto ask = [](AgentApprovalPresenter presenter, QString id, int i,
                std::shared_ptr<StreamChannel<ApprovalOutcome>> done) -> QCoro::Task<> {
    // Starts as a refusal, so a presenter that throws never lets the call through.
    ApprovalOutcome answer = ApprovalOutcome::deny;
    try {
      auto asking = presenter(id, i);
      answer = co_await std::move(asking);
    } catch (const std::exception& e) {
      qWarning().noquote() << "[agents] approval presenter failed:" << e.what();
    }
    // A cancel may have answered first; a later answer changes nothing.
    if (!done->isClosed()) {
      done->add(answer);
      done->close();
    }
  };
  // Detached, so that a cancel can answer in the person's place while the presenter is still
  // showing the question.
  platform::detach(ask(run->callbacks.presenter, taskId, index, completion), "agent approval");
  auto waiting = completion->next();
  const std::optional<ApprovalOutcome> answer = co_await waiting;
  // A cancel may have cleared the map meanwhile, and the index may belong to another question by
  // now: the entry is erased only if it is still this one.
  if (auto it = run->approvals.find(index); it != run->approvals.end() && it->second == completion)
    run->approvals.erase(it);
  if (auto pending = _pendingApprovals.find(taskId); pending != _pendingApprovals.end()) {
    pending->second.erase(index);
    if (pending->second.empty()) _pendingApprovals.erase(pending);
  }
  // A channel closed without an answer counts as a refusal.
  co_return answer.value_or(ApprovalOutcome::deny);
}

// Asks a run to stop; an unknown or finished task is ignored. The task is not marked here:
// `driveRun` ends the stream, and `settle` then stores and publishes the final status.
void AgentRuntime::cancel(const QString& taskId) {
  const auto it = _active.find(taskId);
  if (it == _active.end()) return;
  // Holds the run itself, so it survives even if its entry in `_active` goes away during the steps
  // below.
  auto run = it->second;
  // Set before anything is woken: what resumes must already see the cancel, so that it starts no
  // new call and `driveRun` records a cancelled step rather than an error.
  run->stops->cancelled = true;
  for (auto& [index, completion] : run->approvals) {
    if (completion->isClosed()) continue;
    completion->add(ApprovalOutcome::deny);
    completion->close();
  }
  run->approvals.clear();
  _pendingApprovals.erase(taskId);
  // The driver stops waiting on its model or tool call now (on the next turn of the event
  // loop); the calls themselves are told to stop and end on their own.
  run->stops->stopAll(AgentRunStopped::Why::cancelled);
  // The token stops this run's own local generation, if it has one; the person's chat reply
  // or an API request on the engine goes on.
  agentCancelLater(run->cancelToken);
}

// Hands out a copy, which stays valid after the question is answered. Once that has happened, or
// the task was cancelled, there is nothing to find.
std::optional<PendingApproval> AgentRuntime::pendingApprovalFor(const QString& taskId, int approvalIndex) const {
  const auto task = _pendingApprovals.find(taskId);
  if (task == _pendingApprovals.end()) return std::nullopt;
  const auto approval = task->second.find(approvalIndex);
  if (approval == task->second.end()) return std::nullopt;
  return approval->second;
}

// The runtime keeps only a weak reference: the caller must hold on to the channel or the updates
// stop. Earlier updates are not replayed.
std::shared_ptr<StreamChannel<AgentTask>> AgentRuntime::taskUpdates() {
  auto channel = StreamChannel<AgentTask>::create();
  _updateListeners.push_back(channel);
  return channel;
}

void AgentRuntime::publish(const AgentTask& task) {
  // Channels their readers have let go of are cleared out here, so the list does not grow with
  // each reader that came and went.
  std::erase_if(_updateListeners, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : _updateListeners)
    if (auto listener = weak.lock()) listener->add(task);
}

// For an active run the channel first gets the steps so far, then new ones until the run ends. For
// other tasks it gets the stored steps and is closed at once; a failed read arrives as the
// channel's error. The caller must hold the channel, since the run keeps a weak reference.
std::shared_ptr<StreamChannel<AgentStep>> AgentRuntime::stepsFor(const QString& taskId) {
  auto channel = StreamChannel<AgentStep>::create();
  if (const auto it = _active.find(taskId); it != _active.end()) {
    // The copy and the subscription happen together, with nothing in between.
    for (const auto& step : it->second->steps) channel->add(step);
    it->second->listeners.push_back(channel);
    return channel;
  }
  try {
    for (const auto& step : _persistence.loadSteps(taskId)) channel->add(step);
    channel->close();
  } catch (...) {
    channel->addError(std::current_exception());
  }
  return channel;
}

QList<AgentTask> AgentRuntime::listTasks() {
  QStringList ids = _persistence.listTaskIds();
  // Cut before archived tasks are left out, so fewer than 50 may come back: of 120 ids the last 50
  // are read, and if 10 of those are archived, 40 are listed.
  if (ids.size() > 50) ids = ids.mid(ids.size() - 50);
  QList<AgentTask> out;
  for (auto it = ids.crbegin(); it != ids.crend(); ++it) {
    try {
      if (auto task = _persistence.loadTask(*it); task && !task->archived) out.append(*task);
    } catch (const AgentRecordError& e) {
      qWarning().noquote() << "[agents] task" << *it << "cannot be read and is left as stored:" << e.message();
    }
  }
  return out;
}

QList<AgentTask> AgentRuntime::listArchivedTasks() {
  const QStringList ids = _persistence.listTaskIds();
  QList<AgentTask> out;
  // The limit counts archived tasks found, not ids read, so the search goes on through older ids
  // until it has 200 or runs out.
  for (auto it = ids.crbegin(); it != ids.crend() && out.size() < 200; ++it) {
    try {
      if (auto task = _persistence.loadTask(*it); task && task->archived) out.append(*task);
    } catch (const AgentRecordError& e) {
      qWarning().noquote() << "[agents] task" << *it << "cannot be read and is left as stored:" << e.message();
    }
  }
  return out;
}

// Adds the result preview and outcome to a finished task stored without a preview, working them
// out from its steps. Tasks that have one, or are not finished, come back unchanged.
AgentTask AgentRuntime::fillResult(const AgentTask& task) {
  const bool finished = task.status == TaskStatus::done || task.status == TaskStatus::error ||
                        task.status == TaskStatus::cancelled || task.status == TaskStatus::interrupted;
  if (task.resultPreview || !finished) return task;
  // A task filled before is answered from memory, without reading its steps again.
  if (const auto it = _backfills.constFind(task.id); it != _backfills.constEnd()) return *it;
  const TaskResult result = taskResultFromSteps(_persistence.loadSteps(task.id));
  AgentTaskChanges changes{.resultPreview = result.preview};
  changes.outcome = result.outcome;
  const AgentTask filled = task.copyWith(changes);
  _backfills.insert(task.id, filled);
  // Loads the record anew and changes just the two result fields, so a version saved since `task`
  // was read is not overwritten with old values.
  if (auto stored = _persistence.loadTask(task.id); stored && !stored->resultPreview)
    _persistence.saveTask(stored->copyWith(changes));
  return filled;
}

// A running or queued task is left alone without an error. Otherwise listeners get the record as
// it now stands in the store.
void AgentRuntime::archiveTask(const QString& taskId) {
  if (const auto it = _active.find(taskId); it != _active.end() && (it->second->task.status == TaskStatus::running ||
                                                                    it->second->task.status == TaskStatus::queued))
    return;
  _persistence.archiveTask(taskId);
  if (auto task = _persistence.loadTask(taskId)) publish(*task);
}

void AgentRuntime::deleteTask(const QString& taskId) {
  if (const auto it = _active.find(taskId); it != _active.end() && (it->second->task.status == TaskStatus::running ||
                                                                    it->second->task.status == TaskStatus::queued))
    return;
  _persistence.deleteTask(taskId);
  // The record is gone, but listeners are sent whole tasks: they get a bare one with the id,
  // marked cancelled and archived.
  AgentTask marker;
  marker.id = taskId;
  marker.status = TaskStatus::cancelled;
  marker.createdAt = AgentTime::now();
  marker.archived = true;
  publish(marker);
}

// True once `driveRun` has counted a run of this skill; being launched is not enough.
bool AgentRuntime::skillHasRunBefore(const QString& skillId) const {
  return platform::Preferences::instance().getInt(agentRunSkillCountKey(skillId), 0) > 0;
}

}  // namespace corvelle::app
