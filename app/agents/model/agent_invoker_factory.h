#pragma once

#include "agents/model/agent_invoker.h"
#include "agents/model/agent_model_ref.h"

#include <QCoroAsyncGenerator>
#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>

namespace corvelle::app {

class ToolCancelToken;

// Sampling of a local agent turn.
struct LocalTurnParams {
  double temperature = 0.7;
  double penaltyRepeat = 1.1;
  std::optional<QStringList> stopSequences;
  // False makes the chat template close an empty thinking block.
  bool thinking = true;
};

// The tool gate's answer: the engine's raw JSON (with log-probabilities; empty when none
// came) and the reply text.
struct GateReply {
  QString responseJson;
  QString text;
};

using AgentStreamInvoker = std::function<QCoro::AsyncGenerator<QString>(QString modelRef, AgentMessages messages)>;
using AgentGateInvoker = std::function<QCoro::Task<GateReply>(AgentMessages messages)>;

// Turns a model reference into a callable model: the local engine (one generation at a
// time through the model's generation queue), an Ollama or OpenAI-compatible server, or a
// cloud provider. UI thread only.
class AgentInvokerFactory {
 public:
  static constexpr qint64 kDefaultOutputTokens = 2048;

  // None when no back end can serve the reference. `cancel`, when given, stops a server or
  // cloud call of the invoker (a local one stops with the engine's generation).
  static QCoro::Task<std::optional<AgentInvoker>> build(QString ref, nlohmann::ordered_json modelParams = {},
                                                        qint64 outputTokens = kDefaultOutputTokens,
                                                        bool toolLoop = false,
                                                        std::shared_ptr<ToolCancelToken> cancel = nullptr);
  static QCoro::Task<std::optional<AgentStreamInvoker>> buildStream(QString ref, nlohmann::ordered_json modelParams,
                                                                    qint64 outputTokens);
  // None also on any failure while building.
  static QCoro::Task<std::optional<AgentGateInvoker>> buildGateJson(QString ref, nlohmann::ordered_json modelParams,
                                                                    qint64 outputTokens);
  // Whether "T" and "N" are one token each under the model file's tokenizer; cached per path.
  static QCoro::Task<bool> gateProbeOk(QString modelPath);
  static LocalTurnParams localTurnParams(bool toolLoop, const nlohmann::ordered_json& modelParams);
  // The runtime that would run a downloaded local model; empty otherwise.
  static QCoro::Task<QString> runtimeIdFor(QString ref);
  // Builds afresh for the reference on every call.
  static QCoro::Task<QString> dispatching(QString ref, AgentMessages messages, std::optional<QString> grammarJson,
                                          std::shared_ptr<ToolCancelToken> cancel = nullptr);

  // dispatching for callers that hold their messages as a JSON list of role/content objects.
  static QCoro::Task<QString> dispatchingJson(QString ref, nlohmann::ordered_json messages,
                                              std::optional<QString> grammarJson,
                                              std::shared_ptr<ToolCancelToken> cancel = nullptr);

  // The output reserve of a local turn for a context size.
  static qint64 reserveFor(qint64 contextSize, qint64 outputTokens);
  static void resetGateProbeCacheForTesting();
};

}  // namespace corvelle::app
