/*
 * Runs one chat turn against the active cloud provider, from opening the chat to the stored reply.
 * openTurn ensures that a chat exists and builds the request messages; sendCloud then adds the
 * user's message and streams the reply through a ReplyWriter, the request's callback and the view.
 * Once streaming has begun, the turn ends as stopped, failed or complete, and only a complete one
 * reaches completeTurn. The session state steers it: continueMessageId makes the turn extend an
 * earlier reply, and replyIdle is both the busy flag and the stop signal.
 */
#include "chat_turns/cloud_chat_turn.h"
#include "chat_session/destinations.h"

#include "chat_session/session_state.h"
#include "chat_store/stored_chats.h"
#include "chat_turns/reply_writer.h"
#include "chat_turns/sender.h"
#include "chat_turns/thinking_parser.h"
#include "chat_turns/tool_arguments.h"
#include "chat_turns/turn_completion.h"
#include "cloud_providers/cloud_inference.h"
#include "cloud_providers/cloud_provider_manager.h"
#include "cloud_providers/cloud_turn.h"
#include "l10n/gen/app_localizations.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "telemetry/firebase_analytics_manager.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QUuid>

namespace corvelle::app::cloud_chat_turn {

namespace {

// Null while the preferences are not open; each use must test for that and fall back to its own
// default.
platform::Preferences* prefs() {
  return platform::Preferences::isOpen() ? &platform::Preferences::instance() : nullptr;
}

// The hosted onboarding chat's provider.
constexpr const char* kManagedProvider = "managed";
// At most one showing of a streamed reply per this many milliseconds, about two frames.
constexpr int kShowEveryMs = 33;

}  // namespace

// Takes the request by reference because it sets isNewChat, which the caller's copy must carry on
// to completeTurn.
QCoro::Task<Opening> openTurn(TurnRequest& request) {
  auto& state = session();
  if (!state.currentChatUuid) {
    sender::createChatRecord();
    request.isNewChat = true;
  }
  auto building = sender::turnSystemPrompt(request.addToSystem, request.text);
  const QString system = (co_await std::move(building)).text;

  Opening opening;
  opening.attachments = cloud_turn::collectAttachments(messages());
  // This list is shared, so it is cleared first; otherwise images of an earlier turn would stay in
  // it.
  QStringList& pending = sender::images();
  pending.clear();
  for (const auto& image : opening.attachments.images) pending.append(image.base64Data);

  const bool continuing = state.continueMessageId.has_value();
  const bool useSystem = !prefs() || prefs()->getBool(QStringLiteral("useSystem"), true);
  opening.requestMessages =
      cloud_turn::buildRequestMessages(system, useSystem, messages(), user().id, request.trimmedText(), continuing);
  co_return opening;
}

// Returns the whole reply, including the earlier text when continuing, or an empty string when the
// provider is not ready, the turn failed or it was stopped. The request is taken by value so that
// it lives in the coroutine across every await, which openTurn's reference relies on.
QCoro::Task<QString> sendCloud(TurnRequest request) {
  auto& state = session();
  auto& manager = CloudProviderManager::instance();
  if (!manager.isInitialized()) manager.initialize();
  auto& cloud = CloudInference::instance();
  auto initializing = cloud.initialize();
  co_await std::move(initializing);
  auto checking = cloud.isReady();
  // Checked before openTurn, so a refused turn creates no chat record and adds no user message.
  // The callback still gets its one done call, with an empty text.
  if (!(co_await std::move(checking))) {
    TurnSnackBar bar{AppLocalizations::current().chatTurnsCloudNotConfigured(), 6000};
    bar.actionLabel = AppLocalizations::current().chatTurnsSettings();
    bar.action = []() {
      if (destinations().openCloudSettings) destinations().openCloudSettings();
    };
    request.view.snack(bar);
    request.stream(QString(), true);
    request.view.refresh();
    state.replyIdle = true;
    co_return QString();
  }
  // Must come before addUserMessage: the request is built from the messages so far, with the new
  // text passed separately.
  auto opening = openTurn(request);
  const Opening opened = co_await std::move(opening);
  const cloud_turn::Attachments& attachments = opened.attachments;
  const QList<CloudJson>& requestMessages = opened.requestMessages;
  const bool continuing = state.continueMessageId.has_value();
  const QString trimmed = request.trimmedText();
  if (!continuing && !addUserMessage(trimmed)) co_return endUnsavedTurn(request);
  request.view.refresh();
  // From here on, replyIdle becoming true means that the reply was asked to stop; the loop below
  // tests it at every piece.
  state.replyIdle = false;

  const QString providerId = manager.activeProviderId().value_or(QStringLiteral("unknown"));
  const auto modelId = manager.getSelectedModel(providerId);
  if (!continuing)
    cloud_analytics::logCloudMessageSent(!attachments.images.isEmpty(), trimmed.size(), modelId, providerId);

  const QString prior = continuing ? textOfMessage(*state.continueMessageId) : QString();
  ReplyWriter writer(continuing ? *state.continueMessageId : QUuid::createUuid().toString(QUuid::WithoutBraces),
                     continuing, prior);
  ReplyClock clock;

  // Stays empty when there is no active provider or the selected model is not among its known
  // ones; useToolPath takes that case too.
  std::optional<CloudModel> model;
  if (CloudProvider* provider = manager.activeProvider()) {
    for (const auto& known : provider->getKnownModels()) {
      if (modelId && known.id == *modelId) model = known;
    }
  }
  const bool toolsSwitch = prefs() && prefs()->getBool(QStringLiteral("tools_globally_enabled"), false);
  const int toolCount = CloudToolHost::instance() ? int(CloudToolHost::instance()->enabledTools().size()) : 0;
  const bool withTools = cloud_turn::useToolPath(toolsSwitch, toolCount, model);
  QList<CloudMessageAudio> audio;
  if (attachments.audio) audio.append(*attachments.audio);

  // Starts from the earlier text when continuing, so every write carries the full reply: "Once
  // upon" and the piece " a time" are written as "Once upon a time".
  QString text = prior;
  qint64 tokens = 0;
  std::optional<QString> finish;
  std::optional<QStringList> images;
  // The catch blocks only record what went wrong. The shared ending runs after the try block, when
  // the stream and the flush timer are gone and no late showing can follow it.
  std::optional<QString> failure;
  // A failure of the hosted onboarding chat: (analytics reason, error type).
  std::optional<std::pair<QString, CloudProviderErrorType>> hostedFailure;
  bool stopped = false;
  const auto extra = [&]() {
    QVariantMap map;
    if (images) map.insert(QStringLiteral("generatedImages"), *images);
    return map;
  };
  try {
    const TurnView view = request.view;
    CloudToolConfirmation confirm = [view](QString name, CloudJson arguments) -> QCoro::Task<bool> {
      if (!view.confirmTool) co_return false;
      auto asking = view.confirmTool(name, toolArgumentsFlatMap(arguments));
      co_return co_await std::move(asking);
    };
    CloudStreamRequest options;
    options.currentImages = attachments.images;
    options.currentAudio = audio;
    // Only temperature and topP are passed on; the request's topK and penaltyRepeat are not used
    // here.
    if (request.sampling) {
      options.temperatureOverride = request.sampling->temperature;
      options.topPOverride = request.sampling->topP;
    }
    auto stream = withTools
                      ? cloud.completeStreamWithTools(requestMessages, attachments.images, audio, confirm, options)
                      : cloud.completeStream(requestMessages, options);
    // Showing the reply reads all of it: a peer that sends it in countless tiny events at
    // once would make that quadratic on the UI thread. What arrives within a frame of the
    // last showing waits for the next piece or for the timer, whichever comes first.
    QElapsedTimer sinceShown;
    bool unshown = false;
    QTimer flush;
    flush.setSingleShot(true);
    // The text is written to the reply before the idle test, so a stopped reply keeps its last
    // piece although the callback is no longer called. Stopping the timer first prevents a second
    // showing of the same text.
    const auto show = [&]() {
      flush.stop();
      writer.writeStreaming(text, extra());
      unshown = false;
      sinceShown.start();
      if (state.replyIdle) return;
      if (!state.chatAtBottom) state.newReplyBelow = true;
      request.stream(text, false);
      request.view.refresh();
    };
    // The lambda refers to locals of this block; the connection ends with the timer, which belongs
    // to the same block.
    QObject::connect(&flush, &QTimer::timeout, [&]() {
      if (unshown && !state.replyIdle) show();
    });
    auto it = co_await stream.begin();
    while (it != stream.end()) {
      const CloudInferenceItem& item = *it;
      clock.piece();
      text += item.content;
      tokens += item.tokenCount;
      if (item.imageDataUrls) images = item.imageDataUrls;
      if (item.finishReason) finish = item.finishReason;
      unshown = true;
      // A stop takes effect when the next piece arrives, and that piece is still kept. Leaving
      // through here skips the figures, the final write and completeTurn.
      if (state.replyIdle) {
        show();
        if (state.replyInterrupted) writer.endInterrupted(QStringLiteral("cloud"), trimmed);
        request.view.refresh();
        stopped = true;
        break;
      }
      // The first piece shows at once, as sinceShown is not yet valid. After a showing at 0 ms, a
      // piece at 10 ms starts the timer, due at 43 ms, and one at 20 ms leaves it running;
      // restarting it at each piece could put the showing off again and again. A piece at 35 ms
      // would show everything itself.
      if (!sinceShown.isValid() || sinceShown.elapsed() >= kShowEveryMs)
        show();
      else if (!flush.isActive())
        flush.start(kShowEveryMs);
      co_await ++it;
    }
    // Text still waiting for the timer is not lost: writeFinal and the last callback carry all of
    // it.
    flush.stop();
  } catch (const CloudProviderException& error) {
    // An error event with no known kind: the provider's own words say more than "try later".
    if (error.fromStream && error.type == CloudProviderErrorType::serverError && !error.message.isEmpty())
      failure = AppLocalizations::current().chatTurnsCloudError(error.message);
    else
      failure = cloud.getErrorMessage(error);
    if (providerId == QLatin1String(kManagedProvider)) {
      // The response body is preferred over the message, and only the fingerprint made from it is
      // kept for the recovery.
      const QString detail = error.responseBody && !error.responseBody->isEmpty() ? *error.responseBody : error.message;
      hostedFailure.emplace(FirebaseAnalyticsManager::errorReasonFingerprint(detail, error.statusCode), error.type);
    }
  } catch (const std::exception& error) {
    failure = AppLocalizations::current().chatTurnsCloudError(QString::fromUtf8(error.what()));
  }
  if (failure) {
    // Left set, it would make the next turn extend this failed reply.
    state.continueMessageId.reset();
    // What arrived before the failure stays, shown yet or not.
    if (writer.text() != text) writer.writeStreaming(text, extra());
    writer.endFailed(*failure);
    // The first hosted message of a new person failed: the onboarding explains it and offers
    // an on-device model, in place of the error's snack bar.
    const auto& recovery = TurnHooks::instance().openOnboardingRecovery;
    // Counts as first until a hosted reply has completed and set this preference; unopened
    // preferences count as first too.
    const bool firstHosted =
        hostedFailure && !(prefs() && prefs()->getBool(QStringLiteral("onboarding_first_message_logged"), false));
    if (firstHosted && recovery && request.view.isMounted()) {
      state.replyIdle = true;
      request.view.refresh();
      // Detached, so the turn ends without waiting for the recovery to finish.
      platform::detach(recovery(hostedFailure->first, hostedFailure->second), "onboarding recovery");
      co_return QString();
    }
    request.view.snack(TurnSnackBar{*failure, 6000, TurnSnackBar::Tone::Error});
    state.replyIdle = true;
    request.view.refresh();
    co_return QString();
  }
  if (stopped) co_return QString();

  const qint64 elapsed = clock.elapsedMs();
  ReplyFigures figures;
  // Guards both divisions against zero. For example 50 tokens in 2000 ms give 25 tokens per second
  // and 40 ms per token. Without tokens or time, the session keeps the speeds of an earlier turn.
  if (elapsed > 0 && tokens > 0) {
    figures.tokensPerSecond = double(tokens) / (double(elapsed) / 1000.0);
    figures.msPerToken = double(elapsed) / double(tokens);
    state.lastTokensPerSecond = figures.tokensPerSecond;
    state.lastMsPerToken = figures.msPerToken;
  }
  figures.ttftMs = clock.firstPieceMs();
  if (figures.ttftMs) state.lastTimeToFirstTokenMs = figures.ttftMs;
  state.lastCompletionTokens = tokens;
  figures.tokenCount = tokens;
  figures.totalTimeMs = elapsed;
  if (providerId == QLatin1String(kManagedProvider)) {
    // The preference makes the event a one-time one, and without open preferences it is not
    // logged. The hook below runs for every completed hosted reply.
    if (prefs() && !prefs()->getBool(QStringLiteral("onboarding_first_message_logged"), false)) {
      prefs()->setBool(QStringLiteral("onboarding_first_message_logged"), true);
      FirebaseAnalyticsManager::instance().logEvent(QStringLiteral("onboarding_first_message"));
    }
    if (const auto& record = TurnHooks::instance().recordHostedReply) record();
  }
  writer.writeFinal(text, replyMetadata(text, figures, friendlyStopReason(finish), extra()));
  request.stream(text, true);
  // Providers report a reply cut off at the token limit under either name. A missing finish reason
  // equals neither and counts as not cut off.
  const bool length = finish == QLatin1String("length") || finish == QLatin1String("max_tokens");
  auto completing = completeTurn(request, text, TurnCompletion{QStringLiteral("cloud"), writer.replyId(), length});
  co_await std::move(completing);
  co_return text;
}

}  // namespace corvelle::app::cloud_chat_turn
