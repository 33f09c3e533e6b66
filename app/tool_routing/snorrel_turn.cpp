/*
 * Carries one chat turn from the person's message to a reply, using the router for the tool
 * choice. run() first decides whether a tool is needed, by a shortcut or by asking the chat model
 * through the gate, then gets the calls from the shortcut or the planner. It runs them one after
 * another, letting the chat model write a long argument just before the call that needs it, and
 * finally renders the reply or has the model write it. An empty result means the router gives up
 * on the turn, and it is returned only while no call has produced output.
 */
#include "tool_routing/snorrel_turn.h"

#include "agents/untrusted_content.h"
#include "l10n/gen/app_localizations.h"
#include "platform/preferences.h"
#include "tool_routing/snorrel_gate.h"
#include "tool_routing/snorrel_intent_shortcut.h"
#include "tool_routing/snorrel_tool_planner.h"
#include "tool_routing/tool_renderer.h"
#include "tools/tool_schemas.h"

#include <QCoroAsyncGenerator>
#include <QDateTime>
#include <QtDebug>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

namespace corvelle::app {

namespace {

// The planner's query keeps the person's words only while they stay short; a long message is
// mostly context the router model reads worse than the gate's short request.
constexpr int kMaxMessageInQuery = 300;
// A normal gate answer starts showing once it is this long or has a line break, so that a
// marker line arriving in pieces is never shown.
constexpr int kShowGateAfter = 200;
constexpr int kReplyHistory = 4;

// An output cut to `cap` characters (never inside a surrogate pair), saying how much was cut.
QString cutOutput(const QString& output, std::optional<qsizetype> cap) {
  // The notice is added on top of the cap. With a cap of 5, an output of 8 characters keeps 5 and
  // reports 3 more; if the fifth is the first half of a surrogate pair, it keeps 4 and reports 4.
  // A negative cap keeps nothing but the notice.
  if (!cap || output.size() <= *cap) return output;
  qsizetype cut = std::max<qsizetype>(0, *cap);
  if (cut > 0 && output.at(cut - 1).isHighSurrogate()) --cut;
  return output.left(cut) + QStringLiteral("\n… [truncated: ") + QString::number(output.size() - cut) +
         QStringLiteral(" more characters. Narrow the query or ask for a specific part if you need the rest.]");
}

// Calls that already gave output are passed along, so a stopped turn still reports what it did.
ChatTurnResult stoppedResult(QList<ToolCall> calls = {}) {
  ChatTurnResult result;
  result.toolCalls = std::move(calls);
  result.stopped = true;
  return result;
}

// Blank user messages are skipped in favour of an earlier one. The text comes back untrimmed, and
// is empty when there is none.
QString lastUserMessage(const ChatTurnMessages& history) {
  for (qsizetype i = history.size() - 1; i >= 0; --i) {
    const ChatTurnMessage& message = history.at(i);
    if (message.role == QLatin1String("user") && !message.content.trimmed().isEmpty()) return message.content;
  }
  return {};
}

// Rethrows the exception to reach its text, so the pointer must not be null; callers pass
// std::current_exception() from inside a catch block.
QString errorText(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

// An argument as the authoring prompt names it: its text trimmed, or the fallback when it is
// missing or blank.
QString argumentText(const ToolArgs& arguments, const char* key, const QString& fallback) {
  if (!arguments.is_object()) return fallback;
  const auto it = arguments.find(key);
  if (it == arguments.end() || it->is_null()) return fallback;
  const QString text =
      (it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString::fromStdString(it->dump())).trimmed();
  return text.isEmpty() ? fallback : text;
}

QString quoted(const QString& text) { return u'"' + text + u'"'; }

}  // namespace

// Joins the person's words with the gate's request, unless one of them is of no use. "Email Ann"
// with the request "send an email to Ann" gives "Email Ann (send an email to Ann)". Texts that
// differ only in case are sent once, and a message over the limit leaves the request alone.
QString SnorrelTurn::snorrelInput(const QString& userMessage, const QString& request) {
  const QString message = userMessage.trimmed();
  const QString asked = request.trimmed();
  if (message.isEmpty() || message.size() > kMaxMessageInQuery) return asked;
  if (asked.isEmpty()) return message;
  if (message.compare(asked, Qt::CaseInsensitive) == 0) return message;
  return message + QStringLiteral(" (") + asked + u')';
}

ChatTurnMessages SnorrelTurn::replyHistory(const ChatTurnMessages& history) {
  if (history.size() > kReplyHistory) return history.mid(history.size() - kReplyHistory);
  return history;
}

// Collects the gate's answer and shows it while it grows, if it proves to be ordinary prose. The
// interim callback gets the whole text so far each time, not just the new piece. The returned text
// is complete whether or not it was shown.
QCoro::Task<QString> SnorrelTurn::streamGate(ChatTurnMessages messages, ChatTurnCallbacks callbacks) {
  QString text;
  bool shown = false;
  // A marker line stays one as the text grows, so the text is not searched again once it
  // has one: a long answer after "TOOL:" would cost a search of the whole text per piece.
  bool marked = false;
  auto stream = callbacks.invokeStream(std::move(messages));
  auto it = co_await stream.begin();
  for (; it != stream.end(); co_await ++it) {
    text += *it;
    if (!shown) {
      // Checked before the length test, so an answer with a marker line stays hidden however long
      // it gets. Once the text has been shown, this check no longer runs.
      if (marked || (marked = SnorrelGate::hasMarkerLine(text))) continue;
      if (text.size() < kShowGateAfter && !text.contains(u'\n')) continue;
      shown = true;
    }
    if (callbacks.onInterimReply) callbacks.onInterimReply(text, false);
  }
  // The closing call is made only if something was shown. An answer under the limit without a line
  // break reaches the caller just as the return value.
  if (shown && callbacks.onInterimReply) callbacks.onInterimReply(text, true);
  co_return text;
}

// Besides a result or nothing, this can throw: when an argument cannot be written after an earlier
// call has given output, the error ends the turn.
QCoro::Task<std::optional<ChatTurnResult>> SnorrelTurn::run(SnorrelTurnInput input, ChatTurnCallbacks callbacks) {
  if (callbacks.cancelled()) co_return stoppedResult();
  const QDateTime now = QDateTime::currentDateTime();
  const QString userMessage = lastUserMessage(input.history);
  const AppLocalizations& texts = AppLocalizations::current();

  // A shortcut may bring in tools the policy did not offer but the person may use.
  QSet<QString> matchable(input.offered.begin(), input.offered.end());
  for (const QString& name : std::as_const(input.usableTools)) matchable.insert(name);
  const std::optional<ShortcutMatch> match = SnorrelIntentShortcut::matchFor(userMessage, matchable);
  QStringList turnTools = input.offered;
  RunTool runner = input.runTool;
  std::optional<QString> shortcutTool;
  if (match) {
    QStringList extra;
    // extra holds the shortcut's tools that the person may use but the policy did not offer. They
    // are added for this turn only.
    for (const QString& name : match->tools) {
      if (!input.offered.contains(name) && input.usableTools.contains(name) && !extra.contains(name))
        extra.append(name);
    }
    turnTools += extra;
    // A single candidate settles the choice, so the turn shrinks to that tool. With several, the
    // planner picks from the offered tools plus the extra ones.
    if (match->tools.size() == 1 && turnTools.contains(match->tools.first())) {
      shortcutTool = match->tools.first();
      turnTools = QStringList{*shortcutTool};
    }
    // Must follow the narrowing above, because the new runner is built for the final tool list.
    // The runner from the input stays when nothing was added.
    if (!extra.isEmpty() && input.runnerFor) runner = input.runnerFor(turnTools);
  }

  GateDecision decision;
  // A shortcut match takes the place of the gate, which saves one model call.
  if (match) {
    decision.useTool = true;
    decision.request = match->action;
  } else {
    ChatTurnMessages messages;
    messages.append(
        {QStringLiteral("system"), input.systemPrompt + QStringLiteral("\n\n") + SnorrelGate::instruction()});
    messages += input.history;
    callbacks.progress(texts.toolRoutingThinking(), 1);
    QString answer;
    QString responseJson;
    try {
      if (callbacks.invokeGateJson) {
        auto gate = callbacks.invokeGateJson(messages);
        // The pair holds the raw response first and the answer second. Only this way of asking
        // fills responseJson, which the confidence step below reads.
        std::tie(responseJson, answer) = co_await std::move(gate);
      } else if (callbacks.invokeStream) {
        auto gate = streamGate(messages, callbacks);
        answer = co_await std::move(gate);
      } else {
        auto gate = callbacks.invoke(messages);
        answer = co_await std::move(gate);
      }
    } catch (...) {
      qWarning("router turn: the gate call failed: %s", qUtf8Printable(errorText(std::current_exception())));
      co_return std::nullopt;
    }
    decision = SnorrelGate::parse(answer);
    if (callbacks.invokeGateJson &&
        platform::Preferences::instance().getBool(QStringLiteral("decision_engine_enabled"), false)) {
      decision = SnorrelGate::applyConfidence(decision, SnorrelGate::toolProbabilityFrom(responseJson), answer);
    }
  }
  if (!decision.useTool) {
    ChatTurnResult result;
    result.reply = UntrustedContent::stripFromReply(decision.prose);
    co_return result;
  }
  // Stop may have been pressed while the gate was answering.
  if (callbacks.cancelled()) co_return stoppedResult();

  const QString query = snorrelInput(userMessage, decision.request);
  callbacks.progress(texts.toolRoutingChoosingTool(), 2);
  QList<PlannedCall> calls;
  // From cheapest to dearest: a tool without arguments can run at once, a shortcut may bring its
  // arguments along, and only otherwise is the engine asked. In that last case a single-tool
  // shortcut still limits the planner to its tool.
  if (shortcutTool && SnorrelToolSchemas::takesNoArguments(*shortcutTool)) {
    calls.append(PlannedCall{*shortcutTool, ToolArgs::object(), std::nullopt});
  } else if (shortcutTool && match->args) {
    calls.append(PlannedCall{*shortcutTool, *match->args, SnorrelToolSchemas::composedArgFor(*shortcutTool)});
  } else {
    // The planner lives in this coroutine's frame, so it outlasts the task awaited below, which
    // uses it.
    SnorrelToolPlanner planner(_backend);
    auto planning = planner.plan(turnTools, query, input.knownKbIds, now);
    const SnorrelPlan plan = co_await std::move(planning);
    if (plan.escalate || plan.calls.isEmpty()) {
      qInfo("router turn: no plan: %s", qUtf8Printable(plan.reason));
      co_return std::nullopt;
    }
    calls = plan.calls;
    if (calls.size() > kMaxCalls) {
      qWarning("router turn: keeping %d of %d planned calls", kMaxCalls, int(calls.size()));
      calls = calls.mid(0, kMaxCalls);
    }
  }

  // Four records of the same calls: result.toolCalls holds those that gave output, results holds
  // successes and failures for the renderer, modelLines is the fenced text for the reply model,
  // and lines is the plain text used if that model fails.
  ChatTurnResult result;
  QList<ToolResult> results;
  QStringList lines;
  QStringList modelLines;
  for (qsizetype index = 0; index < calls.size(); ++index) {
    if (callbacks.cancelled()) co_return stoppedResult(result.toolCalls);
    const PlannedCall planned = calls.at(index);
    ToolArgs arguments = planned.arguments;
    // The router leaves long text to the chat model, which writes it now from the call's other
    // arguments.
    if (planned.composedArg) {
      const std::optional<QString> prompt = AuthoringSplit::promptFor(planned.tool, arguments);
      // Once a call has run, the turn is not handed to the chat model's own loop, which
      // could run it again (a second email): it ends with the error instead.
      if (!prompt && !result.toolCalls.isEmpty())
        throw std::runtime_error("no way to write " + planned.composedArg->toStdString() + " for " +
                                 planned.tool.toStdString());
      if (!prompt) co_return std::nullopt;
      const ChatTurnMessages authoring = {{QStringLiteral("system"), input.systemPrompt},
                                          {QStringLiteral("user"), *prompt}};
      QString written;
      try {
        auto writing = callbacks.invoke(authoring);
        written = co_await std::move(writing);
      } catch (...) {
        const QString why = errorText(std::current_exception());
        qWarning("router turn: writing %s failed: %s", qUtf8Printable(*planned.composedArg), qUtf8Printable(why));
        if (!result.toolCalls.isEmpty())
          throw std::runtime_error(why.toStdString());  // the chat model's own failure, as the person sees it
        co_return std::nullopt;
      }
      // Stop cuts the text where it was: a half-written body is never sent.
      if (callbacks.cancelled()) co_return stoppedResult(result.toolCalls);
      // Indexing by key throws on a JSON array, string or number, so anything but an object is
      // replaced first.
      if (!arguments.is_object()) arguments = ToolArgs::object();
      // Replaces whatever value the router proposed for this argument.
      arguments[planned.composedArg->toStdString()] = AuthoringSplit::strip(written).toStdString();
    }

    // Ids count from snorrel-0 by position in the plan, failed calls included, so they are unique
    // only within one turn.
    const ToolCall call{QStringLiteral("snorrel-") + QString::number(index), planned.tool, arguments};
    std::optional<QString> output;
    QString error;
    try {
      auto running = runner(call);
      output = co_await std::move(running);
    } catch (...) {
      // A failing tool does not end the turn: the error is recorded and the next call still runs.
      error = errorText(std::current_exception());
    }
    if (output) {
      // Failed calls are not added here. The list being empty is what lets the authoring step
      // above give up quietly instead of throwing.
      result.toolCalls.append(call);
      callbacks.toolEvent(call, ToolEventOutput{*output});
      // Cut to what the turn's window allows, before the fence so its end is never cut off.
      const QString shown = cutOutput(*output, input.observationCap);
      lines.append(planned.tool + QStringLiteral(" -> ") + shown);
      // Outside text goes to the reply model as data, so a page cannot speak as the person.
      modelLines.append(
          planned.tool + QStringLiteral(" -> ") +
          (UntrustedContent::isUntrusted(planned.tool) ? UntrustedContent::wrap(planned.tool, shown) : shown));
      ToolResult done;
      done.toolName = planned.tool;
      done.arguments = arguments;
      // The renderer gets the full output; the cap applies only to the text lines.
      done.result = *output;
      results.append(std::move(done));
    } else {
      callbacks.toolEvent(call, ToolEventError{error});
      // The model reads a fenced failure as it came; the bare lines may reach the person.
      modelLines.append(planned.tool + QStringLiteral(" failed: ") + error);
      lines.append(planned.tool + QStringLiteral(" failed: ") + UntrustedContent::unwrapForDisplay(error));
      results.append(ToolResult::failure(planned.tool, arguments, error));
    }
  }
  if (callbacks.cancelled()) co_return stoppedResult(result.toolCalls);

  callbacks.progress(texts.toolRoutingWritingReply(), 3);
  if (input.rendersReply) {
    // A rendered reply saves the last model call. When the renderer has none for these results,
    // the chat model writes the reply.
    if (std::optional<QString> rendered = ToolRenderer::render(results)) {
      result.reply = *rendered;
      co_return result;
    }
  }
  ChatTurnMessages messages;
  messages.append({QStringLiteral("system"), input.systemPrompt});
  messages += replyHistory(input.history);
  messages.append({QStringLiteral("user"), QStringLiteral("Results of the action you took:\n") +
                                               modelLines.join(u'\n') +
                                               QStringLiteral("\n\nReply to me in your own voice. Do not mention "
                                                              "tools, JSON or these results verbatim. If the action "
                                                              "failed, say so plainly.")});
  try {
    auto replying = callbacks.invoke(messages);
    const QString answer = co_await std::move(replying);
    result.reply = UntrustedContent::stripFromReply(answer.trimmed());
  } catch (...) {
    qWarning("router turn: the reply call failed: %s", qUtf8Printable(errorText(std::current_exception())));
    // The tools have already run, so giving up here could make them run twice. The plain lines
    // serve as the reply instead.
    result.reply = lines.join(u'\n');
  }
  co_return result;
}

// Builds the instruction for writing a tool's long argument. A tool whose composedArg is set needs
// a branch here, since run() cannot go on without a prompt. For send_email, "to" ann and "subject"
// Lunch start it as: Write the body of an email to ann about "Lunch".
std::optional<QString> AuthoringSplit::promptFor(const QString& tool, const ToolArgs& arguments) {
  if (tool == QLatin1String("send_email")) {
    const QString subject = argumentText(arguments, "subject", QString());
    return QStringLiteral("Write the body of an email to ") +
           argumentText(arguments, "to", QStringLiteral("the recipient")) +
           (subject.isEmpty() ? QString() : QStringLiteral(" about ") + quoted(subject)) +
           QStringLiteral(".\nOutput only the body text. No subject line, no signature block, no explanation.");
  }
  if (tool == QLatin1String("write_file") || tool == QLatin1String("create_file")) {
    return QStringLiteral("Write the full contents of the file ") +
           argumentText(arguments, "path", QStringLiteral("requested")) +
           QStringLiteral(".\nOutput only the file contents. No explanation, no code fence.");
  }
  if (tool == QLatin1String("wiki_write")) {
    return QStringLiteral("Write the wiki page ") +
           quoted(argumentText(arguments, "title", QStringLiteral("the page"))) + QStringLiteral(" for the wiki ") +
           quoted(argumentText(arguments, "wiki", QStringLiteral("default"))) +
           QStringLiteral(" in Markdown.\nOutput only the page content. No explanation.");
  }
  if (tool == QLatin1String("kb_add_chunk")) {
    return QStringLiteral("Write a concise note to save into the knowledge base ") +
           quoted(argumentText(arguments, "kb_id", QStringLiteral("default"))) +
           QStringLiteral(".\nOutput only the note text.");
  }
  if (tool == QLatin1String("clipboard_write") || tool == QLatin1String("share_text") ||
      tool == QLatin1String("notify_user")) {
    return QStringLiteral("Write the exact text to ") + tool + QStringLiteral(". Output only that text, nothing else.");
  }
  return std::nullopt;
}

// Removes a code fence put around the whole text despite the instruction: "```md", "Hi" and "```"
// on three lines become "Hi". A fence that comes after other text is left alone, and a lone
// opening line gives an empty string.
QString AuthoringSplit::strip(const QString& text) {
  QString out = text.trimmed();
  if (!out.startsWith(QLatin1String("```"))) return out;
  const qsizetype lineEnd = out.indexOf(u'\n');
  out = lineEnd < 0 ? QString() : out.mid(lineEnd + 1);
  if (out.endsWith(QLatin1String("```"))) out.chop(3);
  return out.trimmed();
}

}  // namespace corvelle::app
