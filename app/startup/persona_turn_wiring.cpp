/*
 * Runs a chat message as a tool-using agent turn instead of a plain model reply, and hooks that
 * turn, its Stop and the agent task sheet into the chat. tryOrvikTurn first settles the card,
 * model, prompt and tools without touching the chat, and a missing piece yields nullopt so the
 * plain turn can answer. It then adds the user's message, marks the chat busy and passes callbacks
 * to OrvikHandoff::run, which put tool lines, interim text and progress into the open chat. The
 * running turn's Stop state is shared at file level: requestOrvikCancel raises it, the callbacks
 * poll it and endProgress clears it. The message list is newest first, so prepend adds the latest
 * message.
 */
#include "startup/persona_turn_wiring.h"

#include "agents/agent_app_signatures.h"
#include "agents/agent_runtime.h"
#include "agents/model/agent_invoker_factory.h"
#include "agents/model/react_grammar.h"
#include "agents/tools/orvik_workspace.h"
#include "agents/tools/tool_budget.h"
#include "agents/ui/approval_dialog.h"
#include "agents/ui/task_launch_sheet.h"
#include "characters/character_manager.h"
#include "chat_session/session_state.h"
#include "chat_store/stored_chats.h"
#include "chat_turns/turn_completion.h"
#include "chat_turns/turn_dispatch.h"
#include "conversation/ui/chat_column.h"
#include "knowledge/rag_manager.h"
#include "l10n/gen/app_localizations.h"
#include "local_inference/inference_manager.h"
#include "local_inference/local_inference.h"
#include "memory/memory_retrieval.h"
#include "model_library/local_model.h"
#include "model_library/local_model_manager.h"
#include "personas/persona_manager.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "startup/character_wiring.h"
#include "telemetry/firebase_analytics_manager.h"
#include "tool_routing/live_snorrel_backend.h"
#include "tool_routing/snorrel_engine.h"
#include "tool_turns/orvik_handoff.h"
#include "tool_turns/orvik_progress.h"
#include "tool_turns/ui/orvik_progress_bar.h"
#include "tools/tool_http.h"
#include "tools/tool_prefs.h"
#include "widgets/navigator.h"

#include <QDateTime>
#include <QDebug>
#include <QPointer>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <exception>
#include <memory>

namespace corvelle::app {

namespace {

// Raised by requestOrvikCancel and read through the isCancelled callback. It is cleared both when
// a turn starts and in endProgress, so a Stop meant for one turn cannot end the next.
bool cancelRequested = false;
// The running turn's: Stop tells it to the tool call in flight.
std::shared_ptr<ToolCancelToken> turnStop;

// Null while the preference store is not open. tryOrvikTurn tests this once at its start, and its
// later prefs()-> calls rely on the store staying open.
platform::Preferences* prefs() {
  return platform::Preferences::isOpen() ? &platform::Preferences::instance() : nullptr;
}

QString newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// The time is taken at each call, so an interim bubble that is rebuilt under the same id also gets
// a new createdAt.
ChatMessage assistantText(QString id, QString text, QVariantMap metadata = {}) {
  ChatMessage message;
  message.id = std::move(id);
  message.authorId = assistant().id;
  message.createdAt = QDateTime::currentDateTime();
  message.text = std::move(text);
  message.metadata = std::move(metadata);
  return message;
}

// Marks a message as a tool line. historyOf looks for this flag, so a line without it is sent to
// the model as something the assistant said.
QVariantMap toolLine(const QString& toolName) {
  return {{QStringLiteral("is_orvik_tool"), true}, {QStringLiteral("tool_name"), toolName}};
}

// Changes the list of the open chat and saves it under the open chat's id, so the message's own
// chat must still be the open one.
void removeMessage(const QString& id) {
  auto& list = messages();
  list.removeIf([&id](const ChatMessage& m) { return m.id == id; });
  if (session().currentChatUuid) saveChat(*session().currentChatUuid);
}

// The newest 12 text messages, tool lines left out, oldest first.
ChatTurnMessages historyOf(const QString& prompt) {
  // The list is walked from the newest message and each hit is prepended, which turns the order
  // round to oldest first. Skipped messages do not count towards the 12: with 20 text messages and
  // 5 tool lines, the result is still the newest 12 texts.
  ChatTurnMessages out;
  for (const ChatMessage& m : messages()) {
    if (out.size() >= 12) break;
    if (m.text.trimmed().isEmpty() || m.metadata.value(QStringLiteral("is_orvik_tool")).toBool()) continue;
    out.prepend({m.authorId == user().id ? QStringLiteral("user") : QStringLiteral("assistant"), m.text});
  }
  // The model gets at least one user message, even when no message in the list qualifies.
  if (out.isEmpty()) out.append({QStringLiteral("user"), prompt});
  return out;
}

AgentMessages agentMessages(const ChatTurnMessages& messages) {
  AgentMessages out;
  for (const auto& m : messages) out.append({m.role, m.content});
  return out;
}

// A refused call and a successful one give one line; a failure adds the cleaned error below it
// when there is any. A call of "search" failing with "no route" reads "⚠️ search failed", a blank
// line, then "no route", if cleaning leaves that text as it is.
QString toolEventText(const ToolCall& call, const ToolEventOutcome& outcome) {
  if (std::holds_alternative<ToolEventRefused>(outcome))
    return QStringLiteral("🚫 ") + call.toolName + QStringLiteral(" (not available)");
  if (std::holds_alternative<ToolEventOutput>(outcome)) return QStringLiteral("🔧 ") + call.toolName;
  QString text = QStringLiteral("⚠️ ") + call.toolName + QStringLiteral(" failed");
  // std::get throws on any other alternative, so the refused and output cases must be ruled out
  // before this line.
  const QString error = OrvikHandoff::cleanError(std::get<ToolEventError>(outcome).text);
  if (!error.isEmpty()) text += QStringLiteral("\n\n") + error;
  return text;
}

// These names go to analytics as the outcome of a tool call, so changing one splits its counts.
QString outcomeName(const ToolEventOutcome& outcome) {
  if (std::holds_alternative<ToolEventRefused>(outcome)) return QStringLiteral("refused");
  return std::holds_alternative<ToolEventOutput>(outcome) ? QStringLiteral("success") : QStringLiteral("error");
}

// Takes the strip away and drops the Stop state. The token itself lives on while the turn's input
// or a queued cancel still holds a copy.
void endProgress() {
  orvikProgress().set(std::nullopt);
  cancelRequested = false;
  turnStop.reset();
}

}  // namespace

// Stops the turn in three ways: the flag for the code that polls isCancelled, the token for a tool
// call in flight, and stopActiveInference for a local generation. It may be called more than once,
// or with no turn running, when the token is null and is skipped.
void requestOrvikCancel() {
  cancelRequested = true;
  if (const auto& shown = orvikProgress().value())
    orvikProgress().set(shown->copyWith(std::nullopt, std::nullopt, true));
  // On a later turn of the event loop, so what it wakes never runs inside the click.
  if (turnStop)
    QMetaObject::invokeMethod(
        turnStop.get(), [token = turnStop] { token->cancel(); }, Qt::QueuedConnection);
  try {
    LocalInference::instance().stopActiveInference();
  } catch (const std::exception& e) {
    // A failure here is only logged: the flag is already raised and the token's cancel already
    // queued, so the turn still winds down.
    qDebug().noquote() << "Tool turns: the local generation did not stop -" << e.what();
  }
}

// Preparation, then the run, then the ending. A returned text means the turn was taken, also when
// it was stopped or failed; nullopt means the caller should answer the plain way.
QCoro::Task<std::optional<QString>> tryOrvikTurn(TurnRequest request, InferenceMode mode) {
  auto& state = session();
  // Checked before anything is awaited, so a message that cannot become a tool turn costs no model
  // loading.
  if (!OrvikFeature::enabled() || !state.currentChatUuid || state.currentChatUuid->isEmpty() || !prefs())
    co_return std::nullopt;
  const QString chatId = *state.currentChatUuid;
  const QString prompt = request.trimmedText();
  std::optional<QString> userMessageId;
  // Undoes a turn that was begun but not taken. The user's message comes out again and the chat is
  // marked idle only if this turn had added the message; before that point replyIdle is not this
  // turn's to change.
  const auto abandon = [&]() -> std::optional<QString> {
    if (userMessageId) removeMessage(*userMessageId);
    if (userMessageId) state.replyIdle = true;
    endProgress();
    request.view.refresh();
    return std::nullopt;
  };

  try {
    // The card: the bound agentic character, else the default card when tools are on.
    std::optional<CharacterCard> bound = CharacterManager::boundCharacter(chatId);
    const bool toolsOn = prefs()->getBool(QStringLiteral("tools_globally_enabled"), false);
    // A bound character without the agentic capability does not count here: with tools on, the
    // turn runs on the default card, and with tools off there is no tool turn.
    const bool boundAgentic = bound && bound->capabilities && bound->capabilities->agentic;
    if (!boundAgentic && !toolsOn) co_return std::nullopt;
    const CharacterCard card = boundAgentic ? *bound : defaultChatCard();
    const bool isDefault = !boundAgentic;
    if (!card.capabilities || !card.capabilities->agentic) co_return std::nullopt;

    // Looked up in Offline and Auto only. It stays empty when no local model is selected or the
    // selected one is not downloaded, and the server model's name is then used.
    std::optional<LocalModel> local;
    if (mode == InferenceMode::Offline || mode == InferenceMode::Auto) {
      auto& models = LocalModelManager::instance();
      if (!models.isInitialized()) {
        auto starting = models.initialize();
        co_await std::move(starting);
      }
      if (const auto id = prefs()->getString(QStringLiteral("selected_local_model_id")))
        local = models.getDownloadedModel(*id);
    }
    const QString serverModel = state.currentModelName.value_or(QString());
    // Cloud mode counts as agent capable whatever the model. Otherwise a local model is rated
    // first, then a server model by name. In Auto with nothing downloaded and server model "m",
    // the tier is tierForOllama("m"); Offline without a local model keeps notSupported.
    AgentModelTier tier = AgentModelTier::notSupported;
    if (mode == InferenceMode::Cloud)
      tier = AgentModelTier::agentCapable;
    else if (local)
      tier = ModelTierDetector::tierForLocal(*local);
    else if (mode != InferenceMode::Offline && !serverModel.isEmpty())
      tier = ModelTierDetector::tierForOllama(serverModel);
    const QString modelRef = local ? local->id : serverModel;
    if (modelRef.isEmpty()) co_return std::nullopt;
    // A LiteRT model runs on the device but does not count as isLocal: it gets the larger limits
    // (4096 and 2048 instead of 1024 and 512) and no context size. It is not remote either, since
    // isRemote below depends on `local` alone.
    const bool isLiteRt = local && local->modelFormat == ModelFormat::Litertlm;
    const bool isLocal = local && !isLiteRt;
    std::optional<int> contextSize;
    if (isLocal) {
      // The size the model was really loaded with comes first; the configured one stands in while
      // no model is loaded. For LiteRT and server models contextSize stays unset.
      const auto& loaded = LocalInference::instance().loadedConfig();
      contextSize = int(loaded ? loaded->contextSize : InferenceManager::instance().config().contextSize);
    }

    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    for (const auto& [name, value] : card.modelParams) params[name.toStdString()] = value;
    auto building = AgentInvokerFactory::build(modelRef, params, isLocal ? 1024 : 4096, true);
    const std::optional<AgentInvoker> invoker = co_await std::move(building);
    // Only this invoker is required. The gate and the stream may be missing, and their callbacks
    // are then left unset further down.
    if (!invoker) co_return std::nullopt;
    auto buildingGate = AgentInvokerFactory::buildGateJson(modelRef, params, isLocal ? 512 : 2048);
    const std::optional<AgentGateInvoker> gate = co_await std::move(buildingGate);
    auto buildingStream = AgentInvokerFactory::buildStream(modelRef, params, isLocal ? 512 : 2048);
    const std::optional<AgentStreamInvoker> stream = co_await std::move(buildingStream);
    auto runtimeOf = AgentInvokerFactory::runtimeIdFor(modelRef);
    const QString runtimeId = co_await std::move(runtimeOf);
    // Grammar calls are offered only to a runtime whose constraint mode is Gbnf; for the others
    // invokeWithGrammar stays empty.
    const bool grammar = StructuredOutputCoercer::constraintModeFor(runtimeId) == ConstraintMode::Gbnf;

    // The system prompt: the persona's for the default card, the character's own otherwise,
    // with its relationship note and the hint of a return after a long gap.
    QString systemPrompt;
    if (isDefault) {
      systemPrompt = PersonaManager::getSystemPrompt();
    } else {
      systemPrompt = characterSystemPrompt().value_or(QString());
    }
    if (systemPrompt.isEmpty()) co_return std::nullopt;

    // The budget uses the prompt's length, so the prompt must be settled by now. The memory block
    // has to wait until after this step, because the policy's tool list decides whether memory is
    // looked up at all.
    const ChatToolPolicy policy =
        OrvikChatTurn::policyFor(card, ToolBudget::preambleCharsFor(contextSize, int(systemPrompt.size())), tier);
    if (!policy.enabled || policy.tools.isEmpty()) co_return std::nullopt;
    const bool memoryTools = std::any_of(policy.tools.cbegin(), policy.tools.cend(),
                                         [](const QString& t) { return t.startsWith(QLatin1String("memory_")); });
    if (memoryTools) {
      const auto& scopeHook = TurnHooks::instance().memoryScope;
      // The hook decides the scope when it is set, even if it answers none; the active persona's
      // id is used only when no hook is set.
      const std::optional<QString> scope = scopeHook ? scopeHook(chatId) : PersonaManager::activePersonaId();
      auto recalling = MemoryRetrieval::contextFor(scope, PersonaManager::activeMemoryTagsAllowlist(), std::nullopt,
                                                   prompt, false, true);
      if (const auto block = co_await std::move(recalling); block && !block->isEmpty())
        systemPrompt += QStringLiteral("\n\n") + *block;
    }

    // Another chat opened while the turn got ready: its list is not this chat's to write into.
    if (state.currentChatUuid != chatId) co_return std::nullopt;
    // Nothing is awaited between the chat check above and replyIdle = false below, so the open
    // chat cannot be switched in that gap. An added co_await here would need the check repeated
    // after it.
    cancelRequested = false;
    turnStop = std::make_shared<ToolCancelToken>();
    orvikProgress().set(OrvikTurnProgress{QStringLiteral("Thinking…"), 1, QDateTime::currentDateTime(), false});
    // Set before the message goes into the list, as abandon uses this id to take the message out
    // again.
    userMessageId = newId();
    ChatMessage mine;
    mine.id = *userMessageId;
    mine.authorId = user().id;
    mine.createdAt = QDateTime::currentDateTime();
    mine.text = prompt;
    messages().prepend(mine);
    // Saved before the model is asked, so the question is kept even if the app ends during the
    // turn.
    saveChat(chatId);
    // Busy like any other turn: the chat cannot be switched, deleted or replaced under it, as
    // its lines and reply go into the open chat's list and that list is saved as this chat.
    state.replyIdle = false;
    // Whatever marks the chat idle again (the composer's Stop, a model switch, the quit) stops
    // the turn, also while a tool or the model runs and nothing asks.
    QTimer idleWatch;
    // The timer fires while the coroutine is suspended in a co_await. It is a local of the try
    // block, so it is destroyed on every way out of it and cannot stop a later turn. Testing
    // cancelRequested first keeps it from repeating the cancel every 100 ms.
    QObject::connect(&idleWatch, &QTimer::timeout, [] {
      if (!cancelRequested && session().replyIdle) requestOrvikCancel();
    });
    idleWatch.start(100);
    request.view.refresh();

    OrvikChatTurnInput input;
    input.card = card;
    input.chatId = chatId;
    input.contextWindow = contextSize;
    input.isLiteRtLm = isLiteRt;
    // Taken after the user's message was added, so the prompt is the last entry: with a long chat,
    // the model sees the prompt and the 11 text messages before it.
    input.history = historyOf(prompt);
    input.isLocal = isLocal;
    input.modelId = modelRef;
    input.isRemote = !local;
    auto scoping = OrvikWorkspace::scope();
    input.scope = co_await std::move(scoping);
    input.systemPrompt = systemPrompt;
    input.tier = tier;
    input.stop = turnStop;
    // Static because the input holds a bare pointer to it; one router serves all turns and
    // outlives them.
    static LiveSnorrelBackend router;
    input.router = &router;
    input.snorrelEnabled = prefs()->getBool(QStringLiteral("snorrel_enabled"), false);
    input.snorrelAllTiers = prefs()->getBool(QStringLiteral("snorrel_all_tiers"), false);
    try {
      for (const auto& kb : RAGManager::getKnowledgeBases()) input.knownKbIds.insert(kb.id);
    } catch (const std::exception&) {
      // The loop may fail midway, so a half-filled set is emptied rather than passed on.
      input.knownKbIds.clear();
    }
    input.miniAppTools = AgentAppSignatures::current();
    const TurnView view = request.view;
    // The chat's question names the persona and the tool; the registry's own wording is for tasks.
    // A turn stopped while its question is open takes the question away as a denial.
    input.approve = [view, stop = std::weak_ptr<ToolCancelToken>(turnStop)](ToolCall call,
                                                                            QString) -> QCoro::Task<ApprovalOutcome> {
      // With the chat's view gone or no window to ask in, nobody can answer, so the tool is
      // denied.
      Navigator* root = Navigator::rootNavigator();
      if (!view.isMounted() || !root) co_return ApprovalOutcome::deny;
      const QString reason = AppLocalizations::current().persona67bApprovalReason(call.toolName);
      ApprovalDialogOptions options;
      // The weak pointer keeps this question from holding the token alive. A token that is gone
      // counts the same as one that was cancelled: the question is no longer asked.
      options.stillAsked = [stop] {
        const auto token = stop.lock();
        return token && !token->isCancelled();
      };
      auto asking = showApprovalDialog(root->window(), std::move(call), reason, std::move(options));
      co_return co_await std::move(asking);
    };

    // One id for the whole turn's interim bubble, so each new text finds the bubble again. The
    // flag is shared, as the callbacks are copied and the copies must report to the same bool.
    const QString streamId = newId();
    auto streamed = std::make_shared<bool>(false);
    const QString surface = isDefault ? QStringLiteral("chat") : QStringLiteral("character");
    ChatTurnCallbacks callbacks;
    callbacks.invoke = [invoker = *invoker, modelRef](ChatTurnMessages m) {
      return invoker(modelRef, agentMessages(m), std::nullopt);
    };
    if (grammar)
      callbacks.invokeWithGrammar = [invoker = *invoker, modelRef](ChatTurnMessages m, QString g) {
        return invoker(modelRef, agentMessages(m), std::move(g));
      };
    // A lambda coroutine's captures live in the lambda object, not in the coroutine's frame.
    // `gate` is therefore used before the co_await, and only the frame's own locals after it.
    if (gate)
      callbacks.invokeGateJson = [gate = *gate](ChatTurnMessages m) -> QCoro::Task<std::pair<QString, QString>> {
        auto asking = gate(agentMessages(m));
        const GateReply reply = co_await std::move(asking);
        co_return std::pair{reply.responseJson, reply.text};
      };
    if (stream)
      callbacks.invokeStream = [stream = *stream, modelRef](ChatTurnMessages m) {
        return stream(modelRef, agentMessages(m));
      };
    // The composer's own Stop marks the chat idle: taken as the strip's Stop.
    callbacks.isCancelled = [] {
      // Asking replyIdle here as well catches a Stop between two ticks of the idle watch.
      if (!cancelRequested && session().replyIdle) requestOrvikCancel();
      return cancelRequested;
    };
    callbacks.onProgress = [request](ChatProgress p) {
      // With progress already shown, copyWith changes the status and step and the start time
      // stays, so elapsed time does not begin again at each step.
      const auto& shown = orvikProgress().value();
      orvikProgress().set(shown ? shown->copyWith(p.status, p.step)
                                : OrvikTurnProgress{p.status, p.step, QDateTime::currentDateTime(), false});
      request.stream(p.status, false);
    };
    // Each call replaces the bubble's whole text, so `text` has to be the reply so far and not
    // just the newest piece. The bubble keeps its place in the list when tool lines were added
    // after it.
    callbacks.onInterimReply = [streamId, streamed, view](QString text, bool) {
      auto& list = messages();
      const ChatMessage message = assistantText(streamId, text);
      const auto at = std::find_if(list.begin(), list.end(), [&](const ChatMessage& m) { return m.id == streamId; });
      if (at != list.end())
        *at = message;
      else
        list.prepend(message);
      *streamed = true;
      view.refresh();
    };
    callbacks.onToolEvent = [view, surface](ToolCall call, ToolEventOutcome outcome) {
      FirebaseAnalyticsManager::instance().logChatToolCall(outcomeName(outcome), surface, call.toolName);
      messages().prepend(assistantText(newId(), toolEventText(call, outcome), toolLine(call.toolName)));
      view.refresh();
    };

    // The input is copied into the lambda, so it stays valid however long the run lasts. The turn
    // uses the callbacks it is handed as `c`, not the ones built above directly.
    auto running =
        OrvikHandoff::run([input](ChatTurnCallbacks c) { return OrvikChatTurn::run(input, std::move(c)); }, callbacks);
    const OrvikHandoffEnding ending = co_await std::move(running);

    switch (ending.kind) {
      case OrvikHandoffEnding::Kind::NotTaken:
        // The user's message is removed here, so the plain turn starts from a list without it.
        co_return abandon();
      case OrvikHandoffEnding::Kind::Stopped:
      case OrvikHandoffEnding::Kind::Failed: {
        const QString text =
            (ending.kind == OrvikHandoffEnding::Kind::Stopped ? QStringLiteral("⏹ ") : QStringLiteral("⚠️ ")) +
            ending.text;
        // Added as a message of its own, so a partly streamed reply stays readable beside it. It
        // carries no tool mark, so the history of later turns includes it.
        messages().prepend(assistantText(newId(), text));
        break;
      }
      case OrvikHandoffEnding::Kind::Reply: {
        if (!ending.notice.isEmpty())
          messages().prepend(assistantText(newId(), QStringLiteral("ℹ️ ") + ending.notice,
                                           toolLine(QStringLiteral("context_budget"))));
        auto& list = messages();
        // Searched only after the notice was added, because a prepend may move the elements and
        // make an earlier iterator invalid.
        const auto at = std::find_if(list.begin(), list.end(), [&](const ChatMessage& m) { return m.id == streamId; });
        // The final text takes over the interim bubble under the same id, so the reply does not
        // appear twice. Without a bubble it is added as a new message.
        if (*streamed && at != list.end())
          *at = assistantText(streamId, ending.text);
        else
          list.prepend(assistantText(newId(), ending.text));
        break;
      }
    }
    request.view.refresh();
    // No co_await follows, so the coroutine does not suspend with the chat already idle, which the
    // idle watch would take for a Stop.
    state.replyIdle = true;
    saveChat(chatId);
    endProgress();
    request.stream(ending.text, true);
    // Stopped and failed turns return their text too; nullopt would make the plain turn answer the
    // same message again.
    co_return ending.text;
  } catch (const std::exception& e) {
    // Reached from preparation as well as from the run. abandon then clears the progress and
    // removes the user's message only if it was already added.
    qWarning().noquote() << "Tool turns: the persona turn was not taken -" << e.what();
  }
  co_return abandon();
}

// Gathers the models, the current choice and the tool preferences, then shows the sheet and waits
// for it. Only a failure to list the models is caught here; other exceptions pass to the caller.
QCoro::Task<> runAsAgentSheet(QWidget* context, QString modelRef, QString chatUuid) {
  // The sheet shows only after the models are listed: a second click meanwhile opens no second one.
  static bool opening = false;
  if (opening) co_return;
  opening = true;
  // Clears the flag on every way out, including an exception; a plain assignment at the end would
  // leave the sheet blocked after an early return.
  struct Release {
    ~Release() { opening = false; }
  } release;
  // The widget can be deleted during any of the awaits below, so it is tested after the last of
  // them and before the bare pointer is used.
  QPointer<QWidget> guard(context);
  TaskLaunchConfig config;
  try {
    auto loading = AgentModelCatalog::load();
    config.options = co_await std::move(loading);
  } catch (const std::exception& e) {
    // The sheet then says that no model can run a task.
    qWarning().noquote() << "Tool turns: the agent models were not listed -" << e.what();
    config.options.clear();
  }
  auto current = AgentModelCatalog::currentModelRef();
  const QString currentRef = co_await std::move(current);
  config.initialModelRef = launchInitialModelRef(config.options, currentRef, modelRef);
  auto toolPrefs = AgentToolPrefs::ensureLoaded();
  co_await std::move(toolPrefs);
  if (!guard) co_return;
  config.extractGoal = &extractTaskGoal;
  config.onLaunch = agentLaunchForChat(std::move(chatUuid));
  auto shown = showTaskLaunchSheet(context, std::move(config));
  co_await std::move(shown);
}

// chatUuid is read before the co_await, since a lambda coroutine's captures belong to the function
// object, which may be gone when the launch finishes. The returned string is the new task's id.
std::function<QCoro::Task<QString>(TaskLaunchRequest)> agentLaunchForChat(QString chatUuid) {
  return [chatUuid](TaskLaunchRequest launch) -> QCoro::Task<QString> {
    AgentAdHocOptions options;
    // A task started from the chat reports back to it.
    if (!chatUuid.isEmpty()) options.chatId = chatUuid;
    auto launching = AgentRuntime::instance().launchAdHoc(launch.goal, launch.modelRef, launch.request,
                                                          launch.scope.toJson(), launch.tools, options);
    const AgentTask task = co_await std::move(launching);
    co_return task.id;
  };
}

// Meant to run at startup, before the chat column is built and the first message is sent, as both
// use what is set here.
void wirePersonaTurn() {
  TurnDispatch::instance().setPersonaAttempt(
      [](TurnRequest request, InferenceMode mode) { return tryOrvikTurn(std::move(request), mode); });
  ChatColumn::setProgressStripFactory([](QWidget* parent) -> QWidget* {
    auto* strip = new OrvikProgressBar(parent);
    strip->setOnStop([] { requestOrvikCancel(); });
    return strip;
  });
  ChatColumn::setRunAsAgent([](QWidget* context, QString modelRef, QString chatUuid) {
    // The column's hook is a plain function and cannot await the sheet, so the task is detached
    // under a name.
    platform::detach(runAsAgentSheet(context, std::move(modelRef), std::move(chatUuid)), "run as agent");
  });
  // The router's worker loads its model in the background, so the first turn never waits;
  // with the router off it starts on the first ask instead.
  if (prefs() && prefs()->getBool(QStringLiteral("snorrel_enabled"), false)) SnorrelEngine::instance().warmUp();
}

}  // namespace corvelle::app
