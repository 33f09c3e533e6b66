#pragma once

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

// Time limits of the cloud wires. One process-wide record so tests can shorten them.
struct CloudWireLimits {
  std::chrono::milliseconds streamIdle{90000};   // between two pieces of a streamed body
  std::chrono::milliseconds toolTurn{120000};    // a whole non-streamed tool or image turn
  std::chrono::milliseconds keyCheck{15000};     // a whole key check
  std::chrono::milliseconds modelList{30000};    // a whole model-list fetch
  std::chrono::milliseconds gatewayHead{60000};  // a self-hosted gateway's reply to begin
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

 private:
  [[noreturn]] void throwTimedOut(Wait wait, std::chrono::milliseconds limit) const override;
  [[noreturn]] void throwFailure() const override;

  QString _host;
};

// Strict UTF-8 decoding of a body that arrives in pieces, cut into lines at "\n". A
// sequence split between two pieces is joined; malformed bytes throw CloudTransportError.
class Utf8LineReader {
 public:
  // Appends the complete lines of this piece, without their "\n", to `lines`.
  void feed(const QByteArray& piece, QList<QString>& lines);
  // The body ended: throws when an unfinished sequence is left.
  void finish() const;

 private:
  QByteArray _pending;
  QString _line;
};

// The trimmed text after "data: " (with the blank) of a server-sent event line; none for any
// other line.
std::optional<QString> sseDataPayload(const QString& line);

// The "data: " payloads of an event-stream body whose head arrived, each piece awaited within
// `idle`. Throws CloudTransportError when the body breaks off or is not UTF-8.
QCoro::AsyncGenerator<QString> ssePayloads(CloudHttpExchange& exchange, std::optional<std::chrono::milliseconds> idle);

}  // namespace corvelle::app
