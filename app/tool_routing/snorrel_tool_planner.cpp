/*
 * Plans the tool calls for one request by sending the eligible tool schemas to the router engine
 * and checking what comes back. plan() wraps planOrThrow(), which calls ask() once, and a second
 * time with a shorter tool list if the first reply proposes nothing and a tool group fits the
 * request. The proposed calls are then checked against the allowlist, repaired and stripped of
 * repeats. The first call that fails a check discards the whole plan, and what is thrown on the
 * way becomes an escalation.
 */
#include "tool_routing/snorrel_tool_planner.h"

#include "agents/model/ecma_regex.h"
#include "platform/callback_awaiter.h"
#include "tool_routing/snorrel_argument_repair.h"
#include "tool_routing/snorrel_tool_retrieval.h"
#include "tools/tool_schemas.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace corvelle::app {

namespace {

// An engine operation that reported an error.
struct EngineError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using CompleteResult = std::pair<std::optional<SnorrelResponse>, std::optional<QString>>;

// Builds a plan without calls. The two defaulted arguments stay empty for failures that come
// before the engine was given any tools.
SnorrelPlan escalated(SnorrelEscalation kind, QString reason, QStringList offered = {}, QString routeNote = {}) {
  SnorrelPlan plan;
  plan.escalate = true;
  plan.escalation = kind;
  plan.reason = std::move(reason);
  plan.offered = std::move(offered);
  plan.routeNote = std::move(routeNote);
  return plan;
}

nlohmann::ordered_json schemaArray(const std::vector<ToolArgs>& schemas) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const ToolArgs& schema : schemas) array.push_back(schema);
  return array;
}

// An error that is missing and one that is present but empty both get the general text, so the
// reason is never blank.
QString failureReason(const SnorrelResponse& reply) {
  const QString error = reply.error.value_or(QString());
  return error.isEmpty() ? QStringLiteral("engine reported failure") : error;
}

}  // namespace

// Needs a valid date and time: QDate::dayOfWeek() runs from 1 for Monday to 7 for Sunday, hence
// the minus one below, but gives 0 for an invalid date, which would index before the array.
QString SnorrelToolPlanner::systemFactsFor(const QDateTime& now) {
  static const char* const weekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  const QDate date = now.date();
  const QTime time = now.time();
  const auto p = [](int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
  return QStringLiteral("date: ") + QString::number(date.year()) + QLatin1Char('-') + p(date.month()) +
         QLatin1Char('-') + p(date.day()) + QLatin1Char(' ') + QString::fromUtf8(weekdays[date.dayOfWeek() - 1]) +
         QLatin1Char(' ') + p(time.hour()) + QLatin1Char(':') + p(time.minute()) +
         QStringLiteral("; locale: en-US; device: phone");
}

// Two calls with the same key count as one. For send_email, {"to": "Ann. "} is trimmed to "Ann.",
// loses its full stop and is lowercased, which gives send_email(to=ann), the same key as for
// {"to": "ann"}. Values that are not strings are compared by their JSON text.
QString SnorrelToolPlanner::callKey(const QString& tool, const ToolArgs& arguments) {
  static const QRegularExpression tail =
      ecmaRegex(QStringLiteral(R"([\s.,;:!?]+$)"), QRegularExpression::NoPatternOption, EcmaFlag::dollarEndOnly);
  QStringList parts;
  if (arguments.is_object()) {
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
      QString value =
          it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString::fromStdString(it->dump());
      value = value.trimmed().remove(tail).toLower();
      parts.append(QString::fromStdString(it.key()) + QLatin1Char('=') + value);
    }
  }
  // Sorting by the name before the first '=' makes the key independent of argument order: b=2,a=1
  // and a=1,b=2 both end as a=1,b=2.
  std::sort(parts.begin(), parts.end(), [](const QString& a, const QString& b) {
    return a.section(QLatin1Char('='), 0, 0) < b.section(QLatin1Char('='), 0, 0);
  });
  return tool + QLatin1Char('(') + parts.join(QLatin1Char(',')) + QLatin1Char(')');
}

// One round with the engine: bind the facts and tools, reset, then complete. The parameters are
// taken by value because the coroutine suspends twice and a caller's temporaries could be gone by
// then.
QCoro::Task<SnorrelResponse> SnorrelToolPlanner::ask(QString facts, nlohmann::ordered_json tools, QString request) {
  SnorrelBackend& backend = _backend;
  auto bound = platform::awaitCallback<std::optional<QString>>(
      [&backend, facts, tools](std::function<void(std::optional<QString>)> done) {
        backend.bind(facts, tools, std::move(done));
      });
  const std::optional<QString> bindError = co_await bound;
  if (bindError) throw EngineError(bindError->toStdString());
  // The engine serves its commands in the order they were sent, so the query follows the reset
  // at once: no round trip to this thread in between.
  backend.reset([] {});
  auto completed =
      platform::awaitCallback<CompleteResult>([&backend, request](std::function<void(CompleteResult)> done) {
        backend.complete(request,
                         [done = std::move(done)](std::optional<SnorrelResponse> reply, std::optional<QString> error) {
                           done(CompleteResult{std::move(reply), std::move(error)});
                         });
      });
  CompleteResult result = co_await completed;
  // An error wins even when a reply came with it. A reply whose success is false is not an error
  // here; planOrThrow() judges that.
  if (result.second) throw EngineError(result.second->toStdString());
  if (!result.first) throw EngineError("the engine gave no reply");
  co_return std::move(*result.first);
}

QCoro::Task<SnorrelPlan> SnorrelToolPlanner::plan(QStringList allowed, QString request, QSet<QString> knownKbIds,
                                                  QDateTime now) {
  try {
    auto planned = planOrThrow(allowed, request, knownKbIds, now);
    // The await has to stay inside the try block, because an exception from planOrThrow() surfaces
    // here and not where the task was created.
    co_return co_await std::move(planned);
  } catch (const std::exception& e) {
    co_return escalated(SnorrelEscalation::exception, QString::fromUtf8(e.what()));
  } catch (...) {
    co_return escalated(SnorrelEscalation::exception, QStringLiteral("unknown failure"));
  }
}

QCoro::Task<SnorrelPlan> SnorrelToolPlanner::planOrThrow(QStringList allowed, QString request, QSet<QString> knownKbIds,
                                                         QDateTime now) {
  if (!_backend.isAvailable())
    co_return escalated(SnorrelEscalation::engineUnavailable, QStringLiteral("Snorrel engine unavailable"));
  const std::vector<ToolArgs> schemas = SnorrelToolSchemas::forTools(allowed);
  if (schemas.empty())
    co_return escalated(SnorrelEscalation::noEligibleTools, QStringLiteral("no Snorrel-eligible tools allowed"));

  const QString facts = systemFactsFor(now);
  QStringList offered = SnorrelToolSchemas::eligibleNames(allowed);
  QString routeNote = QStringLiteral("full allowlist");
  auto first = ask(facts, schemaArray(schemas), request);
  SnorrelResponse reply = co_await std::move(first);
  if (!reply.success) co_return escalated(SnorrelEscalation::engineFailure, failureReason(reply), offered, routeNote);

  // A list within the render limit would come back from route() unchanged, so a retry could only
  // repeat the same question.
  if (reply.calls.isEmpty() && offered.size() > SnorrelToolRetrieval::kRenderLimit) {
    const ToolRoute route = SnorrelToolRetrieval::route(offered, request);
    const std::vector<ToolArgs> routed = SnorrelToolSchemas::forTools(route.tools);
    // Retry only when a group was really chosen and the list got shorter. The word-based fallback
    // of route() leaves groups empty and so never causes a second round.
    if (!route.groups.isEmpty() && !routed.empty() && routed.size() < schemas.size()) {
      // Both are replaced before the engine is asked again, so an escalation after the retry
      // reports the list that this retry used.
      offered = SnorrelToolSchemas::eligibleNames(route.tools);
      routeNote = QStringLiteral("retry after empty: ") + route.note;
      auto retry = ask(facts, schemaArray(routed), request);
      reply = co_await std::move(retry);
      if (!reply.success)
        co_return escalated(SnorrelEscalation::engineFailure, failureReason(reply), offered, routeNote);
    }
  }
  if (reply.calls.isEmpty())
    co_return escalated(SnorrelEscalation::emptyCall, QStringLiteral("Snorrel proposed no call"), offered, routeNote);

  SnorrelPlan plan;
  QSet<QString> seen;
  for (const SnorrelCall& call : reply.calls) {
    // Checked against the whole allowlist, not the list last offered: after a retry with fewer
    // tools, a call to another allowed tool still passes.
    if (!allowed.contains(call.name))
      co_return escalated(
          SnorrelEscalation::unallowedTool,
          QStringLiteral("Snorrel chose \"") + call.name + QStringLiteral("\", which this turn may not call"), offered,
          routeNote);
    const RepairResult repaired = SnorrelArgumentRepair::repair(call.arguments, knownKbIds, now, call.name);
    if (repaired.failed) co_return escalated(SnorrelEscalation::repairFailed, repaired.reason, offered, routeNote);
    // The key is built from the repaired arguments, so calls that become equal only through repair
    // are also merged. The first one keeps its place.
    const QString key = callKey(call.name, repaired.arguments);
    if (seen.contains(key)) continue;
    seen.insert(key);
    plan.calls.append(PlannedCall{call.name, repaired.arguments, SnorrelToolSchemas::composedArgFor(call.name)});
  }
  plan.confidence = reply.confidence;
  plan.ungrounded = reply.ungrounded;
  plan.offered = offered;
  plan.routeNote = routeNote;
  co_return plan;
}

}  // namespace corvelle::app
