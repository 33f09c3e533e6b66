#pragma once

#include "chat_turns/chat_turn.h"
#include "tools/tool_executor.h"

#include <QVariantMap>

#include <nlohmann/json_fwd.hpp>

namespace corvelle::app {

// A tool call's arguments as the confirmation dialog takes them. `toolArgumentsMap` keeps nested
// values as maps and lists (nothing for a non-object); `toolArgumentsFlatMap` keeps each top-level
// member, nested values as their JSON text.
QVariantMap toolArgumentsMap(const nlohmann::ordered_json& arguments);
QVariantMap toolArgumentsFlatMap(const nlohmann::ordered_json& arguments);

// The executor's confirmation asked of the person through the turn's view; a view without a
// confirmation dialog refuses every tool that needs one.
ToolConfirmation viewToolConfirmation(const TurnView& view);

}  // namespace corvelle::app
