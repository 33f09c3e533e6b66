/*
 * Carries one chat turn from the typed text to the reply. send() admits a single turn at a time
 * through the gate and cleans up after it; sendUngated() adds page context, picks the back end,
 * creates the chat if there is none, and lets the persona hook try before the back end's handler.
 * refusalFor() decides whether a back end can run, both ahead of sending through refusalNow() and
 * inside the turn. The parts share the session state and a few function-local statics that are set
 * from outside.
 */
#include "chat_turns/sender.h"

#include "app_services/crisis_detector.h"
#include "app_services/wake_lock_guard.h"
#include "characters/character_manager.h"
#include "chat_session/session_state.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/stored_chats.h"
#include "chat_turns/post_turn_memory.h"
#include "chat_turns/turn_completion.h"
#include "chat_turns/turn_dispatch.h"
#include "cloud_providers/cloud_provider_manager.h"
#include "l10n/gen/app_localizations.h"
#include "local_inference/inference_manager.h"
#include "local_inference/local_inference.h"
#include "personas/persona_manager.h"
#include "platform/detach.h"
#include "platform/preferences.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QUuid>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace corvelle::app::sender {

namespace {

const QString kWakeHolder = QStringLiteral("chat_turn");

std::function<void()>& setupOpener() {
  static std::function<void()> opener;
  return opener;
}

// Empty until setPageFetcher() is called; without a fetcher the page step of a turn is skipped.
PageFetcher& pageFetcher() {
  static PageFetcher fetcher;
  return fetcher;
}

// Null while the preferences are not open, so each caller has to check it and fall back to a
// default.
platform::Preferences* prefs() {
  return platform::Preferences::isOpen() ? &platform::Preferences::instance() : nullptr;
}

void wakeLock(bool on) {
  if (on) {
    platform::detach(safeWakelockEnable(kWakeHolder), "wake lock on");
  } else {
    platform::detach(safeWakelockDisable(kWakeHolder), "wake lock off");
  }
}

}  // namespace

// The stored record of a new chat, keys in the order the chat store reads them.
void createChatRecord() {
  auto& state = session();
  const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
  // Set before the preferences are checked: without them the turn still has a chat id, but no
  // record is stored.
  state.currentChatUuid = uuid;
  auto* p = prefs();
  if (!p) return;
  p->setBool(thinkingEnabledKey(uuid), state.chatThinkingEnabled);
  storeChatRecord(uuid);
}

namespace {
// Holds the outcome of the latest storeChatRecord() call, so a later success clears an earlier
// failure.
bool& recordFailed() {
  static bool failed = false;
  return failed;
}
}  // namespace

bool chatRecordFailed() { return recordFailed(); }

bool storeChatRecord(const QString& uuid) {
  // The ordered type keeps keys as inserted, where plain nlohmann::json would sort them by name.
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["title"] = AppLocalizations::current().newChatTitle().toStdString();
  record["uuid"] = uuid.toStdString();
  record["messages"] = nlohmann::ordered_json::array();
  record["createdAt"] = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")).toStdString();
  recordFailed() = !ChatListStore::instance().append(QString::fromStdString(record.dump()));
  return !recordFailed();
}

namespace {

// `request` is a reference, so the caller has to keep it alive until this coroutine is done;
// sendUngated() awaits it with the request in its own frame. If host and model are both set, the
// refusal came from a reply still running, and only the stream callback is told.
QCoro::Task<QString> refuseOnlineTurn(const TurnRequest& request) {
  auto& state = session();
  if (!state.ollamaHost) {
    request.view.snack(TurnSnackBar{AppLocalizations::current().sendChooseModel()});
  } else if (!state.currentModelName) {
    request.view.snack(TurnSnackBar{AppLocalizations::current().noModelSelected()});
  }
  request.stream(QString(), true);
  co_return QString();
}

// Expects the gate to be held by send(). The parameters are taken by value because the coroutine
// uses them after it has been suspended.
QCoro::Task<QString> sendUngated(QString text, TurnView view, SendOptions options) {
  auto& state = session();
  wakeLock(true);
  if (state.ttsSpeaking) {
    state.ttsSpeaking = false;
    state.speakingMessageId.reset();
  }
  view.refresh();

  // The continue text is an instruction and not a question, so it skips both the crisis check and
  // the page fetch.
  const bool continuing = text.trimmed() == QLatin1String(kContinueText);
  if (!continuing) {
    if (auto match = CrisisDetector::match(text)) CrisisNotice::instance().set(match);
  }
  // On by default, also while the preferences are closed.
  const bool urlContext = !prefs() || prefs()->getBool(QStringLiteral("url_context_enabled"), true);
  if (!continuing && urlContext && pageFetcher()) {
    if (const auto url = extractUrl(text)) {
      state.fetchingUrlContext = true;
      view.refresh();
      std::optional<QString> page;
      try {
        auto fetching = pageFetcher()(*url);
        // A fetch that throws a std::exception only costs the context: `page` stays empty, the
        // busy flag is cleared below and the turn goes on with the text as typed.
        page = co_await std::move(fetching);
      } catch (const std::exception&) {
        page.reset();
      }
      state.fetchingUrlContext = false;
      view.refresh();
      if (page) {
        // The page goes before the question, and everything after this point, the memory hook
        // included, receives the joined text.
        text = QStringLiteral("[Context from ") + *url + QStringLiteral("]\n") + *page +
               QStringLiteral("\n[End context]\n\n") + text;
      }
    }
  }

  auto resolving = InferenceManager::instance().getActiveMode();
  const InferenceMode mode = co_await std::move(resolving);
  auto choosing = TurnDispatch::instance().backendFor(mode);
  const TurnBackend backend = co_await std::move(choosing);
  // Refused before anything is stored: no empty chat is left behind.
  if (auto refusal = refusalFor(backend)) {
    view.snack(*refusal);
    if (options.onStream) options.onStream(QString(), true);
    // No handler runs after a refusal, so the idle flag is set here; regenerate::canStartTurn()
    // depends on it.
    state.replyIdle = true;
    view.refresh();
    co_return QString();
  }

  bool isNewChat = false;
  if (!state.currentChatUuid) {
    createChatRecord();
    isNewChat = true;
  }

  // Built after the chat exists, because personaRequestOptions() looks up a character by the
  // current chat's id. `text` is copied and not moved, as the memory hook needs it after the
  // reply.
  TurnRequest request{text, options.addToSystem, isNewChat, options.onStream, view, personaRequestOptions()};
  auto& dispatch = TurnDispatch::instance();
  // An empty optional from the attempt means the persona did not take the turn, and the back end's
  // handler gets it. Any returned reply ends the turn here, and an empty one still reaches the
  // memory hook, unlike on the handler path below.
  if (const auto& persona = dispatch.personaAttempt()) {
    auto attempt = persona(request, mode);
    if (const auto reply = co_await std::move(attempt)) {
      const auto& memory = TurnHooks::instance().postTurnMemoryWork;
      if (memory) memory(*reply, state.currentChatUuid.value_or(QString()), text);
      co_return *reply;
    }
  }

  // refusalFor() saw a host and a model, but the persona attempt may have suspended since then and
  // the session may have changed. They are read again, together with the idle flag, which
  // refusalFor() does not look at.
  if (backend == TurnBackend::OnlineServer && !(state.ollamaHost && state.replyIdle && state.currentModelName)) {
    auto refusing = refuseOnlineTurn(request);
    co_return co_await std::move(refusing);
  }
  const auto& handler = dispatch.handler(backend);
  if (!handler) co_return QString();
  auto running = handler(request);
  const QString reply = co_await std::move(running);
  const auto& memory = TurnHooks::instance().postTurnMemoryWork;
  if (memory && !reply.isEmpty()) memory(reply, state.currentChatUuid.value_or(QString()), text);
  co_return reply;
}

}  // namespace

// No value means the back end can run. Reasons are checked in the order they have to be solved, so
// a missing host is reported before a missing model.
std::optional<TurnSnackBar> refusalFor(TurnBackend backend) {
  const auto& t = AppLocalizations::current();
  const auto& state = session();
  const bool noModel = !state.currentModelName || state.currentModelName->isEmpty();
  std::optional<QString> why;
  switch (backend) {
    case TurnBackend::Local:
      if (!LocalInference::instance().isModelLoaded()) why = t.shellNoLocalModel();
      break;
    case TurnBackend::OnlineServer:
      if (!state.ollamaHost || state.ollamaHost->isEmpty())
        why = t.sendChooseModel();
      else if (noModel)
        why = t.noModelSelected();
      break;
    case TurnBackend::OpenAICompatible:
      // The profile carries its own address.
      if (noModel) why = t.noModelSelected();
      break;
    case TurnBackend::Cloud: {
      auto& manager = CloudProviderManager::instance();
      if (!manager.isInitialized()) manager.initialize();
      const auto* provider = manager.activeProvider();
      // The key is looked up only when there is a provider that requires one; a missing key and an
      // empty key count the same.
      const bool keyMissing = provider && !provider->isKeyOptional() &&
                              manager.getApiKey(provider->providerId()).value_or(QString()).isEmpty();
      if (!provider || keyMissing) why = t.chatTurnsCloudNotConfigured();
      break;
    }
  }
  if (!why) return std::nullopt;
  TurnSnackBar bar{*why, 8000};
  // Without an opener there is no button and the bar shows for 8 seconds. With one it stays for 24
  // * 3600 * 1000 = 86,400,000 ms, which fits a 32-bit int.
  if (const auto& open = setupOpener()) {
    bar.actionLabel = t.serversSelectModel();
    bar.action = open;
    // The way out stays on screen until the person takes it or sends again.
    bar.durationMs = 24 * 3600 * 1000;
  }
  return bar;
}

std::optional<TurnSnackBar> refusalNow() {
  // Asked before the composer hands its text over, so the text stays in the box.
  if (const auto& uuid = session().currentChatUuid; uuid && isChatReadOnly(*uuid))
    return TurnSnackBar{AppLocalizations::current().storesChatReadOnly()};
  // The last turn still holds the gate after its reply shows (review prompt, suggestions).
  if (sendGate().held()) return TurnSnackBar{AppLocalizations::current().conversationMsgWaitForResponse(), 2000};
  // Before the settings are read the mode is not known; the turn itself still refuses.
  if (!InferenceManager::instance().isInitialized()) return std::nullopt;
  switch (InferenceManager::instance().config().mode) {
    case InferenceMode::Offline:
      return refusalFor(TurnBackend::Local);
    case InferenceMode::Cloud:
      return refusalFor(TurnBackend::Cloud);
    case InferenceMode::Online:
      return refusalFor(TurnBackend::OnlineServer);
    // The back end is not known from the mode alone; the turn resolves it and does its own check.
    case InferenceMode::Auto:
      break;
  }
  return std::nullopt;
}

void setBackendSetupOpener(std::function<void()> opener) { setupOpener() = std::move(opener); }

// One gate for the whole process: send() enters and leaves it, while refusalNow() and
// regenerate::canStartTurn() only look.
SendGate& sendGate() {
  static SendGate gate;
  return gate;
}

QStringList& images() {
  static QStringList list;
  return list;
}

void setPageFetcher(PageFetcher fetcher) { pageFetcher() = std::move(fetcher); }

// Returns the first http or https address in any letter case, ending before whitespace, an angle
// bracket or a quote.
std::optional<QString> extractUrl(const QString& text) {
  static const QRegularExpression url(QStringLiteral("https?://[^\\s<>\"']+"),
                                      QRegularExpression::CaseInsensitiveOption);
  const auto match = url.match(text);
  if (!match.hasMatch()) return std::nullopt;
  return match.captured(0);
}

QString buildSystemPrompt(const std::optional<QString>& addToSystem, const QString& fallback) {
  QString prompt = fallback;
  if (auto* p = prefs()) {
    const QString custom = p->getString(QStringLiteral("system"), QString());
    // The stock sentence counts as not customised, so `fallback` wins over it.
    if (!custom.isEmpty() && custom != QLatin1String("You are a helpful assistant")) prompt = custom;
    if (p->getBool(QStringLiteral("noMarkdown"), false))
      prompt += QStringLiteral("\nYou must not use markdown or any other formatting language in any way!");
  }
  if (addToSystem) prompt += QLatin1Char('\n') + *addToSystem;
  return prompt;
}

QCoro::Task<SystemPromptBase> turnSystemPrompt(std::optional<QString> addToSystem, QString text,
                                               std::optional<QString> modelDefault) {
  // The hook, when set, chooses the base text alone. Otherwise a customised prompt comes first,
  // then the model's default, flagged as such by the `true`, then the stock sentence. Memory, the
  // markdown rule and the caller's addition follow in that order in both cases.
  const auto& hook = TurnHooks::instance().systemPromptBase;
  SystemPromptBase base;
  if (hook) {
    auto building = hook(text, modelDefault);
    base = co_await std::move(building);
  } else {
    const QString custom = prefs() ? prefs()->getString(QStringLiteral("system"), QString()) : QString();
    if (!custom.isEmpty() && custom != QLatin1String("You are a helpful assistant"))
      base.text = custom;
    else if (modelDefault)
      base = {*modelDefault, true};
    else
      base.text = QStringLiteral("You are a helpful assistant");
  }
  auto recalling = post_turn_memory::memoryBlock(text);
  if (const auto block = co_await std::move(recalling)) base.text += QStringLiteral("\n\n") + *block;
  if (prefs() && prefs()->getBool(QStringLiteral("noMarkdown"), false))
    base.text += QStringLiteral("\nYou must not use markdown or any other formatting language in any way!");
  if (addToSystem) base.text += QLatin1Char('\n') + *addToSystem;
  co_return base;
}

std::optional<TurnSampling> personaRequestOptions() {
  // A bound character's values win over the persona's.
  const auto params =
      CharacterManager::modelParamsForChat(session().currentChatUuid).value_or(PersonaManager::getModelParams());
  // The character's map replaces the persona's as a whole; the two are not merged key by key.
  if (params.empty()) return std::nullopt;
  TurnSampling sampling;
  // Unknown keys are ignored. A top_k of 40.7 becomes 40, while NaN, infinity or 3e9 is skipped
  // before the cast, which would be undefined for values the integer cannot hold.
  for (const auto& [key, value] : params) {
    if (key == QLatin1String("temperature")) sampling.temperature = value;
    if (key == QLatin1String("top_p")) sampling.topP = value;
    // A stored persona may hold any number; one that no engine's top-k takes is left out.
    if (key == QLatin1String("top_k") && std::isfinite(value) &&
        std::abs(value) <= double(std::numeric_limits<qint32>::max()))
      sampling.topK = static_cast<qint64>(std::trunc(value));
    if (key == QLatin1String("penaltyRepeat")) sampling.penaltyRepeat = value;
  }
  return sampling;
}

QCoro::Task<QString> send(QString text, TurnView view, SendOptions options) {
  if (const auto& uuid = session().currentChatUuid; uuid && isChatReadOnly(*uuid)) {
    // Nothing could be saved into it; the typed text stays with the caller.
    view.snack(TurnSnackBar{AppLocalizations::current().storesChatReadOnly()});
    co_return QString();
  }
  // A second call during a turn returns an empty reply at once, without a snack bar and without
  // running onAdmitted; callers that change the chat rely on that callback to know they were
  // admitted.
  if (!sendGate().tryEnter()) co_return QString();
  QString reply;
  std::exception_ptr failure;
  try {
    // Runs inside the try block, so a throwing callback still releases the gate, and before
    // `options` is moved away.
    if (options.onAdmitted) options.onAdmitted();
    auto running = sendUngated(std::move(text), std::move(view), std::move(options));
    reply = co_await std::move(running);
  } catch (...) {
    // Kept instead of handled here, so the clean-up below is shared by success and failure.
    failure = std::current_exception();
  }
  // "Continue" lasts one turn: when that turn was refused or stopped, the next question must
  // not be taken for another continue (it would be dropped), and the chip comes back.
  if (auto& state = session(); state.continueMessageId) {
    // The id is given back only if the turn has not already named another message that can be
    // continued.
    if (!state.continuableMessageId) state.continuableMessageId = state.continueMessageId;
    state.continueMessageId.reset();
  }
  // Released on every path, a throwing back end included.
  wakeLock(false);
  sendGate().exit();
  // Rethrown last, so the caller sees the failure with the gate already free.
  if (failure) std::rethrow_exception(failure);
  co_return reply;
}

}  // namespace corvelle::app::sender
