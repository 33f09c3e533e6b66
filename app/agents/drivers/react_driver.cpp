/*
 * Drives a task as a loop: ask the model for its next move, run the tool calls it names, put the
 * observations into the session and evaluate the goal again. The tools offered are fixed once per
 * run from the task's allowlist, the wording of the request and the context window. Counters and
 * sets local to `run` turn repeats, failures and finished writes into hints in the session and, in
 * grammar mode, into withdrawn tools or a forced finish. A claimed Done is checked against the
 * goal and may be sent back a limited number of times before it ends the run.
 */
#include "agents/drivers/react_driver.h"

#include "agents/agent_app_signatures.h"

#include "agents/agent_session.h"
#include "agents/drivers/plan_driver.h"
#include "agents/model/agent_model_output.h"
#include "agents/model/agent_prompt_builder.h"
#include "agents/model/agent_remote_invoker.h"
#include "agents/model/agent_system_prompt.h"
#include "agents/model/react_grammar.h"
#include "agents/untrusted_content.h"

#include <QElapsedTimer>
#include <QRegularExpression>

#include <stdexcept>

namespace corvelle::app {

using json = nlohmann::ordered_json;

namespace {

// `pattern` is matched without regard to case against the title and goal statement. Most patterns
// are anchored only at the front, so "texting" matches `text` but "context" does not; a closing
// `\b`, as in `maps?\b`, also keeps "mapping" out.
struct OutwardTool {
  const char* name;
  const char* pattern;
};

// Tools that act on the world outside the app, offered to an ad-hoc task only when its
// request names their kind.
const OutwardTool kReactOutwardTools[] = {
    {"open_url", R"(\bopen\b|https?://|www\.|\bwebsite|\blink)"},
    {"send_sms", R"(\b(sms|text|message))"},
    {"send_sms_intent", R"(\b(sms|text|message))"},
    {"send_email", R"(\b(e-?mail))"},
    {"share_text", R"(\b(share))"},
    {"create_contact", R"(\b(contact))"},
    {"create_calendar_event", R"(\b(calendar|event|meeting|appointment))"},
    {"set_ringer_mode", R"(\b(ringer|ring|silent|vibrat|mute|sound))"},
    {"flashlight_on", R"(\b(flash ?light|torch))"},
    {"flashlight_off", R"(\b(flash ?light|torch))"},
    {"take_photo", R"(\b(photo|picture|camera|selfie))"},
    {"open_wifi_settings", R"(\b(wi-?fi))"},
    {"show_on_map", R"(\b(maps?\b|navigate|directions|route))"},
    {"http_post", R"(\b(post|webhook|submit))"},
    {"clipboard_write", R"(\b(clipboard|copy))"},
};

// These are the tools `fitToWindow` leaves out first when the context window is small.
const QSet<QString>& reactHeavyTools() {
  static const QSet<QString> tools = {"wiki_write",     "wiki_ingest",  "app_create", "skill_create",
                                      "schedule_check", "kb_add_chunk", "http_post",  "mem0_add_memory"};
  return tools;
}

const QStringList& reactHeavyOrder() {
  static const QStringList tools = {"wiki_write",     "wiki_ingest",  "app_create", "skill_create",
                                    "schedule_check", "kb_add_chunk", "http_post",  "mem0_add_memory"};
  return tools;
}

// Success of one of these counts as a write: it starts the count of calls since the last write
// and, except for notify_user and mkdir, sets `wroteSomething`. A tool that changes something but
// is missing here, and has no suffix known to `isEffectTool`, is treated as a mere lookup.
const QSet<QString>& reactEffectTools() {
  static const QSet<QString> tools = {"write_file",
                                      "create_file",
                                      "mkdir",
                                      "rename",
                                      "move",
                                      "delete",
                                      "edit_file",
                                      "apply_patch",
                                      "download_file",
                                      "mem0_add_memory",
                                      "memory_remember",
                                      "kb_add_chunk",
                                      "wiki_write",
                                      "wiki_ingest",
                                      "http_post",
                                      "clipboard_write",
                                      "share_text",
                                      "send_sms",
                                      "send_email",
                                      "send_sms_intent",
                                      "create_contact",
                                      "create_calendar_event",
                                      "set_ringer_mode",
                                      "flashlight_on",
                                      "flashlight_off",
                                      "take_photo",
                                      "app_create",
                                      "schedule_check",
                                      "schedule_cancel",
                                      "schedule_reminder",
                                      "notify_user",
                                      "skill_create"};
  return tools;
}

// Arguments that carry the payload of a call rather than its destination; they are left out of
// write targets and log lines.
const QSet<QString>& reactBulkyKeys() {
  static const QSet<QString> keys = {"content", "body", "text", "html", "instructions", "edits", "find", "replace"};
  return keys;
}

// Only top-level keys are filtered, so a bulky key nested in another value stays. Arguments that
// are not an object give `{}`.
json reactWithoutBulky(const ToolArgs& arguments) {
  json out = json::object();
  if (!arguments.is_object()) return out;
  for (auto it = arguments.begin(); it != arguments.end(); ++it)
    if (!reactBulkyKeys().contains(QString::fromStdString(it.key()))) out[it.key()] = it.value();
  return out;
}

// The limit is counted before the ellipsis is added, so a shortened line can be one character
// longer than `limit`.
QString reactOneLine(const QString& text, qsizetype limit) {
  static const QRegularExpression spaces(QStringLiteral(R"(\s+)"), QRegularExpression::UseUnicodePropertiesOption);
  QString line = QString(text).replace(spaces, QStringLiteral(" ")).trimmed();
  if (line.size() > limit) line = agentTextPrefix(line, limit) + QChar(0x2026);
  return line;
}

QString reactJson(const json& value) { return QString::fromStdString(value.dump()); }

// Calls are compared as text, and the JSON type keeps insertion order, so the same arguments in
// another key order make a different key. Non-object arguments count as `{}`, just as they do when
// the call is executed.
QString reactCallKey(const QString& tool, const ToolArgs& arguments) {
  return tool + reactJson(arguments.is_object() ? arguments : json::object());
}

}  // namespace

AgentDriverFactory agentDriverFactory() {
  return [](AgentDriverContext context) -> std::unique_ptr<AgentDriver> {
    if (context.boundPlan.isEmpty()) return std::make_unique<ReActDriver>(std::move(context));
    // The plan and the cancel callback are copied out before `context` is moved into the ReAct
    // driver; reading them from it afterwards would find moved-from values. Both drivers thus
    // watch the same cancel signal.
    QList<PlannedAction> plan = context.boundPlan;
    std::function<bool()> isCancelled = context.isCancelled;
    return std::make_unique<PlanDriver>(std::move(plan), std::make_unique<ReActDriver>(std::move(context)),
                                        std::move(isCancelled));
  };
}

ReActDriver::ReActDriver(AgentDriverContext context) : _context(std::move(context)) {}

// A goal without criteria yields an empty list, where 0 of 0 passed counts as fully achieved. One
// pass out of three is partial, none out of three is not achieved.
GoalOutcome ReActDriver::outcomeFrom(const QList<CriterionStatus>& statuses) {
  const auto passed =
      std::count_if(statuses.begin(), statuses.end(), [](const CriterionStatus& s) { return s.passed; });
  if (passed == statuses.size()) return GoalOutcome::fullyAchieved;
  return passed > 0 ? GoalOutcome::partiallyAchieved : GoalOutcome::notAchieved;
}

bool ReActDriver::isEffectTool(const QString& tool) {
  if (reactEffectTools().contains(tool)) return true;
  // The data actions of mini apps: "<app>_add", "<app>_set"…
  const qsizetype underscore = tool.lastIndexOf(QLatin1Char('_'));
  // A name needs at least one character before its last underscore: "notes_add" is an effect tool,
  // while "_add" and "add" are not.
  if (underscore < 1) return false;
  static const QSet<QString> actions = {"add", "append", "update", "set", "delete"};
  return actions.contains(tool.mid(underscore + 1));
}

// Identifies what a call writes to, not what it writes: two write_file calls with the same path
// but different `content` share one target, so the second is no new write in `run`.
QString ReActDriver::writeTarget(const QString& tool, const ToolArgs& arguments) {
  return tool + reactJson(reactWithoutBulky(arguments));
}

QString ReActDriver::toolLogLine(const QString& tool, const ToolArgs& arguments, const ToolResult& observation) {
  const QString args = reactOneLine(reactJson(reactWithoutBulky(arguments)), 100);
  const QString said = observation.success ? observation.result : observation.error.value_or(QString());
  // A failure gets slightly more room than a success, 140 characters against 120.
  const qsizetype limit = observation.success ? 120 : 140;
  QString shown;
  // The judge reads outside text only inside a whole fence: an existing fence is taken off
  // before the cut and put back round what is left, so the cut never drops its end.
  static const QString endMarker = QStringLiteral("[END UNTRUSTED]");
  // (A failure of such a tool comes fenced from the registry already; its output does not.)
  if ((observation.success && UntrustedContent::isUntrusted(tool)) || said.contains(QStringLiteral("[UNTRUSTED"))) {
    QString body = said.trimmed();
    if (body.startsWith(QStringLiteral("[UNTRUSTED ")) && body.endsWith(endMarker)) {
      const qsizetype headerEnd = body.indexOf(QLatin1Char('\n'));
      // Keeps what lies between the header line and the end marker. With a 13-character header,
      // the body "hi" and the 15-character marker the text has 31 characters, so `mid(14, 31 - 15
      // - 13 - 1)` returns the 2 of the body. A fence without a line break has no body and gives
      // an empty text.
      body = headerEnd < 0 ? QString() : body.mid(headerEnd + 1, body.size() - endMarker.size() - headerEnd - 1);
    }
    // The inner call cuts the body before it is wrapped; the outer one puts the fence on a single
    // line and allows 200 characters more, so that the fence text fits beside a full body.
    shown = reactOneLine(UntrustedContent::wrap(tool, reactOneLine(body, limit)), limit + 200);
  } else {
    shown = reactOneLine(said, limit);
  }
  return QStringLiteral("- ") + tool + QLatin1Char(' ') + args +
         (observation.success ? QStringLiteral(" -> succeeded: ") : QStringLiteral(" -> FAILED: ")) + shown;
}

// Peels off up to three nested pairs: `<answer><b>42</b></answer>` becomes `<b>42</b>`, then `42`.
// The opening and closing names must agree and the pair must enclose the whole text, so tags
// inside a sentence stay.
QString ReActDriver::stripWrapperTags(const QString& text) {
  static const QRegularExpression wrapped(QStringLiteral(R"(^<([a-zA-Z_][\w-]*)>\s*([\s\S]*?)\s*</\1>$)"));
  QString out = text.trimmed();
  for (int i = 0; i < 3; ++i) {
    const auto m = wrapped.match(out);
    if (!m.hasMatch()) break;
    out = m.captured(2).trimmed();
  }
  return out;
}

// Decides whether `run` compacts the session and tries again or lets the exception leave the
// generator. The first form needs both the invoker's error type and its message prefix; the engine
// texts are accepted from any exception type.
bool ReActDriver::isContextOverflow(const std::exception& error) {
  // The invoker's own length check, or an engine refusing the prompt's length.
  const QString message = QString::fromUtf8(error.what());
  if (dynamic_cast<const AgentInvokerError*>(&error) && message.startsWith(QStringLiteral("Context too long")))
    return true;
  return message.contains(QStringLiteral("token ids are too long")) ||
         message.contains(QStringLiteral("INVALID_ARGUMENT"));
}

// Drops heavy tools for ad-hoc tasks with a known window of at most 4096. A request that does not
// ask for an action loses all of them. One that does keeps everything above 2048; at or below that
// it keeps just the heavy tools its wording names, or all of them when it names none. Other tools
// are never removed here, and the order is kept.
QStringList ReActDriver::fitToWindow(const QStringList& offered, const AgentTask& task, const QString& request) const {
  if (!_context.contextWindow || *_context.contextWindow > 4096 || task.source == TaskSource::skill) return offered;
  QSet<QString> allowed;
  if (AgentSystemPrompt::asksToAct(task)) {
    if (*_context.contextWindow > 2048) return offered;
    const QStringList named = WriteTools::namedBy(request);
    allowed = named.isEmpty() ? reactHeavyTools() : QSet<QString>(named.begin(), named.end());
  }
  QStringList out;
  for (const auto& tool : offered)
    if (!reactHeavyTools().contains(tool) || allowed.contains(tool)) out.append(tool);
  return out;
}

QStringList ReActDriver::offeredTools(const AgentTask& task) const {
  const QString request = task.title + QLatin1Char(' ') + task.goal.statement;
  QStringList offered;
  for (const auto& tool : task.toolAllowlist) {
    // notify_user is offered only to tasks that carry a scheduled configuration, for skills as
    // well.
    if (tool == QLatin1String("notify_user") && !task.scheduledConfigId) continue;
    // A skill's allowlist is taken without the wording test. For an ad-hoc task, "Text my sister"
    // lets send_sms through if it is on the allowlist, but not send_email.
    if (task.source != TaskSource::skill) {
      bool outward = false;
      bool named = false;
      for (const auto& o : kReactOutwardTools) {
        if (tool != QLatin1String(o.name)) continue;
        outward = true;
        const QRegularExpression pattern(QString::fromLatin1(o.pattern), QRegularExpression::CaseInsensitiveOption);
        named = pattern.match(request).hasMatch();
      }
      if (outward && !named) continue;
    }
    offered.append(tool);
  }
  return fitToWindow(offered, task, request);
}

QCoro::AsyncGenerator<AgentStep> ReActDriver::run(AgentTask task, AgentSession& session, AgentToolGate& gate) {
  QElapsedTimer clock;
  clock.start();
  const QString request = task.title + QLatin1Char(' ') + task.goal.statement;
  const QStringList offered = offeredTools(task);
  // Mini-app signatures live with the mini apps, above this area; start-up hands them in.
  const QMap<QString, QString> appSignatures = AgentAppSignatures::current();
  const bool asksToAct = AgentSystemPrompt::asksToAct(task);
  // `droppedTools` and `forceDone` change only in this mode. Otherwise the model is steered by
  // session messages alone, and the hard budgets end a run that ignores them.
  const bool grammarMode = StructuredOutputCoercer::constraintModeFor(_context.runtimeId) == ConstraintMode::Gbnf;
  const bool hasFileCriteria = std::any_of(task.goal.criteria.begin(), task.goal.criteria.end(), [](const auto& c) {
    return !std::holds_alternative<CustomLlmCheck>(c.kind);
  });
  // False for a goal without criteria, so such a goal is not handled as one that rests on model
  // checks.
  const bool allLlmChecks = !task.goal.criteria.isEmpty() && !hasFileCriteria;

  session.appendSystem(AgentSystemPrompt::build(task, offered, _context.isLiteRT, appSignatures));

  // `index` numbers the yielded steps, while `actions` counts executed calls against the step
  // budget. `formatFailures` and `compactions` start again after a round of calls;
  // `doneRejections`, the sets and `forceDone` last for the whole run.
  int index = 0;
  int actions = 0;
  int formatFailures = 0;
  int compactions = 0;
  int noProgress = 0;
  int doneRejections = 0;
  int consecutiveFailures = 0;
  int duplicateSuccesses = 0;
  std::optional<QString> lastWriteTool;
  int callsSinceWrite = 0;
  bool forceDone = false;
  bool wroteSomething = false;
  QSet<QString> succeededTools;
  QSet<QString> succeededCalls;
  QHash<QString, int> failedCalls;
  QSet<QString> droppedTools;
  QSet<QString> writeTargets;
  // Shared because the judge's callback keeps its own reference and joins the lines when it is
  // called.
  auto toolLog = std::make_shared<QStringList>();

  // Criteria already met before any work set the baseline, so they do not count as progress: if 1
  // of 3 holds here, a later round must reach 2.
  int bestPassed = 0;
  {
    auto evaluating = GoalEvaluator::evaluate(task.goal);
    const auto statuses = co_await std::move(evaluating);
    for (const auto& s : statuses) bestPassed += s.passed ? 1 : 0;
  }

  // Mini-app tools are not part of `offered` but are still announced to the model, so both lists
  // must be used up before a finish is forced on this ground.
  auto noToolLeft = [&] {
    for (const auto& t : offered)
      if (!droppedTools.contains(t)) return false;
    for (auto it = appSignatures.begin(); it != appSignatures.end(); ++it)
      if (!droppedTools.contains(it.key())) return false;
    return true;
  };
  const QString stepBudgetText = QStringLiteral("Step budget exhausted (%1 actions).").arg(task.stepBudget);

  while (true) {
    // Cancellation is tested first, so a task that is both cancelled and over budget ends as
    // cancelled.
    if (_context.isCancelled && _context.isCancelled()) {
      AgentStep step = AgentStep::make(task.id, index++, CancelledStep{QStringLiteral("cancelled")});
      co_yield step;
      co_return;
    }
    if (clock.elapsed() > task.timeBudgetSeconds * 1000) {
      AgentStep step =
          AgentStep::make(task.id, index++,
                          ErrorStep{QStringLiteral("Time budget exhausted (%1s).").arg(task.timeBudgetSeconds), false});
      co_yield step;
      co_return;
    }
    // Tested before the model is asked, so the run gets no further model turn once the last
    // budgeted call is done.
    if (actions >= task.stepBudget) {
      AgentStep step = AgentStep::make(task.id, index++, ErrorStep{stepBudgetText, false});
      co_yield step;
      co_return;
    }
    // Setting `compactions` to 1 shares the counter with the overflow handling below: if the model
    // still finds the prompt too long in this turn, the next attempt goes straight to
    // `compact(1)`.
    if (compactions == 0 && task.maxMessages && session.messageCount() > *task.maxMessages) {
      const int before = session.messageCount();
      session.compact(4);
      AgentStep step = AgentStep::make(task.id, index++, ContextPressureStep{before, session.messageCount()});
      co_yield step;
      compactions = 1;
    }

    // The model's move.
    AgentStepRequest stepRequest;
    for (auto it = appSignatures.begin(); it != appSignatures.end(); ++it)
      stepRequest.extraSignatures.append({it.key(), it.value()});
    stepRequest.unavailableTools = droppedTools;
    stepRequest.finalOnly = forceDone;
    // Turns the messages into the JSON array the invoker takes; a message without a role is sent
    // as "user".
    stepRequest.invoke = [invoke = _context.invoke](AgentMessages messages, std::optional<QString> grammar) {
      json list = json::array();
      for (const auto& m : messages)
        list.push_back({{"role", (m.role.isEmpty() ? QStringLiteral("user") : m.role).toStdString()},
                        {"content", m.content.toStdString()}});
      return invoke(std::move(list), std::move(grammar));
    };
    stepRequest.runtimeId = _context.runtimeId;
    // The session is held by reference and rendered when the adapter calls back, so these
    // callbacks must not outlive this run.
    stepRequest.renderAsMessages = [&session] { return agentMessagesFromJson(session.renderAsMessages()); };
    stepRequest.renderForModel = [&session] { return session.renderForModel(); };
    stepRequest.tools = offered;

    QList<AgentModelOutput> items;
    bool formatFailure = false;
    bool overflow = false;
    QString overflowMessage;
    bool stateError = false;
    std::optional<AgentRunStopped::Why> stopped;
    // The handlers only record what happened, because a coroutine may neither `co_yield` nor
    // `co_await` inside a catch block. The steps are yielded after it.
    try {
      LiteRTToolCallAdapter adapter;
      auto asking = adapter.nextStep(std::move(stepRequest));
      items = co_await std::move(asking);
    } catch (const AgentParseException&) {
      formatFailure = true;
    } catch (const AgentRunStopped& stop) {
      stopped = stop.why;
    } catch (const std::exception& e) {
      if (!isContextOverflow(e)) throw;
      overflow = true;
      overflowMessage = QString::fromUtf8(e.what());
      stateError = dynamic_cast<const AgentInvokerError*>(&e) != nullptr;
    }

    if (stopped) {
      // The model was still answering when the task was cancelled or ran out of time.
      AgentStep step =
          *stopped == AgentRunStopped::Why::cancelled
              ? AgentStep::make(task.id, index++, CancelledStep{QStringLiteral("cancelled")})
              : AgentStep::make(
                    task.id, index++,
                    ErrorStep{QStringLiteral("Time budget exhausted (%1s).").arg(task.timeBudgetSeconds), false});
      co_yield step;
      co_return;
    }

    // Up to two compactions are tried, first with 4 and then with 1; a third overflow ends the
    // run. A retry goes back to the top of the loop, so it is checked for cancellation and time
    // again but uses up no action.
    if (overflow) {
      if (compactions >= 2) {
        const QString text =
            stateError ? overflowMessage
                       : QStringLiteral("Context too long for model (%1). Try a model with a larger context window.")
                             .arg(overflowMessage);
        AgentStep step = AgentStep::make(task.id, index++, ErrorStep{text, false});
        co_yield step;
        co_return;
      }
      const int before = session.messageCount();
      session.compact(compactions == 0 ? 4 : 1);
      AgentStep step = AgentStep::make(task.id, index++, ContextPressureStep{before, session.messageCount()});
      co_yield step;
      ++compactions;
      continue;
    }

    std::optional<QString> done;
    QList<ToolCallOutput> calls;
    for (const auto& item : items) {
      if (const auto* thought = std::get_if<ThoughtOutput>(&item)) {
        AgentStep step = AgentStep::make(task.id, index++, ThoughtStep{thought->text});
        co_yield step;
        session.appendAssistant(QStringLiteral("Thought: ") + thought->text);
      } else if (const auto* d = std::get_if<OutputDone>(&item)) {
        // The first Done wins. Calls that come in the same answer are not executed, because the
        // Done branch below either ends the run or starts a new turn.
        if (!done) done = d->summary;
      } else {
        calls.append(std::get<ToolCallOutput>(item));
      }
    }

    if (done) {
      const QString summary = stripWrapperTags(done->trimmed());
      const QString trace = session.renderAssistantTrace();
      const QString evidence =
          summary.isEmpty() ? trace : (trace.isEmpty() ? summary : summary + QStringLiteral("\n\n---\n") + trace);
      // A summary of more than 120 characters on this runtime passes the model-judged criteria
      // without a judge, unless the goal consists of nothing else. File criteria still have to
      // hold.
      const bool lenient = _context.isLiteRT && summary.size() > 120 && !allLlmChecks;
      AgentJudge judge;
      if (!lenient) {
        const AgentJudge llm =
            LlmJudge::viaInvoker(_context.invoke, grammarMode, [toolLog] { return toolLog->join(QLatin1Char('\n')); });
        const QStringList namedWrites = WriteTools::namedBy(request);
        QStringList namedLive;
        // A live-data tool counts only if it was offered; otherwise the judge would wait for a
        // success that cannot happen.
        for (const auto& t : LiveDataTools::namedBy(request))
          if (offered.contains(t)) namedLive.append(t);
        // The facts of the run come before the model's opinion. If the request names write tools,
        // success of at least one of them is the whole verdict. Another request for action needs
        // some write first, and a question that names live data needs one of those tools to have
        // succeeded; only then is the model judge asked.
        if (asksToAct && !namedWrites.isEmpty()) {
          bool succeeded = false;
          for (const auto& t : namedWrites) succeeded = succeeded || succeededTools.contains(t);
          // The judges are coroutine lambdas whose captures live in the closure, not in the
          // coroutine frame. The closure must therefore exist until the verdict is in, and `judge`
          // stays in scope until the evaluation below has been awaited.
          judge = [succeeded](QString, QString) -> QCoro::Task<bool> { co_return succeeded; };
        } else if (asksToAct) {
          judge = [llm, wrote = wroteSomething](QString question, QString response) -> QCoro::Task<bool> {
            if (!wrote) co_return false;
            auto asking = llm(std::move(question), std::move(response));
            co_return co_await std::move(asking);
          };
        } else if (namedLive.isEmpty()) {
          judge = llm;
        } else {
          bool used = false;
          for (const auto& t : namedLive) used = used || succeededTools.contains(t);
          judge = [llm, used](QString question, QString response) -> QCoro::Task<bool> {
            if (!used) co_return false;
            auto asking = llm(std::move(question), std::move(response));
            co_return co_await std::move(asking);
          };
        }
      }
      auto evaluating = GoalEvaluator::evaluate(task.goal, evidence, judge);
      QList<CriterionStatus> statuses = co_await std::move(evaluating);
      // Judging can itself call the model and take a while, so a cancel that came in meanwhile
      // takes precedence over the verdict.
      if (_context.isCancelled && _context.isCancelled()) {
        AgentStep step = AgentStep::make(task.id, index++, CancelledStep{QStringLiteral("cancelled")});
        co_yield step;
        co_return;
      }
      // Pairs statuses with criteria by position, which relies on the evaluator returning one
      // status per criterion in the goal's order.
      if (lenient)
        for (int i = 0; i < statuses.size(); ++i)
          if (std::holds_alternative<CustomLlmCheck>(task.goal.criteria[i].kind)) statuses[i].passed = true;
      GoalOutcome outcome = outcomeFrom(statuses);
      // A forced finish is accepted at once but keeps its real outcome, which may be partial or
      // not achieved.
      bool accept = forceDone || outcome == GoalOutcome::fullyAchieved;
      if (!accept) {
        QStringList unmet;
        for (const auto& s : statuses)
          if (!s.passed) unmet.append(s.description);
        AgentStep rejected = AgentStep::make(task.id, index++, DoneRejectedStep{summary, unmet});
        co_yield rejected;
        // With file criteria two claims are sent back and the third is accepted; with model checks
        // alone one is sent back and the second is accepted. The accepted claim also yields a
        // rejected step first, listing what is still unmet.
        const int limit = allLlmChecks ? 1 : 2;
        if (doneRejections < limit) {
          session.appendSystem(QStringLiteral("You claimed Done but criteria are unmet: ") +
                               unmet.join(QStringLiteral("; ")) + QStringLiteral(". Continue working."));
          ++doneRejections;
          continue;
        }
        // A goal judged only by the model ends as partially achieved here even if no check passed.
        if (allLlmChecks) outcome = GoalOutcome::partiallyAchieved;
        accept = true;
      }
      AgentStep progress = AgentStep::make(task.id, index++, GoalProgressStep{statuses});
      co_yield progress;
      AgentStep complete = AgentStep::make(
          task.id, index++, CompleteStep{summary.isEmpty() ? QStringLiteral("Completed.") : summary, {}, outcome});
      co_yield complete;
      co_return;
    }

    // An answer with only thoughts is handled like one that could not be parsed. The no-progress
    // budget doubles as the limit: with a value of 3, the third such answer ends the run.
    if (calls.isEmpty() || formatFailure) {
      session.appendSystem(AgentPromptBuilder::formatReminder());
      ++formatFailures;
      if (formatFailures >= task.noProgressBudget) {
        AgentStep step = AgentStep::make(
            task.id, index++,
            ErrorStep{
                QStringLiteral("Model failed to produce a valid action %1 times in a row.").arg(task.noProgressBudget),
                false});
        co_yield step;
        co_return;
      }
      continue;
    }

    for (const auto& call : calls) {
      // A cancel (during an approval of an earlier call, say) runs none of the calls left.
      if (_context.isCancelled && _context.isCancelled()) {
        AgentStep step = AgentStep::make(task.id, index++, CancelledStep{QStringLiteral("cancelled")});
        co_yield step;
        co_return;
      }
      if (actions >= task.stepBudget) {
        AgentStep step = AgentStep::make(task.id, index++, ErrorStep{stepBudgetText, false});
        co_yield step;
        co_return;
      }
      const ToolArgs arguments = call.arguments.is_object() ? call.arguments : json::object();
      // Written before the call runs, so that the session shows the action ahead of its
      // observations.
      session.appendAssistant(QStringLiteral("Action: ") + call.toolName + QLatin1Char('(') + reactJson(arguments) +
                              QLatin1Char(')'));
      QList<AgentStep> steps;
      bool cancelledInCall = false;
      try {
        auto executing = gate.execute(ToolCall{call.id, call.toolName, arguments}, index);
        steps = co_await std::move(executing);
      } catch (const AgentRunStopped&) {
        cancelledInCall = true;
      }
      if (cancelledInCall) {
        AgentStep step = AgentStep::make(task.id, index++, CancelledStep{QStringLiteral("cancelled")});
        co_yield step;
        co_return;
      }
      std::optional<ToolResult> observation;
      for (const auto& s : steps) {
        AgentStep step = s;
        step.index = index++;
        co_yield step;
        if (const auto* o = s.as<ObservationStep>()) {
          session.appendObservation(o->result);
          // Every observation reaches the session, but only the first one decides whether the call
          // succeeded and is logged.
          if (!observation) observation = o->result;
        }
      }

      // Call bookkeeping.
      const QString tool = call.toolName;
      const QString key = reactCallKey(tool, arguments);
      if (observation) toolLog->append(toolLogLine(tool, arguments, *observation));
      // A call without an observation is neither a success nor a failure: it leaves the failure
      // streak alone but still uses up an action.
      const bool succeeded = observation && observation->success;
      bool newWrite = false;
      if (succeeded) {
        succeededTools.insert(tool);
        // A notification or a new folder alone does not satisfy the judge that asks for a write,
        // though both still count as write targets below.
        if (isEffectTool(tool) && tool != QLatin1String("notify_user") && tool != QLatin1String("mkdir"))
          wroteSomething = true;
        if (isEffectTool(tool)) {
          const QString target = writeTarget(tool, arguments);
          if (!writeTargets.contains(target)) {
            writeTargets.insert(target);
            lastWriteTool = tool;
            callsSinceWrite = 0;
            newWrite = true;
          }
        }
      }
      // Every call that is not a first write to a new target counts, failed ones included. After
      // write_file, two reads bring the hint and two more force the finish in grammar mode; a
      // write to another target starts the count again.
      if (!newWrite && lastWriteTool) {
        ++callsSinceWrite;
        if (callsSinceWrite == 2)
          session.appendSystem(QStringLiteral("Your ") + *lastWriteTool +
                               QStringLiteral(" call already succeeded. If that completes the request, reply \"Done: "
                                              "<summary>\" now instead of checking again or looking for more."));
        if (grammarMode && callsSinceWrite == 4) forceDone = true;
      }
      if (succeeded) {
        // Tested before the key is inserted below; the other way round, the first success would
        // already look like a repeat.
        if (succeededCalls.contains(key)) {
          session.appendSystem(QStringLiteral("You already called ") + tool +
                               QStringLiteral(" with these exact arguments and its result is above. Do not repeat it: "
                                              "take a different step, or if the task is complete reply \"Done: <your "
                                              "answer>\"."));
          ++duplicateSuccesses;
          if (grammarMode) {
            // The whole tool is withdrawn for the rest of the run, not just these arguments. The
            // fourth repeated success forces a finish even if other tools remain.
            droppedTools.insert(tool);
            if (noToolLeft() || duplicateSuccesses >= 4) forceDone = true;
          }
        }
        succeededCalls.insert(key);
        consecutiveFailures = 0;
      } else if (observation) {
        const QString error = observation->error.value_or(QString());
        const int failures = ++failedCalls[key];
        // Counted per call key over the whole run, so a success in between does not clear an
        // earlier failure of the same call.
        if (failures > 1) {
          session.appendSystem(QStringLiteral("You already called ") + tool +
                               QStringLiteral(" with these exact arguments and it failed: ") + error +
                               QStringLiteral(". It will fail the same way again: change the arguments, use a "
                                              "different tool, or reply \"Done: <what you have>\"."));
          if (grammarMode) {
            droppedTools.insert(tool);
            if (noToolLeft()) forceDone = true;
          }
        } else if (consecutiveFailures == 2) {
          session.appendSystem(
              QStringLiteral("Your last 3 tool calls all failed. If you already have what the task needs, reply "
                             "\"Done: <your answer>\" now."));
        }
        ++consecutiveFailures;
        // A forced finish takes effect at the next model request; calls left in the current answer
        // still run, and ten failures in a row end the run even then.
        if (grammarMode && consecutiveFailures >= 6) forceDone = true;
        if (consecutiveFailures >= 10) {
          AgentStep step = AgentStep::make(
              task.id, index++,
              ErrorStep{QStringLiteral("Stopped: 10 tool calls in a row failed. Last error: ") + error, false});
          co_yield step;
          co_return;
        }
      }
      ++actions;
    }

    // Evaluated once per round of calls, without evidence or a judge; those are supplied only for
    // a claimed Done.
    auto evaluating = GoalEvaluator::evaluate(task.goal);
    const QList<CriterionStatus> statuses = co_await std::move(evaluating);
    AgentStep progress = AgentStep::make(task.id, index++, GoalProgressStep{statuses});
    co_yield progress;
    if (hasFileCriteria) {
      int passed = 0;
      bool fileCriteriaPassed = true;
      for (int i = 0; i < statuses.size(); ++i) {
        passed += statuses[i].passed ? 1 : 0;
        if (!std::holds_alternative<CustomLlmCheck>(task.goal.criteria[i].kind) && !statuses[i].passed)
          fileCriteriaPassed = false;
      }
      // Only a new best count is progress, so losing a criterion and regaining it does not clear
      // the counter. When all file criteria hold, the run is merely waiting for its Done and is
      // not penalised. Otherwise a round adds 1 however many calls it had: with a budget of 3,
      // three such rounds without a reset end the run.
      if (passed > bestPassed) {
        bestPassed = passed;
        noProgress = 0;
      } else if (fileCriteriaPassed) {
        noProgress = 0;
      } else {
        ++noProgress;
      }
      if (noProgress >= task.noProgressBudget) {
        AgentStep step = AgentStep::make(
            task.id, index++,
            ErrorStep{QStringLiteral("no-progress budget exhausted (%1 observations without advancing criteria).")
                          .arg(task.noProgressBudget),
                      true});
        co_yield step;
        co_return;
      }
    }
    // Reached only after a round of calls; the format reminder, a rejected Done and an overflow
    // retry go back to the top earlier and keep their counts.
    formatFailures = 0;
    compactions = 0;
  }
}

}  // namespace corvelle::app
