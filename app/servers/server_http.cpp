#include "servers/server_http.h"

#include "app_services/http_client.h"

#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace corvelle::app {

namespace {
bool isTransportError(QNetworkReply::NetworkError error, bool hasStatus) {
  const int code = int(error);
  if (code == 0) return false;
  return !hasStatus || code < 100;
}

QString seconds(std::chrono::milliseconds ms) { return QString::number(ms.count() / 1000.0); }
}  // namespace

ServerWireLimits& serverWireLimits() {
  static ServerWireLimits limits;
  return limits;
}

QString serverBase(const QString& host) {
  QString base = host.trimmed();
  if (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return base;
}

ServerStream::ServerStream(QNetworkAccessManager* client) : _client(client ? client : &httpClient()) {
  _timer = new QTimer();
  _timer->setSingleShot(true);
  QObject::connect(_timer, &QTimer::timeout, _timer, [this]() {
    _timedOut = true;
    wake();
  });
}

ServerStream::~ServerStream() {
  _timer->disconnect();
  _timer->stop();
  _timer->deleteLater();
  if (_reply) {
    _reply->disconnect();
    if (!_reply->isFinished()) _reply->abort();
    _reply->deleteLater();
  }
}

void ServerStream::Awaiter::await_suspend(std::coroutine_handle<> handle) {
  stream->_waiting = handle;
  stream->_timedOut = false;
  if (limit) stream->_timer->start(*limit);
}

bool ServerStream::ready(Wait wait) const {
  if (!_reply || _reply->isFinished()) return true;
  switch (wait) {
    case Wait::Head:
      return _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    case Wait::Piece:
      return _reply->bytesAvailable() > 0;
    case Wait::Finished:
      return false;
  }
  return true;
}

void ServerStream::wake() {
  if (!_waiting) return;
  auto handle = _waiting;
  _waiting = {};
  _timer->stop();
  handle.resume();
}

void ServerStream::throwFailure() const {
  if (!_reply) throw ServerHttpError(QStringLiteral("Connection closed"));
  throw ServerHttpError(_reply->errorString(), _reply->error() == QNetworkReply::TimeoutError);
}

QCoro::Task<> ServerStream::send(QByteArray method, QUrl url, HeaderMap headers, QByteArray body,
                                 std::optional<std::chrono::milliseconds> headLimit) {
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  for (auto it = headers.cbegin(); it != headers.cend(); ++it)
    request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
  if (method == "GET")
    _reply = _client->get(request);
  else
    _reply = _client->sendCustomRequest(request, method, body);
  QObject::connect(_reply, &QNetworkReply::metaDataChanged, _timer, [this]() { wake(); });
  QObject::connect(_reply, &QNetworkReply::readyRead, _timer, [this]() { wake(); });
  QObject::connect(_reply, &QNetworkReply::finished, _timer, [this]() { wake(); });
  co_await Awaiter{this, Wait::Head, headLimit};
  if (_timedOut) throw ServerHttpError(QStringLiteral("TimeoutException after %1 s").arg(seconds(*headLimit)), true);
  if (status() == 0) throwFailure();
}

int ServerStream::status() const {
  return _reply ? _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}

QCoro::Task<std::optional<QByteArray>> ServerStream::nextPiece(std::optional<std::chrono::milliseconds> idle) {
  co_await Awaiter{this, Wait::Piece, idle};
  if (_timedOut) throw ServerHttpError(QStringLiteral("TimeoutException: no data for %1 s").arg(seconds(*idle)), true);
  if (!_reply) throwFailure();
  if (_reply->bytesAvailable() > 0) co_return _reply->readAll();
  if (isTransportError(_reply->error(), status() > 0)) throwFailure();
  co_return std::nullopt;
}

QCoro::Task<QByteArray> ServerStream::readAll(std::optional<std::chrono::milliseconds> limit) {
  QByteArray body;
  const QDeadlineTimer deadline = limit ? QDeadlineTimer(*limit) : QDeadlineTimer(QDeadlineTimer::Forever);
  while (_reply && !_reply->isFinished()) {
    body += _reply->readAll();
    std::optional<std::chrono::milliseconds> remaining;
    if (limit) remaining = std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime()));
    co_await Awaiter{this, Wait::Finished, remaining};
    if (_timedOut) throw ServerHttpError(QStringLiteral("TimeoutException after %1 s").arg(seconds(*limit)), true);
  }
  if (!_reply) throwFailure();
  body += _reply->readAll();
  if (isTransportError(_reply->error(), status() > 0)) throwFailure();
  co_return body;
}

QCoro::Task<ServerResponse> serverRequest(QByteArray method, QUrl url, HeaderMap headers, QByteArray body,
                                          std::chrono::milliseconds limit, QNetworkAccessManager* client) {
  ServerStream stream(client);
  const QDeadlineTimer deadline(limit);
  auto sending = stream.send(method, url, headers, body, limit);
  co_await std::move(sending);
  auto reading = stream.readAll(std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime())));
  ServerResponse response;
  response.body = co_await std::move(reading);
  response.status = stream.status();
  co_return response;
}

}  // namespace corvelle::app
