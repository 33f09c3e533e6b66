#pragma once

// What the runtime needs to know of a model reference before a run: whether it names a
// downloaded local model (and one in the LiteRT-LM format), the local runtime that would serve
// it, and that runtime's context window.

#include "agents/agent_driver.h"

namespace corvelle::app {

// Never fails: a lookup that cannot be made answers "not local".
QCoro::Task<AgentModelFacts> lookUpAgentModelFacts(QString modelRef);

}  // namespace corvelle::app
