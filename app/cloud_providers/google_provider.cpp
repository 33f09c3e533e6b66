/*
 * Talks to the Gemini REST API for streamed chat, single tool turns and key checks. The static
 * body builders turn the common messages and options into Gemini's JSON, and modelUrl forms the
 * address for the chosen method. completeStream sends the request, reads server-sent events piece
 * by piece and yields text chunks, then one final chunk with token counts and finish reason. Its
 * failures are sorted into error types by classifyFailure, mostly by words in the failure text, so
 * the wording of thrown errors matters.
 */
#include "cloud_providers/google_provider.h"

#include "cloud_providers/cloud_http.h"
#include "cloud_providers/cloud_tools_bridge.h"
#include "cloud_providers/openai_providers.h"
#include "cloud_providers/openai_wire.h"

namespace corvelle::app {

namespace {
std::string s(const QString& text) { return text.toStdString(); }
// Throws when the value is not a string, so callers test is_string first.
QString q(const CloudJson& value) { return QString::fromStdString(value.get<std::string>()); }

CloudHeaders googleHeaders(const QString& apiKey) {
  return {{"Content-Type", "application/json"}, {"x-goog-api-key", apiKey.toUtf8()}};
}

// The concatenated text of the first candidate; none when it has no text part.
std::optional<QString> responseText(const CloudJson& response) {
  // Each level is tested before it is read, because operator[] on a const JSON object must not be
  // given a missing key.
  if (!response.contains("candidates") || !response["candidates"].is_array() || response["candidates"].empty())
    return std::nullopt;
  const auto& first = response["candidates"][0];
  if (!first.is_object() || !first.contains("content") || !first["content"].is_object()) return std::nullopt;
  const auto& content = first["content"];
  if (!content.contains("parts") || !content["parts"].is_array()) return std::nullopt;
  // Stays empty until a text part is seen, so "no text part" differs from "a text part that is
  // empty"; validateApiKey relies on that difference.
  std::optional<QString> text;
  for (const auto& part : content["parts"]) {
    if (part.is_object() && part.contains("text") && part["text"].is_string())
      text = text.value_or(QString()) + q(part["text"]);
  }
  return text;
}

// Error "status" and "message" of an error body, as one text for classification.
QPair<QString, QString> errorParts(const QByteArray& body) {
  const CloudJson json = openai_wire::parseBody(body.toStdString(), true);
  QString status, message;
  if (json.is_object() && json.contains("error") && json["error"].is_object()) {
    const auto& error = json["error"];
    if (error.contains("status") && error["status"].is_string()) status = q(error["status"]);
    if (error.contains("message") && error["message"].is_string()) message = q(error["message"]);
  }
  // A body without a usable message, such as an HTML page from a proxy, is represented by its
  // first 200 bytes, which keeps error texts short. The status then stays empty unless the JSON
  // had one.
  if (message.isEmpty()) message = QString::fromUtf8(body.left(200));
  return {status, message};
}

// Matches the readable sentence as well as the machine code, in any letter case. Both
// classifyFailure and validateApiKey use it.
bool isInvalidKeyText(const QString& text) {
  const QString lower = text.toLower();
  return lower.contains(QLatin1String("api key not valid")) || lower.contains(QLatin1String("api_key_invalid"));
}
}  // namespace

QString GoogleProvider::modelUrl(const QString& model, const char* method) const {
  const QString base = cloudBaseUrl(providerId(), QStringLiteral("https://generativelanguage.googleapis.com/v1beta"));
  // The model is percent-encoded so that a slash in it cannot open a new path segment. With
  // "gemini-2.5-flash" and "generateContent" the path ends in
  // /models/gemini-2.5-flash:generateContent.
  return base + QStringLiteral("/models/") + QString::fromLatin1(QUrl::toPercentEncoding(model)) + QLatin1Char(':') +
         QLatin1String(method);
}

std::optional<QString> GoogleProvider::extractSystemPrompt(const QList<CloudMessage>& messages) {
  for (const auto& message : messages)
    if (message.role == QLatin1String("system")) return message.content;
  return std::nullopt;
}

CloudJson GoogleProvider::convertMessages(const QList<CloudMessage>& messages) {
  CloudJson contents = CloudJson::array();
  for (const auto& message : messages) {
    // System text does not belong in the contents list; streamBody sends it separately as
    // systemInstruction.
    if (message.role == QLatin1String("system")) continue;
    CloudJson parts = CloudJson::array();
    auto inlineData = [&](const QString& mime, const QString& data) {
      CloudJson blob = CloudJson::object();
      blob["mimeType"] = s(mime);
      blob["data"] = s(data);
      // The inner pair of braces makes nlohmann build an object with one key. Where Gemini expects
      // a list, the code calls CloudJson::array explicitly.
      parts.push_back(CloudJson{{"inlineData", std::move(blob)}});
    };
    // Images come first, then audio, then the text, so the question follows the media it refers
    // to.
    if (message.images)
      for (const auto& image : *message.images) inlineData(image.mimeType, image.base64Data);
    if (message.audio)
      for (const auto& clip : *message.audio) inlineData(clip.mimeType, clip.base64Data);
    if (!message.content.isEmpty()) parts.push_back(CloudJson{{"text", s(message.content)}});
    CloudJson entry = CloudJson::object();
    // Gemini contents know the roles "user" and "model", so every role other than "assistant" is
    // sent as the user's.
    entry["role"] = message.role == QLatin1String("assistant") ? "model" : "user";
    entry["parts"] = std::move(parts);
    contents.push_back(std::move(entry));
  }
  return contents;
}

CloudJson GoogleProvider::streamBody(const QList<CloudMessage>& messages, const CloudCompletionOptions& options) {
  CloudJson body = CloudJson::object();
  body["contents"] = convertMessages(messages);
  // The field is left out when there is no system message, rather than sent empty.
  if (const auto system = extractSystemPrompt(messages))
    body["systemInstruction"] = CloudJson{{"parts", CloudJson::array({CloudJson{{"text", s(*system)}}})}};
  CloudJson config = CloudJson::object();
  CloudJson stop = CloudJson::array();
  if (options.stopSequences)
    for (const auto& sequence : *options.stopSequences) stop.push_back(s(sequence));
  // The list is always sent, empty when the caller gave no sequences, while topP appears only when
  // it is set.
  config["stopSequences"] = std::move(stop);
  config["maxOutputTokens"] = options.maxTokens;
  config["temperature"] = options.temperature;
  if (options.topP) config["topP"] = *options.topP;
  body["generationConfig"] = std::move(config);
  return body;
}

CloudJson GoogleProvider::toolBody(const QList<CloudMessage>& messages, const CloudCompletionOptions& options) {
  CloudJson body = CloudJson::object();
  // Uses its own serializer instead of convertMessages, as tool turns have their own content form.
  body["contents"] = google_tool_serializer::contents(messages);
  body["tools"] = cloud_tools_bridge::toGoogleFormat(cloud_tools_bridge::enabledTools());
  // The loop keeps overwriting, so the last system message is sent here, whereas
  // extractSystemPrompt returns the first.
  std::optional<QString> system;
  for (const auto& message : messages)
    if (message.role == QLatin1String("system")) system = message.content;
  if (system) body["systemInstruction"] = CloudJson{{"parts", CloudJson::array({CloudJson{{"text", s(*system)}}})}};
  // Only the token limit is passed on; temperature, topP and stop sequences have no effect on a
  // tool turn.
  body["generationConfig"] = CloudJson{{"maxOutputTokens", options.maxTokens}};
  return body;
}

QString GoogleProvider::mapFinishReason(const QString& reason) {
  if (reason == QLatin1String("MAX_TOKENS")) return QStringLiteral("length");
  if (reason == QLatin1String("SAFETY") || reason == QLatin1String("RECITATION"))
    return QStringLiteral("content_filter");
  // Every other reason, known or new, counts as a normal end, so a caller never sees a raw Gemini
  // value.
  return QStringLiteral("stop");
}

// The checks run from top to bottom and the first match wins, so moving one can change the type of
// a text that matches several. For instance "RESOURCE_EXHAUSTED: Quota exceeded" passes the key
// and model checks and becomes rateLimited, the one type that also carries retryAfter. A text that
// matches nothing becomes networkError, and completeStream depends on that to recognise an
// unmatched service error.
CloudProviderException GoogleProvider::classifyFailure(const QString& failureText, const QString& modelId,
                                                       std::optional<int> status, std::optional<QString> body,
                                                       std::optional<int> retryAfter) {
  using T = CloudProviderErrorType;
  if (isInvalidKeyText(failureText))
    return CloudProviderException(T::invalidApiKey, QStringLiteral("Invalid Google API key"), status, body);
  const QString lower = failureText.toLower();
  auto has = [&](std::initializer_list<const char*> words) {
    for (const char* word : words)
      if (lower.contains(QLatin1String(word))) return true;
    return false;
  };
  if (has({"api key", "api_key_invalid"}))
    return CloudProviderException(T::invalidApiKey, QStringLiteral("Invalid API key"), status, body);
  if (has({"is not found for api version", "is not supported for", "not_found"}))
    return CloudProviderException(
        T::modelNotFound,
        modelId +
            QStringLiteral(" is not available for this API key. Choose another Gemini model in Settings > Cloud AI."),
        status, body);
  if (has({"rate limit", "quota", "resource_exhausted"}))
    return CloudProviderException(T::rateLimited, QStringLiteral("Rate limit exceeded"), status, body, retryAfter);
  if (has({"safety", "blocked"}))
    return CloudProviderException(T::contentPolicy, QStringLiteral("Content blocked by safety filters"), status, body);
  return CloudProviderException(T::networkError, QStringLiteral("Network error: ") + failureText, status, body);
}

// The parameters are taken by value because the coroutine outlives the call: they must stay alive
// in its frame while the caller iterates. Nothing is sent before iteration begins.
QCoro::AsyncGenerator<CloudStreamChunk> GoogleProvider::completeStream(QString apiKey, QList<CloudMessage> messages,
                                                                       CloudCompletionOptions options) {
  const QByteArray body = openai_wire::jsonBytes(streamBody(messages, options));
  // alt=sse asks for server-sent events, the format SsePayloadReader takes apart below.
  const QUrl url(modelUrl(options.model, "streamGenerateContent") + QStringLiteral("?alt=sse"));
  const QString model = options.model;
  CloudHttpExchange exchange;
  // Registered before sending, so that a cancel during the connection phase is covered too.
  exchange.abortOn(options.cancel);
  try {
    const CloudHeaders sendHeaders = googleHeaders(apiKey);
    co_await exchange.send("POST", url, sendHeaders, body);
    if (exchange.status() != 200) {
      const QByteArray errorBody = co_await exchange.readAll(cloudWireLimits().streamIdle);
      const auto [status, message] = errorParts(errorBody);
      // The status goes in front of the message because it often holds the decisive word, such as
      // NOT_FOUND, that the sentence after it may lack.
      const QString text = status.isEmpty() ? message : status + QStringLiteral(": ") + message;
      const auto retry = openai_wire::retryAfterOf(exchange);
      // The service's own error: classified by its text; what matches nothing is a server error.
      CloudProviderException error =
          classifyFailure(text, model, exchange.status(), QString::fromUtf8(errorBody), retry);
      // networkError is classifyFailure's fallback. Here an HTTP answer did arrive, so the
      // connection itself worked and the type is replaced.
      if (error.type == CloudProviderErrorType::networkError)
        error = CloudProviderException(CloudProviderErrorType::serverError, message, exchange.status(),
                                       QString::fromUtf8(errorBody), retry);
      throw error;
    }
    // Both counts live outside the read loop because they arrive within the stream but are
    // reported only in the final chunk.
    std::optional<qint64> promptTokens;
    std::optional<qint64> completionTokens;
    // Captures by reference, so it reports the counts as they stand when it is called. A missing
    // prompt count stays unset, while a missing completion count becomes 0.
    auto finalChunk = [&](const QString& reason) {
      CloudStreamChunk chunk;
      chunk.isDone = true;
      chunk.promptTokens = promptTokens;
      chunk.completionTokens = completionTokens.value_or(0);
      chunk.finishReason = reason;
      return chunk;
    };
    SsePayloadReader reader;
    QList<QByteArray> payloads;
    const auto idle = cloudWireLimits().streamIdle;
    while (true) {
      auto next = exchange.nextPiece(idle);
      const auto piece = co_await std::move(next);
      if (!piece) break;
      // One network piece may complete several payloads or none, so the list is refilled for every
      // piece while the reader persists across pieces.
      payloads.clear();
      reader.feed(*piece, payloads);
      for (const QByteArray& payload : std::as_const(payloads)) {
        // Parsing does not throw; a payload that is not a JSON object is skipped and the stream
        // goes on.
        const CloudJson response = CloudJson::parse(payload.begin(), payload.end(), nullptr, false);
        if (!response.is_object()) continue;
        openai_wire::StreamState failed;
        // An error can also arrive inside a stream that began with status 200, so each payload is
        // checked for one.
        if (openai_wire::readErrorMember(response, failed)) throw openai_wire::streamError(failed);
        // A refused prompt yields no candidates, only feedback with a reason. The thrown text
        // contains "blocked", one of the words classifyFailure maps to contentPolicy.
        if ((!response.contains("candidates") || response["candidates"].empty()) &&
            response.contains("promptFeedback") && response["promptFeedback"].is_object() &&
            response["promptFeedback"].contains("blockReason"))
          throw CloudTransportError(QStringLiteral("Blocked"),
                                    QStringLiteral("Response was blocked due to ") +
                                        QString::fromStdString(response["promptFeedback"]["blockReason"].dump()));
        std::optional<QString> finish;
        // A count of the wrong JSON type throws in get, and the whole payload is then skipped, its
        // text included.
        try {
          if (response.contains("usageMetadata") && response["usageMetadata"].is_object()) {
            const auto& usage = response["usageMetadata"];
            // Newer counts replace older ones and are not added up. A usage object without a
            // prompt count clears the earlier value, while the completion count keeps its last
            // one.
            promptTokens = usage.contains("promptTokenCount")
                               ? std::optional<qint64>(usage["promptTokenCount"].get<qint64>())
                               : std::nullopt;
            if (usage.contains("candidatesTokenCount")) completionTokens = usage["candidatesTokenCount"].get<qint64>();
          }
          if (response.contains("candidates") && response["candidates"].is_array() && !response["candidates"].empty()) {
            const auto& first = response["candidates"][0];
            if (first.is_object() && first.contains("finishReason") && first["finishReason"].is_string())
              finish = q(first["finishReason"]);
          }
        } catch (const CloudJson::exception&) {
          continue;
        }
        const auto text = responseText(response);
        // Text goes out before the finish reason is handled, because the last payload can carry
        // both.
        if (text && !text->isEmpty()) {
          CloudStreamChunk chunk;
          chunk.content = *text;
          co_yield chunk;
        }
        // The first finish reason ends the generator; payloads after it are not read.
        if (finish) {
          CloudStreamChunk last = finalChunk(mapFinishReason(*finish));
          co_yield last;
          co_return;
        }
      }
    }
    reader.finish();
    // The connection closed without a finish reason. The caller still gets its final chunk, so it
    // can count on isDone whenever no error is thrown.
    CloudStreamChunk last = finalChunk(QStringLiteral("stop"));
    co_yield last;
  } catch (const CloudProviderException&) {
    // These errors already have their type, status and body and must not be classified again from
    // their text alone.
    throw;
  } catch (const std::exception& e) {
    // Everything else is judged by its text and carries neither status nor body.
    throw classifyFailure(QString::fromUtf8(e.what()), model);
  }
}

QCoro::Task<CloudToolTurn> GoogleProvider::completeWithTools(QString apiKey, QList<CloudMessage> messages,
                                                             CloudCompletionOptions options) {
  const QByteArray body = openai_wire::jsonBytes(toolBody(messages, options));
  const QUrl url(modelUrl(options.model, "generateContent"));
  const CloudHeaders sendHeaders = googleHeaders(apiKey);
  const CloudJson json = co_await openai_wire::postToolTurn(url, sendHeaders, body);
  CloudToolTurn turn;
  // The parser returns just a name and arguments for each call, so the name also fills the first
  // field.
  for (const auto& [name, args] : cloud_tools_bridge::parseGoogleToolCalls(json))
    turn.toolCalls.append({name, name, args});
  // Text and tool calls can occur in the same answer. Without candidates the content stays empty
  // and no error is raised here.
  if (json.contains("candidates") && json["candidates"].is_array() && !json["candidates"].empty()) {
    const auto& first = json["candidates"][0];
    if (first.is_object() && first.contains("content") && first["content"].is_object() &&
        first["content"].contains("parts") && first["content"]["parts"].is_array()) {
      for (const auto& part : first["content"]["parts"])
        if (part.is_object() && part.contains("text") && part["text"].is_string()) turn.content += q(part["text"]);
    }
  }
  co_return turn;
}

// Checks the key with a real, minimal generation request. The model is fixed, so the result also
// depends on that model being available to the key.
QCoro::Task<ApiKeyValidationResult> GoogleProvider::validateApiKey(QString apiKey) {
  CloudJson body = CloudJson::object();
  body["contents"] =
      CloudJson::array({CloudJson{{"role", "user"}, {"parts", CloudJson::array({CloudJson{{"text", "Hi"}}})}}});
  const QUrl url(modelUrl(QStringLiteral("gemini-2.5-flash"), "generateContent"));
  // Every path inside the try block returns, so the code after it runs only when an exception has
  // filled this text.
  QString failure;
  try {
    CloudHttpExchange exchange;
    const auto limit = cloudWireLimits().keyCheck;
    const CloudHeaders sendHeaders = googleHeaders(apiKey);
    const QByteArray sendBody = openai_wire::jsonBytes(body);
    co_await exchange.send("POST", url, sendHeaders, sendBody, limit);
    const QByteArray response = co_await exchange.readAll(limit);
    if (exchange.status() != 200) {
      const auto [status, message] = errorParts(response);
      // The raw body is searched as well, because the machine code may stand outside the error
      // message.
      if (isInvalidKeyText(message) || isInvalidKeyText(QString::fromUtf8(response)))
        co_return ApiKeyValidationResult::invalid(QStringLiteral("Invalid API key"), QStringLiteral("invalid_api_key"));
      co_return ApiKeyValidationResult::invalid(QStringLiteral("Server error: ") + message,
                                                QStringLiteral("server_error"));
    }
    const CloudJson json = openai_wire::parseBody(response.toStdString());
    // Status 200 alone is not enough: the answer must contain a text part, though that part may be
    // empty.
    if (!responseText(json))
      co_return ApiKeyValidationResult::invalid(QStringLiteral("Unexpected response from API"),
                                                QStringLiteral("invalid_response"));
    co_return ApiKeyValidationResult::valid(QStringLiteral("API key is valid"));
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  const QString lower = failure.toLower();
  // Broader than isInvalidKeyText: any exception text that mentions an API key counts as a bad
  // key, and the rest is reported as a connection error.
  if (lower.contains(QLatin1String("api key")) || lower.contains(QLatin1String("api_key_invalid")))
    co_return ApiKeyValidationResult::invalid(QStringLiteral("Invalid API key"), QStringLiteral("invalid_api_key"));
  co_return ApiKeyValidationResult::invalid(QStringLiteral("Connection error: ") + failure,
                                            QStringLiteral("network_error"));
}

QList<CloudModel> GoogleProvider::getKnownModels() const {
  // Fills in the values that all rows share. The price strings repeat the numbers in
  // cloud_pricing's kPrices, so change both together or the model list and the logged cost will
  // disagree.
  auto row = [](const char* id, const char* name, const char* description, const char* in, const char* out) {
    return cloudModelRow(id, name, description, true, true, true, 1048576, in, out);
  };
  return {
      row("gemini-3.8-flash", "Gemini 3.8 Flash", "Newest stable Flash model", "0.75", "3.75"),
      row("gemini-3.7-flash", "Gemini 3.7 Flash", "Fast general-purpose model", "0.75", "3.75"),
      row("gemini-3.5-flash-lite", "Gemini 3.5 Flash Lite", "Cost-efficient current-generation Flash", "0.30", "2.50"),
      row("gemini-2.5-flash-lite", "Gemini 2.5 Flash Lite", "Fastest and most budget-friendly model", "0.10", "0.40"),
      row("gemini-3.1-flash-lite", "Gemini 3.1 Flash Lite", "Newest budget-friendly model, GA May 2026", "0.25",
          "1.50"),
      row("gemini-2.5-flash", "Gemini 2.5 Flash", "Best price-performance for high-volume tasks", "0.30", "2.50"),
      row("gemini-3-flash-preview", "Gemini 3 Flash", "Frontier performance rivaling larger models", "0.50", "3.00"),
      row("gemini-2.5-pro", "Gemini 2.5 Pro", "Most advanced stable model with deep reasoning", "1.25", "10.00"),
      row("gemini-3.5-flash", "Gemini 3.5 Flash", "Most intelligent Flash for frontier agentic and coding tasks",
          "1.50", "9.00"),
      row("gemini-3.1-pro-preview", "Gemini 3.1 Pro", "Advanced intelligence for complex problem-solving", "2.00",
          "12.00"),
  };
}

}  // namespace corvelle::app
