/*
 * Takes a tool call through a fixed row of checks, runs it against a time limit and turns the
 * outcome into a ToolResult. The checks throw a local Refusal, which has its own catch clause;
 * errors of the tool itself end in the other clauses, and only successes and refusals are logged.
 * History, spacing times, success counts, time limit and clock sit in one process-wide state
 * without a lock, so calls on the UI thread interleave only where executeTool awaits. The tool's
 * outcome comes back through a CallOutcome shared by the waiting call and the running one.
 */
#include "tools/tool_executor.h"

#include "platform/detach.h"
#include "platform/preferences.h"
#include "telemetry/firebase_analytics_manager.h"
#include "tools/tool_http.h"
#include "tools/tool_prefs.h"

#include <QCoroSignal>
#include <QHash>

#include <deque>
#include <exception>

namespace corvelle::app {

namespace {

struct ExecutorState {
  std::deque<QDateTime> history;  // admitted calls of the last hour, oldest first
  QHash<QString, QDateTime> lastExecutionTime;
  // A vector, not a hash, so that the statistics list tools in a stable order.
  std::vector<std::pair<QString, qint64>> executionCount;  // first success order
  std::chrono::milliseconds timeLimit = ToolExecutor::kTimeLimit;
  std::function<QDateTime()> clock;
};

// A function-local static, so a reference to it stays valid across every co_await in executeTool.
ExecutorState& state() {
  static ExecutorState s;
  return s;
}

QDateTime now() { return state().clock ? state().clock() : QDateTime::currentDateTime(); }

// A refusal before or around the call; its message becomes the result's error.
struct Refusal {
  QString message;
};

// Where a started call leaves its outcome; `finished` fires once it is there.
class CallOutcome : public QObject {
  Q_OBJECT
 public:
  bool done = false;
  QString text;
  std::exception_ptr error;
 Q_SIGNALS:
  // The class is defined in a .cpp, so this signal depends on the include of tool_executor.moc at
  // the end.
  void finished();
};

// Parameters are taken by value because this coroutine can outlive executeTool after a time-out;
// its shared_ptr then keeps the outcome alive for the late write. Exceptions are stored, so none
// reaches the detached task.
QCoro::Task<> runCall(ToolPtr tool, ToolArgs arguments, std::shared_ptr<CallOutcome> outcome) {
  try {
    outcome->text = co_await tool->call(std::move(arguments));
  } catch (...) {
    outcome->error = std::current_exception();
  }
  // Set before the signal, since the waiter resumes on `finished` and then tests this flag.
  outcome->done = true;
  Q_EMIT outcome->finished();
}

QString enabledToolNames() {
  QStringList names;
  for (const auto& t : ToolRegistry::instance().getEnabledTools()) names << t->name;
  return names.join(QStringLiteral(", "));
}

void logOutcome(bool success, const QString& name, std::optional<qint64> durationMs,
                std::optional<QString> errorMessage) {
  // Shortens only this copy; the ToolResult keeps the full message.
  if (errorMessage) *errorMessage = errorMessage->left(100);
  FirebaseAnalyticsManager::instance().logToolExecuted(success, name, durationMs, errorMessage);
}

}  // namespace

QCoro::Task<ToolResult> ToolExecutor::executeTool(QString name, ToolArgs arguments, ToolConfirmation confirm) {
  // Taken at entry, so the logged duration includes the time the person needs to confirm.
  const QDateTime started = now();
  // Null, an array or a bare value becomes {}, so the tool is handed an object in every case.
  if (!arguments.is_object()) arguments = ToolArgs::object();
  auto& registry = ToolRegistry::instance();
  auto& s = state();
  std::optional<QString> refusal;
  ToolPtr tool;
  try {
    tool = registry.getTool(name);
    if (!tool) {
      throw Refusal{
          QStringLiteral("Tool \"%1\" not found. The model may have hallucinated this tool. Available tools: %2")
              .arg(name, enabledToolNames())};
    }
    if (!registry.isToolEnabled(name)) {
      throw Refusal{
          QStringLiteral("Tool \"%1\" is currently disabled. Enable it in Settings > Tools to use it.").arg(name)};
    }
    // Spacing: only after a success of the same tool.
    const QDateTime current = now();
    if (const auto last = s.lastExecutionTime.find(name); last != s.lastExecutionTime.end()) {
      // A success 200 ms ago gives a refusal that asks for another 300 ms. This check comes before
      // the hourly one, so a call made too soon takes no slot.
      const qint64 elapsedMs = last->msecsTo(current);
      if (elapsedMs < kSpacing.count()) {
        throw Refusal{
            QStringLiteral("Tool \"%1\" was called too quickly. Please wait %2ms before using this tool again. "
                           "This prevents overwhelming external services.")
                .arg(name)
                .arg(kSpacing.count() - elapsedMs)};
      }
    }
    // Hourly cap over admitted calls only, so a refused call never pushes the window further.
    const QDateTime windowStart = current.addSecs(-3600);
    while (!s.history.empty() && s.history.front() < windowStart) s.history.pop_front();
    // An entry exactly one hour old still counts. With 100 entries left in the window, the next
    // call is refused until the oldest has dropped out.
    if (static_cast<int>(s.history.size()) >= kHourlyLimit) {
      throw Refusal{
          QStringLiteral("Hourly tool usage limit reached (100 calls). This limit prevents excessive API "
                         "usage. Please wait an hour and try again.")};
    }
    // No co_await lies between the size check and this push, so two interleaved calls cannot both
    // take the last slot. The slot is taken before the question to the person, and a cancelled or
    // failed call keeps it.
    s.history.push_back(current);

    // Anything that sends the person's words off the machine asks first, as the tools page
    // promises, unless the person chose "always allow" for it.
    if (tool->requiresConfirmation || tool->requiresNetwork) {
      auto allowedTask = ToolApprovalPrefs::isAlwaysAllowed(name);
      const bool alwaysAllowed = co_await std::move(allowedTask);
      if (!alwaysAllowed) {
        // Without a `confirm` callback the answer stays no, so a caller that cannot ask can run
        // only tools that need no question or are always allowed.
        bool yes = false;
        if (confirm) {
          auto answer = confirm(name, arguments);
          yes = co_await std::move(answer);
        }
        if (!yes) throw Refusal{QStringLiteral("User cancelled tool execution: ") + name};
      }
    }

    // The call runs on its own; it is stopped through its token when the limit passes first.
    auto outcome = std::make_shared<CallOutcome>();
    auto token = std::make_shared<ToolCancelToken>();
    {
      // The scope covers just the start of the call, up to its first suspension, and ends before
      // the wait below.
      ToolCancelToken::Scope scope(token);
      platform::detach(runCall(tool, arguments, outcome), "tool call");
    }
    // A QCoro task starts at once, so a tool that never suspends has already finished and emitted
    // its signal. Waiting for that signal now would last the whole time limit.
    if (!outcome->done) {
      // qCoro keeps a reference to the signal: it must outlive the wait.
      auto signal = &CallOutcome::finished;
      auto waiting = qCoro(outcome.get(), signal, s.timeLimit);
      co_await std::move(waiting);
    }
    // The flag decides, not the result of the wait. After cancel() this method no longer looks at
    // the outcome, whatever the tool still does.
    if (!outcome->done) {
      token->cancel();
      throw Refusal{QStringLiteral("Tool \"%1\" timed out after %2 seconds. This may be due to slow network "
                                   "connection or the tool is taking too long to respond. Try again or check your "
                                   "internet connection.")
                        .arg(name)
                        .arg(std::chrono::duration_cast<std::chrono::seconds>(s.timeLimit).count())};
    }
    // Rethrown inside the try, so the tool's own error picks its wording in the catch clauses
    // below.
    if (outcome->error) std::rethrow_exception(outcome->error);

    const QDateTime finished = now();
    // Written on success alone: a tool that failed may be tried again at once.
    s.lastExecutionTime[name] = finished;
    auto count =
        std::find_if(s.executionCount.begin(), s.executionCount.end(), [&](const auto& e) { return e.first == name; });
    if (count == s.executionCount.end())
      s.executionCount.emplace_back(name, 1);
    else
      ++count->second;
    logOutcome(true, name, started.msecsTo(finished), std::nullopt);
    ToolResult result;
    result.toolName = name;
    result.arguments = arguments;
    result.result = outcome->text;
    result.timestamp = finished;
    co_return result;
  } catch (const Refusal& r) {
    refusal = r.message;
  } catch (const ToolError& e) {
    switch (e.kind()) {
      case ToolError::Kind::format:
        refusal = QStringLiteral(
                      "Invalid data format received from \"%1\". The tool may have returned unexpected data. Error: %2")
                      .arg(name, e.message());
        break;
      case ToolError::Kind::timeout:
        refusal =
            QStringLiteral("Tool \"%1\" took too long to respond. Check your internet connection or try again later.")
                .arg(name);
        break;
      default:
        refusal =
            QStringLiteral("Tool \"%1\" encountered an error: %2. This may be a temporary issue, please try again.")
                .arg(name, e.textForm());
    }
    co_return ToolResult::failure(name, arguments, *refusal);
  } catch (const nlohmann::json::exception& e) {
    // Reading JSON the tool received, or a value of the wrong type.
    const bool parse = dynamic_cast<const nlohmann::json::parse_error*>(&e) != nullptr;
    if (parse) {
      refusal = QStringLiteral(
                    "Invalid data format received from \"%1\". The tool may have returned unexpected data. Error: %2")
                    .arg(name, QString::fromUtf8(e.what()));
    } else {
      refusal = QStringLiteral("Tool \"%1\" encountered an error: %2. This may be a temporary issue, please try again.")
                    .arg(name, QString::fromUtf8(e.what()));
    }
    co_return ToolResult::failure(name, arguments, *refusal);
  } catch (const std::exception& e) {
    refusal = QStringLiteral("Tool \"%1\" encountered an error: %2. This may be a temporary issue, please try again.")
                  .arg(name, QString::fromUtf8(e.what()));
    co_return ToolResult::failure(name, arguments, *refusal);
  } catch (...) {
    refusal = QStringLiteral(
                  "Tool \"%1\" encountered an error: Unknown error. This may be a temporary issue, please try again.")
                  .arg(name);
    co_return ToolResult::failure(name, arguments, *refusal);
  }
  // Only refusals get here: they are logged with their message.
  logOutcome(false, name, std::nullopt, refusal);
  co_return ToolResult::failure(name, arguments, *refusal);
}

nlohmann::ordered_json ToolExecutor::getStatistics() {
  const auto& s = state();
  qint64 total = 0;
  nlohmann::ordered_json byTool = nlohmann::ordered_json::object();
  // Two tools with 3 and 1 successes give total_executions 4 and tools_executed 2. Failed and
  // refused calls appear in neither.
  for (const auto& [name, count] : s.executionCount) {
    total += count;
    byTool[name.toStdString()] = count;
  }
  nlohmann::ordered_json last = nlohmann::ordered_json::object();
  // Walks the counts again instead of the hash, so both objects list the tools in the same order.
  for (const auto& [name, count] : s.executionCount) {
    Q_UNUSED(count);
    if (const auto it = s.lastExecutionTime.find(name); it != s.lastExecutionTime.end())
      last[name.toStdString()] = toolTimestampText(*it).toStdString();
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["total_executions"] = total;
  out["tools_executed"] = static_cast<qint64>(s.executionCount.size());
  out["executions_by_tool"] = std::move(byTool);
  out["last_execution_times"] = std::move(last);
  return out;
}

QCoro::Task<> ToolExecutor::clearAllAlwaysAllow() {
  auto& prefs = platform::Preferences::instance();
  // Only keys with the approval prefix go; other preferences in the same store are left alone.
  const QString prefix = QString::fromLatin1(ToolApprovalPrefs::kPrefix);
  for (const QString& key : prefs.getKeys())
    if (key.startsWith(prefix)) prefs.remove(key);
  co_return;
}

// Also puts back the real clock and the default limit, so no test setting carries over.
void ToolExecutor::resetForTesting() {
  auto& s = state();
  s.history.clear();
  s.lastExecutionTime.clear();
  s.executionCount.clear();
  s.timeLimit = kTimeLimit;
  s.clock = nullptr;
}

void ToolExecutor::setTimeLimitForTesting(std::chrono::milliseconds limit) { state().timeLimit = limit; }

void ToolExecutor::setClockForTesting(std::function<QDateTime()> clock) { state().clock = std::move(clock); }

int ToolExecutor::admittedInWindowForTesting() { return static_cast<int>(state().history.size()); }

}  // namespace corvelle::app

#include "tool_executor.moc"
