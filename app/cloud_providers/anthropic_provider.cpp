/*
 * Talks to the Anthropic Messages API for streamed chat, a single tool turn and a key check. The
 * three calls build a JSON body and post it with the same headers to the same address. For a
 * stream, openai_wire drives the request and hands each payload to readAnthropicPayload, which
 * reports a step and fills in the shared stream state. A tool turn and a key check read one whole
 * reply instead. System messages travel outside the message list, so the body builders take them
 * from the history separately.
 */
#include "cloud_providers/anthropic_provider.h"

#include "cloud_providers/cloud_http.h"
#include "cloud_providers/cloud_tools_bridge.h"
#include "cloud_providers/openai_providers.h"
#include "cloud_providers/openai_wire.h"

namespace corvelle::app {

namespace {
std::string s(const QString& text) { return text.toStdString(); }
// Throws when the value is not a string, so callers test is_string() first.
QString q(const CloudJson& value) { return QString::fromStdString(value.get<std::string>()); }

// The key goes under "x-api-key", one of the names CloudHttpExchange::send looks for when it
// limits redirects to the same origin. Renaming it here means checking that list.
CloudHeaders anthropicHeaders(const QString& apiKey) {
  return {{"Content-Type", "application/json"}, {"x-api-key", apiKey.toUtf8()}, {"anthropic-version", "2023-06-01"}};
}

using openai_wire::Step;

// Turns one event into a step. `text` is set only along with Step::Text; token counts and the
// finish reason go into `state` and the event itself is skipped. Members read with at() may be
// missing: the exception ends in readAnthropicPayload, which passes over the event.
Step readEvent(const CloudJson& event, openai_wire::StreamState& state, QString& text) {
  if (!event.is_object() || !event.contains("type") || !event["type"].is_string()) return Step::Skip;
  const std::string type = event["type"].get<std::string>();
  if (type == "content_block_delta") {
    const auto& delta = event.at("delta");
    if (delta.value("type", std::string()) == "text_delta" && delta.contains("text") && delta["text"].is_string()) {
      text = q(delta["text"]);
      // An empty delta falls through to Skip, so Step::Text comes with at least one character.
      if (!text.isEmpty()) return Step::Text;
    }
  } else if (type == "message_start") {
    // The two token counts arrive apart: the prompt's in the opening event, the reply's in a later
    // message_delta. Each assignment overwrites, so of output counts 5 and then 12 the state keeps
    // 12.
    const auto& usage = event.at("message").at("usage");
    if (usage.contains("input_tokens")) state.promptTokens = usage["input_tokens"].get<qint64>();
  } else if (type == "message_delta") {
    if (event.contains("usage") && event["usage"].is_object() && event["usage"].contains("output_tokens"))
      state.completionTokens = event["usage"]["output_tokens"].get<qint64>();
    if (event.contains("delta") && event["delta"].is_object() && event["delta"].contains("stop_reason") &&
        event["delta"]["stop_reason"].is_string())
      state.finishReason = q(event["delta"]["stop_reason"]);
  } else if (type == "message_stop") {
    return Step::Stop;
  } else if (type == "error") {
    // An overload or failure after the reply began: what came is not the answer.
    if (!openai_wire::readErrorMember(event, state)) state.errorMessage = QStringLiteral("Unknown error");
    return Step::Error;
  }
  return Step::Skip;
}

// One "data: " payload: "[DONE]", or an event; an event that does not read is passed over.
Step readAnthropicPayload(QByteArrayView payload, openai_wire::StreamState& state, QString& text) {
  if (payload == "[DONE]") return Step::Done;
  // With exceptions turned off, broken JSON parses to a discarded value. That is not an object, so
  // readEvent skips it at its first test.
  const CloudJson event = CloudJson::parse(payload.begin(), payload.end(), nullptr, false);
  try {
    return readEvent(event, state, text);
  } catch (const CloudJson::exception&) {
    return Step::Skip;
  }
}
}  // namespace

QString AnthropicProvider::messagesUrl() const {
  // cloudBaseUrl drops one trailing "/" from the base, so the path joins with a single slash.
  return cloudBaseUrl(providerId(), QStringLiteral("https://api.anthropic.com")) + QStringLiteral("/v1/messages");
}

// Text alone is sent as a plain string. With images the content becomes an array of blocks, the
// images in order and the text last: one image and "Hi" give two blocks. The role is copied as it
// is, so the caller has to keep system messages out, as streamBody does.
CloudJson AnthropicProvider::formatMessage(const CloudMessage& message) {
  CloudJson json = CloudJson::object();
  json["role"] = s(message.role);
  if (!message.images || message.images->isEmpty()) {
    json["content"] = s(message.content);
    return json;
  }
  CloudJson blocks = CloudJson::array();
  for (const auto& image : *message.images) {
    CloudJson source = CloudJson::object();
    source["type"] = "base64";
    source["media_type"] = s(image.mimeType);
    source["data"] = s(image.base64Data);
    blocks.push_back(CloudJson{{"type", "image"}, {"source", std::move(source)}});
  }
  // An image without words gets no text block at all, rather than an empty one.
  if (!message.content.isEmpty()) blocks.push_back(CloudJson{{"type", "text"}, {"text", s(message.content)}});
  json["content"] = std::move(blocks);
  return json;
}

std::optional<QString> AnthropicProvider::systemText(const QList<CloudMessage>& messages) {
  std::optional<QString> text;
  for (const auto& message : messages)
    if (message.role == QLatin1String("system")) text = message.content;
  return text;
}

// The system text moves to a field of its own and its messages are filtered out of the list.
// Optional settings are written only when they hold something, so an absent one leaves the
// server's default in force.
CloudJson AnthropicProvider::streamBody(const QList<CloudMessage>& messages, const CloudCompletionOptions& options) {
  CloudJson body = CloudJson::object();
  body["model"] = s(options.model);
  body["max_tokens"] = options.maxTokens;
  CloudJson list = CloudJson::array();
  for (const auto& message : messages)
    if (message.role != QLatin1String("system")) list.push_back(formatMessage(message));
  body["messages"] = std::move(list);
  body["stream"] = true;
  if (const auto system = systemText(messages)) body["system"] = s(*system);
  if (options.temperature != 0.7) body["temperature"] = options.temperature;
  if (options.topP) body["top_p"] = *options.topP;
  if (options.stopSequences && !options.stopSequences->isEmpty()) {
    CloudJson stop = CloudJson::array();
    for (const auto& sequence : *options.stopSequences) stop.push_back(s(sequence));
    body["stop_sequences"] = std::move(stop);
  }
  return body;
}

// The history goes through the tool serializer instead of formatMessage, and "stream" is false
// because completeWithTools reads a single JSON document.
CloudJson AnthropicProvider::toolBody(const QList<CloudMessage>& messages, const CloudCompletionOptions& options) {
  CloudJson body = CloudJson::object();
  body["model"] = s(options.model);
  body["max_tokens"] = options.maxTokens;
  body["messages"] = anthropic_tool_serializer::messages(messages);
  body["tools"] = cloud_tools_bridge::toAnthropicFormat(cloud_tools_bridge::enabledTools());
  body["stream"] = false;
  if (const auto system = systemText(messages)) body["system"] = s(*system);
  if (options.temperature != 0.7) body["temperature"] = options.temperature;
  return body;
}

// Not a coroutine itself: the body, the address and the headers are computed during the call, and
// only the returned generator does the waiting. options.cancel is handed on so that the caller can
// stop the stream.
QCoro::AsyncGenerator<CloudStreamChunk> AnthropicProvider::completeStream(QString apiKey, QList<CloudMessage> messages,
                                                                          CloudCompletionOptions options) {
  const QByteArray body = openai_wire::jsonBytes(streamBody(messages, options));
  return openai_wire::stream(QUrl(messagesUrl()), anthropicHeaders(apiKey), body, readAnthropicPayload, options.cancel);
}

QCoro::Task<CloudToolTurn> AnthropicProvider::completeWithTools(QString apiKey, QList<CloudMessage> messages,
                                                                CloudCompletionOptions options) {
  const QByteArray body = openai_wire::jsonBytes(toolBody(messages, options));
  const QUrl url(messagesUrl());
  const CloudHeaders sendHeaders = anthropicHeaders(apiKey);
  const CloudJson json = co_await openai_wire::postToolTurn(url, sendHeaders, body);
  CloudToolTurn turn;
  const auto calls = cloud_tools_bridge::parseAnthropicToolCalls(json);
  const auto ids = cloud_tools_bridge::anthropicToolUseIds(json);
  // Calls and ids are two lists read from the same reply and paired by position. value(i) gives an
  // empty id instead of reading past the end when there are fewer ids than calls.
  for (qsizetype i = 0; i < calls.size(); ++i) turn.toolCalls.append({ids.value(i), calls[i].first, calls[i].second});
  if (json.contains("content") && json["content"].is_array()) {
    for (const auto& block : json["content"]) {
      if (block.is_object() && block.value("type", std::string()) == "text" && block.contains("text") &&
          block["text"].is_string())
        turn.content += q(block["text"]);
    }
  }
  co_return turn;
}

// Proves the key with a real but minimal request, one user word and one reply token. Every outcome
// becomes a result: a std::exception, such as a failed connection or a time-out, is caught and
// reported as "network_error", so callers can tell it from a rejected key by the code.
QCoro::Task<ApiKeyValidationResult> AnthropicProvider::validateApiKey(QString apiKey) {
  CloudJson body = CloudJson::object();
  body["model"] = "claude-haiku-4-5-20251001";
  body["max_tokens"] = 1;
  body["messages"] = CloudJson::array({CloudJson{{"role", "user"}, {"content", "Hi"}}});
  const QUrl url(messagesUrl());
  try {
    CloudHttpExchange exchange;
    const auto limit = cloudWireLimits().keyCheck;
    const CloudHeaders sendHeaders = anthropicHeaders(apiKey);
    const QByteArray sendBody = openai_wire::jsonBytes(body);
    co_await exchange.send("POST", url, sendHeaders, sendBody, limit);
    const QByteArray response = co_await exchange.readAll(limit);
    const int status = exchange.status();
    if (status == 200 || status == 201) co_return ApiKeyValidationResult::valid(QStringLiteral("API key is valid"));
    if (status == 401)
      co_return ApiKeyValidationResult::invalid(QStringLiteral("Invalid API key"), QStringLiteral("invalid_api_key"));
    if (status == 403)
      co_return ApiKeyValidationResult::invalid(QStringLiteral("API key does not have permission"),
                                                QStringLiteral("forbidden"));
    // Any other status, such as 400 or 500, is judged by the error body.
    co_return openai_wire::invalidKeyFromErrorBody(response);
  } catch (const std::exception& e) {
    co_return ApiKeyValidationResult::invalid(QStringLiteral("Connection error: ") + QString::fromUtf8(e.what()),
                                              QStringLiteral("network_error"));
  }
}

// The order matters: CloudInference falls back to the first row when neither the request nor the
// stored selection names a model.
QList<CloudModel> AnthropicProvider::getKnownModels() const {
  return {
      cloudModelRow("claude-sonnet-5", "Claude Sonnet 5", "Current-generation balance of speed and intelligence", true,
                    false, true, 1048576, "2.00", "10.00"),
      cloudModelRow("claude-opus-5", "Claude Opus 5", "Most capable Opus-tier model for demanding reasoning", true,
                    false, true, 1048576, "5.00", "25.00"),
      cloudModelRow("claude-haiku-4-5-20251001", "Claude Haiku 4.5", "Fastest model with near-frontier intelligence",
                    true, false, true, 200000, "1.00", "5.00"),
      cloudModelRow("claude-sonnet-4-6", "Claude Sonnet 4.6", "Best combination of speed and intelligence", true, false,
                    true, 1048576, "3.00", "15.00"),
      cloudModelRow("claude-sonnet-4-5-20250929", "Claude Sonnet 4.5", "Fast and capable model", true, false, true,
                    200000, "3.00", "15.00"),
      cloudModelRow("claude-opus-4-8", "Claude Opus 4.8", "Most capable model for complex reasoning and agentic coding",
                    true, false, true, 1048576, "5.00", "25.00"),
      cloudModelRow("claude-opus-4-7", "Claude Opus 4.7", "Most intelligent model for agents and complex tasks", true,
                    false, true, 1048576, "5.00", "25.00"),
      cloudModelRow("claude-opus-4-6", "Claude Opus 4.6", "Advanced intelligence with 1M context", true, false, true,
                    1048576, "5.00", "25.00"),
  };
}

}  // namespace corvelle::app
