/*
 * Turns the raw text reply of a language model into a list of thoughts, tool calls and a final
 * answer, and runs the model step that produces that reply. A step lists the offered tools, builds
 * a grammar if the runtime takes one, calls the model and parses the reply; a parse exception
 * leads to a single second attempt. Parsing strips leading think blocks, tries the strict "Action:
 * name({...})" form first, and falls back to three looser notations only when that yields no call.
 * Parse failures travel as AgentParseException, and those of the second attempt reach the caller.
 */
#include "agents/model/agent_model_output.h"

#include "agents/agent_session.h"
#include "agents/model/agent_prompt_builder.h"
#include "agents/model/ecma_regex.h"
#include "agents/model/react_grammar.h"
#include "platform/json_depth.h"

#include <QDateTime>
#include <QRegularExpression>

#include <optional>

namespace corvelle::app {

namespace {

using Json = nlohmann::ordered_json;

// Matches a call written without parentheses. The body is greedy and runs to the last closing
// brace that ends a line, so nested objects stay inside the match.
const QRegularExpression& braceCallRe() {
  static const auto re = ecmaRegex(QStringLiteral("^[ \\t]*Action:\\s*([a-zA-Z_][\\w-]*)\\s*(\\{[\\s\\S]*\\})\\s*$"),
                                   QRegularExpression::MultilineOption);
  return re;
}
// The back-reference demands the same tag at both ends. The lazy argument part stops only at a ")"
// followed by that closing tag, so a ")" inside the arguments does not cut it short.
const QRegularExpression& wrappedCallRe() {
  static const auto re =
      ecmaRegex(QStringLiteral("<([a-z_]\\w*)>\\s*(?:Action:\\s*)?([a-zA-Z_][\\w-]*)\\s*\\(([\\s\\S]*?)\\)\\s*</\\1>"),
                QRegularExpression::MultilineOption);
  return re;
}
const QRegularExpression& xmlFuncRe() {
  static const auto re = ecmaRegex(QStringLiteral("^[ \\t]*<function=([a-zA-Z_]\\w*)>([\\s\\S]*?)</function>"),
                                   QRegularExpression::MultilineOption);
  return re;
}
// Swallows one newline after the opening tag; extractXmlToolCalls removes the matching one before
// the closing tag.
const QRegularExpression& xmlParamRe() {
  static const auto re = ecmaRegex(QStringLiteral("<parameter=([a-zA-Z_]\\w*)>\\n?([\\s\\S]*?)</parameter>"));
  return re;
}
const QRegularExpression& xmlWrapperLineRe() {
  static const auto re =
      ecmaRegex(QStringLiteral("^[ \\t]*</?tool_call>[ \\t]*$"), QRegularExpression::MultilineOption);
  return re;
}
const QRegularExpression& reactMarkerRe() {
  static const auto re = ecmaRegex(QStringLiteral("^(Thought:|Action:|Done:)"));
  return re;
}
// Without the multiline option "^" is the start of the text alone, so think blocks further down
// are kept, as is an opening one that is never closed.
const QRegularExpression& leadingThinkRe() {
  static const auto re =
      ecmaRegex(QStringLiteral("^\\s*(?:<think>[\\s\\S]*?</think>\\s*)+"), QRegularExpression::CaseInsensitiveOption);
  return re;
}
// Also consumes the whitespace after the colon, so the end of the match is where the answer
// begins; doneLineRe serves only to locate markers.
const QRegularExpression& doneRe() {
  static const auto re = ecmaRegex(QStringLiteral("^Done:\\s*"), QRegularExpression::MultilineOption);
  return re;
}
const QRegularExpression& doneLineRe() {
  static const auto re = ecmaRegex(QStringLiteral("^Done:"), QRegularExpression::MultilineOption);
  return re;
}
// Captures a single line, since "." stops at a newline, but "\s*" may cross one, so a thought that
// starts on the line below the marker is still found.
const QRegularExpression& thoughtRe() {
  static const auto re = ecmaRegex(QStringLiteral("^Thought:\\s*(.*)$"), QRegularExpression::MultilineOption);
  return re;
}
// Not anchored to a line start, so an action that follows other text on its line counts too. The
// match ends just past the opening parenthesis.
const QRegularExpression& actionRe() {
  static const auto re =
      ecmaRegex(QStringLiteral("Action:\\s*([a-zA-Z_][\\w-]*)\\s*\\("), QRegularExpression::MultilineOption);
  return re;
}

// Tool arguments never nest this deep; deeper text would make every later copy or dump of the
// call recurse past the stack.
constexpr int kMaxArgumentDepth = 64;

// Gives nothing for text that is too deep, malformed, or valid JSON other than an object, so
// callers need a single check.
std::optional<Json> decodeObject(const QString& text) {
  const std::string utf8 = text.toStdString();
  // Must come before the parse, because the limit is there to keep a deeply nested value from
  // being built at all.
  if (platform::jsonNestsDeeperThan(utf8, kMaxArgumentDepth)) return std::nullopt;
  try {
    Json value = Json::parse(utf8);
    if (value.is_object()) return value;
  } catch (const Json::exception&) {
  }
  return std::nullopt;
}

std::optional<Json> decodeAny(const QString& text) {
  const std::string utf8 = text.toStdString();
  if (platform::jsonNestsDeeperThan(utf8, kMaxArgumentDepth)) return std::nullopt;
  try {
    return Json::parse(utf8);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// Draws a new id on every use, so two identical calls in one reply remain distinguishable.
ToolCallOutput makeCall(const QString& name, Json arguments) {
  return ToolCallOutput{name, std::move(arguments), LiteRTToolCallAdapter::nextCallId()};
}

// An XML parameter body as its JSON value when it reads as one, else the text.
Json xmlParamValue(const QString& value) {
  // Trimming serves only the test and the decoding; text that stays text is returned with its
  // whitespace. For example " 42 " becomes the number 42 and "[1]" an array, while "null", a
  // quoted string and the broken "[1" all remain strings.
  const QString t = value.trimmed();
  if (t.isEmpty()) return value.toStdString();
  bool candidate = t.startsWith(QLatin1Char('{')) || t.startsWith(QLatin1Char('[')) || t == QLatin1String("true") ||
                   t == QLatin1String("false");
  std::optional<Json> decoded = decodeAny(t);
  if (!candidate && decoded && decoded->is_number()) candidate = true;
  if (candidate && decoded) return *decoded;
  return value.toStdString();
}

// Holds the callable by reference across the await, so it must outlive the task; nextStep keeps it
// in its own request for that long.
QCoro::Task<QString> callModel(const AgentModelCall& invoke, AgentMessages messages, std::optional<QString> grammar) {
  auto calling = invoke(std::move(messages), std::move(grammar));
  co_return co_await std::move(calling);
}

}  // namespace

// The counter tells apart ids made within the same millisecond, and the base 36 time part tells
// apart those of different runs. The counter is a plain static, so calls must not run
// concurrently.
QString LiteRTToolCallAdapter::nextCallId() {
  static qint64 counter = 0;
  const qint64 value = counter++;
  const qint64 micros = QDateTime::currentMSecsSinceEpoch() * 1000;
  return QString::number(micros, 36) + QLatin1Char('-') + QString::number(value);
}

QString LiteRTToolCallAdapter::stripThinkBlocks(const QString& text) {
  qsizetype start = 0;
  while (start < text.size() && text.at(start).isSpace()) ++start;
  QString rest = text.mid(start);
  const auto match = leadingThinkRe().match(rest);
  if (match.hasMatch()) rest = rest.mid(match.capturedEnd());
  return rest.trimmed();
}

// Expects the index of an opening brace and returns that of its partner, or -1 when the text ends
// first. In {"a":{"b":"}"}} from index 0, the brace at 11 lies in a string and is ignored, the one
// at 13 lowers the depth from 2 to 1, and 14 is returned.
qsizetype LiteRTToolCallAdapter::matchingBrace(const QString& text, qsizetype open) {
  int depth = 0;
  bool inString = false;
  for (qsizetype i = open; i < text.size(); ++i) {
    const QChar c = text.at(i);
    // Skips the escaped character as well, so that \" does not toggle the string state.
    if (c == QLatin1Char('\\')) {
      ++i;
      continue;
    }
    if (c == QLatin1Char('"')) {
      inString = !inString;
      continue;
    }
    if (inString) continue;
    if (c == QLatin1Char('{')) {
      ++depth;
    } else if (c == QLatin1Char('}')) {
      if (depth == 1) return i;
      --depth;
    }
  }
  return -1;
}

// Repairs JSON whose strings contain real line breaks or tabs, which the parser rejects. Outside
// strings these characters are legal whitespace and pass through unchanged.
QString LiteRTToolCallAdapter::escapeControlChars(const QString& text) {
  QString out;
  out.reserve(text.size() + 16);
  bool inString = false;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    // Copies an escape pair whole: an escaped quote must not end the string, and an existing
    // escape must not be altered.
    if (c == QLatin1Char('\\')) {
      out += c;
      if (i + 1 < text.size()) out += text.at(++i);
      continue;
    }
    if (c == QLatin1Char('"')) {
      inString = !inString;
      out += c;
      continue;
    }
    if (inString && c == QLatin1Char('\n'))
      out += QLatin1String("\\n");
    else if (inString && c == QLatin1Char('\r'))
      out += QLatin1String("\\r");
    else if (inString && c == QLatin1Char('\t'))
      out += QLatin1String("\\t");
    else
      out += c;
  }
  return out;
}

// All or nothing: one call with missing, unbalanced or invalid arguments throws, and the calls
// read before it are discarded.
QList<ToolCallOutput> LiteRTToolCallAdapter::extractActions(const QString& text) {
  struct Found {
    QString name;
    qsizetype start;
    qsizetype end;
  };
  QList<Found> actions;
  for (auto it = actionRe().globalMatch(text); it.hasNext();) {
    const auto m = it.next();
    actions.append({m.captured(1), m.capturedStart(), m.capturedEnd()});
  }
  QList<qsizetype> doneStarts;
  for (auto it = doneLineRe().globalMatch(text); it.hasNext();) doneStarts.append(it.next().capturedStart());

  QList<ToolCallOutput> calls;
  for (qsizetype i = 0; i < actions.size(); ++i) {
    const Found& action = actions.at(i);
    // The opening brace must come before the next action or Done line. In "Action: a()" followed
    // by "Action: b({...})", a would otherwise take the arguments of b.
    qsizetype windowEnd = i + 1 < actions.size() ? actions.at(i + 1).start : text.size();
    for (const qsizetype done : doneStarts) {
      if (done >= action.end && done < windowEnd) {
        windowEnd = done;
        break;
      }
    }
    const qsizetype open = text.indexOf(QLatin1Char('{'), action.end);
    if (open < 0 || open >= windowEnd)
      throw AgentParseException(QStringLiteral("Action ") + action.name + QStringLiteral(" has no JSON args object."));
    // Searches the whole text rather than the window, so a line starting with "Done:" inside a
    // string argument does not truncate the object.
    const qsizetype close = matchingBrace(text, open);
    if (close < 0)
      throw AgentParseException(QStringLiteral("Unbalanced JSON args for ") + action.name + QLatin1Char('.'));
    const QString argText = text.mid(open, close - open + 1);
    std::optional<Json> args = decodeObject(argText);
    // The repair is tried second, so arguments that are already valid are decoded exactly as
    // written.
    if (!args) args = decodeObject(escapeControlChars(argText));
    if (!args)
      throw AgentParseException(QStringLiteral("Invalid JSON args for ") + action.name + QStringLiteral(": ") +
                                argText);
    calls.append(makeCall(action.name, std::move(*args)));
  }
  return calls;
}

// Accepts the blocks only if nothing but blank lines, wrapper tags and lines opening with a
// Thought, Action or Done marker surrounds them. Any other prose yields an empty list, so a call
// merely quoted in an explanation is not taken as one.
QList<ToolCallOutput> LiteRTToolCallAdapter::extractXmlToolCalls(const QString& text) {
  QList<QRegularExpressionMatch> blocks;
  for (auto it = xmlFuncRe().globalMatch(text); it.hasNext();) blocks.append(it.next());
  if (blocks.isEmpty()) return {};
  QString rest = text;
  rest.remove(xmlFuncRe());
  rest.remove(xmlWrapperLineRe());
  for (const QString& line : rest.split(QLatin1Char('\n'))) {
    const QString trimmed = line.trimmed();
    if (!trimmed.isEmpty() && !reactMarkerRe().match(trimmed).hasMatch()) return {};
  }
  QList<ToolCallOutput> calls;
  for (const auto& block : blocks) {
    Json arguments = Json::object();
    for (auto it = xmlParamRe().globalMatch(block.captured(2)); it.hasNext();) {
      const auto param = it.next();
      QString value = param.captured(2);
      if (value.endsWith(QLatin1Char('\n'))) value.chop(1);
      // A repeated parameter name overwrites the earlier value.
      arguments[param.captured(1).toStdString()] = xmlParamValue(value);
    }
    calls.append(makeCall(block.captured(1), std::move(arguments)));
  }
  return calls;
}

// Lenient, unlike extractActions: undecodable arguments skip that call instead of throwing. Empty
// parentheses count as an empty object.
QList<ToolCallOutput> LiteRTToolCallAdapter::extractWrappedActions(const QString& text) {
  QList<ToolCallOutput> calls;
  for (auto it = wrappedCallRe().globalMatch(text); it.hasNext();) {
    const auto m = it.next();
    const QString argText = m.captured(3).trimmed();
    std::optional<Json> args = argText.isEmpty() ? std::optional<Json>(Json::object()) : decodeObject(argText);
    if (!args) continue;
    calls.append(makeCall(m.captured(2), std::move(*args)));
  }
  return calls;
}

QList<ToolCallOutput> LiteRTToolCallAdapter::extractBraceActions(const QString& text) {
  QList<ToolCallOutput> calls;
  for (auto it = braceCallRe().globalMatch(text); it.hasNext();) {
    const auto m = it.next();
    std::optional<Json> args = decodeObject(m.captured(2));
    if (!args) continue;
    calls.append(makeCall(m.captured(1), std::move(*args)));
  }
  return calls;
}

// The result is ordered thought, calls, final answer, wherever the markers stood in the reply. It
// holds at least one call or a Done; anything less throws.
QList<AgentModelOutput> LiteRTToolCallAdapter::parsePromptEngineeredOutput(const QString& reply) {
  const QString text = stripThinkBlocks(reply);
  const auto done = doneRe().match(text);
  QList<AgentModelOutput> out;
  if (const auto thought = thoughtRe().match(text); thought.hasMatch())
    out.append(ThoughtOutput{thought.captured(1).trimmed()});

  std::optional<AgentParseException> remembered;
  try {
    // extractActions returns its complete list before anything is appended, so a throw leaves no
    // partial calls in the output.
    for (auto& call : extractActions(text)) out.append(std::move(call));
  } catch (const AgentParseException& e) {
    remembered = e;
  }
  // Done has not been appended yet, so a reply with a thought and a Done but no strict call also
  // goes through the fallbacks.
  const bool onlyThought = out.size() == 1 && std::holds_alternative<ThoughtOutput>(out.first());
  if (remembered || out.isEmpty() || onlyThought) {
    QList<ToolCallOutput> found = extractXmlToolCalls(text);
    if (found.isEmpty()) found = extractWrappedActions(text);
    if (found.isEmpty()) found = extractBraceActions(text);
    // The strict error surfaces only if no looser notation matched, and then even when the reply
    // has a Done line.
    if (found.isEmpty() && remembered) throw *remembered;
    for (auto& call : found) out.append(std::move(call));
  }
  if (done.hasMatch()) out.append(OutputDone{text.mid(done.capturedEnd()).trimmed()});

  if (out.isEmpty()) throw AgentParseException(QStringLiteral("No Thought/Action/Done in model output."));
  if (out.size() == 1 && std::holds_alternative<ThoughtOutput>(out.first()))
    throw AgentParseException(QStringLiteral("Thought without Action or Done."));
  return out;
}

// Keeps the order of first appearance. An extra signature with the name of a listed tool replaces
// its text in place, and unavailable tools are left out of both sources.
QList<QPair<QString, QString>> LiteRTToolCallAdapter::offeredSignatures(const AgentStepRequest& request) {
  QList<QPair<QString, QString>> offered;
  if (request.finalOnly) return offered;
  auto put = [&offered](const QString& name, const QString& signature) {
    for (auto& entry : offered) {
      if (entry.first == name) {
        entry.second = signature;
        return;
      }
    }
    offered.append({name, signature});
  };
  for (const QString& name : request.tools) {
    if (request.unavailableTools.contains(name)) continue;
    put(name, AgentPromptBuilder::toolDetailFor(name));
  }
  for (const auto& [name, signature] : request.extraSignatures) {
    if (request.unavailableTools.contains(name)) continue;
    put(name, signature);
  }
  return offered;
}

namespace {

// The parse of one step's reply; under a grammar, calls of tools not offered are dropped.
QList<AgentModelOutput> stepParse(const QString& reply, const std::optional<QSet<QString>>& offeredNames) {
  QList<AgentModelOutput> items = LiteRTToolCallAdapter::parsePromptEngineeredOutput(reply);
  // No set means no grammar was used, and the calls pass unfiltered; an empty set is different and
  // drops every call.
  if (!offeredNames) return items;
  QList<AgentModelOutput> kept;
  bool actionable = false;
  for (auto& item : items) {
    if (const auto* call = std::get_if<ToolCallOutput>(&item)) {
      if (!offeredNames->contains(call->toolName)) continue;
      actionable = true;
    } else if (std::holds_alternative<OutputDone>(item)) {
      actionable = true;
    }
    kept.append(std::move(item));
  }
  // With only thoughts left the step could not advance, so this throws like an unparsable reply
  // and nextStep makes its second attempt.
  if (!actionable) throw AgentParseException(QStringLiteral("Only calls to tools not offered."));
  return kept;
}

}  // namespace

QCoro::Task<QList<AgentModelOutput>> LiteRTToolCallAdapter::nextStep(AgentStepRequest request) const {
  const AgentMessages messages = request.renderAsMessages ? request.renderAsMessages() : AgentMessages{};
  const auto offered = offeredSignatures(request);
  std::optional<QString> grammar;
  std::optional<QSet<QString>> offeredNames;
  // Only this mode fills the grammar and the name set, and the two always go together. For a
  // finalOnly request both are built from an empty offer, so only a Done can pass stepParse.
  if (StructuredOutputCoercer::constraintModeFor(request.runtimeId) == ConstraintMode::Gbnf) {
    grammar = ReactGrammar::build(offered);
    offeredNames = QSet<QString>();
    for (const auto& entry : offered) offeredNames->insert(entry.first);
  }

  // Passes a copy of the messages, because the second attempt may need them again. The await stays
  // outside the try block, so a failure of the model call itself is not retried.
  auto first = callModel(request.invoke, messages, grammar);
  QString reply = co_await std::move(first);
  try {
    co_return stepParse(reply, offeredNames);
  } catch (const AgentParseException&) {
    // One more attempt below (no co_await inside a handler).
  }

  // Without a grammar the second attempt is a single user message built from the rendered session
  // and the tool names. With one, the same messages and grammar are sent again.
  if (!grammar) {
    const QString rendered = request.renderForModel ? request.renderForModel() : QString();
    AgentMessages coercion{
        {QStringLiteral("user"), StructuredOutputCoercer::buildCoercionPrompt(rendered, request.tools)}};
    auto coercing = callModel(request.invoke, std::move(coercion), std::nullopt);
    reply = co_await std::move(coercing);
    co_return parsePromptEngineeredOutput(reply);
  }
  auto again = callModel(request.invoke, messages, grammar);
  reply = co_await std::move(again);
  co_return stepParse(reply, offeredNames);
}

// Adapts separate arguments to the request form. The session is captured by reference and rendered
// only when the step asks for it, so it must stay alive until the task finishes.
QCoro::Task<QList<AgentModelOutput>> LiteRTToolCallAdapter::nextStep(QList<QPair<QString, QString>> extraSignatures,
                                                                     QSet<QString> unavailableTools, bool finalOnly,
                                                                     AgentJsonModelCall invoke, QString runtimeId,
                                                                     const AgentSession& session,
                                                                     QStringList tools) const {
  AgentStepRequest request;
  request.extraSignatures = std::move(extraSignatures);
  request.unavailableTools = std::move(unavailableTools);
  request.finalOnly = finalOnly;
  request.invoke = agentModelCallOf(std::move(invoke));
  request.runtimeId = std::move(runtimeId);
  request.renderAsMessages = [&session] { return agentMessagesFromJson(session.renderAsMessages()); };
  request.renderForModel = [&session] { return session.renderForModel(); };
  request.tools = std::move(tools);
  auto stepping = nextStep(std::move(request));
  co_return co_await std::move(stepping);
}

}  // namespace corvelle::app
