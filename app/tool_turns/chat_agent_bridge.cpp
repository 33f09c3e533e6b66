/*
 * Runs a chat turn in which the model asks for tools in plain text: each step sends the messages,
 * parses the answer into calls and a closing summary, runs the calls in order and adds their
 * outcomes as a user message. An answer that does not parse is asked for again in call form or
 * cleaned up as the reply. The message list and the count of its opening messages are shared by
 * run, the retry and the trimming, and run resets both, so one object serves one turn at a time.
 * After the step limit, a last model call closes the turn without its text being searched for
 * calls.
 */
#include "tool_turns/chat_agent_bridge.h"

#include "agents/model/agent_model_output.h"
#include "agents/model/agent_prompt_builder.h"
#include "agents/model/ecma_regex.h"
#include "agents/model/react_grammar.h"
#include "agents/untrusted_content.h"
#include "chat_turns/thinking_parser.h"
#include "tool_routing/tool_renderer.h"

#include <QSet>

#include <exception>

namespace corvelle::app {
namespace {

const QRegularExpression& doneLineRe() {
  static const QRegularExpression re = ecmaRegex(QStringLiteral("^\\s*Done:\\s*"));
  return re;
}
// Matches both "<|end|>" and the form with a single bar, such as "<end|>".
const QRegularExpression& controlTokenRe() {
  static const QRegularExpression re = ecmaRegex(QStringLiteral("<\\|[^|>]*\\|>|<[a-z_]+\\|>"));
  return re;
}
const QRegularExpression& actionLineRe() {
  static const QRegularExpression re = ecmaRegex(QStringLiteral("^\\s*Action:\\s*"));
  return re;
}
const QRegularExpression& thoughtLineRe() {
  static const QRegularExpression re = ecmaRegex(QStringLiteral("^\\s*Thought:\\s*"));
  return re;
}
// The argument part stops at the first ")", so a call whose arguments contain that character is
// matched only up to there.
const QRegularExpression& inlineActionCallRe() {
  static const QRegularExpression re = ecmaRegex(QStringLiteral("\\bAction:\\s*[A-Za-z_][\\w.-]*\\s*\\([^)]*\\)\\s*"),
                                                 QRegularExpression::CaseInsensitiveOption);
  return re;
}
// Same pattern as actionLineRe, but for a whole text: the multiline option lets it match at the
// start of any line.
const QRegularExpression& actionAnywhereRe() {
  static const QRegularExpression re =
      ecmaRegex(QStringLiteral("^\\s*Action:\\s*"), QRegularExpression::MultilineOption);
  return re;
}
const QRegularExpression& doneAtLineStartRe() {
  static const QRegularExpression re = ecmaRegex(QStringLiteral("^Done:\\s*"), QRegularExpression::MultilineOption);
  return re;
}

// Takes out one match only, so a label is removed while the same word further on in the answer
// stays.
QString removeFirst(QString text, const QRegularExpression& re) {
  const auto match = re.match(text);
  if (match.hasMatch()) text.remove(match.capturedStart(), match.capturedLength());
  return text;
}

// Only the end is trimmed, because leading blanks can carry meaning, such as the indent of a
// nested list or of code.
QString trimEnd(const QString& text) {
  qsizetype end = text.size();
  while (end > 0 && text.at(end - 1).isSpace()) --end;
  return text.left(end);
}

// The search for "think" spares ordinary answers the parser. If nothing is left outside the
// thinking, the thinking itself is returned, so the turn does not lose the only text the model
// gave.
QString withoutThinking(const QString& text) {
  if (!text.contains(QLatin1String("think"))) return text;
  const ParsedMessage parsed = ThinkingParser::parse(text);
  const QString answer = parsed.content.trimmed();
  return answer.isEmpty() ? parsed.thinking.value_or(QString()).trimmed() : answer;
}

// The label may stand on a later line, and the text before it is kept: "Note\nDone: ok" becomes
// "Note\nok".
QString stripDone(const QString& text) { return removeFirst(text, doneAtLineStartRe()).trimmed(); }

// Identity of a call within a turn: two calls are the same when the name and the dumped arguments
// match.
QString callKey(const QString& name, const ToolArgs& arguments) {
  return name + QLatin1Char('|') + QString::fromStdString(arguments.dump());
}

// The first `cap` characters, never splitting a surrogate pair.
qsizetype cutAt(const QString& text, qsizetype cap) {
  // With a cap of 5 and the first half of a pair at index 4, the cut moves to 4, so the pair is
  // left out whole.
  if (cap > 0 && cap < text.size() && text.at(cap - 1).isHighSurrogate()) return cap - 1;
  return cap;
}

const QString kNudge = QStringLiteral(
    "That did not work — the tool call above failed with the error shown, and nothing was created or changed. Do not "
    "tell me it succeeded. Either call the tool again with that exact problem fixed, or tell me plainly that it "
    "failed and why.");

}  // namespace

// The second answer in both forms: run acts on the items and stores the text in the history, so
// that the history agrees with the calls that were run.
struct ChatAgentBridge::Retried {
  QList<AgentModelOutput> items;
  QString text;
};

ChatAgentBridge::ChatAgentBridge(ChatToolPolicy policy, ChatTurnCallbacks callbacks, RunTool runTool,
                                 std::optional<qsizetype> observationCap, std::optional<qsizetype> historyBudget)
    : _policy(std::move(policy)),
      _callbacks(std::move(callbacks)),
      _runTool(std::move(runTool)),
      _observationCap(observationCap),
      _historyBudget(historyBudget) {}

QStringList ChatAgentBridge::offeredNames() const {
  QStringList names = _policy.tools;
  names.append(_policy.dynamicTools.keys());
  return names;
}

// Flattens the conversation into one text, as the retry sends a single user message instead of the
// list.
QString ChatAgentBridge::renderForModel(const ChatTurnMessages& messages) {
  QStringList parts;
  parts.reserve(messages.size());
  for (const auto& message : messages) parts.append(message.role + QStringLiteral(": ") + message.content);
  return parts.join(QStringLiteral("\n\n"));
}

// Removes the labels a model writes around its answer: Thought lines go entirely, Action lines go
// except for text after a control token, and other lines lose control tokens and a leading
// "Done:". The line "Action: x<|end|>Done: 5 km" becomes "5 km". The result can be empty, which
// fallbackAnswer relies on to try something milder.
QString ChatAgentBridge::stripScaffolding(const QString& text) {
  QStringList kept;
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    if (thoughtLineRe().match(line).hasMatch()) continue;
    if (actionLineRe().match(line).hasMatch()) {
      // A model that ran its answer into the action line after a control token keeps the answer.
      QStringList pieces = line.split(controlTokenRe());
      // The first piece is the Action label with its call. A split gives at least one piece, so
      // there is one to remove.
      pieces.removeFirst();
      const QString rest = pieces.join(QLatin1Char(' ')).trimmed();
      if (!rest.isEmpty()) kept.append(removeFirst(rest, doneLineRe()));
      continue;
    }
    QString cleaned = line;
    // Control tokens go first; otherwise one standing before "Done:" would keep the anchored
    // pattern from seeing the label.
    cleaned.remove(controlTokenRe());
    kept.append(trimEnd(removeFirst(cleaned, doneLineRe())));
  }
  return kept.join(QLatin1Char('\n')).trimmed();
}

namespace {

// Inline "Action: name(…)" calls taken out. No call ends after the last ")", so only the text
// up to it is searched: searched whole, a run of unclosed calls after it was scanned to the
// end from each of them (seconds for 300 KB).
QString withoutInlineCalls(const QString& text) {
  // For "Hi Action: get(x) there" the head ends at ")" and the tail is " there". The call is cut
  // from the head, endsAtClose becomes true, the tail loses its blank, and the result is "Hi
  // there".
  const qsizetype close = text.lastIndexOf(u')');
  if (close < 0) return text;
  QString head = text.left(close + 1);
  QString tail = text.mid(close + 1);
  bool endsAtClose = false;
  QString kept;
  qsizetype from = 0;
  auto it = inlineActionCallRe().globalMatch(head);
  while (it.hasNext()) {
    const auto m = it.next();
    kept += QStringView(head).mid(from, m.capturedStart() - from);
    from = m.capturedEnd();
    endsAtClose = from == head.size();
  }
  kept += QStringView(head).mid(from);
  // A call that ends at the last ")" also takes the blanks after it.
  static const QRegularExpression leadingBlanks = ecmaRegex(QStringLiteral("^\\s+"));
  if (endsAtClose) tail.remove(leadingBlanks);
  return kept + tail;
}

}  // namespace

// Tries ever milder cleaning so that the person does not get an empty reply: first calls and
// scaffolding lines are removed, then only the labels, so "Thought: it is 5" gives "it is 5", and
// at last the text is returned untouched.
QString ChatAgentBridge::fallbackAnswer(const QString& text) {
  QString t = withoutInlineCalls(text);
  t = t.trimmed();
  if (const QString stripped = stripScaffolding(t); !stripped.isEmpty()) return stripped;
  QStringList lines;
  for (const QString& line : t.split(QLatin1Char('\n'))) {
    QString cleaned = removeFirst(removeFirst(line, thoughtLineRe()), actionLineRe());
    cleaned.remove(controlTokenRe());
    lines.append(trimEnd(cleaned));
  }
  if (const QString joined = lines.join(QLatin1Char('\n')).trimmed(); !joined.isEmpty()) return joined;
  return text;
}

// Tells a failed attempt at a call from an ordinary answer: an Action line, or an offered tool's
// name followed by "(", counts as an attempt. Names are escaped because they go into a pattern.
bool ChatAgentBridge::looksLikeBotchedCall(const QString& text, const ChatToolPolicy& policy) {
  if (actionAnywhereRe().match(text).hasMatch()) return true;
  QStringList names = policy.tools;
  names.append(policy.dynamicTools.keys());
  for (const QString& name : names)
    if (ecmaRegex(QRegularExpression::escape(name) + QStringLiteral("\\s*\\(")).match(text).hasMatch()) return true;
  return false;
}

// Drops the oldest messages after the fixed part until the character total fits. The last two
// always stay, even over budget, since they hold the latest call and its observations. With 3
// fixed messages out of 7, at most two are removed, each time at index 3.
void ChatAgentBridge::compact() {
  if (!_historyBudget) return;
  auto total = [this] {
    qsizetype sum = 0;
    for (const auto& message : _messages) sum += message.content.size();
    return sum;
  };
  while (total() > *_historyBudget && _messages.size() > _fixed + 2) _messages.removeAt(_fixed);
}

// The text only decides whether a retry is worthwhile; the prompt is built from the message list,
// which does not hold that text yet. An empty result tells run to treat the text as the answer.
QCoro::Task<std::optional<ChatAgentBridge::Retried>> ChatAgentBridge::retryAsToolCall(QString text, int step) {
  if (!looksLikeBotchedCall(text, _policy)) co_return std::nullopt;
  _callbacks.progress(QStringLiteral("Retrying that call…"), step);
  const QString prompt = StructuredOutputCoercer::buildCoercionPrompt(renderForModel(_messages), offeredNames());
  const ChatTurnMessages ask{{QStringLiteral("user"), prompt}};
  try {
    QString answer;
    // When the callback exists, the answer is asked for under a grammar built from the offered
    // tools; otherwise the prompt alone has to bring the model into form.
    if (_callbacks.invokeWithGrammar) {
      QList<QPair<QString, QString>> signatures;
      for (const QString& tool : _policy.tools) signatures.append({tool, AgentPromptBuilder::toolDetailFor(tool)});
      for (auto it = _policy.dynamicTools.cbegin(); it != _policy.dynamicTools.cend(); ++it)
        signatures.append({it.key(), it.value()});
      auto asking = _callbacks.invokeWithGrammar(ask, ReactGrammar::build(signatures));
      answer = co_await std::move(asking);
    } else {
      auto asking = _callbacks.invoke(ask);
      answer = co_await std::move(asking);
    }
    co_return Retried{LiteRTToolCallAdapter::parsePromptEngineeredOutput(answer), answer};
  } catch (...) {
    // Covers a failed model call as well as a second answer that does not parse, so a retry cannot
    // end the turn with an error.
    co_return std::nullopt;
  }
}

QCoro::Task<ChatTurnResult> ChatAgentBridge::run(ChatTurnMessages history, QString systemPrompt) {
  _messages.clear();
  const QString preamble = buildToolPreamble(_policy);
  _messages.append(
      {QStringLiteral("system"), preamble.isEmpty() ? systemPrompt : systemPrompt + QStringLiteral("\n\n") + preamble});
  _messages.append(history);
  // Counts the system prompt and the whole incoming history, which compact therefore never
  // shortens.
  _fixed = _messages.size();

  QList<ToolCall> toolCalls;
  // Holds the keys of the calls started in this turn, whereas toolCalls takes only those that
  // succeeded and goes into the result.
  QSet<QString> executed;
  QSet<QString> seenUnavailable;
  QString lastText;
  bool lastToolStepFailed = false;
  bool nudged = false;
  const auto reply = [&](QString text) { return ChatTurnResult{std::move(text), toolCalls, false, QString()}; };
  const auto stopped = [&] { return ChatTurnResult{QString(), toolCalls, true, QString()}; };

  for (int step = 1; step <= kStepLimit; ++step) {
    if (_callbacks.cancelled()) co_return stopped();
    _callbacks.progress(step == 1 ? QStringLiteral("Thinking…")
                                  : QStringLiteral("Thinking (step ") + QString::number(step) + QStringLiteral(")…"),
                        step);
    // Not wrapped in a try, unlike the tool calls below: an error of the model call leaves run and
    // reaches its caller.
    auto asking = _callbacks.invoke(_messages);
    const QString answer = co_await std::move(asking);
    // Stop ends the model's answer where it was: nothing it asked for runs after that.
    if (_callbacks.cancelled()) co_return stopped();
    lastText = withoutThinking(answer).trimmed();

    QList<AgentModelOutput> items;
    QString text = lastText;
    bool understood = true;
    try {
      items = LiteRTToolCallAdapter::parsePromptEngineeredOutput(lastText);
    } catch (const AgentParseException&) {
      understood = false;
    }
    if (!understood) {
      auto retrying = retryAsToolCall(lastText, step);
      auto retried = co_await std::move(retrying);
      if (_callbacks.cancelled()) co_return stopped();
      if (!retried) co_return reply(fallbackAnswer(lastText));
      items = std::move(retried->items);
      text = std::move(retried->text);
    }

    std::optional<QString> done;
    QList<ToolCallOutput> calls;
    for (const auto& item : items) {
      // The first summary wins. An answer may hold calls and a summary together; the calls then
      // run before the summary is considered.
      if (const auto* d = std::get_if<OutputDone>(&item); d && !done) done = d->summary;
      if (const auto* c = std::get_if<ToolCallOutput>(&item)) calls.append(*c);
    }

    if (calls.isEmpty()) {
      // After a step without any successful call, the model might claim success, so its answer is
      // held back and it is told that the call failed. The flag limits this to once a turn, and
      // the extra round uses up one step.
      if (lastToolStepFailed && !nudged) {
        _messages.append({QStringLiteral("assistant"), text.trimmed()});
        _messages.append({QStringLiteral("user"), kNudge});
        nudged = true;
        continue;
      }
      if (done && !done->trimmed().isEmpty()) co_return reply(done->trimmed());
      co_return reply(fallbackAnswer(lastText));
    }

    // Stored ahead of the observations, so the model sees its own request followed by the outcome.
    _messages.append({QStringLiteral("assistant"), text.trimmed()});
    QStringList observations;
    QList<ToolResult> results;
    QStringList unavailable;  // call keys, in order
    QString firstUnavailable;
    bool anySuccess = false;
    bool anyFailure = false;
    bool anyRepeat = false;
    for (const ToolCallOutput& parsed : calls) {
      const QString& name = parsed.toolName;
      // The policy may map the written name to another one. The call runs and is recorded under
      // the resolved name, while progress and most observations use the name the model wrote.
      const std::optional<QString> resolved = _policy.resolveTool(name);
      const ToolCall call{parsed.id, resolved.value_or(name), parsed.arguments};
      if (!resolved) {
        _callbacks.toolEvent(call, ToolEventRefused{});
        const QStringList suggestions = _policy.suggestionsFor(name);
        observations.append(
            QStringLiteral("Observation: Tool \"") + name + QStringLiteral("\" is not available to you.") +
            (suggestions.isEmpty()
                 ? QStringLiteral(" Use only the tools listed above.")
                 : QStringLiteral(" Did you mean: ") + suggestions.join(QStringLiteral(", ")) + QStringLiteral("?")));
        // The arguments are part of the key, so the same unknown tool with new arguments counts as
        // a new attempt.
        const QString key = callKey(name, parsed.arguments);
        if (!unavailable.contains(key)) unavailable.append(key);
        if (firstUnavailable.isEmpty()) firstUnavailable = name;
        continue;
      }
      const QString key = callKey(*resolved, parsed.arguments);
      if (executed.contains(key)) {
        observations.append(QStringLiteral("Observation: ") + name +
                            QStringLiteral(" was already called with these arguments in this turn. Use that result; "
                                           "calling it again returns the same thing."));
        anyRepeat = true;
        continue;
      }
      // Recorded before the call runs, so a call that fails counts too and an identical one is not
      // started again in this turn.
      executed.insert(key);
      // Pressed while an earlier call of this step ran: the calls after it do not start.
      if (_callbacks.cancelled()) co_return stopped();
      _callbacks.progress(QStringLiteral("Using ") + name + QStringLiteral("…"), step);
      std::optional<QString> output;
      QString error;
      try {
        auto running = _runTool(call);
        output = co_await std::move(running);
      } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
      } catch (...) {
        error = QStringLiteral("Tool ") + name + QStringLiteral(" failed.");
      }
      if (!output) {
        _callbacks.toolEvent(call, ToolEventError{error});
        // The failure becomes text for the model, which can then correct the call in the next
        // step, and the remaining calls of this step still run.
        observations.append(QStringLiteral("Observation: ") + name + QStringLiteral(" failed: ") + error);
        anyFailure = true;
        continue;
      }
      anySuccess = true;
      toolCalls.append(call);
      ToolResult result;
      result.toolName = *resolved;
      result.arguments = parsed.arguments;
      result.result = *output;
      result.success = true;
      results.append(result);
      _callbacks.toolEvent(call, ToolEventOutput{*output});
      QString shown = *output;
      if (_observationCap && shown.size() > *_observationCap) {
        // A cap of 2000 on an output of 5000 characters shows 2000 and reports 3000 more. The
        // lower bound matters because QString::left returns the whole string for a negative count.
        // Only the model's copy is cut; the event and the stored result carry the full output.
        const qsizetype cut = cutAt(shown, std::max<qsizetype>(0, *_observationCap));
        shown = shown.left(cut) + QStringLiteral("\n… [truncated: ") + QString::number(output->size() - cut) +
                QStringLiteral(" more characters. Narrow the query or ask for a specific part if you need the rest.]");
      }
      // Wrapped after the cut, so that shortening cannot take away part of the wrapping.
      if (UntrustedContent::isUntrusted(*resolved)) shown = UntrustedContent::wrap(*resolved, shown);
      observations.append(QStringLiteral("Observation: ") + shown);
    }
    _messages.append({QStringLiteral("user"), observations.join(QLatin1Char('\n'))});
    // Refused and repeated calls count as no success here, so they can lead to the nudge as well.
    lastToolStepFailed = !anySuccess;

    // Nothing new was gained and a call was repeated, so the turn ends with the model's text
    // instead of going round again.
    if (!anySuccess && unavailable.isEmpty() && anyRepeat) co_return reply(fallbackAnswer(lastText));
    // Stops only when every unknown call of this step was already refused in an earlier one. The
    // first refusal thus leaves the model one chance to use the suggestions; repeating the same
    // name and arguments in the next step ends the turn.
    if (!anySuccess && !unavailable.isEmpty() &&
        std::all_of(unavailable.cbegin(), unavailable.cend(),
                    [&](const QString& key) { return seenUnavailable.contains(key); })) {
      const QStringList suggestions = _policy.suggestionsFor(firstUnavailable);
      co_return reply(QStringLiteral("I kept trying to use a tool called \"") + firstUnavailable +
                      QStringLiteral("\", which I do not have here, so I stopped rather than keep retrying. ") +
                      (suggestions.isEmpty() ? QString()
                                             : QStringLiteral("What I do have: ") +
                                                   suggestions.join(QStringLiteral(", ")) + QStringLiteral(".")));
    }
    // Must come after the check above, or a first refusal would already look like a repeat.
    for (const QString& key : unavailable) seenUnavailable.insert(key);
    compact();
    if (_callbacks.cancelled()) co_return stopped();

    const QString finalText = done ? done->trimmed() : QString();
    if (!finalText.isEmpty()) {
      // A listing of wikis or pages never ends the turn: the model goes on to read a page.
      const bool onlyListings =
          !results.isEmpty() && std::all_of(results.cbegin(), results.cend(), [](const ToolResult& r) {
            return r.toolName == u"wiki_list" || r.toolName == u"wiki_pages";
          });
      if (!onlyListings) {
        // The summary was written before the model had seen any output, so a rendering of the real
        // results takes its place when no call failed and all results can be rendered.
        if (!anyFailure && anySuccess)
          if (const auto rendered = ToolRenderer::render(results)) co_return reply(*rendered);
        co_return reply(finalText);
      }
    }
  }

  if (_callbacks.cancelled()) co_return stopped();
  // Reached when the steps are used up without a reply. The model gets one more call, and whatever
  // it writes is taken as text, so no further tool runs.
  _messages.append({QStringLiteral("user"), QStringLiteral("Stop using tools and answer now with what you have.")});
  _callbacks.progress(QStringLiteral("Wrapping up…"), kStepLimit);
  auto asking = _callbacks.invoke(_messages);
  const QString last = co_await std::move(asking);
  const QString wrapped = withoutThinking(last.trimmed());
  // A blank last answer falls back to the text of the last step, so the turn still has something
  // to show.
  co_return reply(wrapped.isEmpty() ? fallbackAnswer(lastText) : fallbackAnswer(stripDone(wrapped)));
}

}  // namespace corvelle::app
