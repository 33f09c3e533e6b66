/*
 * Runs one chat turn against an Ollama-style server: it rebuilds the conversation as server
 * messages, sends it streamed or as a single request, writes the answer through a ReplyWriter and
 * records its figures. Building the history also refills sender::images(), which the turn reads
 * right afterwards, so that order matters. With tools on, a tool exchange is tried first and the
 * plain single request is the fallback. The session's replyIdle flag is shared with the rest of
 * the app: it is cleared when a turn starts, and finding it set after a wait means the turn was
 * stopped. A reply that was cut off can be resumed later from its partial text and the saved
 * history.
 */
#include "chat_turns/online_server_turn.h"

#include "chat_session/session_state.h"
#include "chat_store/stored_chats.h"
#include "chat_turns/audio_attachment.h"
#include "chat_turns/online_server_client.h"
#include "chat_turns/reply_writer.h"
#include "chat_turns/sender.h"
#include "chat_turns/stream_resume_manager.h"
#include "chat_turns/thinking_parser.h"
#include "chat_turns/tool_arguments.h"
#include "chat_turns/turn_completion.h"
#include "l10n/gen/app_localizations.h"
#include "memory/personalization.h"
#include "platform/preferences.h"
#include "servers/ollama_profiles.h"
#include "telemetry/analytics_errors.h"
#include "telemetry/firebase_analytics_manager.h"
#include "tools/ollama_tools_bridge.h"
#include "tools/tool_executor.h"
#include "tools/tool_registry.h"
#include "usage/usage_stats.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

namespace corvelle::app {

using ojson = nlohmann::ordered_json;

// The "images" member is left out when there are none, so a plain text message carries just its
// role and content.
ojson ServerChatMessage::toJson() const {
  ojson message = ojson::object();
  message["role"] = role.toStdString();
  message["content"] = content.toStdString();
  if (!images.isEmpty()) {
    ojson list = ojson::array();
    for (const auto& image : images) list.push_back(image.toStdString());
    message["images"] = list;
  }
  return message;
}

// Uses the same keys that fromVariant() reads, so a history passed on when a reply is interrupted
// can be turned back into messages on resuming.
QVariantMap ServerChatMessage::toVariant() const {
  QVariantMap map{{QStringLiteral("role"), role}, {QStringLiteral("content"), content}};
  if (!images.isEmpty()) map.insert(QStringLiteral("images"), images);
  return map;
}

// A missing key yields an empty string or list, which is how a message stored without "images"
// comes back with none.
ServerChatMessage ServerChatMessage::fromVariant(const QVariantMap& map) {
  return ServerChatMessage{map.value(QStringLiteral("role")).toString(),
                           map.value(QStringLiteral("content")).toString(),
                           map.value(QStringLiteral("images")).toStringList()};
}

namespace online_server_turn {

namespace {

// Null while the preferences are not open; callers must check before using the pointer.
platform::Preferences* prefs() {
  return platform::Preferences::isOpen() ? &platform::Preferences::instance() : nullptr;
}

QString newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// The base64 data of an image attachment, or none: any "data:image/…;base64," address is
// decoded; a file that cannot be read is skipped rather than failing the turn.
std::optional<QString> imageData(const QString& uri) {
  if (uri.startsWith(QLatin1String("data:"))) {
    // The payload after the comma is already base64 and is passed on unchanged. For
    // "data:image/png;base64,AAAA" the comma is at index 21, so the result is "AAAA". Other data
    // addresses give none and are not tried as file paths.
    const qsizetype comma = uri.indexOf(QLatin1Char(','));
    if (!uri.startsWith(QLatin1String("data:image/")) || comma < 0 ||
        !uri.left(comma).endsWith(QLatin1String(";base64")))
      return std::nullopt;
    return uri.mid(comma + 1);
  }
  QFile file(uri);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return QString::fromLatin1(file.readAll().toBase64());
}

ojson historyJson(const QList<ServerChatMessage>& history) {
  ojson list = ojson::array();
  for (const auto& message : history) list.push_back(message.toJson());
  return list;
}

QVariantList historyVariant(const QList<ServerChatMessage>& history) {
  QVariantList list;
  for (const auto& message : history) list.append(message.toVariant());
  return list;
}

// Streaming is the default, both without preferences and without a stored value; a stored value
// other than "stream" selects the single request.
bool requestTypeIsStream() {
  return !prefs() ||
         prefs()->getString(QStringLiteral("requestType"), QStringLiteral("stream")) == QLatin1String("stream");
}

void recordUsage(qint64 prompt, qint64 completion, double speed) {
  AnalyticsManager::recordUsage(session().currentModelName.value_or(QStringLiteral("Unknown")), prompt, completion,
                                speed);
}

// The turn's sampling values ("temperature", "top_p", "top_k", "repeat_penalty") and the
// active profile's token cap ("num_predict"); no options at all without any of them.
std::optional<ojson> requestOptions(const std::optional<TurnSampling>& sampling) {
  ojson options = ojson::object();
  // Each value is sent only when it is present, so a missing one stays out of the options instead
  // of being sent as a zero.
  if (sampling) {
    if (sampling->temperature) options["temperature"] = *sampling->temperature;
    if (sampling->topP) options["top_p"] = *sampling->topP;
    if (sampling->topK) options["top_k"] = *sampling->topK;
    if (sampling->penaltyRepeat) options["repeat_penalty"] = *sampling->penaltyRepeat;
  }
  const auto profile = OllamaProfileManager::getActiveProfile();
  if (profile && profile->maxTokens) options["num_predict"] = *profile->maxTokens;
  if (options.empty()) return std::nullopt;
  return options;
}

// One tool exchange: the history with the enabled tools, the calls of the reply run through
// the executor, the results sent back for the answer. None when the model does not take
// tools or any step fails; the caller then asks plainly.
QCoro::Task<std::optional<ojson>> toolExchange(OnlineChatTarget target, qint64 keepAlive, QString model, ojson messages,
                                               TurnView view) {
  OllamaToolsBridge::Headers headers;
  for (auto it = target.headers.cbegin(); it != target.headers.cend(); ++it) headers.append({it.key(), it.value()});
  try {
    auto probing = OllamaToolsBridge::modelSupportsTools(target.baseUrl, model, headers);
    // Asked first, so a model without tool support costs no tool request and the caller goes
    // straight to the plain one.
    if (!co_await std::move(probing)) co_return std::nullopt;
    auto asking = OllamaToolsBridge::chatCompletionWithTools(headers, target.baseUrl, keepAlive, messages, model,
                                                             ToolRegistry::instance().toOllamaFormat());
    const ojson first = co_await std::move(asking);
    auto running = OllamaToolsBridge::executeToolCalls(first, viewToolConfirmation(view));
    const QList<ToolResult> results = co_await std::move(running);
    // No results means no tool was run, so the first reply already is the answer and no second
    // request is made.
    if (results.isEmpty()) co_return first;
    auto answering =
        OllamaToolsBridge::getFinalResponse(headers, target.baseUrl, first, keepAlive, messages, model, results);
    co_return co_await std::move(answering);
  } catch (const std::exception&) {
    // A failure here does not fail the turn: it becomes "none", and sendOnline() then sends its
    // own request without tools.
    co_return std::nullopt;
  }
}

}  // namespace

// Returns the system prompt, when enabled, followed by the chat from oldest to newest. As a second
// result it leaves in sender::images() the images that no sent message has claimed yet. Throws
// without preferences; sendOnline() calls it outside its try block, so that exception reaches the
// caller of the turn.
QCoro::Task<QList<ServerChatMessage>> getHistory(std::optional<QString> addToSystem, QString text) {
  if (!prefs()) throw std::runtime_error("SharedPreferences not initialized");
  auto building = sender::turnSystemPrompt(addToSystem, text);
  const QString system = (co_await std::move(building)).text;
  QList<ServerChatMessage> result;
  if (prefs()->getBool(QStringLiteral("useSystem"), true)) result.append({QStringLiteral("system"), system, {}});

  // An image is attached before the message it goes with is sent, so it belongs to the next
  // newer message of the person; images newer than all of them go with the new message.
  QStringList& pending = sender::images();
  // Emptied first, because the list outlives this call and images from an earlier turn would
  // otherwise be sent again.
  pending = QStringList();
  const QList<ChatMessage>& newestFirst = messages();
  // The list is newest first, so it is walked backwards to get the order of the conversation. With
  // image A, a question, a reply and then image B, the question takes A, the reply takes nothing
  // and B stays pending for the new message.
  for (auto it = newestFirst.crbegin(); it != newestFirst.crend(); ++it) {
    const ChatMessage& message = *it;
    if (message.kind == ChatMessage::Kind::Text) {
      const bool fromUser = message.authorId == user().id;
      // The exchange hands the pending images over and empties the list in one step, so an image
      // goes with one message only. An assistant message leaves the list untouched, keeping the
      // images for the next user message.
      result.append({fromUser ? QStringLiteral("user") : QStringLiteral("assistant"), message.text,
                     fromUser ? std::exchange(pending, QStringList()) : QStringList()});
      continue;
    }
    QVariantMap json{{QStringLiteral("uri"), message.imageUri}};
    const QVariant mime = message.metadata.value(QStringLiteral("mimeType"));
    if (mime.isValid()) json.insert(QStringLiteral("mimeType"), mime);
    // Audio attachments arrive here as non-text messages too; they are dropped before imageData()
    // so that their bytes are not sent as an image.
    if (message.imageUri.isEmpty() || audio_attachment::isAudioAttachmentJson(json)) continue;
    if (const auto data = imageData(message.imageUri)) pending.append(*data);
  }
  co_return result;
}

// Guesses from the name alone, ignoring case; no name counts as not capable. In a turn the result
// just picks the wording of an error and does not keep images from being sent.
bool isVisionCapableModel(const std::optional<QString>& modelName) {
  if (!modelName) return false;
  const QString name = modelName->toLower();
  for (const char* word : {"vision", "llava", "bakllava", "moondream", "gemma-3", "gemma3", "gemma-4", "gemma4"}) {
    if (name.contains(QLatin1String(word))) return true;
  }
  // Both parts may stand anywhere in the name, so "gemma:4b" passes although none of the words
  // above match it.
  return name.contains(QLatin1String("gemma")) && name.contains(QLatin1String("4b"));
}

QString visionErrorMessage(const QString& modelName, bool visionCapable) {
  const auto& l = AppLocalizations::current();
  return visionCapable ? l.chatTurnsVisionProcessingIssue(modelName) : l.chatTurnsVisionNotSupported(modelName);
}

namespace {

struct StreamOutcome {
  enum class Kind { Completed, Stopped, Interrupted } kind = Kind::Completed;
  QString display;
  QString answer;
  qsizetype chunkCount = 0;
  std::optional<OllamaChatChunk> last;
  std::optional<qint64> firstChunkMs;
};

}  // namespace

// Runs a whole turn and returns the reply text. The result is empty when the turn failed or was
// stopped. The request is taken by value because it must outlive the suspensions.
QCoro::Task<QString> sendOnline(TurnRequest request) {
  auto& state = session();
  // The history is built before addUserMessage() runs, and the new message is appended to it by
  // hand below, so the new text does not end up in the request twice.
  auto building = getHistory(request.addToSystem, request.text);
  QList<ServerChatMessage> history = co_await std::move(building);

  // A continued turn extends an existing reply: the model gets kContinueText as the user message,
  // but no user message is added to the chat.
  const bool continuing = state.continueMessageId.has_value();
  const QString trimmed = request.trimmedText();
  // Must come after getHistory(), which has just filled this list. It is a copy, so later changes
  // to the shared list do not affect this turn.
  const QStringList turnImages = sender::images();
  if (!continuing) {
    history.append({QStringLiteral("user"), trimmed, turnImages});
    // When the message cannot be added, the turn ends here, before anything is sent to the server.
    if (!addUserMessage(trimmed)) co_return endUnsavedTurn(request);
  } else {
    history.append({QStringLiteral("user"), QString::fromLatin1(kContinueText), turnImages});
  }
  request.view.refresh();
  // Marks the turn as running. From here on, finding the flag set again after an await is the
  // signal to stop.
  state.replyIdle = false;
  if (!continuing)
    FirebaseAnalyticsManager::instance().logMessageSent(!turnImages.isEmpty(), trimmed.size(), state.currentModelName,
                                                        QStringLiteral("online"));

  const QString prior = continuing ? textOfMessage(*state.continueMessageId) : QString();
  // Continuing reuses the id of the existing message and starts from its text; otherwise the reply
  // gets a fresh id and starts empty.
  ReplyWriter writer(continuing ? *state.continueMessageId : newId(), continuing, prior);
  ReplyClock clock;
  bool imagesInTurn = !turnImages.isEmpty();
  // Images of earlier messages are sent again with the history, so they can cause an empty answer
  // just as new ones can.
  for (const auto& message : history) imagesInTurn = imagesInTurn || !message.images.isEmpty();
  // Tools need the single request: the exchange is not streamed.
  const bool toolsOn = toolsOfferedToModels();
  const bool streamRequested = requestTypeIsStream();
  // Kept apart from streamRequested: with tools on, the request is not streamed, yet a view that
  // expects a stream still gets the finished reply once at the end.
  const bool streaming = streamRequested && !toolsOn;
  const QString model = state.currentModelName.value_or(QString());

  std::optional<QString> failure;
  QString reply;
  bool stopped = false;
  TurnCompletion how{QStringLiteral("online"), writer.replyId(), false};
  try {
    // Inside the try block because bad host headers or a bad keep-alive text throw; the turn then
    // ends as failed like any server error.
    const OnlineChatTarget target = online_server_client::sessionTarget();
    const qint64 keepAlive = online_server_client::keepAliveSeconds();
    // With tools on, this body already asks for a single reply, so it can serve unchanged as the
    // fallback when the tool exchange gives nothing.
    const QByteArray body = online_server_client::chatBody(model, historyJson(history), streaming,
                                                           requestOptions(request.sampling), keepAlive);
    if (streaming) {
      qsizetype chunkCount = 0;
      std::optional<OllamaChatChunk> last;
      auto batches = online_server_client::chatStreamBatches(target, body);
      // Waits for the first network read; a status other than 200 throws here, before any text is
      // written.
      auto it = co_await batches.begin();
      while (it != batches.end()) {
        // The pieces of one network read are taken together: nothing can run between them.
        const QList<OllamaChatChunk>& batch = *it;
        for (const auto& chunk : batch) writer.addPiece(chunk.thinking, chunk.content);
        clock.piece();
        chunkCount += batch.size();
        // Copied, because the batch belongs to the generator and is gone after the next step. The
        // closing chunk of an Ollama stream carries the counts and durations used below.
        if (!batch.isEmpty()) last = batch.back();
        writer.writeStreamed();
        const QString& display = writer.text();
        // Checked after writing, so text that arrived together with the stop is kept. An
        // interruption also hands over the user text and the history needed to resume. Leaving the
        // loop destroys the generator, which closes the connection.
        if (state.replyIdle) {
          if (state.replyInterrupted) writer.endInterrupted(QStringLiteral("online"), trimmed, historyVariant(history));
          request.view.refresh();
          stopped = true;
          break;
        }
        if (!state.chatAtBottom) state.newReplyBelow = true;
        request.stream(display, false);
        request.view.refresh();
        co_await ++it;
      }
      if (!stopped) {
        // The server answered but gave no text. With images in the turn, a message about vision
        // support replaces the empty reply and then goes through the same final steps as a normal
        // answer.
        if (writer.text().trimmed().isEmpty() && chunkCount > 0 && imagesInTurn) {
          writer.writeFinal(visionErrorMessage(model, isVisionCapableModel(state.currentModelName)), {});
          request.view.refresh();
        }
        const QString display = writer.text();
        reply = display;
        if (chunkCount > 0) {
          ReplyFigures figures;
          const qint64 nowMs = clock.elapsedMs();
          std::optional<qint64> promptCount = last ? last->promptEvalCount : std::nullopt;
          std::optional<qint64> completion = last ? last->evalCount : std::nullopt;
          std::optional<double> speed;
          std::optional<double> perToken;
          // Durations are in nanoseconds. 120 tokens in 4,000,000,000 ns give 120 / 4 = 30 tokens
          // per second and 4000 / 120 ≈ 33.3 ms per token. Zero counts or durations are excluded,
          // since both values are used as divisors.
          if (last && last->evalCount && last->evalDuration && *last->evalDuration > 0 && *last->evalCount > 0) {
            speed = double(*last->evalCount) / (double(*last->evalDuration) / 1e9);
            perToken = double(*last->evalDuration) / 1e6 / double(*last->evalCount);
          }
          // Without server figures the speed is estimated from the time since the first piece,
          // which needs at least two chunks to span any time.
          if (!speed && clock.firstPieceMs() && chunkCount >= 2) {
            const qint64 d = nowMs - *clock.firstPieceMs();
            if (d > 0) {
              const qsizetype basis = writer.answerLength() == 0 ? display.size() : writer.answerLength();
              // Assumes four characters per token, rounded up: 401 characters give 404 / 4 = 101
              // tokens. Over 2020 ms that is 50 tokens per second and 20 ms per token. The lower
              // bound of 1 keeps the division below valid for an empty text.
              const qint64 tokens = std::clamp<qint64>((basis + 3) / 4, 1, 999999);
              // A count reported by the server is kept; the estimate only fills a gap.
              if (!completion) completion = tokens;
              speed = double(tokens) / double(d) * 1000.0;
              perToken = double(d) / double(tokens);
            }
          }
          // These are assigned even when unknown, so the figures of an earlier reply do not linger
          // in the session.
          state.lastPromptTokens = promptCount;
          state.lastCompletionTokens = completion;
          state.lastTokensPerSecond = speed;
          state.lastMsPerToken = perToken;
          if (clock.firstPieceMs()) state.lastTimeToFirstTokenMs = clock.firstPieceMs();
          // Usage is recorded only with all three figures known. A prompt count can only have come
          // from the last chunk, so "last" is set whenever this branch runs.
          if (promptCount && completion && speed) {
            recordUsage(*promptCount, *completion, *speed);
            FirebaseAnalyticsManager::instance().logMessageReceived(
                last->evalDuration ? std::llround(double(*last->evalDuration) / 1e6) : 0, state.currentModelName,
                QStringLiteral("online"), *completion, *speed);
          }
          figures.tokensPerSecond = speed;
          figures.msPerToken = perToken;
          figures.ttftMs = clock.firstPieceMs();
          figures.tokenCount = completion;
          // The server's total in nanoseconds is preferred; otherwise the turn's own clock is
          // used, already in milliseconds.
          figures.totalTimeMs = last && last->totalDuration ? std::llround(double(*last->totalDuration) / 1e6) : nowMs;
          const std::optional<QString> doneReason = last ? last->doneReason : std::nullopt;
          writer.writeFinal(display, replyMetadata(display, figures, friendlyStopReason(doneReason)));
          // An absent reason compares unequal, so the flag is set only when the server said it ran
          // into the length limit.
          how.lengthStopped = doneReason == QLatin1String("length");
        }
      }
    } else {
      std::optional<ojson> viaTools;
      if (toolsOn) {
        auto exchanging = toolExchange(target, keepAlive, model, historyJson(history), request.view);
        viaTools = co_await std::move(exchanging);
      }
      ojson answer;
      if (viaTools) {
        // Either the tool exchange supplied the answer or the plain request is sent now. A stop
        // during the exchange skips that request and leaves the answer null, which the next check
        // keeps from being read.
        answer = std::move(*viaTools);
      } else if (!state.replyIdle) {
        auto asking = online_server_client::chatOnce(target, body);
        answer = co_await std::move(asking);
      }
      // Checked again after the waits: an answer that arrives after a stop is discarded.
      if (state.replyIdle) {
        stopped = true;
      } else {
        QString content;
        // A reply without a message object or with content that is not a string counts as empty
        // text rather than as an error.
        if (const auto message = answer.find("message"); message != answer.end() && message->is_object()) {
          if (const auto c = message->find("content"); c != message->end() && c->is_string())
            content = QString::fromStdString(c->get<std::string>());
        }
        if (content.trimmed().isEmpty() && imagesInTurn)
          content = visionErrorMessage(model, isVisionCapableModel(state.currentModelName));
        // The server returns just the new part, so a continued reply is joined to its earlier text
        // here; for a new reply the prior text is empty.
        reply = prior + content;
        const auto number = [&](const char* key) -> std::optional<qint64> {
          const auto v = answer.find(key);
          if (v == answer.end() || !v->is_number()) return std::nullopt;
          return v->get<qint64>();
        };
        state.lastPromptTokens = number("prompt_eval_count");
        state.lastCompletionTokens = number("eval_count");
        const auto evalCount = number("eval_count");
        const auto evalDuration = number("eval_duration");
        // The reply carries its own figures: the next reply never shows these.
        ReplyFigures figures;
        // 50 tokens in 2,000,000,000 ns give 25 tokens per second and 1000 / 25 = 40 ms per token.
        // Without a positive duration the reply carries no figures and no usage is recorded.
        if (evalCount && evalDuration && *evalDuration > 0) {
          state.lastTokensPerSecond = double(*evalCount) / (double(*evalDuration) / 1e9);
          figures.tokensPerSecond = state.lastTokensPerSecond;
          figures.msPerToken = 1000.0 / *state.lastTokensPerSecond;
          figures.tokenCount = evalCount;
          if (state.lastPromptTokens) recordUsage(*state.lastPromptTokens, *evalCount, *state.lastTokensPerSecond);
        }
        writer.writeFinal(reply, replyMetadata(reply, figures));
        request.view.refresh();
      }
    }
  } catch (const std::exception& error) {
    failure = QString::fromUtf8(error.what());
  }

  if (failure) {
    // An interruption also ends the stream with an exception, but it is not a server error and is
    // left out of the error statistics.
    if (!state.replyInterrupted)
      FirebaseAnalyticsManager::instance().logOnlineModelApiError(
          *failure, analytics_errors::errorReasonFingerprint(*failure), state.currentModelName);
    // Interrupted with some text already there: the partial reply is kept and the chat saved
    // instead of being marked failed.
    if (state.replyInterrupted && !writer.text().isEmpty()) {
      if (state.currentChatUuid) saveChat(*state.currentChatUuid);
      state.replyInterrupted = false;
      request.view.snack(TurnSnackBar{AppLocalizations::current().chatTurnsInterrupted(), 5000});
    } else {
      // The person's message stays; the reply is marked failed (or dropped when empty).
      writer.endFailed(*failure);
      request.view.snack(TurnSnackBar{AppLocalizations::current().settingsHostInvalid(QStringLiteral("timeout")), 4000,
                                      TurnSnackBar::Tone::Error});
    }
    // Without this reset the next turn would take itself for a continuation of the failed reply.
    state.continueMessageId.reset();
    state.replyIdle = true;
    request.view.refresh();
    co_return QString();
  }
  if (stopped) {
    // A stopped turn keeps clear of completeTurn() and of personalization; both run for finished
    // replies only.
    writer.endStopped();
    request.view.refresh();
    co_return QString();
  }
  // The second argument marks the text as final. After a streamed request it closes the sequence
  // of partial updates; with tools on it is the view's only call.
  if (streamRequested) request.stream(reply, true);
  auto completing = completeTurn(request, reply, how);
  co_await std::move(completing);
  // The usage profile learns from the turns of an online server only.
  if (const QString userText = suggestionPairText(request, how.replyId); !reply.isEmpty() && !userText.isEmpty()) {
    try {
      // The reply is already complete at this point, so a failure to learn from it is swallowed
      // and the reply is still returned.
      PersonalizationManager::trackInteraction(reply, userText);
    } catch (const std::exception&) {
    }
  }
  co_return reply;
}

// Picks up a reply that was cut off: the saved history is sent again with a request to go on from
// the partial text, and new pieces are written under the same message id.
QCoro::Task<QString> resumeOnline(TurnView view, QVariantList history, QString messageId, QString userMessage,
                                  QString partialText) {
  auto& state = session();
  // Without a host or a model there is nothing to ask, so this returns before the session is
  // marked as busy.
  if (!state.ollamaHost || !state.currentModelName) {
    view.snack(TurnSnackBar{AppLocalizations::current().chatTurnsCannotResumeOnline(), 4000});
    co_return QString();
  }
  state.replyIdle = false;
  view.refresh();
  ojson messagesJson = ojson::array();
  for (const auto& entry : history) messagesJson.push_back(ServerChatMessage::fromVariant(entry.toMap()).toJson());
  const QString ask =
      QStringLiteral("Continue the response from where you left off. Here's what you wrote so far:\n\n") + partialText +
      QStringLiteral("\n\nPlease continue naturally from this point.");
  // This request is added to the outgoing messages only. The history passed on below stays as it
  // was, so a second interruption does not pile up such requests.
  messagesJson.push_back(ServerChatMessage{QStringLiteral("user"), ask, {}}.toJson());
  ReplyWriter writer(messageId, false, partialText);
  std::optional<QString> failure;
  bool stopped = false;
  try {
    const OnlineChatTarget target = online_server_client::sessionTarget();
    // Always streamed, whatever the request type setting says, and sent without sampling values or
    // a token cap.
    const QByteArray body = online_server_client::chatBody(*state.currentModelName, messagesJson, true, std::nullopt,
                                                           online_server_client::keepAliveSeconds());
    auto batches = online_server_client::chatStreamBatches(target, body);
    auto it = co_await batches.begin();
    while (it != batches.end()) {
      // Thinking text is dropped by passing an empty string; only the answer is continued.
      for (const auto& chunk : *it) writer.addPiece(QString(), chunk.content);
      stopped = showResumedPiece(writer, view, QStringLiteral("online"), userMessage, history);
      if (stopped) break;
      co_await ++it;
    }
  } catch (const std::exception& error) {
    failure = QString::fromUtf8(error.what());
  }
  std::optional<TurnSnackBar> failed;
  if (failure)
    failed = TurnSnackBar{AppLocalizations::current().chatTurnsResumeFailed(*failure), 4000, TurnSnackBar::Tone::Error};
  // Reached by all three outcomes, finished, stopped and failed, so that the closing steps are in
  // one place; the snack bar is set only after a failure.
  co_return finishResume(view, writer, failed, stopped, QStringLiteral("online"));
}

}  // namespace online_server_turn

}  // namespace corvelle::app
