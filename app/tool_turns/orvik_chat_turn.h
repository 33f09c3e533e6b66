#pragma once

// One chat turn of the built-in persona with tools: the tool policy says whether tools are on
// offer at all, the router model plans the calls for models too small to call tools
// themselves, and otherwise the chat model runs its own short tool loop. Both roads run their
// calls through one runner over the agent tool registry, so a chat's calls get the same
// allowlist, switches, folder scope and approvals as an agent task's. UI thread only.

#include "agents/agent_driver.h"
#include "agents/model/agent_model_ref.h"
#include "agents/tools/fs_scope.h"
#include "characters/character_card.h"
#include "tool_routing/chat_turn_records.h"
#include "tool_routing/snorrel_backend.h"
#include "tool_turns/chat_tool_policy.h"

#include <QCoroTask>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace corvelle::app {

class ToolCancelToken;

struct OrvikChatTurnInput {
  CharacterCard card;
  QString chatId;
  // Only for a local model that is not a LiteRT-LM model.
  std::optional<int> contextWindow;
  bool isLiteRtLm = false;
  // Oldest first, the current user message last.
  ChatTurnMessages history;
  // A local model of another format than LiteRT-LM.
  bool isLocal = false;
  QString modelId;
  // No local model: a server or cloud model.
  bool isRemote = false;
  FsScope scope = FsScope::empty();
  QString systemPrompt;
  AgentModelTier tier = AgentModelTier::notSupported;
  // Asked by the registry for a call that needs the person's yes.
  AgentApprovalRequest approve;
  // The router engine; none leaves the router out.
  SnorrelBackend* router = nullptr;
  // The router preferences; read by the caller, false when they cannot be read.
  bool snorrelEnabled = false;
  bool snorrelAllTiers = false;
  QSet<QString> knownKbIds;
  // Mini-app tool name -> its one-line call signature.
  QMap<QString, QString> miniAppTools;
  // Cancelled by Stop: told to the tool call in flight; none leaves calls to run to their end.
  std::shared_ptr<ToolCancelToken> stop;
};

class OrvikChatTurn {
 public:
  static constexpr int kStepLimit = 6;

  // None when tools are not on offer or neither road gave a result: the plain turn answers.
  static QCoro::Task<std::optional<ChatTurnResult>> run(OrvikChatTurnInput input, ChatTurnCallbacks callbacks);

  static ChatToolPolicy policyFor(const CharacterCard& card, std::optional<int> budget, AgentModelTier tier,
                                  const QMap<QString, QString>& dynamicTools = {}, bool fsScopeAvailable = false,
                                  bool richAuthoring = false);
  static bool snorrelApplies(bool allTiers, bool isLiteRtLm, bool isLocal, const QString& modelId, bool enabled,
                             bool shortcutMatched, AgentModelTier tier);
  static bool snorrelRendersReply(bool isLocal, const QString& modelId, bool shortcutMatched, AgentModelTier tier);
  // Whether the message names one of the person's mini apps by its tool names.
  static bool namesUserApp(const QString& message, const QStringList& miniAppTools);
  // The most history the chat model's loop may keep, in characters; none without a window.
  static std::optional<qsizetype> historyBudget(std::optional<int> contextWindow);
};

class OrvikToolRunner {
 public:
  // One registry over a synthetic conversation task for the chat; `request` is the person's
  // message, which the registry's guards judge as the task's request. Each call starts with
  // `stop` current; once it is cancelled the wait for the call ends after a short grace with
  // an error "Cancelled", and the call is left to end by itself.
  static RunTool backedByRegistry(QString chatId, AgentApprovalRequest approve, const ChatToolPolicy& policy,
                                  const FsScope& scope, QString taskId, QString request,
                                  std::shared_ptr<ToolCancelToken> stop = nullptr,
                                  std::optional<QStringList> toolAllowlist = std::nullopt);
  // How long a call may still take to answer once `stop` is cancelled.
  static constexpr int kStopGraceMs = 300;
};

}  // namespace corvelle::app

namespace corvelle::app {

// The remote switch of the persona's tool turns, cached for the run; off until fetched.
class OrvikFeature {
 public:
  static bool enabled();
  // Once during start-up; a failure keeps the value it had.
  static QCoro::Task<> refresh();
  static void setEnabledForTesting(bool value);
};

}  // namespace corvelle::app
