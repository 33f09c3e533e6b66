#pragma once

// What the runtime needs to know of a model reference before a run: whether it names a
// downloaded local model (and one in the LiteRT-LM format), the local runtime that would serve
// it, and that runtime's context window.

#include "agents/agent_driver.h"

namespace corvelle::app {

// The context window of the server or cloud model a reference names, in tokens: the
// provider's listing, the size a server model's name suggests, or the window such chats assume.
// (A downloaded model's window is the engine's.)
qint64 remoteContextWindow(const QString& modelRef);

// Never fails: a lookup that cannot be made answers "not local".
QCoro::Task<AgentModelFacts> lookUpAgentModelFacts(QString modelRef);

}  // namespace corvelle::app
