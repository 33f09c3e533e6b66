#pragma once

#include "agents/model/agent_invoker.h"
#include "agents/model/agent_model_ref.h"
#include "chat_turns/online_server_client.h"
#include "servers/ollama_profiles.h"

#include <QCoroTask>

#include <stdexcept>

namespace corvelle::app {

// A failure of an agent model call that is not the server's or provider's own; the message
// is what the task's error shows.
class AgentInvokerError : public std::runtime_error {
 public:
  explicit AgentInvokerError(const QString& message) : std::runtime_error(message.toStdString()), _message(message) {}
  const QString& message() const { return _message; }

 private:
  QString _message;
};

// One non-interactive call to the cloud provider or online-server profile that a reference
// names, whatever the current inference mode: temperature 0 and the given token limit.
class AgentRemoteInvoker {
 public:
  // `cancel`, when given, ends a streamed server call at once.
  static QCoro::Task<QString> invoke(AgentModelRef ref, AgentMessages messages, qint64 outputTokens,
                                     std::shared_ptr<ToolCancelToken> cancel = nullptr);
  static QCoro::Task<QString> invokeOnline(AgentModelRef ref, AgentMessages messages, qint64 outputTokens,
                                           std::shared_ptr<ToolCancelToken> cancel = nullptr);
  static QCoro::Task<QString> invokeCloud(AgentModelRef ref, AgentMessages messages, qint64 outputTokens);
  // A list made only of system messages gets its last one turned into a user message.
  static AgentMessages ensureUserTurn(const AgentMessages& messages);
  // A chat request to `host` with the session's time-out; without headers, the session's
  // stored default host headers.
  static OnlineChatTarget chatTarget(const QString& host, const std::optional<HeaderMap>& headers);
};

}  // namespace corvelle::app
