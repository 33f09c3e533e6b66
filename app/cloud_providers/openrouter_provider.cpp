/*
 * Sends chat requests to OpenRouter's OpenAI-style endpoint and turns its replies into chunks,
 * tool turns and model rows. A chat request splits on the model id: image models get one
 * non-streamed exchange that ends in a single chunk, other models go through the shared
 * event-stream code in openai_wire. Tool turns and key checks only supply a URL and headers or key
 * to that shared code. The model list is the one piece of state: a successful fetch stores it, and
 * until then a built-in table stands in for it.
 */
#include "cloud_providers/openrouter_provider.h"

#include "cloud_providers/cloud_http.h"
#include "cloud_providers/openai_providers.h"
#include "cloud_providers/openai_wire.h"

namespace corvelle::app {

namespace {
// JSON strings are held as UTF-8 std::string, so text crosses between Qt and JSON through this and
// q().
std::string s(const QString& text) { return text.toStdString(); }
// get<std::string>() throws when the value is not a string, so callers test is_string() first; a
// missing check would turn one odd field into a failure of the whole reply.
QString q(const CloudJson& value) { return QString::fromStdString(value.get<std::string>()); }

// Content-Type has to stay the first entry, because completeWithTools drops it by position with
// removeFirst().
CloudHeaders chatHeaders(const QString& apiKey) {
  return {{"Content-Type", "application/json"},
          {"Authorization", openai_wire::bearer(apiKey)},
          {"HTTP-Referer", "https://corvelle.app"},
          {"X-Title", "Corvelle"}};
}
}  // namespace

// The default has no slash at its end, since the callers append paths that start with "/api/v1".
QString OpenRouterProvider::baseUrl() const {
  return cloudBaseUrl(providerId(), QStringLiteral("https://openrouter.ai"));
}

// The two penalties are offered here because streamBody lets addSamplingFields write them; the two
// places have to agree.
QStringList OpenRouterProvider::supportedAdvancedSettings() const {
  return CloudProvider::supportedAdvancedSettings() +
         QStringList{QStringLiteral("frequencyPenalty"), QStringLiteral("presencePenalty")};
}

// Decides by the id's text alone, ignoring case. "vendor/model-image" matches the first pattern
// and "vendor/Image" the last, while "vendor/reimage" matches none and is streamed as ordinary
// chat.
bool OpenRouterProvider::isImageModel(const QString& modelId) {
  const QString lower = modelId.toLower();
  return lower.contains(QLatin1String("-image")) || lower.contains(QLatin1String("image-")) ||
         lower.contains(QLatin1String("/image"));
}

CloudJson OpenRouterProvider::streamBody(const QList<CloudMessage>& messages, const CloudCompletionOptions& options) {
  CloudJson body = CloudJson::object();
  body["model"] = s(options.model);
  body["messages"] = openai_wire::formatMessages(messages);
  body["max_tokens"] = options.maxTokens;
  body["stream"] = true;
  openai_wire::addSamplingFields(body, options);
  return body;
}

// Unlike streamBody, this sends no "top_p", "stop" or penalties, even when the options set them.
// "modalities" asks for both kinds of output, which completeImageGeneration then reads from
// "content" and "images".
CloudJson OpenRouterProvider::imageBody(const QList<CloudMessage>& messages, const CloudCompletionOptions& options) {
  CloudJson body = CloudJson::object();
  body["model"] = s(options.model);
  body["messages"] = openai_wire::formatMessages(messages);
  body["max_tokens"] = options.maxTokens;
  body["stream"] = false;
  body["modalities"] = CloudJson::array({"image", "text"});
  // Follows the same rule as addSamplingFields: exactly 0.7 is left out of the body, while 0.5,
  // for example, is sent.
  if (options.temperature != 0.7) body["temperature"] = options.temperature;
  return body;
}

// This is a plain function, not a coroutine: it picks a path and hands back that path's generator.
// The model is tested before options is moved from.
QCoro::AsyncGenerator<CloudStreamChunk> OpenRouterProvider::completeStream(QString apiKey, QList<CloudMessage> messages,
                                                                           CloudCompletionOptions options) {
  if (isImageModel(options.model))
    return completeImageGeneration(std::move(apiKey), std::move(messages), std::move(options));
  const QByteArray body = openai_wire::jsonBytes(streamBody(messages, options));
  return openai_wire::stream(QUrl(baseUrl() + QStringLiteral("/api/v1/chat/completions")), chatHeaders(apiKey), body,
                             openai_wire::readPayload, options.cancel);
}

// Yields exactly one chunk, already marked done, or throws. It calls baseUrl() from inside the
// coroutine, so the provider must still exist when the generator runs.
QCoro::AsyncGenerator<CloudStreamChunk> OpenRouterProvider::completeImageGeneration(QString apiKey,
                                                                                    QList<CloudMessage> messages,
                                                                                    CloudCompletionOptions options) {
  const QByteArray body = openai_wire::jsonBytes(imageBody(messages, options));
  const QUrl url(baseUrl() + QStringLiteral("/api/v1/chat/completions"));
  CloudHttpExchange exchange;
  // Tied to the cancel token before sending, so a cancel can also reach the wait for the response
  // head.
  exchange.abortOn(options.cancel);
  CloudStreamChunk chunk;
  try {
    const auto limit = cloudWireLimits().toolTurn;
    const CloudHeaders sendHeaders = chatHeaders(apiKey);
    co_await exchange.send("POST", url, sendHeaders, body, limit);
    // The body is read before the status is checked, because a failed answer carries its error
    // message there.
    const QByteArray response = co_await exchange.readAll(limit);
    if (exchange.status() != 200)
      throw CloudProviderException::fromStatusCode(exchange.status(), openai_wire::strictErrorMessage(response),
                                                   QString::fromUtf8(response), openai_wire::retryAfterOf(exchange));
    const CloudJson json = openai_wire::parseBody(response.toStdString());
    chunk.isDone = true;
    chunk.finishReason = QStringLiteral("stop");
    // Each key is tested before it is indexed, since operator[] on a const JSON value must not be
    // given a missing key. A reply without a usable message still gives a closing chunk, with no
    // text or images.
    if (json.contains("choices") && json["choices"].is_array() && !json["choices"].empty() &&
        json["choices"][0].contains("message") && json["choices"][0]["message"].is_object()) {
      const auto& message = json["choices"][0]["message"];
      if (message.contains("content") && message["content"].is_string()) chunk.content = q(message["content"]);
      if (message.contains("images") && message["images"].is_array()) {
        QStringList urls;
        // Entries of another shape are skipped one by one, so a malformed image does not cost the
        // others.
        for (const auto& image : message["images"]) {
          if (image.is_object() && image.contains("image_url") && image["image_url"].is_object() &&
              image["image_url"].contains("url") && image["image_url"]["url"].is_string())
            urls.append(q(image["image_url"]["url"]));
        }
        if (!urls.isEmpty()) chunk.imageDataUrls = urls;
      }
    }
    if (json.contains("usage") && json["usage"].is_object()) {
      const auto& usage = json["usage"];
      // Only JSON integers count: 12 is taken, while 12.0 is a floating-point value and leaves the
      // count unset.
      if (usage.contains("prompt_tokens") && usage["prompt_tokens"].is_number_integer())
        chunk.promptTokens = usage["prompt_tokens"].get<qint64>();
      if (usage.contains("completion_tokens") && usage["completion_tokens"].is_number_integer())
        chunk.completionTokens = usage["completion_tokens"].get<qint64>();
    }
  } catch (const CloudProviderException&) {
    // Keeps the error type made from the status code; the handler below would report it as
    // networkError.
    throw;
  } catch (const std::exception& e) {
    throw CloudProviderException(CloudProviderErrorType::networkError,
                                 QStringLiteral("Network error: ") + QString::fromUtf8(e.what()));
  }
  co_yield chunk;
}

QCoro::Task<CloudToolTurn> OpenRouterProvider::completeWithTools(QString apiKey, QList<CloudMessage> messages,
                                                                 CloudCompletionOptions options) {
  CloudHeaders headers = chatHeaders(apiKey);
  headers.removeFirst();  // the tool turn sets its own Content-Type
  return openai_wire::completeWithTools(QUrl(baseUrl() + QStringLiteral("/api/v1/chat/completions")),
                                        std::move(headers), std::move(messages), std::move(options));
}

QCoro::Task<ApiKeyValidationResult> OpenRouterProvider::validateApiKey(QString apiKey) {
  return openai_wire::validateBearerKey(QUrl(baseUrl() + QStringLiteral("/api/v1/models")), std::move(apiKey));
}

// Numbers are dumped to text so both forms share one parse. "0.00000015" becomes 0.15 and gives
// "$0.15 / 1M tokens"; "0" gives "$0.00 / 1M tokens"; an empty text does not parse and gives none.
std::optional<QString> OpenRouterProvider::priceText(const CloudJson& value) {
  QString text;
  if (value.is_string())
    text = q(value);
  else if (value.is_number())
    text = QString::fromStdString(value.dump());
  else
    return std::nullopt;
  bool ok = false;
  const double perToken = text.trimmed().toDouble(&ok);
  if (!ok) return std::nullopt;
  return QStringLiteral("$%1 / 1M tokens").arg(perToken * 1000000.0, 0, 'f', 2);
}

// Writes _liveModels after its awaits, so the provider must outlive the task.
QCoro::Task<QList<CloudModel>> OpenRouterProvider::fetchModelsFromApi(QString apiKey) {
  const QUrl url(baseUrl() + QStringLiteral("/api/v1/models"));
  QList<CloudModel> rows;
  try {
    CloudHttpExchange exchange;
    const auto limit = cloudWireLimits().modelList;
    const CloudHeaders sendHeaders{{"Authorization", openai_wire::bearer(apiKey)}};
    const QByteArray sendBody;
    co_await exchange.send("GET", url, sendHeaders, sendBody, limit);
    const QByteArray body = co_await exchange.readAll(limit);
    if (exchange.status() == 200) {
      const CloudJson json = openai_wire::parseBody(body.toStdString());
      // A reply without a "data" array becomes an empty list, which ends in the fallback table
      // like a status other than 200.
      const CloudJson data =
          json.is_object() && json.contains("data") && json["data"].is_array() ? json["data"] : CloudJson::array();
      for (const auto& element : data) {
        // The id is the one required field, as it is what later requests send as "model"; an entry
        // without it is dropped and the rest are kept.
        if (!element.is_object() || !element.contains("id") || !element["id"].is_string()) continue;
        CloudModel model;
        model.id = q(element["id"]);
        model.name = element.contains("name") && element["name"].is_string() ? q(element["name"]) : model.id;
        if (element.contains("description") && element["description"].is_string())
          model.description = q(element["description"]);
        if (element.contains("context_length") && element["context_length"].is_number_integer())
          model.contextWindow = element["context_length"].get<qint64>();
        if (element.contains("pricing") && element["pricing"].is_object()) {
          const auto& pricing = element["pricing"];
          if (pricing.contains("prompt")) model.inputPricing = priceText(pricing["prompt"]);
          if (pricing.contains("completion")) model.outputPricing = priceText(pricing["completion"]);
        }
        // Looks for "image" anywhere in the modality text, so "text+image->text" sets the flag.
        if (element.contains("architecture") && element["architecture"].is_object() &&
            element["architecture"].contains("modality") && element["architecture"]["modality"].is_string())
          model.supportsVision = q(element["architecture"]["modality"]).contains(QLatin1String("image"));
        model.supportsToolCalling = true;
        rows.append(model);
      }
    }
  } catch (const std::exception&) {
    // Drops rows gathered before the failure, so a partial list is never stored or returned.
    rows.clear();
  }
  // An empty result leaves _liveModels alone: this call returns the fallback table, while
  // getKnownModels() goes on giving a list fetched earlier.
  if (rows.isEmpty()) co_return fallbackModels();
  _liveModels = rows;
  co_return rows;
}

// A stored list is never empty, because fetchModelsFromApi returns before storing one without
// rows.
QList<CloudModel> OpenRouterProvider::getKnownModels() const { return _liveModels ? *_liveModels : fallbackModels(); }

// The ids must be in the service's own "vendor/model" form, since they are sent unchanged. None of
// them matches isImageModel, so every row here takes the streaming path.
QList<CloudModel> OpenRouterProvider::fallbackModels() {
  return {
      cloudModelRow("microsoft/phi-4", "Phi 4", "Microsoft's efficient small model", false, false, false, 16384, "0.07",
                    "0.14"),
      cloudModelRow("meta-llama/llama-4-scout", "Llama 4 Scout", "Meta's efficient open model with long context", true,
                    false, true, 512000, "0.15", "0.40"),
      cloudModelRow("meta-llama/llama-4-maverick", "Llama 4 Maverick", "Meta's latest flagship open model", true, false,
                    true, 1048576, "0.20", "0.60"),
      cloudModelRow("qwen/qwen-2.5-72b-instruct", "Qwen 2.5 72B", "Alibaba's powerful open model", false, false, true,
                    131072, "0.36", "0.36"),
      cloudModelRow("deepseek/deepseek-chat-v3-0324", "DeepSeek V3 0324", "Powerful reasoning model from DeepSeek",
                    false, false, true, 131072, "0.50", "1.50"),
      cloudModelRow("deepseek/deepseek-r1", "DeepSeek R1", "Advanced reasoning model with chain-of-thought", false,
                    false, true, 131072, "0.55", "2.19"),
      cloudModelRow("google/gemini-2.5-pro-preview", "Gemini 2.5 Pro (Preview)",
                    "Google's latest Gemini model via OpenRouter", true, false, true, 1048576, "1.25", "10.00"),
      cloudModelRow("google/gemini-3.5-flash", "Gemini 3.5 Flash", "Near-Pro coding and reasoning at Flash-tier cost",
                    true, false, true, 1048576, "1.50", "9.00"),
      cloudModelRow("mistralai/mistral-large-2411", "Mistral Large", "Mistral's most capable model", false, false, true,
                    131072, "2.00", "6.00"),
      cloudModelRow("anthropic/claude-opus-4.8", "Claude Opus 4.8",
                    "Anthropic's most capable model for reasoning and agentic coding", true, false, true, 1048576,
                    "5.00", "25.00"),
  };
}

}  // namespace corvelle::app
