/*
 * Runs a chat turn on the model loaded in LocalInference, from the person's text to the finished
 * reply. sendOffline joins system prompt, few-shot messages and history into one prompt, takes a
 * turn in the generation queue, streams the pieces through a ReplyWriter, and closes with either a
 * tool turn or the plain end steps. The session's replyIdle is shared state: the turn clears it
 * before generating, and finding it set while pieces arrive means the reply was stopped.
 * resumeOffline is a shorter path that extends a partial reply under the same queue. Tools are
 * reached through LocalToolHooks, so empty hooks leave a turn without tools.
 */
#include "chat_turns/local_turn.h"
#include "chat_session/destinations.h"

#include "chat_session/session_state.h"
#include "chat_store/stored_chats.h"
#include "chat_turns/audio_attachment.h"
#include "chat_turns/context_manager.h"
#include "chat_turns/engine_errors.h"
#include "chat_turns/local_chat_history.h"
#include "chat_turns/sender.h"
#include "chat_turns/thinking_parser.h"
#include "chat_turns/turn_completion.h"
#include "l10n/gen/app_localizations.h"
#include "local_inference/inference_manager.h"
#include "model_library/local_model_manager.h"
#include "platform/preferences.h"
#include "telemetry/firebase_analytics_manager.h"
#include "usage/usage_stats.h"

#include <QDebug>
#include <QFile>
#include <QUuid>

#include <algorithm>
#include <cmath>

namespace corvelle::app {

// The members stay empty until something installs them. Callers test a member before calling it,
// because calling an empty std::function throws.
LocalToolHooks& LocalToolHooks::instance() {
  static LocalToolHooks hooks;
  return hooks;
}

namespace local_turn {

using local_chat_history::PromptMessage;

namespace {

// Null while the preferences are not open; the helpers below then fall back to defaults instead of
// touching the instance.
platform::Preferences* prefs() {
  return platform::Preferences::isOpen() ? &platform::Preferences::instance() : nullptr;
}

QString newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// Begins with the line break before the marker, so a cut at this position leaves both the break
// and the marker in the part that is kept.
const QString kEndMarker = QStringLiteral("\n=== END ATTACHED CONTEXT ===");
// Has no closing "===", so it matches whatever else the header line carries.
const QString kStartMarker = QStringLiteral("=== ATTACHED CONTEXT");

// Follows the id stored in the preferences, not the model the engine has loaded. Empty when the
// preferences are closed or no id is stored, so callers must test it.
std::optional<LocalModel> selectedModel() {
  if (!prefs()) return std::nullopt;
  const auto id = prefs()->getString(QStringLiteral("selected_local_model_id"));
  if (!id) return std::nullopt;
  return LocalModelManager::instance().getDownloadedModel(*id);
}

// The turn's sampling values: the configuration, with the selected model's own temperature
// and repeat penalty where it has them, and the turn's own values over both.
CompleteStreamOptions sampling(const InferenceConfig& config, const std::optional<TurnSampling>& turn = std::nullopt) {
  CompleteStreamOptions options;
  options.maxTokens = config.maxTokens;
  options.temperature = config.temperature;
  options.topP = config.topP;
  options.topK = config.topK;
  options.minP = config.minP;
  options.penaltyRepeat = config.penaltyRepeat;
  options.penaltyFrequency = config.penaltyFrequency;
  if (const auto model = selectedModel()) {
    for (const auto& [name, value] : model->defaultInferenceParams) {
      if (name == QLatin1String("temperature")) options.temperature = value;
      if (name == QLatin1String("repeat_penalty")) options.penaltyRepeat = value;
    }
  }
  // Later assignments win. With temperature 0.8 in the configuration and 0.6 in the model's
  // defaults, the result is 0.6; a turn value of 0.2 replaces both. minP and the frequency penalty
  // have no override here.
  if (turn) {
    if (turn->temperature) options.temperature = *turn->temperature;
    if (turn->topP) options.topP = *turn->topP;
    if (turn->topK) options.topK = *turn->topK;
    if (turn->penaltyRepeat) options.penaltyRepeat = *turn->penaltyRepeat;
  }
  return options;
}

// The flag is stored per chat, under a key made from the chat's id. Without a chat or open
// preferences the general default applies.
bool thinkingFlag() {
  const auto& id = session().currentChatUuid;
  if (!prefs() || !id) return defaultThinkingEnabled();
  return prefs()->getBool(thinkingEnabledKey(*id), defaultThinkingEnabled());
}

// Holds at most one image or one audio clip after collectMedia. The notes tell the model about an
// attachment it did not receive.
struct TurnMedia {
  QList<QByteArray> images;
  QList<QByteArray> audio;
  QString notes;  // put in front of the prompt
};

// The attachments sent with this turn: the messages just older than the user's, up to the
// first text message. One medium per turn: audio wins over images.
TurnMedia collectMedia() {
  TurnMedia media;
  QList<QByteArray> images;
  std::optional<std::pair<QByteArray, QString>> audio;
  const auto& list = messages();
  // The list runs newest first. Starting at 1 steps over the newest message, which on a fresh turn
  // is the user's text that was just added.
  for (qsizetype i = 1; i < list.size(); ++i) {
    const ChatMessage& message = list[i];
    if (message.kind == ChatMessage::Kind::Text) break;
    const QString uri = message.imageUri;
    if (uri.isEmpty()) continue;
    QVariantMap json{{QStringLiteral("uri"), uri}};
    const QVariant mime = message.metadata.value(QStringLiteral("mimeType"));
    if (mime.isValid()) json.insert(QStringLiteral("mimeType"), mime);
    if (audio_attachment::isAudioAttachmentJson(json)) {
      // The first clip found, the one nearest to the user's text, is kept and older ones are
      // passed over. Inline "data:" audio is skipped, since the clip is read from a file path
      // here.
      if (audio || uri.startsWith(QLatin1String("data:"))) continue;
      QFile file(uri);
      if (!file.open(QIODevice::ReadOnly)) continue;
      audio = std::make_pair(file.readAll(), audio_attachment::audioMimeSubtypeForPath(uri));
      continue;
    }
    // The payload starts after the first comma: "data:image/png;base64,AAAA" decodes "AAAA".
    if (uri.startsWith(QLatin1String("data:image/")) && uri.contains(QLatin1Char(','))) {
      images.append(QByteArray::fromBase64(uri.mid(uri.indexOf(QLatin1Char(',')) + 1).toLatin1()));
      continue;
    }
    // Keeps other inline data from being opened below as if it were a file path.
    if (uri.startsWith(QLatin1String("data:"))) continue;
    QFile file(uri);
    if (!file.open(QIODevice::ReadOnly)) continue;
    images.append(file.readAll());
  }
  auto& facade = LocalInference::instance();
  const auto runtime = facade.activeRuntime();
  const QString runtimeId = runtime ? runtime->runtimeId() : QString();
  if (!images.isEmpty()) {
    // Takes the image nearest to the user's text. Without vision support the images are left out,
    // and the note is added for the litert runtime.
    if (facade.supportsVisionInput()) {
      media.images = {images.first()};
      if (images.size() > 1)
        qDebug().noquote() << QStringLiteral("[LiteRT vision] Only 1 image per turn supported; %1 extra(s) dropped.")
                                  .arg(images.size() - 1);
    } else if (runtimeId == QLatin1String("litert")) {
      media.notes +=
          QStringLiteral("[Note: This model does not support image input. The attached image was ignored.]\n\n");
    }
  }
  if (audio) {
    if (!facade.supportsAudioInput()) {
      media.notes +=
          QStringLiteral("[Note: This model does not support audio input. The attached audio was ignored.]\n\n");
    } else if (runtimeId == QLatin1String("litert") && audio->second != QLatin1String("wav")) {
      media.notes += QStringLiteral("[Note: This model accepts WAV audio only. The attached file was ignored.]\n\n");
    } else {
      // Images are dropped only here, once the audio has been accepted. Audio that the model
      // cannot take leaves an image already chosen in place.
      media.audio = {audio->first};
      media.images.clear();
    }
  }
  return media;
}

}  // namespace

// Measures in estimated tokens first, then cuts in characters at four per token, with 200 tokens
// of reserve. For a context of 4096, 100 user tokens, 1024 reply tokens and a 3000-token prompt,
// 4324 are needed, so the budget becomes (4096 - 100 - 1024 - 200) * 4 = 11088 characters. The
// budget never falls under 400, even when the reply limit alone fills the context.
QString fitSystemPrompt(const QString& system, qint64 contextSize, qint64 userTokens, qint64 maxTokens) {
  const qint64 systemTokens = ContextManager::estimateTokens(system);
  if (contextSize >= userTokens + systemTokens + maxTokens + 200) return system;
  const qint64 budget =
      std::clamp<qint64>((contextSize - userTokens - maxTokens - 200) * 4, 400, std::max<qint64>(400, contextSize * 4));
  // The test above uses the token estimate and this one the length, so a prompt can fail the first
  // and still fit here unchanged.
  if (budget >= system.size()) return system;
  const qsizetype end = system.indexOf(kEndMarker);
  if (end >= 1 && system.contains(kStartMarker)) {
    const qsizetype start = system.indexOf(kStartMarker);
    // An end marker ahead of the start marker encloses no document, so nothing is cut.
    if (start > end) return system;
    const QString before = system.left(start);
    const QString document = system.mid(start, end - start);
    const QString after = system.mid(end);
    // Text around the document is kept whole and 80 characters are held back for the notice. With
    // a budget of 11088, 2000 characters before and 500 after, the document keeps up to 8508. At
    // 200 or fewer it is replaced by a note altogether.
    const qint64 room = budget - before.size() - after.size() - 80;
    if (room > 200) {
      QString kept = document.left(std::min<qint64>(room, document.size()));
      // A cut never splits a surrogate pair.
      if (!kept.isEmpty() && kept.back().isHighSurrogate()) kept.chop(1);
      return before + kept + QStringLiteral("\n\n[Document truncated to fit context window]") + after;
    }
    return before + QStringLiteral("[Attached document too large for context window — skipped]") + after;
  }
  // Reached with an end marker but no start marker: the document's bounds are unknown, so the
  // prompt stays whole.
  if (end >= 1) return system;
  // Without an attached document the cut falls at the end, so the opening instructions survive.
  QString kept = system.left(budget);
  if (!kept.isEmpty() && kept.back().isHighSurrogate()) kept.chop(1);
  return kept + QStringLiteral("...\n[System prompt truncated to fit context window]");
}

// The thinking flag is captured by value, so repeated formatting during one fitting uses the same
// setting even if the chat's flag changes meanwhile.
local_chat_history::PromptFormatter modelPromptFormatter(bool thinking) {
  return [thinking](QList<PromptMessage> messages) -> QCoro::Task<QString> {
    auto formatting =
        LocalInference::instance().formatChatPrompt(local_chat_history::toChatPromptMessages(messages), thinking);
    co_return co_await std::move(formatting);
  };
}

local_chat_history::PromptCounter modelTokenCounter() {
  // The beginning-of-text token is counted too.
  return [](QString prompt) -> QCoro::Task<std::optional<qint64>> {
    // A runtime that cannot tokenize throws. Returning no value lets the caller tell "cannot
    // count" from a real count; 12 ids give 13.
    try {
      auto tokenizing = LocalInference::instance().tokenize(prompt);
      const QList<int> ids = co_await std::move(tokenizing);
      co_return qint64(ids.size()) + 1;
    } catch (const std::exception&) {
      co_return std::nullopt;
    }
  };
}

// Works in two passes. With the stop "END", the text "ENDENDHi ENDmore" first loses its leading
// repeats and becomes "Hi ENDmore", then is cut at the next occurrence and trimmed to "Hi".
// Without the first pass the cut would fall at position 0 and leave nothing.
QString cleanStopSequences(QString text, const QStringList& stops) {
  for (const QString& stop : stops) {
    // An empty stop matches at the start of any text and removes nothing, so the loop below would
    // never end.
    if (stop.isEmpty()) continue;
    while (text.startsWith(stop)) text.remove(0, stop.size());
  }
  for (const QString& stop : stops) {
    if (stop.isEmpty()) continue;
    // Each stop cuts what the previous ones left, so the text ends before the earliest occurrence
    // of them all, whatever their order.
    const qsizetype at = text.indexOf(stop);
    if (at >= 0) text.truncate(at);
  }
  return text.trimmed();
}

bool isCutOff(const QString& text, qint64 tokenCount, qint64 maxTokens) {
  // Comes before the token test because an unclosed reasoning block counts as cut off at any
  // length.
  if (local_chat_history::isCutOffMidThinking(text)) return true;
  const ParsedMessage parsed = ThinkingParser::parse(text);
  // Judges the answer alone when there is reasoning, so punctuation inside the reasoning does not
  // make an unfinished answer look complete.
  QString answer = parsed.hasThinking() ? parsed.content : text;
  while (!answer.isEmpty() && answer.back().isSpace()) answer.chop(1);
  const bool clean = answer.endsWith(QLatin1Char('.')) || answer.endsWith(QLatin1Char('!')) ||
                     answer.endsWith(QLatin1Char('?')) || answer.endsWith(QLatin1String("```"));
  // With a limit of 1000 the threshold is 900: a 950-token answer ending in "and then" is cut off,
  // while one ending in a full stop is not.
  return !clean && tokenCount >= std::llround(double(maxTokens) * 0.9);
}

namespace {

// What the streaming step leaves for the steps after it. A call leads to the tool turn; stopped
// means the writer has already ended the reply, so the end steps must not write it again.
struct Generated {
  QString text;
  qint64 count = 0;
  std::optional<LocalToolCall> call;
  bool stopped = false;
};

}  // namespace

namespace {
// The figures of a reply from its clock and the tokens it has so far.
ReplyFigures figuresSoFar(const ReplyClock& clock, qint64 tokens) {
  ReplyFigures figures;
  const qint64 totalMs = clock.elapsedMs();
  // The wait for the first piece is left out of the rate. First piece at 500 ms, 2500 ms in total
  // and 40 tokens give 2 s, 20 tokens per second and 50 ms per token.
  const double seconds = double(totalMs - clock.firstPieceMs().value_or(0)) / 1000.0;
  // Under 20 ms, or with a single token, a rate would mean nothing, so both rate fields stay empty
  // and readers must test them.
  if (seconds >= 0.02 && tokens > 1) {
    figures.tokensPerSecond = double(tokens) / seconds;
    figures.msPerToken = seconds * 1000.0 / double(tokens);
  }
  figures.ttftMs = clock.firstPieceMs();
  figures.tokenCount = tokens;
  // Filled on every path; the end steps of sendOffline read it without a test.
  figures.totalTimeMs = totalMs;
  return figures;
}
}  // namespace

// Returns the text of a finished reply. A stop, an oversized prompt, a failure or a missing model
// gives an empty text. Engine exceptions are caught inside and reported through the view, so the
// caller learns of them from the final stream call and the empty result.
QCoro::Task<QString> sendOffline(TurnRequest request) {
  auto& state = session();
  auto& facade = LocalInference::instance();
  // Checked before a chat record or user message is made, so a turn without a model leaves nothing
  // in the chat. The final empty stream call still tells the listener that the turn is over.
  if (!facade.isModelLoaded()) {
    TurnSnackBar bar{AppLocalizations::current().shellNoLocalModel(), 8000};
    bar.actionLabel = AppLocalizations::current().chatTurnsSettings();
    bar.action = []() {
      if (destinations().openModelLibrary) destinations().openModelLibrary();
    };
    request.view.snack(bar);
    request.stream(QString(), true);
    request.view.refresh();
    state.replyIdle = true;
    co_return QString();
  }
  // The chat must exist first: the thinking flag is looked up by its id, and the oversized-prompt
  // path saves by it.
  if (!state.currentChatUuid) {
    sender::createChatRecord();
    request.isNewChat = true;
  }

  const InferenceConfig config = InferenceManager::instance().config();
  // The size the model was loaded with wins over the configured one; the prompt has to fit the
  // former.
  const qint64 contextSize = facade.loadedContextSize().value_or(config.contextSize);
  const qint64 maxTokens = config.maxTokens;
  const QString modelId = facade.loadedModelId().value_or(QStringLiteral("unknown"));
  const QString trimmed = request.trimmedText();
  const bool useSystem = !prefs() || prefs()->getBool(QStringLiteral("useSystem"), true);
  const auto& tools = LocalToolHooks::instance();
  const bool toolsOn = tools.toolsActive && tools.toolsActive();

  // System prompt: the model's own default may stand in for the persona's; its few-shot
  // messages go only with it.
  const auto model = selectedModel();
  std::optional<QString> modelDefault;
  QList<PromptMessage> fewShot;
  if (model && model->defaultSystemPrompt) modelDefault = *model->defaultSystemPrompt;
  auto building = sender::turnSystemPrompt(request.addToSystem, request.text, modelDefault);
  const SystemPromptBase base = co_await std::move(building);
  QString system = base.text;
  // The model is read without a test here because a default can come only from a selected model,
  // as set above.
  if (base.modelDefaultUsed) {
    for (const auto& example : model->defaultFewShotMessages) {
      PromptMessage message;
      message.pinned = true;
      for (const auto& [key, value] : example) {
        if (key == QLatin1String("role")) message.role = value;
        if (key == QLatin1String("content")) message.content = value;
      }
      fewShot.append(message);
    }
  }
  if (toolsOn) {
    // An unreliable model brings a warning and nothing more: its tool prompt is still added below.
    if (tools.isModelCompatible && !tools.isModelCompatible(modelId))
      request.view.snack(
          TurnSnackBar{AppLocalizations::current().chatTurnsToolsUnreliable(), 6000, TurnSnackBar::Tone::Warning});
    if (tools.toolSystemPrompt) system += tools.toolSystemPrompt(modelId);
  }
  const qint64 userTokens = ContextManager::estimateTokens(trimmed);
  // Must follow the tool text, so that this text is measured and cut together with the rest.
  system = fitSystemPrompt(system, contextSize, userTokens, maxTokens);

  QList<PromptMessage> prompt;
  qint64 fewShotTokens = 0;
  // The few-shot messages belong to the system prompt, so switching the latter off leaves out both
  // and their token sum stays 0.
  if (useSystem) {
    prompt.append({QStringLiteral("system"), system});
    for (const auto& example : fewShot) {
      prompt.append(example);
      fewShotTokens += ContextManager::estimateTokens(example.content);
    }
  }
  // Collected before the new user message is added. Taken later, the history would hold that
  // message and the prompt would carry it twice.
  QList<local_chat_history::HistoryEntry> entries;
  for (const auto& message : messages()) {
    if (message.kind == ChatMessage::Kind::Text) entries.append({message.authorId == user().id, message.text});
  }
  const auto history = local_chat_history::buildLocalHistory(
      contextSize, entries, maxTokens, fewShotTokens + ContextManager::estimateTokens(system), toolsOn, userTokens);
  if (history.trimmedCount > 0)
    prompt.append({QStringLiteral("system"),
                   QStringLiteral("[Note: %1 earlier messages were trimmed to fit the context window. The "
                                  "conversation continues below.]")
                       .arg(history.trimmedCount)});
  prompt.append(history.messages);

  // Continuing extends an existing reply: the model gets a fixed request in the user's place, and
  // no user message is added to the chat.
  const bool continuing = state.continueMessageId.has_value();
  if (!continuing) {
    prompt.append({QStringLiteral("user"), trimmed});
    if (!addUserMessage(trimmed)) co_return endUnsavedTurn(request);
  } else {
    prompt.append({QStringLiteral("user"), QString::fromLatin1(kContinueText)});
  }
  request.view.refresh();
  // Cleared before waiting for the queue. A stop made during the wait sets it again and is noticed
  // at the first piece.
  state.replyIdle = false;
  if (!continuing)
    FirebaseAnalyticsManager::instance().logMessageSent(false, trimmed.size(), modelId, QStringLiteral("offline"));

  const QString prior = continuing ? textOfMessage(*state.continueMessageId) : QString();
  // When continuing, the writer works on the old message and starts from its text, so new pieces
  // extend it instead of replacing it.
  ReplyWriter writer(continuing ? *state.continueMessageId : newId(), continuing, prior);
  ReplyClock clock;
  std::optional<LocalToolCall> preDetected;
  if (toolsOn && tools.preDetect) preDetected = tools.preDetect(trimmed);

  // One generation at a time on the loaded model, shared with the local API.
  auto acquiring = facade.generationQueue()->acquire(nullptr);
  // Held through generation and the tool turn. Leaving the coroutine releases it at the latest,
  // which covers the stop and failure paths.
  auto turn = co_await std::move(acquiring);
  std::optional<QString> failure;
  QString result;
  bool finished = false;
  try {
    const bool thinking = thinkingFlag();
    CompleteStreamOptions options = sampling(config, request.sampling);
    // Starts from the earlier text when continuing, so the streamed text is always the whole reply
    // while the count covers new tokens alone.
    Generated generated{prior, 0, preDetected, false};
    bool reasoningOpen = false;
    bool tooLarge = false;
    // A call already found in the user's text needs no first generation; the flow goes straight to
    // the tool turn.
    if (!preDetected) {
      auto fitting = local_chat_history::fitPromptToContext(prompt, contextSize, modelPromptFormatter(thinking),
                                                            modelTokenCounter());
      const auto fitted = co_await std::move(fitting);
      if (!fitted.prompt) {
        tooLarge = true;
        state.continueMessageId.reset();
        // A continued reply must not be overwritten by the notice, so the notice gets a message id
        // of its own.
        ReplyWriter notice(continuing ? newId() : writer.replyId(), false);
        notice.writeFinal(AppLocalizations::current().chatTurnsMessageTooLarge(fitted.estimatedTokens, contextSize),
                          {});
        request.view.refresh();
        state.replyIdle = true;
        // This path skips the end steps, so the notice is saved here.
        if (state.currentChatUuid) saveChat(*state.currentChatUuid);
        request.stream(QString(), true);
      } else {
        // A chat template may open the reasoning block itself, in which case the model's output
        // lacks the opening tag and restoreOpenThinking has to put it back.
        reasoningOpen = local_chat_history::promptOpensThinking(*fitted.prompt);
        const TurnMedia media = collectMedia();
        options.images = media.images;
        options.audio = media.audio;
        auto records = facade.completeStream(media.notes + *fitted.prompt, maxTokens, options.temperature, options);
        const LocalToolHooks::CallScan scanCall =
            toolsOn && tools.startCallScan ? tools.startCallScan(modelId, trimmed) : nullptr;
        auto it = co_await records.begin();
        while (it != records.end()) {
          clock.piece();
          generated.text += (*it).content;
          generated.count += (*it).tokenCount;
          // Scanned before writing, so the piece that completes a call does not appear in the
          // reply.
          if (scanCall) {
            if (auto call = scanCall(generated.text)) {
              generated.call = call;
              break;
            }
          }
          writer.writeStreaming(local_chat_history::restoreOpenThinking(generated.text, reasoningOpen));
          // Tested after the piece was written, so the piece that arrived with the stop stays in
          // the reply. An interruption is ended apart from a plain stop, with the user's text
          // handed along.
          if (state.replyIdle) {
            if (state.replyInterrupted) {
              writer.endInterrupted(QStringLiteral("offline"), trimmed);
            } else {
              writer.endStopped(figuresSoFar(clock, generated.count));
            }
            request.view.refresh();
            generated.stopped = true;
            break;
          }
          request.stream(writer.text(), false);
          request.view.refresh();
          co_await ++it;
        }
      }
    }

    // After a stop or the notice the writer is done. The stream object has also gone out of scope
    // by now, before a tool turn can start a second generation.
    if (!tooLarge && !generated.stopped) {
      bool toolTurn = false;
      std::optional<LocalToolTurnResult> tool;
      if (generated.call && tools.runToolTurn) {
        LocalToolTurnInput input;
        input.request = request;
        input.call = *generated.call;
        input.writer = &writer;
        // Nothing was generated before a pre-detected call, and when continuing, the text would be
        // the old reply.
        input.textBeforeCall = preDetected ? QString() : generated.text;
        input.tokenCount = generated.count;
        input.preDetected = preDetected.has_value();
        input.modelId = modelId;
        input.contextSize = contextSize;
        input.maxTokens = maxTokens;
        input.sampling = options;
        input.thinking = thinking;
        auto running = tools.runToolTurn(input);
        tool = co_await std::move(running);
        toolTurn = true;
      }
      if (tool && tool->kind == LocalToolTurnResult::Kind::Stopped) {
        generated.stopped = true;
      } else if (tool && tool->kind == LocalToolTurnResult::Kind::Direct) {
        QVariantMap metadata = tool->toolMetadata;
        metadata.insert(QStringLiteral("direct_tool_result"), true);
        writer.writeFinal(tool->text, metadata);
        request.view.refresh();
        request.stream(tool->text, true);
        result = tool->text;
        finished = true;
        // The model is free again: the follow-up suggestions take a turn of their own.
        turn.reset();
        auto completing = completeTurn(request, result, TurnCompletion{QStringLiteral("offline"), writer.replyId()});
        co_await std::move(completing);
      } else {
        // A follow-up answer takes the place of the first output and its count, then passes
        // through the same end steps as a reply without tools.
        if (tool) {
          generated.text = tool->text;
          generated.count = tool->tokenCount;
        }
        // End steps.
        QString text = cleanStopSequences(generated.text, facade.getStopSequences());
        // The open block belonged to the first prompt, so a tool turn's text is left alone. Coming
        // after the cleaning keeps a leading stop sequence from hiding behind the restored tag.
        if (!toolTurn) text = local_chat_history::restoreOpenThinking(text, reasoningOpen);
        const qint64 c = generated.count;
        const ReplyFigures figures = figuresSoFar(clock, c);
        // No prompt count is reported for a local turn; 0 replaces the figure of the turn before.
        state.lastPromptTokens = 0;
        state.lastCompletionTokens = c;
        state.lastTokensPerSecond = figures.tokensPerSecond;
        state.lastMsPerToken = figures.msPerToken;
        state.lastTimeToFirstTokenMs = figures.ttftMs;
        const qint64 totalMs = *figures.totalTimeMs;
        const bool cutOff = isCutOff(text, c, maxTokens);
        QVariantMap extra;
        if (facade.formatLabel()) extra.insert(QStringLiteral("runtimeLabel"), *facade.formatLabel());
        // A stop that came as the engine ended the reply is still the person's stop.
        const QString reason = state.replyIdle ? QStringLiteral("stopped")
                               : cutOff        ? QStringLiteral("length")
                                               : QStringLiteral("stop");
        writer.writeFinal(text, replyMetadata(text, figures, friendlyStopReason(reason), extra));
        // Replies too short for a rate are left out of the usage figures.
        if (figures.tokensPerSecond) {
          AnalyticsManager::recordUsage(QStringLiteral("Local (Offline)"), 0, c, *figures.tokensPerSecond);
          FirebaseAnalyticsManager::instance().logMessageReceived(totalMs, modelId, QStringLiteral("offline"), c,
                                                                  *figures.tokensPerSecond);
          if (figures.ttftMs && figures.msPerToken)
            FirebaseAnalyticsManager::instance().logLocalInferencePerformance(
                config.contextSize, config.gpuLayers, modelId, 0, c, *figures.msPerToken, *figures.tokensPerSecond,
                config.threads, totalMs, *figures.ttftMs);
        }
        request.view.refresh();
        request.stream(text, true);
        result = text;
        finished = true;
        // Must come before completeTurn: follow-up suggestions take a queue turn, and would wait
        // for one that this coroutine still holds.
        turn.reset();
        auto completing =
            completeTurn(request, result, TurnCompletion{QStringLiteral("offline"), writer.replyId(), cutOff});
        co_await std::move(completing);
      }
    }
  } catch (const std::exception& error) {
    failure = QString::fromUtf8(error.what());
  }
  if (failure) {
    writer.endFailed(localEngineFailureText(*failure));
    // Clears the figures so those of an earlier reply are not taken for this one's.
    state.lastPromptTokens.reset();
    state.lastCompletionTokens.reset();
    state.lastTokensPerSecond.reset();
    state.lastTimeToFirstTokenMs.reset();
    state.lastMsPerToken.reset();
    state.continueMessageId.reset();
    // A failure during an interruption is reported as the interruption, without the error tone,
    // and the flag is used up so it does not colour the next turn.
    if (state.replyInterrupted) {
      state.replyInterrupted = false;
      request.view.snack(TurnSnackBar{AppLocalizations::current().chatTurnsInterrupted(), 5000});
    } else {
      request.view.snack(TurnSnackBar{localEngineFailureText(*failure), 6000, TurnSnackBar::Tone::Error});
    }
    request.stream(QString(), true);
    state.replyIdle = true;
    request.view.refresh();
    co_return QString();
  }
  // Stays empty when the reply was stopped or the prompt was too large, since finished is set in
  // the two completing branches.
  co_return finished ? result : QString();
}

// Asks the model to go on from the end of the partial text alone, without system prompt or
// history, and appends the pieces to the same message. With no model loaded it returns before
// touching that message.
QCoro::Task<QString> resumeOffline(TurnView view, QString messageId, QString partialText) {
  auto& state = session();
  auto& facade = LocalInference::instance();
  if (!facade.isModelLoaded()) {
    view.snack(TurnSnackBar{AppLocalizations::current().chatTurnsCannotResumeLocal(), 4000});
    co_return QString();
  }
  state.replyIdle = false;
  // The last 200 characters are enough to pick up the sentence and keep the prompt short.
  const QString tail = partialText.size() > 200 ? partialText.right(200) : partialText;
  const QString prompt =
      QStringLiteral("Continue this response naturally. Last part:\n...") + tail + QStringLiteral("\n\nContinue:");
  const InferenceConfig config = InferenceManager::instance().config();
  CompleteStreamOptions options = sampling(config);
  ReplyWriter writer(messageId, false, partialText);
  std::optional<QString> failure;
  bool stopped = false;
  auto acquiring = facade.generationQueue()->acquire(nullptr);
  // Never released early: it is held until finishResume has returned.
  [[maybe_unused]] const auto turn = co_await std::move(acquiring);
  try {
    auto counting = facade.tokenize(prompt);
    const qint64 promptTokens = (co_await std::move(counting)).size();
    const qint64 maxTokens = std::max<qint64>(1, config.maxTokens);
    // The prompt's tokens come off the reply limit, with at least one left. A limit of 1024 and an
    // 80-token prompt leave 944; a 2000-token prompt leaves 1.
    const qint64 limit = std::min(maxTokens, std::max<qint64>(1, maxTokens - promptTokens));
    auto records = facade.completeStream(prompt, limit, options.temperature, options);
    auto it = co_await records.begin();
    while (it != records.end()) {
      writer.addPiece(QString(), (*it).content);
      stopped = showResumedPiece(writer, view, QStringLiteral("offline"), QString());
      if (stopped) break;
      co_await ++it;
    }
  } catch (const std::exception& error) {
    failure = QString::fromUtf8(error.what());
  }
  std::optional<TurnSnackBar> failed;
  if (failure)
    failed =
        TurnSnackBar{AppLocalizations::current().chatTurnsResumeLocalFailed(*failure), 4000, TurnSnackBar::Tone::Error};
  // Success, stop and failure all end here; the snack bar is set for a failure alone.
  co_return finishResume(view, writer, failed, stopped, QStringLiteral("offline"));
}

}  // namespace local_turn

}  // namespace corvelle::app
