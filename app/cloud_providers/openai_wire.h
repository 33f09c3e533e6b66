#pragma once

#include "cloud_providers/cloud_http.h"
#include "cloud_providers/cloud_provider.h"

#include <QCoroAsyncGenerator>
#include <QCoroTask>

namespace corvelle::app {

// The OpenAI-style chat-completions wire that OpenAI, Groq, OpenRouter and the gateway share.
namespace openai_wire {

// One request message: plain content, or a text part (when not empty) then image parts.
CloudJson formatMessage(const CloudMessage& message);

// Adds "temperature" (unless exactly 0.7), "top_p", "stop" (when not empty),
// "frequency_penalty" and "presence_penalty", each only when set.
void addSamplingFields(CloudJson& body, const CloudCompletionOptions& options, bool penalties = true);

// What a stream has said so far besides its text.
struct StreamState {
  std::optional<qint64> promptTokens;
  std::optional<qint64> completionTokens;
  std::optional<QString> finishReason;
};
enum class Step { Skip, Text, Done };
// Reads one "data: " payload: "[DONE]", or a JSON event whose first choice may carry text.
Step readPayload(const QString& payload, StreamState& state, QString& text);
// The closing chunk; without a finish reason it says "stop" when the body ended, none after
// "[DONE]".
CloudStreamChunk finalChunk(const StreamState& state, bool bodyEnded);

// "error"."message" of an error body; "Unknown error" when absent. Throws when the body is
// not a JSON object or the message is not a text.
QString strictErrorMessage(const QByteArray& body);
// The same, but "Unknown error" for anything unreadable.
QString lenientErrorMessage(const QByteArray& body);
std::optional<int> retryAfterOf(const CloudHttpExchange& exchange);

// Posts `body` and streams the answer: status errors through fromStatusCode, every other
// failure as networkError "Network error: …".
QCoro::AsyncGenerator<CloudStreamChunk> stream(QUrl url, CloudHeaders headers, QByteArray body);

// One non-streamed turn offering the enabled tools, within the tool-turn limit.
QCoro::Task<CloudToolTurn> completeWithTools(QUrl url, CloudHeaders headers, QList<CloudMessage> messages,
                                             CloudCompletionOptions options);

// GET `url` with a bearer key: 200 valid, 401 invalid, 429 valid (rate limited).
QCoro::Task<ApiKeyValidationResult> validateBearerKey(QUrl url, QString apiKey);

QByteArray bearer(const QString& apiKey);
QByteArray jsonBytes(const CloudJson& json);

}  // namespace openai_wire

}  // namespace corvelle::app
