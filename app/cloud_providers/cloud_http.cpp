#include "cloud_providers/cloud_http.h"

#include "app_services/http_client.h"
#include "platform/preferences.h"

#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUtf8StringView>

namespace corvelle::app {

namespace {
// Errors of the connection itself. Once a status line arrived, Qt's codes for HTTP error
// statuses are not failures: the caller reads the status.
bool isTransportError(QNetworkReply::NetworkError error, bool hasStatus) {
  const int code = int(error);
  if (code == 0) return false;
  return !hasStatus || code < 100;
}
}  // namespace

CloudWireLimits& cloudWireLimits() {
  static CloudWireLimits limits;
  return limits;
}

QString cloudBaseUrl(const QString& providerId, const QString& fallback) {
  QString base = fallback;
  const auto stored =
      platform::Preferences::instance().getString(QStringLiteral("cloud.") + providerId + QStringLiteral("_base_url"));
  if (stored && !stored->trimmed().isEmpty()) base = stored->trimmed();
  if (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return base;
}

CloudHttpExchange::CloudHttpExchange() {
  _client = OllamaHttpOverrides::createHttpClient();
  _timer = new QTimer();
  _timer->setSingleShot(true);
  QObject::connect(_timer, &QTimer::timeout, _timer, [this]() {
    _timedOut = true;
    wake();
  });
}

CloudHttpExchange::~CloudHttpExchange() {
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
  _client->deleteLater();
}

void CloudHttpExchange::Awaiter::await_suspend(std::coroutine_handle<> handle) {
  exchange->_waiting = handle;
  exchange->_timedOut = false;
  if (limit) exchange->_timer->start(*limit);
}

bool CloudHttpExchange::ready(Wait wait) const {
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

void CloudHttpExchange::wake() {
  if (!_waiting) return;
  auto handle = _waiting;
  _waiting = {};
  _timer->stop();
  // Nothing of this object may be touched after the resume: the coroutine may destroy it.
  handle.resume();
}

void CloudHttpExchange::throwTransportFailure() const {
  if (!_reply) throw CloudTransportError(QStringLiteral("ConnectionError"), QStringLiteral("Connection closed"));
  QString text = _reply->errorString();
  // Qt names the whole address in some texts; only the host may appear in an error.
  const QUrl url = _reply->url();
  text.replace(url.toString(), _host);
  text.replace(url.toString(QUrl::RemoveQuery), _host);
  const auto error = _reply->error();
  QString kind = QStringLiteral("ConnectionError");
  if (error == QNetworkReply::TimeoutError || error == QNetworkReply::OperationCanceledError)
    kind = QStringLiteral("TimeoutError");
  else if (error >= QNetworkReply::SslHandshakeFailedError && error <= QNetworkReply::UnknownNetworkError)
    kind = QStringLiteral("SocketError");
  throw CloudTransportError(kind, text);
}

QCoro::Task<> CloudHttpExchange::send(const char* method, QUrl url, CloudHeaders headers, QByteArray body,
                                      std::optional<std::chrono::milliseconds> headLimit) {
  QNetworkRequest request(url);
  for (const auto& [name, value] : headers) request.setRawHeader(name, value);
  _host = url.host();
  if (qstrcmp(method, "GET") == 0)
    _reply = _client->get(request);
  else
    _reply = _client->sendCustomRequest(request, QByteArray(method), body);
  QObject::connect(_reply, &QNetworkReply::metaDataChanged, _timer, [this]() { wake(); });
  QObject::connect(_reply, &QNetworkReply::readyRead, _timer, [this]() { wake(); });
  QObject::connect(_reply, &QNetworkReply::finished, _timer, [this]() { wake(); });
  co_await Awaiter{this, Wait::Head, headLimit};
  if (_timedOut)
    throw CloudTransportError(QStringLiteral("TimeoutError"),
                              QStringLiteral("No response within %1 s").arg(headLimit->count() / 1000.0));
  if (status() == 0) throwTransportFailure();
}

int CloudHttpExchange::status() const {
  if (!_reply) return 0;
  return _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

std::optional<QString> CloudHttpExchange::header(const QByteArray& name) const {
  if (!_reply || !_reply->hasRawHeader(name)) return std::nullopt;
  return QString::fromUtf8(_reply->rawHeader(name));
}

QCoro::Task<std::optional<QByteArray>> CloudHttpExchange::nextPiece(
    std::optional<std::chrono::milliseconds> idleLimit) {
  co_await Awaiter{this, Wait::Piece, idleLimit};
  if (_timedOut)
    throw CloudTransportError(QStringLiteral("TimeoutError"),
                              QStringLiteral("Timed out: no data for %1 s").arg(idleLimit->count() / 1000.0));
  if (!_reply) throwTransportFailure();
  if (_reply->bytesAvailable() > 0) co_return _reply->readAll();
  // Finished with nothing left: the end, unless the connection broke.
  if (isTransportError(_reply->error(), status() > 0)) throwTransportFailure();
  co_return std::nullopt;
}

QCoro::Task<QByteArray> CloudHttpExchange::readAll(std::optional<std::chrono::milliseconds> limit) {
  QByteArray body;
  const QDeadlineTimer deadline = limit ? QDeadlineTimer(*limit) : QDeadlineTimer(QDeadlineTimer::Forever);
  while (_reply && !_reply->isFinished()) {
    body += _reply->readAll();
    std::optional<std::chrono::milliseconds> remaining;
    if (limit) remaining = std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime()));
    co_await Awaiter{this, Wait::Finished, remaining};
    if (_timedOut)
      throw CloudTransportError(QStringLiteral("TimeoutError"),
                                QStringLiteral("Timed out after %1 s").arg(limit->count() / 1000.0));
  }
  if (!_reply) throwTransportFailure();
  body += _reply->readAll();
  if (isTransportError(_reply->error(), status() > 0)) throwTransportFailure();
  co_return body;
}

namespace {
// Bytes at the end of `bytes` that start a sequence the piece does not finish.
int unfinishedTail(const QByteArray& bytes) {
  const int n = int(bytes.size());
  for (int back = 1; back <= 3 && back <= n; ++back) {
    const auto c = uchar(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    int need = 1;
    if ((c & 0xE0) == 0xC0)
      need = 2;
    else if ((c & 0xF0) == 0xE0)
      need = 3;
    else if ((c & 0xF8) == 0xF0)
      need = 4;
    return need > back ? back : 0;
  }
  return 0;
}
}  // namespace

void Utf8LineReader::feed(const QByteArray& piece, QList<QString>& lines) {
  QByteArray bytes = _pending.isEmpty() ? piece : _pending + piece;
  const int tail = unfinishedTail(bytes);
  _pending = bytes.right(tail);
  bytes.chop(tail);
  if (!QUtf8StringView(bytes).isValidUtf8())
    throw CloudTransportError(QStringLiteral("FormatError"), QStringLiteral("Malformed UTF-8 in the response body"));
  const QString text = QString::fromUtf8(bytes);
  qsizetype start = 0;
  for (qsizetype cut = text.indexOf(QLatin1Char('\n')); cut >= 0; cut = text.indexOf(QLatin1Char('\n'), start)) {
    if (_line.isEmpty()) {
      lines.append(text.mid(start, cut - start));
    } else {
      _line += QStringView(text).mid(start, cut - start);
      lines.append(std::move(_line));
      _line.clear();
    }
    start = cut + 1;
  }
  _line += QStringView(text).mid(start);
}

void Utf8LineReader::finish() const {
  if (!_pending.isEmpty())
    throw CloudTransportError(QStringLiteral("FormatError"), QStringLiteral("Unfinished UTF-8 sequence at the end"));
}

std::optional<QString> sseDataPayload(const QString& line) {
  static const QString prefix = QStringLiteral("data: ");
  if (!line.startsWith(prefix)) return std::nullopt;
  return QStringView(line).mid(prefix.size()).trimmed().toString();
}

}  // namespace corvelle::app
