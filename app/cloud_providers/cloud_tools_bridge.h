#pragma once

#include "cloud_providers/cloud_tool_host.h"

#include <QList>
#include <QPair>

namespace corvelle::app {

// The enabled tools and tool calls in each provider's own format.
namespace cloud_tools_bridge {
// The installed host's enabled tools; empty without a host.
QList<CloudToolSpec> enabledTools();

CloudJson toOpenAIFormat(const QList<CloudToolSpec>& tools);
CloudJson toAnthropicFormat(const QList<CloudToolSpec>& tools);
CloudJson toGoogleFormat(const QList<CloudToolSpec>& tools);

// (name, input) per tool-use block, in order; the block ids come from anthropicToolUseIds.
QList<QPair<QString, CloudJson>> parseAnthropicToolCalls(const CloudJson& response);
// The "id" of each tool-use block that parseAnthropicToolCalls reads (empty when none).
QStringList anthropicToolUseIds(const CloudJson& response);
QList<QPair<QString, CloudJson>> parseGoogleToolCalls(const CloudJson& response);
}  // namespace cloud_tools_bridge

// A tool conversation in each provider's message format.
namespace openai_tool_serializer {
CloudJson messages(const QList<CloudMessage>& messages);
}
namespace anthropic_tool_serializer {
CloudJson messages(const QList<CloudMessage>& messages);
}
namespace google_tool_serializer {
CloudJson contents(const QList<CloudMessage>& messages);
}

}  // namespace corvelle::app
