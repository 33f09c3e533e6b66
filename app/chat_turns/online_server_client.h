#pragma once

#include "app_services/event_stream_lines.h"

#include <QByteArray>
#include <QCoroAsyncGenerator>
#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringDecoder>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

namespace corvelle::app {

class ToolCancelToken;

// One object of a streamed online-server chat reply.
struct OllamaChatChunk {
  QString content;
  QString thinking;
  bool done = false;
  std::optional<QString> doneReason;
  std::optional<qint64> promptEvalCount;
  std::optional<qint64> evalCount;
  std::optional<qint64> evalDuration;   // nanoseconds
  std::optional<qint64> totalDuration;  // nanoseconds

  // Throws OnlineServerError for a member of the wrong JSON type.
  static OllamaChatChunk fromJson(const nlohmann::ordered_json& object);
};

}  // namespace corvelle::app

// Chunks are moved, never copied, when a list of them grows.
Q_DECLARE_TYPEINFO(corvelle::app::OllamaChatChunk, Q_RELOCATABLE_TYPE);

namespace corvelle::app {

// A failure of the server, its stream or the connection; the message is what the turn shows.
class OnlineServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No reply, or no next piece, within the time-out.
class OnlineServerTimeout : public OnlineServerError {
 public:
  using OnlineServerError::OnlineServerError;
};

// Reads a newline-delimited JSON body piece by piece: UTF-8 split between reads is decoded
// once whole, blank and malformed lines and non-objects are skipped, an object with an
// "error" member fails, and a last line without a line feed counts at the end. A line longer
// than the cap fails instead of growing without bound.
class NdjsonChatParser {
 public:
  static constexpr qsizetype kMaxLineBytes = EventStreamLines::kMaxLineBytes;

  // The chunks completed by these bytes, up to a line that fails the stream; that failure is
  // then thrown by rethrow() (and by every later call), so the chunks before it are delivered.
  QList<OllamaChatChunk> feed(const QByteArray& bytes);
  // The chunk of a last line without a line feed, when there is one; throws as rethrow().
  QList<OllamaChatChunk> finish();
  // Throws OnlineServerError when a line failed the stream.
  void rethrow() const;

 private:
  void takeLine(const QByteArray& line, QList<OllamaChatChunk>& out);
  QByteArray _buffer;
  qsizetype _scanned = 0;
  std::optional<std::string> _failure;
};

// Where and how a chat request goes.
struct OnlineChatTarget {
  QString baseUrl;                 // the server, without "/api"
  QMap<QString, QString> headers;  // added over "Content-Type"
  std::chrono::milliseconds gapTimeout{30000};
  // When it fires, a streamed request is aborted at once and the stream fails.
  std::shared_ptr<ToolCancelToken> cancel;
};

namespace online_server_client {

// The target of the session: ollamaHost, the headers of hostHeadersJson and the time-out of
// round(30 × "timeoutMultiplier") seconds. Throws when hostHeadersJson is not an object.
OnlineChatTarget sessionTarget();
// "keepAlive" read as whole seconds ("300" by default); throws for a text that is no number.
qint64 keepAliveSeconds();

// The request body of POST /api/chat, members in the server's order.
QByteArray chatBody(const QString& model, const nlohmann::ordered_json& messages, bool stream,
                    const std::optional<nlohmann::ordered_json>& options, std::optional<qint64> keepAlive);

// Streams POST /api/chat, yielding the chunks of each network read together (a long read in slices of 16 KiB): fails
// with "Ollama API error: <status>" before any chunk for a status other than 200, with the stream's "error" text, or on
// a gap longer than the target's time-out between two reads. Dropping the generator closes the connection.
QCoro::AsyncGenerator<QList<OllamaChatChunk>> chatStreamBatches(OnlineChatTarget target, QByteArray body);
// The same, one chunk at a time.
QCoro::AsyncGenerator<OllamaChatChunk> chatStream(OnlineChatTarget target, QByteArray body);
// One reply of POST /api/chat with "stream" false, parsed; time-out as the target's.
QCoro::Task<nlohmann::ordered_json> chatOnce(OnlineChatTarget target, QByteArray body);

}  // namespace online_server_client

}  // namespace corvelle::app
