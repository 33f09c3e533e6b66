#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>

namespace corvelle::app {

// One chat message sent to an agent model; an empty role counts as "user".
struct AgentMessage {
  QString role;
  QString content;
  bool operator==(const AgentMessage&) const = default;
};
using AgentMessages = QList<AgentMessage>;

// Messages from a JSON list of objects with "role" and "content"; other entries and
// elements that are not objects are left out, a missing text counts as empty.
AgentMessages agentMessagesFromJson(const nlohmann::ordered_json& list);
// The wire form: objects with "role" ("user" when empty) and "content".
nlohmann::ordered_json agentMessagesToJson(const AgentMessages& messages);
// The role, "user" when empty.
QString agentRoleOf(const AgentMessage& message);

// A model call with its reference already bound: the messages and an optional GBNF
// grammar (remote back ends ignore it) give the whole reply text.
using AgentModelCall = std::function<QCoro::Task<QString>(AgentMessages messages, std::optional<QString> grammarJson)>;

// The same call for callers that hold their messages as a JSON list.
using AgentJsonModelCall =
    std::function<QCoro::Task<QString>(nlohmann::ordered_json messages, std::optional<QString> grammarJson)>;
AgentModelCall agentModelCallOf(AgentJsonModelCall call);

// An invoker: the model reference text, the messages and an optional grammar.
using AgentInvoker =
    std::function<QCoro::Task<QString>(QString modelRef, AgentMessages messages, std::optional<QString> grammarJson)>;

}  // namespace corvelle::app
