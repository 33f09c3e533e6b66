#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <coroutine>
#include <optional>
#include <stdexcept>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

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
// connection, so a dropped stream never leaves a socket open.
class CloudHttpExchange {
 public:
  CloudHttpExchange();
  ~CloudHttpExchange();
  CloudHttpExchange(const CloudHttpExchange&) = delete;
  CloudHttpExchange& operator=(const CloudHttpExchange&) = delete;

  // Sends the request and waits for the response head (no limit when `headLimit` is none).
  // Throws CloudTransportError when no head arrives.
  QCoro::Task<> send(const char* method, QUrl url, CloudHeaders headers, QByteArray body,
                     std::optional<std::chrono::milliseconds> headLimit = std::nullopt);
  int status() const;
  // The response header's value, none when absent.
  std::optional<QString> header(const QByteArray& name) const;

  // The next piece of the body, none at its end. Throws CloudTransportError on a failure or
  // when no piece arrives within `idleLimit`.
  QCoro::Task<std::optional<QByteArray>> nextPiece(std::optional<std::chrono::milliseconds> idleLimit);
  // The rest of the body, within `limit` from now when given.
  QCoro::Task<QByteArray> readAll(std::optional<std::chrono::milliseconds> limit = std::nullopt);

 private:
  enum class Wait { Head, Piece, Finished };
  struct Awaiter {
    CloudHttpExchange* exchange;
    Wait wait;
    std::optional<std::chrono::milliseconds> limit;
    bool await_ready() const { return exchange->ready(wait); }
    void await_suspend(std::coroutine_handle<> handle);
    void await_resume() const {}
  };
  bool ready(Wait wait) const;
  void wake();
  void throwTransportFailure() const;

  QNetworkAccessManager* _client = nullptr;
  QPointer<QNetworkReply> _reply;
  QTimer* _timer = nullptr;
  std::coroutine_handle<> _waiting;
  bool _timedOut = false;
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

}  // namespace corvelle::app
