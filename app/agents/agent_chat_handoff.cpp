#include "agents/agent_chat_handoff.h"

namespace corvelle::app {

AgentChatHandoff& AgentChatHandoff::instance() {
  static AgentChatHandoff handoff;
  return handoff;
}

void AgentChatHandoff::setPendingOpenChatUuid(std::optional<QString> uuid) {
  if (uuid == _pendingOpenChatUuid) return;
  _pendingOpenChatUuid = std::move(uuid);
  Q_EMIT pendingOpenChatUuidChanged();
}

}  // namespace corvelle::app
