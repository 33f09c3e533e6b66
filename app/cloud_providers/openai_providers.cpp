/*
 * Turns chat requests into calls on the shared openai_wire functions and supplies the fixed model
 * tables of two services. The request methods of OpenAIStyleProvider ask the subclass's virtuals
 * for the address parts and the length field's name, build the headers from the key, and hand back
 * the wire function's generator or task directly. The class keeps nothing between calls, so key,
 * messages and options travel as arguments each time. The model tables are constant data built row
 * by row through cloudModelRow and need no network.
 */
#include "cloud_providers/openai_providers.h"

#include "cloud_providers/cloud_http.h"
#include "cloud_providers/openai_wire.h"

namespace corvelle::app {

// Prices come in as text rather than numbers so that they show exactly as written: "0.20" becomes
// "$0.20 / 1M tokens" with its trailing zero kept. The three flags share one type, so a swapped
// pair still compiles; their order is vision, audio, tools.
CloudModel cloudModelRow(const char* id, const char* name, const char* description, bool vision, bool audio, bool tools,
                         std::optional<qint64> context, const char* inputPrice, const char* outputPrice) {
  CloudModel model;
  model.id = QString::fromUtf8(id);
  model.name = QString::fromUtf8(name);
  model.description = QString::fromUtf8(description);
  model.supportsVision = vision;
  model.supportsAudio = audio;
  model.supportsToolCalling = tools;
  model.contextWindow = context;
  model.inputPricing = QStringLiteral("$%1 / 1M tokens").arg(QLatin1String(inputPrice));
  model.outputPricing = QStringLiteral("$%1 / 1M tokens").arg(QLatin1String(outputPrice));
  return model;
}

// Base and path are joined with nothing between them, so the slash has to come from the path. The
// base passes through cloudBaseUrl together with the provider id; a new request method should do
// the same instead of using defaultBaseUrl() alone.
QString OpenAIStyleProvider::chatUrl() const { return cloudBaseUrl(providerId(), defaultBaseUrl()) + chatPath(); }

CloudJson OpenAIStyleProvider::streamBody(const QList<CloudMessage>& messages,
                                          const CloudCompletionOptions& options) const {
  CloudJson body = CloudJson::object();
  body["model"] = options.model.toStdString();
  body["messages"] = openai_wire::formatMessages(messages);
  // The limit's name differs between the services, so the subclass gives it: a maxTokens of 1024
  // goes out as "max_completion_tokens": 1024 for OpenAI and as "max_tokens": 1024 for Groq.
  body[lengthField()] = options.maxTokens;
  body["stream"] = true;
  // Asks for token counts within the stream. They arrive as a "usage" object, which readPayload
  // stores until the final chunk carries them out.
  body["stream_options"] = CloudJson{{"include_usage", true}};
  openai_wire::addSamplingFields(body, options);
  return body;
}

QCoro::AsyncGenerator<CloudStreamChunk> OpenAIStyleProvider::completeStream(QString apiKey,
                                                                            QList<CloudMessage> messages,
                                                                            CloudCompletionOptions options) {
  // This method is no coroutine: the body is serialised here, at the call, and stream() takes its
  // arguments by value. The returned generator therefore owns what it needs and refers to nothing
  // of this call.
  const QByteArray body = openai_wire::jsonBytes(streamBody(messages, options));
  CloudHeaders headers{{"Content-Type", "application/json"}, {"Authorization", openai_wire::bearer(apiKey)}};
  return openai_wire::stream(QUrl(chatUrl()), std::move(headers), body, openai_wire::readPayload, options.cancel);
}

QCoro::Task<CloudToolTurn> OpenAIStyleProvider::completeWithTools(QString apiKey, QList<CloudMessage> messages,
                                                                  CloudCompletionOptions options) {
  // No Content-Type here: the wire function starts its header list with one and then merges these
  // in.
  CloudHeaders headers{{"Authorization", openai_wire::bearer(apiKey)}};
  return openai_wire::completeWithTools(QUrl(chatUrl()), std::move(headers), std::move(messages), std::move(options));
}

QCoro::Task<ApiKeyValidationResult> OpenAIStyleProvider::validateApiKey(QString apiKey) {
  // The check is a GET of the model list, so it runs no completion. It uses the same base address
  // as the chat, so a key is checked against the host it will be used on.
  return openai_wire::validateBearerKey(QUrl(cloudBaseUrl(providerId(), defaultBaseUrl()) + modelsPath()),
                                        std::move(apiKey));
}

QList<CloudModel> OpenAIProvider::getKnownModels() const {
  // After the description the columns are vision, audio, tools, context window, input price and
  // output price. o3-mini is the one row without vision.
  return {
      cloudModelRow("gpt-5.6-luna", "GPT-5.6 Luna", "Newest low-cost model in the 5.6 family", true, false, true,
                    272000, "0.20", "1.20"),
      cloudModelRow("gpt-5.6-terra", "GPT-5.6 Terra", "Balanced current-generation model", true, false, true, 272000,
                    "2.00", "12.00"),
      cloudModelRow("gpt-5.6-sol", "GPT-5.6 Sol", "Highest-capability model in the 5.6 family", true, false, true,
                    272000, "4.00", "20.00"),
      cloudModelRow("gpt-6-astra", "GPT-6 Astra", "Flagship frontier model", true, false, true, 272000, "10.00",
                    "50.00"),
      cloudModelRow("gpt-4.1-nano", "GPT-4.1 Nano", "Ultra-fast for simple tasks", true, false, true, 1000000, "0.10",
                    "0.40"),
      cloudModelRow("gpt-4o-mini", "GPT-4o Mini", "Affordable small model for lightweight tasks", true, false, true,
                    128000, "0.15", "0.60"),
      cloudModelRow("gpt-5.4-nano", "GPT-5.4 Nano", "Cost-efficient GPT-5.4 tier with 1M context", true, false, true,
                    1000000, "0.20", "1.25"),
      cloudModelRow("gpt-4.1-mini", "GPT-4.1 Mini", "Fast and affordable with excellent performance", true, false, true,
                    1000000, "0.40", "1.60"),
      cloudModelRow("gpt-5.4-mini", "GPT-5.4 Mini", "Balanced speed and capability from the GPT-5.4 family", true,
                    false, true, 1000000, "0.75", "4.50"),
      cloudModelRow("o4-mini", "o4 Mini", "Reasoning model for math, science, and coding", true, false, true, 200000,
                    "1.10", "4.40"),
      cloudModelRow("o3-mini", "o3 Mini", "Cost-efficient reasoning model", false, false, true, 200000, "1.10", "4.40"),
      cloudModelRow("gpt-5", "GPT-5", "Highly capable model with 400K context", true, false, true, 400000, "1.25",
                    "10.00"),
      cloudModelRow("gpt-4.1", "GPT-4.1", "Strong coding and instruction following with 1M context", true, false, true,
                    1000000, "2.00", "8.00"),
      cloudModelRow("gpt-4o", "GPT-4o", "Reliable multimodal model for text and vision", true, false, true, 128000,
                    "2.50", "10.00"),
      cloudModelRow("gpt-5.4", "GPT-5.4", "Advanced GPT-5.4 with 1M context", true, false, true, 1050000, "2.50",
                    "15.00"),
      cloudModelRow("gpt-5.5", "GPT-5.5", "OpenAI's most capable flagship model", true, false, true, 1050000, "5.00",
                    "30.00"),
      cloudModelRow("o3", "o3", "Advanced reasoning for the most complex problems", true, false, true, 200000, "2.00",
                    "8.00"),
  };
}

QList<CloudModel> GroqProvider::getKnownModels() const {
  // An id goes out unchanged as the request's "model", so a prefix such as "openai/" is part of it
  // and must stay. The Gemma row alone has tool calling off, and its window of 8192 is the
  // smallest here.
  return {
      cloudModelRow("llama-3.1-8b-instant", "Llama 3.1 8B Instant", "Fastest, lowest-cost model for everyday tasks",
                    false, false, true, 131072, "0.05", "0.08"),
      cloudModelRow("openai/gpt-oss-20b", "GPT-OSS 20B", "OpenAI open-weight model, fast on Groq", false, false, true,
                    131072, "0.10", "0.50"),
      cloudModelRow("gemma2-9b-it", "Gemma 2 9B", "Google open model, efficient and capable", false, false, false, 8192,
                    "0.20", "0.20"),
      cloudModelRow("openai/gpt-oss-120b", "GPT-OSS 120B", "Larger OpenAI open-weight model with strong reasoning",
                    false, false, true, 131072, "0.15", "0.75"),
      cloudModelRow("llama-3.3-70b-versatile", "Llama 3.3 70B Versatile",
                    "Flagship Llama with tool use and 128K context", false, false, true, 131072, "0.59", "0.79"),
      cloudModelRow("deepseek-r1-distill-llama-70b", "DeepSeek R1 Distill 70B",
                    "Reasoning model distilled into Llama 70B", false, false, true, 131072, "0.75", "0.99"),
  };
}

}  // namespace corvelle::app
