/*
 * Runs one persona chat turn with tools. OrvikChatTurn::run derives a policy, builds a tool runner
 * over a registry, and hands the turn to SnorrelTurn when the model and message suit it, or else
 * to ChatAgentBridge. The bridge also takes over when the routed turn gives no result, so both
 * paths share the same runner and its step numbering. An empty result from run means that no tool
 * turn took place. The feature flag at the end is process-wide state that run itself does not
 * read.
 */
#include "tool_turns/orvik_chat_turn.h"

#include "agents/agent_task.h"
#include "agents/tools/agent_tool_registry.h"
#include "agents/tools/tool_budget.h"
#include "cloud_services/remote_config_gate.h"
#include "platform/detach.h"
#include "platform/stream_channel.h"
#include "tool_routing/snorrel_intent_shortcut.h"
#include "tool_routing/snorrel_turn.h"
#include "tool_turns/chat_agent_bridge.h"
#include "tools/tool_http.h"
#include "tools/tool_prefs.h"

#include <QDebug>
#include <QTimer>

#include <memory>
#include <stdexcept>

namespace corvelle::app {

namespace {

// Expects text already in lower case; a character outside a-z and 0-9 counts as a word boundary.
bool isWordChar(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'); }

// The model id is lowered but the prefixes are not, so they must be written in lower case.
bool startsWithAny(const QString& modelId, std::initializer_list<const char*> prefixes) {
  const QString lower = modelId.toLower();
  for (const char* prefix : prefixes)
    if (lower.startsWith(QLatin1String(prefix))) return true;
  return false;
}

QString lastUserMessage(const ChatTurnMessages& history) {
  for (auto it = history.crbegin(); it != history.crend(); ++it)
    if (it->role == QLatin1String("user")) return it->content;
  return {};
}

// Keeps the order of first appearance and also drops duplicates within `names`.
void appendNew(QStringList& into, const QStringList& names) {
  for (const QString& name : names)
    if (!into.contains(name)) into.append(name);
}

using Steps = QList<AgentStep>;

// Holds the registry for as long as a call it started runs, also after the turn has ended.
QCoro::Task<> forwardSteps(std::shared_ptr<AgentToolRegistry> registry, QCoro::Task<Steps> call,
                           std::shared_ptr<platform::StreamChannel<Steps>> done) {
  // The task is detached, so nobody awaits its outcome: both the steps and an exception have to
  // travel through the channel. Closing comes after adding, so the reader gets the steps before
  // the end.
  try {
    Steps steps = co_await std::move(call);
    done->add(std::move(steps));
    done->close();
  } catch (...) {
    done->addError(std::current_exception());
  }
  registry.reset();
}

// Runs one call with `stop` current as it starts. A Stop ends the wait after a short grace:
// a tool that heeds its token answers within it, one that never returns is left behind.
QCoro::Task<Steps> executeUnlessStopped(std::shared_ptr<AgentToolRegistry> registry, ToolCall call, int index,
                                        std::shared_ptr<ToolCancelToken> stop) {
  // Without a token there is nothing that could end the wait early, so the call is awaited
  // directly.
  if (!stop) {
    auto executing = registry->execute(std::move(call), index);
    co_return co_await std::move(executing);
  }
  // A Stop that came before this call keeps the tool from starting at all.
  if (stop->isCancelled()) throw std::runtime_error("Cancelled");
  auto done = platform::StreamChannel<Steps>::create();
  {
    // The scope closes before the wait below, because other work runs on this thread while the
    // coroutine is suspended and must not run under this token.
    ToolCancelToken::Scope current(stop);
    platform::detach(forwardSteps(registry, registry->execute(std::move(call), index), done), "chat tool call");
  }
  // The timer's lambda holds the channel, so it is still there when the grace ends, even if this
  // coroutine has finished. Steps that arrive within the grace are delivered as usual.
  const auto closeLater = [done] { QTimer::singleShot(OrvikToolRunner::kStopGraceMs, [done] { done->close(); }); };
  const QMetaObject::Connection stopping =
      QObject::connect(stop.get(), &ToolCancelToken::cancelled, stop.get(), closeLater);
  std::optional<Steps> steps;
  // The exception is kept rather than left to escape, so that the disconnect below runs on the
  // failure path too.
  std::exception_ptr failure;
  try {
    auto next = done->next();
    steps = co_await next;
  } catch (...) {
    failure = std::current_exception();
  }
  QObject::disconnect(stopping);
  if (failure) std::rethrow_exception(failure);
  // No value means the channel was closed before the tool answered. An empty list of steps is a
  // value and passes through.
  if (!steps) throw std::runtime_error("Cancelled");
  co_return std::move(*steps);
}

}  // namespace

// The order of the checks decides. The switch, LiteRT-LM and the two gemma prefixes rule routing
// out for any tier; after that, a tier below or beside agentCapable is routed. An agentCapable
// model is routed for a matched shortcut when local, or with allTiers when its id starts with
// "nemotron". A remote "nemotron" model with allTiers off is therefore not routed, even on a
// matched shortcut.
bool OrvikChatTurn::snorrelApplies(bool allTiers, bool isLiteRtLm, bool isLocal, const QString& modelId, bool enabled,
                                   bool shortcutMatched, AgentModelTier tier) {
  if (!enabled || isLiteRtLm) return false;
  if (startsWithAny(modelId, {"gemma-4n", "gemma-4-e"})) return false;
  if (tier != AgentModelTier::agentCapable) return true;
  if (shortcutMatched && isLocal) return true;
  if (allTiers) return startsWithAny(modelId, {"nemotron"});
  return false;
}

// Narrower than snorrelApplies: a local agentCapable "nemotron" model with a matched shortcut is
// routed, yet this returns false for it.
bool OrvikChatTurn::snorrelRendersReply(bool isLocal, const QString& modelId, bool shortcutMatched,
                                        AgentModelTier tier) {
  if (tier != AgentModelTier::agentCapable) return true;
  return shortcutMatched && isLocal && !startsWithAny(modelId, {"nemotron"});
}

// Takes the part before the last underscore as the app's name, so "water-log_add" is looked for as
// "water log". "Open my Water Log" matches and "water logs" does not, as the phrase must stand as
// whole words. Names without an underscore and phrases under three characters are skipped.
bool OrvikChatTurn::namesUserApp(const QString& message, const QStringList& miniAppTools) {
  const QString text = QLatin1Char(' ') + message.toLower() + QLatin1Char(' ');
  for (const QString& name : miniAppTools) {
    QStringList parts = name.split(QLatin1Char('_'));
    if (parts.size() < 2) continue;
    parts.removeLast();
    const QString phrase = parts.join(QLatin1Char(' ')).replace(QLatin1Char('-'), QLatin1Char(' ')).toLower();
    if (phrase.size() < 3) continue;
    // One hit inside a longer word does not settle it, so the search goes on from the next
    // character: in "concat cat" the first "cat" is rejected and the second counts.
    for (qsizetype at = text.indexOf(phrase); at >= 0; at = text.indexOf(phrase, at + 1)) {
      const qsizetype end = at + phrase.size();
      const bool before = at > 0 && isWordChar(text.at(at - 1));
      const bool after = end < text.size() && isWordChar(text.at(end));
      if (!before && !after) return true;
    }
  }
  return false;
}

// An unknown window gives no budget, while a known window of 512 or less gives 0; the two must
// stay distinct. A window of 4096 gives (4096 - 512) * 4 = 14336, then 13189 after the 0.92 factor
// is cut to a whole number. The 64-bit step keeps a large window from overflowing int.
std::optional<qsizetype> OrvikChatTurn::historyBudget(std::optional<int> contextWindow) {
  if (!contextWindow || *contextWindow < 1) return std::nullopt;
  const qint64 chars = (qint64(*contextWindow) - 512) * 4;
  if (chars <= 0) return 0;
  return qsizetype(double(chars) * 0.92);
}

ChatToolPolicy OrvikChatTurn::policyFor(const CharacterCard& card, std::optional<int> budget, AgentModelTier tier,
                                        const QMap<QString, QString>& dynamicTools, bool fsScopeAvailable,
                                        bool richAuthoring) {
  // Stays empty without a budget, which makes resolve skip the fitting. With one, candidates are
  // measured by building their real preamble, so changes to that text carry over to the fitting.
  ChatToolPolicy::Measure measure;
  if (budget)
    measure = [](const ChatToolPolicy& candidate) { return ChatAgentBridge::buildToolPreamble(candidate).size(); };
  return ChatToolPolicy::resolve(card.capabilities, dynamicTools, fsScopeAvailable, measure,
                                 budget ? std::optional<qsizetype>(*budget) : std::nullopt, richAuthoring, tier);
}

// Each call makes a registry and a step counter of its own; copies of the returned runner share
// both. `toolAllowlist` replaces the policy's tools as what the task may use, which lets a caller
// allow a tool that the offer left out.
RunTool OrvikToolRunner::backedByRegistry(QString chatId, AgentApprovalRequest approve, const ChatToolPolicy& policy,
                                          const FsScope& scope, QString taskId, QString request,
                                          std::shared_ptr<ToolCancelToken> stop,
                                          std::optional<QStringList> toolAllowlist) {
  AgentTask task = AgentTask::adHoc(std::move(taskId), QStringLiteral("Orvik conversation"),
                                    Goal{QStringLiteral("Assist the user in conversation."), {}, {}, {}}, chatId,
                                    scope.toJson(), toolAllowlist.value_or(policy.tools), QString());
  task.status = TaskStatus::running;
  task.stepBudget = 0;
  task.noProgressBudget = 0;
  task.timeBudgetSeconds = 0;
  task.supervised = false;
  auto registry = std::make_shared<AgentToolRegistry>(std::move(approve), std::move(task));
  // The guards judge what the person asked, not the synthetic task's goal.
  registry->setRequest(std::move(request));
  auto index = std::make_shared<int>(0);
  // A coroutine lambda reads its captures through the closure, and `index` is read again after the
  // wait, so the RunTool must live until the call it started has ended.
  return [registry, index, stop](ToolCall call) -> QCoro::Task<QString> {
    // `call` is copied, not moved, because the error texts below still need its tool name.
    auto executing = executeUnlessStopped(registry, call, *index, stop);
    const QList<AgentStep> steps = co_await std::move(executing);
    *index += int(steps.size());
    // The last observation decides the outcome. If a first call yields three steps, the next one
    // starts at index 3; a call that throws leaves the index where it was.
    const ObservationStep* last = nullptr;
    for (const AgentStep& step : steps)
      if (const auto* observation = step.as<ObservationStep>()) last = observation;
    if (!last)
      throw std::runtime_error(
          QStringLiteral("Bad state: Tool %1 produced no observation.").arg(call.toolName).toStdString());
    if (last->success) co_return last->result.result;
    const QString error = last->result.error.value_or(QString());
    // A failed result becomes an exception because a RunTool reports failure by throwing, and its
    // text is what the model is shown.
    throw std::runtime_error((QStringLiteral("Exception: ") +
                              (error.isEmpty() ? QStringLiteral("Tool %1 failed.").arg(call.toolName) : error))
                                 .toStdString());
  };
}

QCoro::Task<std::optional<ChatTurnResult>> OrvikChatTurn::run(OrvikChatTurnInput input, ChatTurnCallbacks callbacks) {
  if (!input.card.capabilities || !input.card.capabilities->agentic) co_return std::nullopt;
  // Mini-app tools depend on app_list: the card must allow it and the person must have it switched
  // on. The check above has to come first, since this line reads the capabilities.
  const QMap<QString, QString> miniApps = input.card.capabilities->toolAllowlist.contains(QStringLiteral("app_list")) &&
                                                  AgentToolPrefs::isEnabled(QStringLiteral("app_list"))
                                              ? input.miniAppTools
                                              : QMap<QString, QString>();
  const std::optional<int> budget = ToolBudget::preambleCharsFor(input.contextWindow, int(input.systemPrompt.size()));
  // File tools need at least one allowed root. The remote flag is what decides rich authoring.
  const ChatToolPolicy policy =
      policyFor(input.card, budget, input.tier, miniApps, !input.scope.allowedRoots().isEmpty(), input.isRemote);
  if (!policy.enabled) co_return std::nullopt;

  const QString taskId = QStringLiteral("orvik-chat-") + input.chatId;
  const QString message = lastUserMessage(input.history);
  const RunTool runTool =
      OrvikToolRunner::backedByRegistry(input.chatId, input.approve, policy, input.scope, taskId, message, input.stop);

  // A message that names one of the person's apps skips the router and goes straight to the
  // bridge.
  const bool namesApp = !miniApps.isEmpty() && namesUserApp(message, miniApps.keys());
  // Wider than the offer: a tool dropped for the budget or left out of the compact list can still
  // match a shortcut, because usableTools is added.
  QStringList shortcutTools = policy.tools;
  appendNew(shortcutTools, miniApps.keys());
  appendNew(shortcutTools, policy.usableTools);
  const QSet<QString> shortcutSet(shortcutTools.cbegin(), shortcutTools.cend());
  const bool shortcutMatched = SnorrelIntentShortcut::matchFor(message, shortcutSet).has_value();

  if (!namesApp && input.router &&
      snorrelApplies(input.snorrelAllTiers, input.isLiteRtLm, input.isLocal, input.modelId, input.snorrelEnabled,
                     shortcutMatched, input.tier)) {
    SnorrelTurnInput routed;
    routed.offered = policy.tools;
    appendNew(routed.offered, miniApps.keys());
    routed.rendersReply = snorrelRendersReply(input.isLocal, input.modelId, shortcutMatched, input.tier);
    // Copied rather than moved, since the bridge needs the history if routing gives no result.
    routed.history = input.history;
    routed.knownKbIds = input.knownKbIds;
    routed.runTool = runTool;
    // Captures by value, so the factory does not refer back to `input`. A runner made here has a
    // fresh registry, numbers its steps from 0 and is bound to the allowlist passed in.
    routed.runnerFor = [chatId = input.chatId, approve = input.approve, policy, scope = input.scope, taskId, message,
                        stop = input.stop](QStringList allowlist) {
      return OrvikToolRunner::backedByRegistry(chatId, approve, policy, scope, taskId, message, stop,
                                               std::move(allowlist));
    };
    routed.usableTools = policy.usableTools;
    routed.systemPrompt = input.systemPrompt;
    routed.observationCap = ToolBudget::observationCharsFor(input.contextWindow);
    SnorrelTurn turn(*input.router);
    auto routing = turn.run(std::move(routed), callbacks);
    std::optional<ChatTurnResult> result = co_await std::move(routing);
    if (result) {
      // The router is not given the notice, so it is set on the result here, as it is for the
      // bridge below.
      result->notice = policy.notice;
      co_return result;
    }
  }

  ChatAgentBridge bridge(policy, callbacks, runTool, ToolBudget::observationCharsFor(input.contextWindow),
                         historyBudget(input.contextWindow));
  auto running = bridge.run(input.history, input.systemPrompt);
  ChatTurnResult result = co_await std::move(running);
  result.notice = policy.notice;
  co_return result;
}

}  // namespace corvelle::app

namespace corvelle::app {

namespace {
// False until a refresh or a test sets it.
bool& orvikEnabled() {
  static bool value = false;
  return value;
}
}  // namespace

bool OrvikFeature::enabled() { return orvikEnabled(); }
void OrvikFeature::setEnabledForTesting(bool value) { orvikEnabled() = value; }

// The default is set before the fetch, so a flag with no remote value reads as false. When
// fetching throws a std::exception, the assignment is skipped, the earlier value stays and a
// warning is logged.
QCoro::Task<> OrvikFeature::refresh() {
  auto& config = RemoteConfig::instance();
  config.setDefaults({{QStringLiteral("orvik_enabled"), false}});
  try {
    auto fetching = RemoteConfigGate::ensureFetched();
    co_await std::move(fetching);
    orvikEnabled() = config.getBool(QStringLiteral("orvik_enabled"));
  } catch (const std::exception& e) {
    qWarning().noquote() << "Tool turns: the persona flag was not refreshed -" << e.what();
  }
}

}  // namespace corvelle::app
