#pragma once

#include "cloud_providers/cloud_http.h"
#include "cloud_providers/cloud_provider.h"

#include <QCoroAsyncGenerator>
#include <QCoroTask>

namespace corvelle::app {

// The OpenAI-style chat-completions wire that OpenAI, Groq, OpenRouter and the gateway share;
// its event-stream loop, error bodies and tool-turn exchange serve the other wires too.
namespace openai_wire {

// One request message: plain content, or a text part (when not empty) then image parts.
CloudJson formatMessage(const CloudMessage& message);
CloudJson formatMessages(const QList<CloudMessage>& messages);

// Adds "temperature" (unless exactly 0.7), "top_p", "stop" (when not empty),
// "frequency_penalty" and "presence_penalty", each only when set.
void addSamplingFields(CloudJson& body, const CloudCompletionOptions& options, bool penalties = true);

// What a stream has said so far besides its text.
struct StreamState {
  std::optional<qint64> promptTokens;
  std::optional<qint64> completionTokens;
  std::optional<QString> finishReason;
  // What an error event said; set with Step::Error.
  CloudProviderErrorType errorType = CloudProviderErrorType::serverError;
  QString errorMessage;
};
// Done: "[DONE]" closed the stream. Stop: an event closed it. Error: the service reported a
// failure inside the stream; the reply is not an answer.
enum class Step { Skip, Text, Done, Stop, Error };
// Reads one "data: " payload: "[DONE]", or a JSON event whose first choice may carry text.
Step readPayload(QByteArrayView payload, StreamState& state, QString& text);
// How a wire reads one "data: " payload into `state`, and its text into `text`.
using PayloadReader = Step (*)(QByteArrayView payload, StreamState& state, QString& text);
// The error type of a failure a service names inside a stream by its type or code text
// ("rate_limit_error", "insufficient_quota", …) or numeric code; a server error otherwise.
CloudProviderErrorType streamErrorType(const QString& typeText, std::optional<int> code = std::nullopt);
// Reads an "error" member (an object with "message", "type"/"status"/"code", or a text) into
// `state`; false when `event` has none.
bool readErrorMember(const CloudJson& event, StreamState& state);
// The exception of an error event.
CloudProviderException streamError(const StreamState& state);

// The closing chunk; without a finish reason it says "stop" when the body ended, none after
// "[DONE]".
CloudStreamChunk finalChunk(const StreamState& state, bool bodyEnded);

// "error"."message" of an error body; "Unknown error" when absent. Throws when the body is
// not a JSON object or the message is not a text.
QString strictErrorMessage(const QByteArray& body);
// A whole, non-streamed body as JSON with at most the wire's `bodyValues` values: a body of
// millions of tiny values would hold the UI thread for seconds and take gigabytes. Past the
// limit a strict parse throws cloudReplyTooLarge() and a lenient one gives a discarded value,
// as for text that is not JSON.
CloudJson parseBody(std::string_view body, bool lenient = false);
// The same, but "Unknown error" for anything unreadable.
QString lenientErrorMessage(const QByteArray& body);
std::optional<int> retryAfterOf(const CloudHttpExchange& exchange);

// Reads an event-stream body into chunks as its pieces arrive: the text of each payload
// `read` finds, then the closing chunk.
class ChunkReader {
 public:
  explicit ChunkReader(PayloadReader read) : _read(read) {}
  // Reads one piece at a time, one chunk at a time, so a piece that holds a long reply is
  // never held as chunks all at once: take() a piece, then next() until it answers false.
  // False also once an event closed the stream (its closing chunk came last; closed() is then
  // true) or an error event ended it. Throws CloudTransportError on bytes that are not UTF-8.
  void take(QByteArray piece);
  bool next(CloudStreamChunk& out);
  bool closed() const { return _closed || _failure.has_value(); }
  // After the chunks of the piece are passed on: throws the error event that ended the
  // stream, so the text that came before it in the same piece is not lost.
  void throwIfFailed() const {
    if (_failure) throw *_failure;
  }
  // The body ended without a closing event: the closing chunk.
  CloudStreamChunk finish();

 private:
  PayloadReader _read;
  SsePayloadReader _payloads;
  StreamState _state;
  QByteArray _piece;
  qsizetype _offset = 0;
  bool _closed = false;
  std::optional<CloudProviderException> _failure;
};

// The chunks of an event-stream body whose head arrived, each piece awaited within `idle`.
// Throws CloudTransportError when the body breaks off and CloudProviderException on an
// error event.
QCoro::AsyncGenerator<CloudStreamChunk> streamChunks(CloudHttpExchange& exchange,
                                                     std::optional<std::chrono::milliseconds> idle,
                                                     PayloadReader read = readPayload);

// Posts `body` and streams the answer: status errors through fromStatusCode, every other
// failure as networkError "Network error: …". With `sameOriginOnly`, a redirect to another
// origin fails instead of being followed.
QCoro::AsyncGenerator<CloudStreamChunk> stream(QUrl url, CloudHeaders headers, QByteArray body,
                                               PayloadReader read = readPayload,
                                               std::shared_ptr<CancelToken> cancel = {}, bool sameOriginOnly = false);

// Posts one non-streamed tool turn within the tool-turn limit and returns the answer, a JSON
// object: a time-out as networkError, status errors through fromStatusCode.
QCoro::Task<CloudJson> postToolTurn(QUrl url, CloudHeaders headers, QByteArray body);

// One non-streamed turn offering the enabled tools, within the tool-turn limit.
QCoro::Task<CloudToolTurn> completeWithTools(QUrl url, CloudHeaders headers, QList<CloudMessage> messages,
                                             CloudCompletionOptions options);

// An invalid key check carrying "error"."message" and "error"."type" of `body`. Throws when
// the body is not JSON.
ApiKeyValidationResult invalidKeyFromErrorBody(const QByteArray& body);

// GET `url` with a bearer key: 200 valid, 401 invalid, 429 valid (rate limited).
QCoro::Task<ApiKeyValidationResult> validateBearerKey(QUrl url, QString apiKey);

QByteArray bearer(const QString& apiKey);
QByteArray jsonBytes(const CloudJson& json);

}  // namespace openai_wire

}  // namespace corvelle::app
