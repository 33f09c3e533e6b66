/*
 * Converts tools, tool calls and tool conversations between the app's own types and the JSON of
 * the OpenAI, Anthropic and Google formats. Tool definitions go out through the format functions,
 * calls in Anthropic and Google responses are read by the parsers, and the serializers write a
 * history with its calls and results for the next request. The parsers skip parts of a response
 * that lack the expected shape instead of failing. The one piece of shared state is the pointer to
 * the installed tool host, which enabledTools() consults on each call.
 */
#include "cloud_providers/cloud_tools_bridge.h"

namespace corvelle::app {

namespace {
// Returns a reference to the pointer, so the getter and the setter below work on the same slot. It
// is null until a host is set.
CloudToolHost*& hostSlot() {
  static CloudToolHost* host = nullptr;
  return host;
}
std::string s(const QString& text) { return text.toStdString(); }
}  // namespace

CloudToolHost* CloudToolHost::instance() { return hostSlot(); }
// The slot does not keep the host alive. Whoever installed it must set null or another host before
// destroying it, or instance() returns a dangling pointer.
void CloudToolHost::setInstance(CloudToolHost* host) { hostSlot() = host; }

namespace cloud_tools_bridge {

QList<CloudToolSpec> enabledTools() {
  auto* host = CloudToolHost::instance();
  return host ? host->enabledTools() : QList<CloudToolSpec>{};
}

CloudJson toOpenAIFormat(const QList<CloudToolSpec>& tools) {
  CloudJson list = CloudJson::array();
  for (const auto& tool : tools) {
    CloudJson function = CloudJson::object();
    function["name"] = s(tool.name);
    function["description"] = s(tool.description);
    function["parameters"] = tool.parameters;
    // A braced list made up of pairs that start with a string becomes a JSON object, not an array.
    // The serializers below rely on the same form.
    list.push_back(CloudJson{{"type", "function"}, {"function", std::move(function)}});
  }
  return list;
}

CloudJson toAnthropicFormat(const QList<CloudToolSpec>& tools) {
  CloudJson list = CloudJson::array();
  for (const auto& tool : tools) {
    // The schema is rebuilt rather than copied: only "properties" and "required" are taken over,
    // with {} and [] when absent. Another top-level keyword, such as "additionalProperties", does
    // not reach the request.
    CloudJson schema = CloudJson::object();
    schema["type"] = "object";
    const auto& p = tool.parameters;
    schema["properties"] = p.is_object() && p.contains("properties") ? p["properties"] : CloudJson::object();
    schema["required"] = p.is_object() && p.contains("required") ? p["required"] : CloudJson::array();
    CloudJson entry = CloudJson::object();
    entry["name"] = s(tool.name);
    entry["description"] = s(tool.description);
    entry["input_schema"] = std::move(schema);
    list.push_back(std::move(entry));
  }
  return list;
}

CloudJson toGoogleFormat(const QList<CloudToolSpec>& tools) {
  CloudJson declarations = CloudJson::array();
  for (const auto& tool : tools) {
    CloudJson entry = CloudJson::object();
    entry["name"] = s(tool.name);
    entry["description"] = s(tool.description);
    entry["parameters"] = tool.parameters;
    declarations.push_back(std::move(entry));
  }
  // Google takes the declarations grouped inside one tool object, so the outer array has a single
  // element however many tools there are. Two tools give [{"function_declarations": [first,
  // second]}].
  return CloudJson::array({CloudJson{{"function_declarations", std::move(declarations)}}});
}

namespace {
// Both Anthropic readers go through this one filter, so they accept the same blocks and entry i of
// the calls belongs to entry i of the ids. A filter added to just one of them would pair calls
// with the wrong ids.
template <typename Visit>
void forEachToolUse(const CloudJson& response, Visit visit) {
  if (!response.is_object() || !response.contains("content") || !response["content"].is_array()) return;
  for (const auto& block : response["content"]) {
    // The object test comes first because value() throws on other JSON types. A missing "type"
    // yields null, which does not equal "tool_use".
    if (!block.is_object() || block.value("type", CloudJson()) != "tool_use") continue;
    if (!block.contains("name") || !block["name"].is_string()) continue;
    visit(block);
  }
}
}  // namespace

QList<QPair<QString, CloudJson>> parseAnthropicToolCalls(const CloudJson& response) {
  QList<QPair<QString, CloudJson>> calls;
  forEachToolUse(response, [&](const CloudJson& block) {
    // A missing or non-object input becomes an empty object, so the call is still reported.
    const CloudJson input =
        block.contains("input") && block["input"].is_object() ? block["input"] : CloudJson::object();
    calls.append({QString::fromStdString(block["name"].get<std::string>()), input});
  });
  return calls;
}

QStringList anthropicToolUseIds(const CloudJson& response) {
  QStringList ids;
  forEachToolUse(response, [&](const CloudJson& block) {
    // A block without an id adds an empty entry instead of being skipped, which keeps the
    // positions in step with the calls. If the second of three blocks has no id, the list still
    // has three entries.
    ids.append(block.contains("id") && block["id"].is_string() ? QString::fromStdString(block["id"].get<std::string>())
                                                               : QString());
  });
  return ids;
}

QList<QPair<QString, CloudJson>> parseGoogleToolCalls(const CloudJson& response) {
  QList<QPair<QString, CloudJson>> calls;
  // Each level is tested before it is indexed, since looking up a missing key in a const JSON
  // object is undefined. Only the first candidate is read; a response without one gives an empty
  // list.
  if (!response.is_object() || !response.contains("candidates") || !response["candidates"].is_array() ||
      response["candidates"].empty())
    return calls;
  const auto& first = response["candidates"][0];
  if (!first.is_object() || !first.contains("content") || !first["content"].is_object()) return calls;
  const auto& content = first["content"];
  if (!content.contains("parts") || !content["parts"].is_array()) return calls;
  for (const auto& part : content["parts"]) {
    if (!part.is_object() || !part.contains("functionCall") || !part["functionCall"].is_object()) continue;
    const auto& call = part["functionCall"];
    if (!call.contains("name") || !call["name"].is_string()) continue;
    const CloudJson args = call.contains("args") && call["args"].is_object() ? call["args"] : CloudJson::object();
    calls.append({QString::fromStdString(call["name"].get<std::string>()), args});
  }
  return calls;
}

}  // namespace cloud_tools_bridge

namespace openai_tool_serializer {
// One message with results becomes one "tool" entry per result, so the output can be longer than
// the input: three results give three entries. The branches test whether the optional is set, not
// whether its list has items, and results take precedence over calls. This format gets no error
// flag, so a failure shows only in the result's text.
CloudJson messages(const QList<CloudMessage>& messages) {
  CloudJson list = CloudJson::array();
  for (const auto& message : messages) {
    if (message.toolResults) {
      for (const auto& result : *message.toolResults) {
        CloudJson entry = CloudJson::object();
        entry["role"] = "tool";
        entry["tool_call_id"] = s(result.callId);
        entry["name"] = s(result.name);
        entry["content"] = s(result.content);
        list.push_back(std::move(entry));
      }
    } else if (message.toolCalls) {
      CloudJson entry = CloudJson::object();
      entry["role"] = "assistant";
      if (!message.content.isEmpty()) entry["content"] = s(message.content);
      CloudJson calls = CloudJson::array();
      for (const auto& call : *message.toolCalls) {
        CloudJson function = CloudJson::object();
        function["name"] = s(call.name);
        // OpenAI carries the arguments as a string of JSON text, not as a nested object, hence
        // dump().
        function["arguments"] = call.arguments.dump();
        CloudJson item = CloudJson::object();
        item["id"] = s(call.id);
        item["type"] = "function";
        item["function"] = std::move(function);
        calls.push_back(std::move(item));
      }
      entry["tool_calls"] = std::move(calls);
      list.push_back(std::move(entry));
    } else {
      list.push_back(CloudJson{{"role", s(message.role)}, {"content", s(message.content)}});
    }
  }
  return list;
}
}  // namespace openai_tool_serializer

namespace anthropic_tool_serializer {
CloudJson messages(const QList<CloudMessage>& messages) {
  CloudJson list = CloudJson::array();
  for (const auto& message : messages) {
    // Anthropic takes the system prompt as a separate request field, not as a message, so the
    // caller has to pass it there.
    if (message.role == QLatin1String("system")) continue;
    if (message.toolResults) {
      // All results of a round share one user message, because Anthropic expects the answers to
      // parallel calls together in the turn after them.
      CloudJson blocks = CloudJson::array();
      for (const auto& result : *message.toolResults) {
        CloudJson block = CloudJson::object();
        block["type"] = "tool_result";
        block["tool_use_id"] = s(result.callId);
        block["content"] = s(result.content);
        if (result.isError) block["is_error"] = true;
        blocks.push_back(std::move(block));
      }
      list.push_back(CloudJson{{"role", "user"}, {"content", std::move(blocks)}});
    } else if (message.toolCalls) {
      CloudJson blocks = CloudJson::array();
      // Text goes before the calls and is left out when empty, as Anthropic refuses empty text
      // blocks.
      if (!message.content.isEmpty()) blocks.push_back(CloudJson{{"type", "text"}, {"text", s(message.content)}});
      for (const auto& call : *message.toolCalls) {
        CloudJson block = CloudJson::object();
        block["type"] = "tool_use";
        block["id"] = s(call.id);
        block["name"] = s(call.name);
        block["input"] = call.arguments;
        blocks.push_back(std::move(block));
      }
      list.push_back(CloudJson{{"role", "assistant"}, {"content", std::move(blocks)}});
    } else {
      list.push_back(CloudJson{{"role", s(message.role)}, {"content", s(message.content)}});
    }
  }
  return list;
}
}  // namespace anthropic_tool_serializer

namespace google_tool_serializer {
CloudJson contents(const QList<CloudMessage>& messages) {
  CloudJson list = CloudJson::array();
  for (const auto& message : messages) {
    // System text has no role among these contents, so the caller has to send it separately, as
    // with Anthropic.
    if (message.role == QLatin1String("system")) continue;
    CloudJson parts = CloudJson::array();
    std::string role;
    if (message.toolResults) {
      role = "user";
      for (const auto& result : *message.toolResults) {
        CloudJson response = CloudJson::object();
        // The response has to be a JSON object, so the plain text is wrapped under "result".
        response["result"] = s(result.content);
        if (result.isError) response["error"] = true;
        CloudJson functionResponse = CloudJson::object();
        // Results are matched to calls by function name here; the call id is not written.
        functionResponse["name"] = s(result.name);
        functionResponse["response"] = std::move(response);
        parts.push_back(CloudJson{{"functionResponse", std::move(functionResponse)}});
      }
    } else if (message.toolCalls) {
      role = "model";
      if (!message.content.isEmpty()) parts.push_back(CloudJson{{"text", s(message.content)}});
      for (const auto& call : *message.toolCalls) {
        CloudJson functionCall = CloudJson::object();
        functionCall["name"] = s(call.name);
        functionCall["args"] = call.arguments;
        parts.push_back(CloudJson{{"functionCall", std::move(functionCall)}});
      }
    } else {
      // Google knows the roles "user" and "model" only, so any plain message not from the
      // assistant goes out as "user".
      role = message.role == QLatin1String("assistant") ? "model" : "user";
      parts.push_back(CloudJson{{"text", s(message.content)}});
    }
    CloudJson entry = CloudJson::object();
    entry["role"] = role;
    entry["parts"] = std::move(parts);
    list.push_back(std::move(entry));
  }
  return list;
}
}  // namespace google_tool_serializer

}  // namespace corvelle::app
