#pragma once

#include "app_services/cancel_token.h"

#include <QByteArray>
#include <QCoroTask>
#include <QPointer>

#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QTimer;

namespace corvelle::app {

// One HTTP request whose reply is awaited piece by piece, each wait with its own time limit.
// Destroying it aborts the request, so a dropped stream never keeps its connection. What a
// time-out or a broken connection throws is the subclass's: each wire has its own errors.
class ReplyStream {
 public:
  // `client` null: a client of its own under the app's policy, deleted with the stream.
  explicit ReplyStream(QNetworkAccessManager* client);
  virtual ~ReplyStream();
  ReplyStream(const ReplyStream&) = delete;
  ReplyStream& operator=(const ReplyStream&) = delete;

  int status() const;
  // Ends the request now: a wait in progress wakes and fails. The stream may be gone when this
  // returns (its owner may drop it on waking), so callers touch nothing of it afterwards.
  void abort();
  // Aborts the request once `token` is cancelled, at once when it already is; a caller's
  // stop then ends a wait on a server that has gone quiet.
  void abortOn(std::shared_ptr<CancelToken> token);
  // The next piece of the body, none at its end. Throws when no piece arrives within
  // `idleLimit` or the connection broke.
  QCoro::Task<std::optional<QByteArray>> nextPiece(std::optional<std::chrono::milliseconds> idleLimit);
  // The rest of the body, within `limit` from now when given.
  QCoro::Task<QByteArray> readAll(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // Past `bytes` of body, read piece by piece or whole, the request is aborted and the read
  // throws through throwTooLarge: the peer chooses how much it sends.
  void limitBody(qint64 bytes) { _bodyLimit = bytes; }

 protected:
  enum class Wait { Head, Piece, Finished };

  // Sends the request and waits for the response head (no limit when `headLimit` is none).
  QCoro::Task<> sendRequest(QByteArray method, QNetworkRequest request, QByteArray body,
                            std::optional<std::chrono::milliseconds> headLimit);
  // The reply; null before the request was sent.
  QNetworkReply* reply() const;

  // `limit` passed while waiting for `wait`.
  [[noreturn]] virtual void throwTimedOut(Wait wait, std::chrono::milliseconds limit) const = 0;
  // The connection failed or closed; the reply may be gone.
  [[noreturn]] virtual void throwFailure() const = 0;
  // The body passed the limit of limitBody; the request is already aborted.
  [[noreturn]] virtual void throwTooLarge(qint64 limit) const;

 private:
  struct Awaiter {
    ReplyStream* stream;
    Wait wait;
    std::optional<std::chrono::milliseconds> limit;
    bool await_ready() const { return stream->ready(wait); }
    void await_suspend(std::coroutine_handle<> handle);
    void await_resume() const {}
  };
  bool ready(Wait wait) const;
  void wake();
  // Counts `bytes` more of the body; aborts and throws past the limit.
  void count(qsizetype bytes);

  QNetworkAccessManager* _client;
  bool _ownsClient;
  QPointer<QNetworkReply> _reply;
  QTimer* _timer;
  std::coroutine_handle<> _waiting;
  bool _timedOut = false;
  std::shared_ptr<CancelToken> _cancel;
  int _onCancel = 0;
  std::optional<qint64> _bodyLimit;
  qint64 _bodyRead = 0;
};

}  // namespace corvelle::app
