/*
 * Converts agent chat messages between their struct and JSON forms, and wraps a model call that
 * takes JSON so that callers can pass structs. Reading leaves a missing role empty, and writing
 * fills it in through agentRoleOf, so an entry with only a content of "hi" goes out with the role
 * "user".
 */
#include "agents/model/agent_invoker.h"

#include <nlohmann/json.hpp>

namespace corvelle::app {

namespace {

QString messageTextAt(const nlohmann::ordered_json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

}  // namespace

AgentMessages agentMessagesFromJson(const nlohmann::ordered_json& list) {
  AgentMessages out;
  if (!list.is_array()) return out;
  for (const auto& item : list)
    if (item.is_object()) out.append({messageTextAt(item, "role"), messageTextAt(item, "content")});
  return out;
}

namespace {

// A coroutine of its own so that its frame owns the call; the lambda in agentModelCallOf may be
// destroyed while the reply is awaited.
QCoro::Task<QString> callWithJson(AgentJsonModelCall call, AgentMessages messages, std::optional<QString> grammar) {
  auto calling = call(agentMessagesToJson(messages), std::move(grammar));
  co_return co_await std::move(calling);
}

}  // namespace

AgentModelCall agentModelCallOf(AgentJsonModelCall call) {
  return [call = std::move(call)](AgentMessages messages, std::optional<QString> grammar) {
    return callWithJson(call, std::move(messages), std::move(grammar));
  };
}

QString agentRoleOf(const AgentMessage& message) {
  return message.role.isEmpty() ? QStringLiteral("user") : message.role;
}

nlohmann::ordered_json agentMessagesToJson(const AgentMessages& messages) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& message : messages)
    out.push_back({{"role", agentRoleOf(message).toStdString()}, {"content", message.content.toStdString()}});
  return out;
}

}  // namespace corvelle::app
