/*
 * Sends requests to self-hosted servers on top of ReplyStream and reports failures as
 * ServerHttpError. serverRequest is the one-shot form: it opens a ServerStream, waits for the
 * head, then reads the body within what is left of a single time limit.
 */
#include "servers/server_http.h"

#include "app_services/http_client.h"

#include <QDeadlineTimer>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace corvelle::app {

namespace {
// Keeps fractions: 1500 ms reads "1.5" and 10000 ms reads "10".
QString seconds(std::chrono::milliseconds ms) { return QString::number(ms.count() / 1000.0); }
}  // namespace

// Returns a mutable reference, so a change applies to later readers in the whole process.
ServerWireLimits& serverWireLimits() {
  static ServerWireLimits limits;
  return limits;
}

QString serverBase(const QString& host) {
  QString base = host.trimmed();
  if (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return base;
}

ServerStream::ServerStream(QNetworkAccessManager* client) : ReplyStream(client ? client : &httpClient()) {}

void ServerStream::throwTimedOut(Wait wait, std::chrono::milliseconds limit) const {
  // A piece limit concerns a gap between data, so its text differs from that of an overall limit;
  // both set timedOut.
  if (wait == Wait::Piece)
    throw ServerHttpError(QStringLiteral("TimeoutException: no data for %1 s").arg(seconds(limit)), true);
  throw ServerHttpError(QStringLiteral("TimeoutException after %1 s").arg(seconds(limit)), true);
}

void ServerStream::throwFailure() const {
  const QNetworkReply* reply = this->reply();
  // Without a reply object there is no error string to read, hence the fixed text.
  if (!reply) throw ServerHttpError(QStringLiteral("Connection closed"));
  throw ServerHttpError(reply->errorString(), reply->error() == QNetworkReply::TimeoutError);
}

QCoro::Task<> ServerStream::send(QByteArray method, QUrl url, HeaderMap headers, QByteArray body,
                                 std::optional<std::chrono::milliseconds> headLimit) {
  QNetworkRequest request(url);
  // A redirect comes back as its own 3xx status, which callers that test for 200 treat as a
  // failure.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  for (auto it = headers.cbegin(); it != headers.cend(); ++it)
    request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
  auto sending = sendRequest(method, request, body, headLimit);
  co_await std::move(sending);
}

QCoro::Task<ServerResponse> serverRequest(QByteArray method, QUrl url, HeaderMap headers, QByteArray body,
                                          std::chrono::milliseconds limit, QNetworkAccessManager* client) {
  ServerStream stream(client);
  // Started before sending so that head and body share one limit: with 5000 ms and a head after
  // 1200 ms, 3800 ms remain for the body. The floor of 1 keeps a spent deadline from passing zero
  // on.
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
