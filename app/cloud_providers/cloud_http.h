#pragma once

#include "app_services/event_stream_lines.h"
#include "app_services/reply_stream.h"

#include <QByteArray>
#include <QCoroAsyncGenerator>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace corvelle::app {

// Time and size limits of the cloud wires. One process-wide record so tests can shorten them.
// The sizes are far beyond any real reply: past one, a peer is sending without end, and the
// request fails with cloudReplyTooLarge().
struct CloudWireLimits {
  std::chrono::milliseconds streamIdle{90000};            // between two pieces of a streamed body
  std::chrono::milliseconds toolTurn{240000};             // a whole non-streamed tool or image turn
  std::chrono::milliseconds keyCheck{30000};              // a whole key check
  std::chrono::milliseconds modelList{30000};             // a whole model-list fetch
  std::chrono::milliseconds gatewayHead{60000};           // a self-hosted gateway's reply to begin
  qsizetype lineBytes = EventStreamLines::kMaxLineBytes;  // one line of an event stream
  qint64 bodyBytes = qint64(64) << 20;                    // one body, streamed or not, with its framing
  qsizetype replyChars = qsizetype(4) << 20;              // the text of one streamed reply
  qint64 bodyValues = 1000000;                            // the JSON values of one whole, non-streamed body
};
CloudWireLimits& cloudWireLimits();

// A failure below HTTP: no connection, a time-out, bytes that are not UTF-8. `kind` is a
// short name of the failure's kind; the text never holds a request address.
class CloudTransportError : public std::runtime_error {
 public:
  CloudTransportError(QString kind, const QString& text)
      : std::runtime_error(text.toStdString()), kind(std::move(kind)), text(text) {}
  QString kind;
  QString text;
};

// The base address of a provider: the preference "cloud." + id + "_base_url" when it holds
// text, else `fallback`. Without one trailing "/".
QString cloudBaseUrl(const QString& providerId, const QString& fallback);

using CloudHeaders = QList<QPair<QByteArray, QByteArray>>;

// One HTTP request with a client of its own. Destroying it aborts the request and closes the
// connection, so a dropped stream never leaves a socket open. Its failures throw
// CloudTransportError.
class CloudHttpExchange : public ReplyStream {
 public:
  CloudHttpExchange();

  // Sends the request and waits for the response head (no limit when `headLimit` is none).
  // Throws CloudTransportError when no head arrives.
  QCoro::Task<> send(const char* method, QUrl url, CloudHeaders headers, QByteArray body,
                     std::optional<std::chrono::milliseconds> headLimit = std::nullopt);
  // The response header's value, none when absent.
  std::optional<QString> header(const QByteArray& name) const;
  // Redirects are followed only to the same scheme, host and port: for an address that was
  // checked before use, which a redirect would otherwise leave.
  void keepToOrigin() { _sameOriginOnly = true; }

 private:
  [[noreturn]] void throwTimedOut(Wait wait, std::chrono::milliseconds limit) const override;
  [[noreturn]] void throwFailure() const override;
  [[noreturn]] void throwTooLarge(qint64 limit) const override;

  QString _host;
  bool _sameOriginOnly = false;
};

// The "data: " payloads of an event-stream body as its pieces arrive: for each line that
// starts with "data: " (with the blank), the bytes after it, trimmed. Every line must be
// UTF-8; malformed bytes throw CloudTransportError, a line past the line limit cloudReplyTooLarge().
class SsePayloadReader {
 public:
  // Appends the payloads of the lines this piece completes to `payloads`.
  void feed(QByteArrayView piece, QList<QByteArray>& payloads);
  // The same, one payload at a time: the next payload of `piece` from `offset` on, false
  // once the piece holds no more (see EventStreamLines::next). The payload lives until the
  // next call.
  bool next(QByteArrayView piece, qsizetype& offset, QByteArrayView& payload);
  // The body ended: throws when its unfinished last line is not UTF-8.
  void finish() const;

 private:
  EventStreamLines _lines;
};

}  // namespace corvelle::app
