#include "app_services/reply_stream.h"

#include "app_services/http_client.h"

#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <stdexcept>
#include <string>

namespace corvelle::app {

namespace {
// Errors of the connection itself. Once a status line arrived, Qt's codes for HTTP error
// statuses are not failures: the caller reads the status.
bool isTransportError(QNetworkReply::NetworkError error, bool hasStatus) {
  const int code = int(error);
  if (code == 0) return false;
  return !hasStatus || code < 100;
}

// A redirect Qt goes on to follow: its head is not the answer, the next one is.
bool isFollowedRedirect(const QNetworkReply& reply) {
  const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (status != 301 && status != 302 && status != 303 && status != 305 && status != 307 && status != 308) return false;
  const QVariant chosen = reply.request().attribute(QNetworkRequest::RedirectPolicyAttribute);
  const auto policy = chosen.isValid() ? QNetworkRequest::RedirectPolicy(chosen.toInt())
                                       : (reply.manager() ? reply.manager()->redirectPolicy()
                                                          : QNetworkRequest::NoLessSafeRedirectPolicy);
  return policy != QNetworkRequest::ManualRedirectPolicy;
}
}  // namespace

ReplyStream::ReplyStream(QNetworkAccessManager* client)
    : _client(client ? client : OllamaHttpOverrides::createHttpClient()), _ownsClient(client == nullptr) {
  _timer = new QTimer();
  _timer->setSingleShot(true);
  QObject::connect(_timer, &QTimer::timeout, _timer, [this]() {
    _timedOut = true;
    wake();
  });
}

ReplyStream::~ReplyStream() {
  if (_cancel) _cancel->removeCallback(_onCancel);
  // The coroutine that owns this object may be torn down from inside one of the reply's own
  // signals, so everything Qt still holds goes through deleteLater.
  _timer->disconnect();
  _timer->stop();
  _timer->deleteLater();
  if (_reply) {
    _reply->disconnect();
    if (!_reply->isFinished()) _reply->abort();
    _reply->deleteLater();
  }
  if (_ownsClient) _client->deleteLater();
}

void ReplyStream::Awaiter::await_suspend(std::coroutine_handle<> handle) {
  stream->_waiting = handle;
  stream->_timedOut = false;
  if (limit) stream->_timer->start(*limit);
}

bool ReplyStream::ready(Wait wait) const {
  if (!_reply || _reply->isFinished()) return true;
  switch (wait) {
    case Wait::Head:
      return _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() && !isFollowedRedirect(*_reply);
    case Wait::Piece:
      return _reply->bytesAvailable() > 0;
    case Wait::Finished:
      return false;
  }
  return true;
}

void ReplyStream::wake() {
  if (!_waiting) return;
  auto handle = _waiting;
  _waiting = {};
  _timer->stop();
  // Nothing of this object may be touched after the resume: the coroutine may destroy it.
  handle.resume();
}

QCoro::Task<> ReplyStream::sendRequest(QByteArray method, QNetworkRequest request, QByteArray body,
                                       std::optional<std::chrono::milliseconds> headLimit) {
  if (method == "GET")
    _reply = _client->get(request);
  else
    _reply = _client->sendCustomRequest(request, method, body);
  QObject::connect(_reply, &QNetworkReply::metaDataChanged, _timer, [this]() { wake(); });
  QObject::connect(_reply, &QNetworkReply::readyRead, _timer, [this]() { wake(); });
  QObject::connect(_reply, &QNetworkReply::finished, _timer, [this]() { wake(); });
  if (_cancel && _cancel->isCancelled()) _reply->abort();
  // Any signal wakes the wait, a followed redirect's own head among them: wait on until the
  // head of the answer.
  const QDeadlineTimer deadline = headLimit ? QDeadlineTimer(*headLimit) : QDeadlineTimer(QDeadlineTimer::Forever);
  do {
    std::optional<std::chrono::milliseconds> remaining;
    if (headLimit) remaining = std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime()));
    co_await Awaiter{this, Wait::Head, remaining};
    if (_timedOut) throwTimedOut(Wait::Head, *headLimit);
  } while (!ready(Wait::Head));
  if (status() == 0) throwFailure();
}

QNetworkReply* ReplyStream::reply() const { return _reply; }

void ReplyStream::abort() {
  const QPointer<QNetworkReply> reply = _reply;
  if (reply && !reply->isFinished()) reply->abort();
}

void ReplyStream::abortOn(std::shared_ptr<CancelToken> token) {
  if (_cancel) _cancel->removeCallback(_onCancel);
  _cancel = std::move(token);
  if (!_cancel) return;
  _onCancel = _cancel->onCancel([this]() { abort(); });
}

int ReplyStream::status() const {
  return _reply ? _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}

QCoro::Task<std::optional<QByteArray>> ReplyStream::nextPiece(std::optional<std::chrono::milliseconds> idleLimit) {
  co_await Awaiter{this, Wait::Piece, idleLimit};
  if (_timedOut) throwTimedOut(Wait::Piece, *idleLimit);
  if (!_reply) throwFailure();
  if (_reply->bytesAvailable() > 0) {
    QByteArray piece = _reply->readAll();
    count(piece.size());
    co_return piece;
  }
  // Finished with nothing left: the end, unless the connection broke.
  if (isTransportError(_reply->error(), status() > 0)) throwFailure();
  co_return std::nullopt;
}

QCoro::Task<QByteArray> ReplyStream::readAll(std::optional<std::chrono::milliseconds> limit) {
  QByteArray body;
  const QDeadlineTimer deadline = limit ? QDeadlineTimer(*limit) : QDeadlineTimer(QDeadlineTimer::Forever);
  while (_reply && !_reply->isFinished()) {
    const qsizetype before = body.size();
    body += _reply->readAll();
    count(body.size() - before);
    std::optional<std::chrono::milliseconds> remaining;
    if (limit) remaining = std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime()));
    co_await Awaiter{this, Wait::Finished, remaining};
    if (_timedOut) throwTimedOut(Wait::Finished, *limit);
  }
  if (!_reply) throwFailure();
  const qsizetype before = body.size();
  body += _reply->readAll();
  count(body.size() - before);
  if (isTransportError(_reply->error(), status() > 0)) throwFailure();
  co_return body;
}

void ReplyStream::count(qsizetype bytes) {
  _bodyRead += bytes;
  if (!_bodyLimit || _bodyRead <= *_bodyLimit) return;
  abort();
  throwTooLarge(*_bodyLimit);
}

void ReplyStream::throwTooLarge(qint64 limit) const {
  throw std::length_error("The reply is larger than " + std::to_string(limit) + " bytes");
}

}  // namespace corvelle::app
