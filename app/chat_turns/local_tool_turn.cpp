/*
 * Carries out one tool call in a local model's turn and turns its result into the reply. run shows
 * a status line and a tool card in the shared message list, awaits the tool, then either words the
 * answer itself or gives the result to the model for a second, streamed generation. install puts
 * run and the call detection into LocalToolHooks, so it has to be called before a turn can reach
 * them there. Messages are found again by id after an await, since their positions may have
 * shifted.
 */
#include "chat_turns/local_tool_turn.h"

#include "chat_session/session_state.h"
#include "chat_turns/context_manager.h"
#include "chat_turns/local_chat_history.h"
#include "chat_turns/tool_arguments.h"
#include "platform/preferences.h"
#include "tools/builtin/mem0.h"
#include "tools/local_tools_bridge.h"
#include "tools/tool_executor.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUuid>

namespace corvelle::app::local_tool_turn {

namespace {

using local_chat_history::PromptMessage;

// Metadata flag on the temporary status messages; removeStatusLines deletes by it and
// followUpHistory skips by it.
const QString kStatusKey = QStringLiteral("is_tool_status");

QString newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

ToolArgs toToolArgs(const QVariantMap& map) {
  // The map goes through compact JSON text; whatever does not parse to an object becomes an empty
  // object, so a tool is always handed an object.
  const QByteArray bytes = QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
  ToolArgs parsed = ToolArgs::parse(bytes.toStdString(), nullptr, false);
  return parsed.is_object() ? parsed : ToolArgs::object();
}

// New messages go in at the front and shift the others, so a saved index would go stale. Returns
// -1 once the message is gone.
qsizetype indexOf(const QString& id) {
  const auto& list = messages();
  for (qsizetype i = 0; i < list.size(); ++i)
    if (list[i].id == id) return i;
  return -1;
}

void removeStatusLines() {
  messages().removeIf([](const ChatMessage& m) { return m.metadata.value(kStatusKey).toBool(); });
}

bool prefBool(const QString& key, bool fallback) { return platform::Preferences::instance().getBool(key, fallback); }

}  // namespace

// Walks the list from its newest end and prepends each pick, so up to four messages come out
// oldest first. userText must already be trimmed, because it is compared with trimmed message
// text.
QList<PromptMessage> followUpHistory(const QString& replyId, const QString& userText) {
  QList<PromptMessage> picked;
  bool skippedOwnMessage = false;
  for (const ChatMessage& m : messages()) {
    if (picked.size() == 4) break;
    // The reply being written is left out; run adds its text before the call separately.
    if (m.kind != ChatMessage::Kind::Text || m.id == replyId) continue;
    if (m.metadata.value(kStatusKey).toBool() ||
        m.metadata.value(QStringLiteral("type")).toString() == u"tool_execution")
      continue;
    const bool isUser = m.authorId == user().id;
    // Only the newest match is skipped. If the person sent the same words earlier, that older
    // message stays in the history.
    if (isUser && !skippedOwnMessage && m.text.trimmed() == userText) {
      skippedOwnMessage = true;  // this turn's own message goes in after the history
      continue;
    }
    // Blank messages are passed over before they can take one of the four places.
    if (m.text.trimmed().isEmpty()) continue;
    picked.prepend({isUser ? QStringLiteral("user") : QStringLiteral("assistant"), m.text});
  }
  return picked;
}

QString toolLabel(const QString& toolName) { return QString(toolName).replace(u'_', u' ').toUpper(); }

// Reads a numbered listing line by line, with current holding the memory being gathered. "1. User
// likes tea", "and milk", "Relevance: 0.9" gives the single entry "User likes tea and milk".
QStringList extractMemoryContents(const QString& text) {
  QStringList out;
  QString current;
  static const QRegularExpression numbered(QStringLiteral("^\\d+\\.\\s+(.+)$"));
  for (QString line : text.split(u'\n')) {
    line = line.trimmed();
    if (line.startsWith(QStringLiteral("Found")) && line.contains(QStringLiteral("memories"))) continue;
    if (const auto m = numbered.match(line); m.hasMatch()) {
      if (!current.isEmpty()) out << current.trimmed();
      current = m.captured(1);
    } else if (line.startsWith(QStringLiteral("Relevance:")) || line.startsWith(QStringLiteral("Stored:")) ||
               line.startsWith(QStringLiteral("ID:"))) {
      if (!current.isEmpty()) out << current.trimmed();
      // Clearing makes later unnumbered lines ignored until the next number opens a new memory.
      current.clear();
    } else if (!line.isEmpty() && !current.isEmpty()) {
      current += u' ' + line;
    }
  }
  // The last memory may have no detail line after it to close it.
  if (!current.trimmed().isEmpty()) out << current.trimmed();
  return out;
}

QString formatMemoryAsAnswer(const QString& memory) {
  QString text = memory;
  const auto i = QRegularExpression::CaseInsensitiveOption;
  // Must run before the shorter rule, which would turn "The user is a nurse" into "The You are a
  // nurse".
  text.replace(QRegularExpression(QStringLiteral("\\bThe user is\\s+"), i), QStringLiteral("You are "));
  text.replace(QRegularExpression(QStringLiteral("\\bUser is\\s+"), i), QStringLiteral("You are "));
  // Only a possessive becomes "Your": "User likes tea" has no rule and stays as it is.
  text.replace(QRegularExpression(QStringLiteral("\\b(?:The )?user(?:['\u2019]s|s['\u2019])\\s+"), i),
               QStringLiteral("Your "));
  // Joins line breaks and repeated spaces into single spaces and trims the ends, so the check for
  // closing punctuation sees the last real character.
  text = text.simplified();
  if (!text.endsWith(u'.') && !text.endsWith(u'!') && !text.endsWith(u'?')) text += u'.';
  return text;
}

// Words a reply without the model. A failure is handled first, whatever the tool, and uses the
// error rather than the result text.
QString directAnswer(const ToolResult& result, const QString& toolName) {
  if (!result.success)
    return QStringLiteral("Sorry, I couldn't complete that action. ") +
           result.error.value_or(QStringLiteral("Please try again."));
  const QString& text = result.result;
  if (toolName == u"mem0_add_memory") return QStringLiteral("Got it! I'll remember that. 🧠");
  if (toolName == u"mem0_search_memory") {
    if (text.isEmpty() || text.contains(QStringLiteral("No memories found")))
      return QStringLiteral("I don't have any memories about that yet.");
    const QStringList found = extractMemoryContents(text);
    // A result with no numbered entries is shown whole instead of being lost.
    if (found.isEmpty()) return QStringLiteral("Here's what I remember:\n\n") + text;
    // Only the first entry found is spoken back.
    return formatMemoryAsAnswer(found.first());
  }
  if (toolName == u"mem0_list_memories") {
    if (text.isEmpty() || text.contains(QStringLiteral("No memories")))
      return QStringLiteral("I don't have any stored memories yet.");
    return QStringLiteral("Here are your stored memories:\n\n") + text;
  }
  if (toolName == u"mem0_delete_memory") return QStringLiteral("Done! I've forgotten that. 🗑️");
  if (toolName == u"web_search") return QStringLiteral("Here's what I found:\n\n") + text;
  // Any other tool gets its name as a heading: "get_time" gives "**get time completed:**" above
  // the result.
  return QStringLiteral("**") + QString(toolName).replace(u'_', u' ') + QStringLiteral(" completed:**\n\n") + text;
}

// Ends in one of three ways: Direct when the answer is worded from the result, Stopped when the
// reply goes idle during streaming, or FollowUp when the second generation runs to its end. The
// input is taken by value so that it lives in the coroutine across the awaits.
QCoro::Task<LocalToolTurnResult> run(LocalToolTurnInput input) {
  auto& state = session();
  const TurnRequest& request = input.request;
  ReplyWriter& writer = *input.writer;
  const QString toolName = input.call.name;
  const QString label = toolLabel(toolName);
  // The local turn hands over the reply so far, call markup included: keep what came before it.
  if (!input.preDetected && !input.textBeforeCall.isEmpty()) {
    const auto parsed = LocalToolsBridge::parseToolCall(input.textBeforeCall, input.modelId, request.trimmedText());
    // If the parser finds no call, the whole text is kept, only trimmed.
    input.textBeforeCall = parsed.found ? parsed.textBefore : input.textBeforeCall.trimmed();
  }
  qint64 tokenCount = input.tokenCount;

  // A call detected ahead of generation has no model output behind it, so the reply starts empty
  // and the token count at zero.
  if (input.preDetected) {
    writer.writeStreaming(QString());
    request.view.refresh();
    tokenCount = 0;
  }

  // Both temporary messages go in before the tool runs, so the person sees what is happening
  // during the wait.
  ChatMessage status;
  status.id = newId();
  status.authorId = assistant().id;
  status.createdAt = QDateTime::currentDateTime();
  status.text = QStringLiteral("🔧 Using ") + label + QStringLiteral("...");
  status.metadata = {{kStatusKey, true}, {QStringLiteral("tool_name"), toolName}};
  messages().prepend(status);
  request.view.refresh();
  ChatMessage card;
  card.id = newId();
  card.authorId = assistant().id;
  card.createdAt = QDateTime::currentDateTime();
  card.metadata = {{QStringLiteral("type"), QStringLiteral("tool_execution")},
                   {QStringLiteral("tool_name"), toolName},
                   {QStringLiteral("arguments"), input.call.arguments}};
  messages().prepend(card);
  request.view.refresh();

  auto executing =
      ToolExecutor::executeTool(toolName, toToolArgs(input.call.arguments), viewToolConfirmation(request.view));
  const ToolResult result = co_await std::move(executing);

  // The message may have left the list while the tool ran; then there is nothing to update.
  if (const qsizetype at = indexOf(status.id); at >= 0) {
    ChatMessage done = messages()[at];
    done.text = result.success ? QStringLiteral("✅ ") + label + QStringLiteral(" completed. Generating response...")
                               : QStringLiteral("❌ ") + label + QStringLiteral(" failed: ") +
                                     result.error.value_or(QString()) + QStringLiteral(". Continuing without tool...");
    // This replaces the metadata as a whole, so the status flag is set again; without it
    // removeStatusLines would leave the line in the chat.
    done.metadata = {
        {kStatusKey, true}, {QStringLiteral("tool_name"), toolName}, {QStringLiteral("tool_completed"), true}};
    messages()[at] = done;
  }
  request.view.refresh();

  const QString formatted = LocalToolsBridge::formatToolResult(result, input.modelId, toolName);
  // The card is only for the time the tool runs. Its result lives on in the metadata returned with
  // the reply.
  if (const qsizetype at = indexOf(card.id); at >= 0) messages().removeAt(at);
  const QVariantMap toolMetadata{{QStringLiteral("tool_used"), toolName},
                                 {QStringLiteral("tool_result"), toolArgumentsMap(result.toJson())}};
  const bool functionGemma = LocalToolsBridge::isFunctionGemma(input.modelId);

  // These two cases skip the second generation: the answer comes from directAnswer, after any text
  // the model wrote before the call.
  if (functionGemma || input.preDetected) {
    QString reply = directAnswer(result, toolName);
    if (!input.textBeforeCall.isEmpty()) reply = input.textBeforeCall + QStringLiteral("\n\n") + reply;
    removeStatusLines();
    request.view.refresh();
    co_return LocalToolTurnResult{LocalToolTurnResult::Kind::Direct, reply, tokenCount, toolMetadata};
  }

  // The follow-up generation.
  const QString userText = request.trimmedText();
  QList<PromptMessage> prompt;
  if (prefBool(QStringLiteral("useSystem"), true)) {
    QString system = platform::Preferences::instance()
                         .getString(QStringLiteral("system"))
                         .value_or(QStringLiteral("You are a helpful assistant"));
    if (prefBool(QStringLiteral("noMarkdown"), false))
      system += QStringLiteral("\nYou must not use markdown or any other formatting language in any way!");
    prompt.append({QStringLiteral("system"), system});
  }
  // History, the person's message, the model's words before the call and then the tool result keep
  // the order of the conversation.
  prompt.append(followUpHistory(writer.replyId(), userText));
  prompt.append({QStringLiteral("user"), userText});
  if (!input.textBeforeCall.isEmpty()) prompt.append({QStringLiteral("assistant"), input.textBeforeCall});
  // The result goes last because fitPromptToContext never drops the last message; older history
  // gives way first.
  prompt.append({QStringLiteral("user"), formatted});

  const bool thinking = input.thinking;
  auto fitting = local_chat_history::fitPromptToContext(
      prompt, input.contextSize, local_turn::modelPromptFormatter(thinking), local_turn::modelTokenCounter());
  const auto fitted = co_await std::move(fitting);
  QString promptText;
  if (fitted.prompt) {
    promptText = *fitted.prompt;
  } else {
    // Even with all droppable messages gone the prompt was too long, so only the system prompt and
    // a shortened tool result remain.
    QList<PromptMessage> minimal;
    qint64 systemTokens = 0;
    if (!prompt.isEmpty() && prompt.first().role == u"system") {
      minimal.append(prompt.first());
      systemTokens = ContextManager::estimateTokens(prompt.first().content);
    }
    // Token room is turned into characters at four each: a context of 4096 with 100 system tokens
    // gives (4096 - 100 - 256) * 4 = 14960. The floor of 400 characters keeps some of the result
    // even in a tiny context.
    const qint64 room = std::max<qint64>(400, (input.contextSize - systemTokens - 256) * 4);
    QString cut = formatted;
    if (cut.size() > room) cut = cut.left(room) + QStringLiteral("\n[Tool result truncated to fit context window]");
    minimal.append({QStringLiteral("user"), cut});
    auto formatting =
        LocalInference::instance().formatChatPrompt(local_chat_history::toChatPromptMessages(minimal), thinking);
    promptText = co_await std::move(formatting);
  }

  CompleteStreamOptions options = input.sampling;
  // The follow-up prompt is text only, so the turn's media is not passed along with it.
  options.images.clear();
  options.audio.clear();
  QString answer;
  // Gives the whole reply so far, not just the newest piece, with the words before the call in
  // front.
  const auto shown = [&]() {
    return input.textBeforeCall.isEmpty() ? answer : input.textBeforeCall + QStringLiteral("\n\n") + answer;
  };
  auto records = LocalInference::instance().completeStream(promptText, input.maxTokens, options.temperature, options);
  auto it = co_await records.begin();
  while (it != records.end()) {
    answer += (*it).content;
    // Adds to the count carried in from the first generation, so the total covers both.
    tokenCount += (*it).tokenCount;
    writer.writeStreaming(shown(), toolMetadata);
    request.view.refresh();
    request.stream(writer.text(), false);
    // Checked after each piece has been shown, so a stop keeps everything received up to then.
    // Only an interruption also has the writer end the reply as interrupted.
    if (state.replyIdle) {
      if (state.replyInterrupted) writer.endInterrupted(QStringLiteral("offline"), userText);
      request.view.refresh();
      co_return LocalToolTurnResult{LocalToolTurnResult::Kind::Stopped, shown(), tokenCount, toolMetadata};
    }
    co_await ++it;
  }
  if (functionGemma) answer = LocalToolsBridge::cleanupFunctionGemmaResponse(answer);
  removeStatusLines();
  request.view.refresh();
  co_return LocalToolTurnResult{LocalToolTurnResult::Kind::FollowUp, shown(), tokenCount, toolMetadata};
}

// Fills the hooks through which the local turn reaches the tools; calling it again just assigns
// them anew.
void install() {
  auto& hooks = LocalToolHooks::instance();
  hooks.toolsActive = [] { return toolsOfferedToModels(); };
  hooks.isModelCompatible = [](const QString& modelId) { return LocalToolsBridge::isModelCompatible(modelId); };
  hooks.toolSystemPrompt = [](const QString& modelId) { return LocalToolsBridge::generateToolSystemPrompt(modelId); };
  hooks.preDetect = [](const QString& trimmedText) -> std::optional<LocalToolCall> {
    // Whether Mem0 is configured is asked at each message, so a change in its setup counts from
    // the next one.
    const auto detected = LocalToolsBridge::preDetectToolFromMessage(trimmedText, Mem0Config::isConfiguredNow());
    // A detection without a tool name cannot be run and counts as none.
    if (!detected.detected || !detected.toolName) return std::nullopt;
    return LocalToolCall{*detected.toolName, toolArgumentsMap(detected.arguments.value_or(ToolArgs::object()))};
  };
  hooks.startCallScan = [](const QString& modelId, const QString& userText) -> LocalToolHooks::CallScan {
    // The returned function shares ownership of this scanner, so the same one serves each scan of
    // a reply as it grows. Each new scan start gets its own scanner.
    auto scanner = std::make_shared<LocalToolCallScanner>(modelId, userText);
    return [scanner](const QString& reply) -> std::optional<LocalToolCall> {
      const auto parsed = scanner->scan(reply);
      if (!parsed || !parsed->toolName) return std::nullopt;
      return LocalToolCall{*parsed->toolName, toolArgumentsMap(parsed->arguments.value_or(ToolArgs::object()))};
    };
  };
  hooks.runToolTurn = [](LocalToolTurnInput input) { return run(std::move(input)); };
}

}  // namespace corvelle::app::local_tool_turn
