#include "mcp/mcp_http_transport.h"

#include "mcp/mcp_connection_policy.h"

#include "app_services/http_client.h"

#include <QCoroSignal>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <memory>

namespace corvelle::app {

namespace {

// A stream that sends more than this without ending an event is not speaking the protocol.
constexpr qsizetype kMaxEvent = 64 * 1024 * 1024;

QString httpError(QNetworkReply* reply) {
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (status >= 400) return QStringLiteral("HTTP %1 from %2").arg(status).arg(mcpShownUrl(reply->url().toString()));
  return reply->errorString();
}

bool sameOrigin(const QUrl& a, const QUrl& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() &&
         a.port(a.scheme() == QLatin1String("https") ? 443 : 80) ==
             b.port(b.scheme() == QLatin1String("https") ? 443 : 80);
}

}  // namespace

void SseEventReader::feed(const QByteArray& bytes) {
  _lines.feed(bytes, [this](QByteArrayView text) { line(text); });
  if (_lines.restSize() + _data.size() > kMaxEvent) {
    _lines.clear();
    _data.clear();
    _hasData = false;
  }
}

void SseEventReader::line(QByteArrayView text) {
  if (text.isEmpty()) {
    if (_hasData) {
      const QString name = _event.isEmpty() ? QStringLiteral("message") : _event;
      const QByteArray data = _data;
      _event.clear();
      _data.clear();
      _hasData = false;
      _handler(name, data);
    } else {
      _event.clear();
    }
    return;
  }
  if (text.startsWith(':')) return;
  const qsizetype colon = text.indexOf(':');
  const QByteArrayView field = colon < 0 ? text : text.first(colon);
  QByteArrayView value = colon < 0 ? QByteArrayView() : text.sliced(colon + 1);
  if (value.startsWith(' ')) value = value.sliced(1);
  if (field == "event") {
    _event = QString::fromUtf8(value);
  } else if (field == "data") {
    if (_hasData) _data.append('\n');
    _data.append(value);
    _hasData = true;
  }
}

// A request to the server with the person's headers. With headers, a redirect is
// followed only on the same origin: a token never goes to another host.
QNetworkRequest serverRequest(const QUrl& url, const MCPHeaders& headers) {
  QNetworkRequest request(url);
  for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
    if (mcpHeaderProblem(it.key(), it.value()).isEmpty())
      request.setRawHeader(it.key().toLatin1(), it.value().toUtf8());
  }
  if (!headers.isEmpty())
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
  return request;
}

// ---- SSE ----

SseTransport::SseTransport(QUrl url, QObject* parent, MCPHeaders headers)
    : McpTransport(parent),
      _url(std::move(url)),
      _headers(std::move(headers)),
      _network(OllamaHttpOverrides::createHttpClient(this)),
      _reader([this](const QString& name, const QByteArray& data) { event(name, data); }) {}

SseTransport::~SseTransport() {
  _closed = true;
  if (_stream) {
    _stream->disconnect(this);
    _stream->abort();
  }
}

QCoro::Task<> SseTransport::open(int timeoutMs) {
  QNetworkRequest request = serverRequest(_url, _headers);
  request.setRawHeader("Accept", "text/event-stream");
  request.setRawHeader("Cache-Control", "no-cache");
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  _stream = _network->get(request);
  connect(_stream, &QNetworkReply::readyRead, this, [this]() {
    if (_stream) _reader.feed(_stream->readAll());
  });
  connect(_stream, &QNetworkReply::finished, this, [this]() {
    QNetworkReply* reply = _stream;
    if (!reply) return;
    const QString reason =
        reply->error() != QNetworkReply::NoError ? httpError(reply) : QStringLiteral("Server closed the event stream");
    reply->deleteLater();
    _stream = nullptr;
    fail(reason);
  });
  auto waiting = qCoro(this, &SseTransport::endpointKnown, std::chrono::milliseconds(timeoutMs));
  const auto got = co_await std::move(waiting);
  if (_endpoint.isValid()) co_return;
  if (!_openError.isEmpty()) throw McpClientError(_openError);
  if (!got) throw McpTimeoutError(QStringLiteral("No endpoint event from %1").arg(mcpShownUrl(_url.toString())));
  throw McpClientError(QStringLiteral("No endpoint event from %1").arg(mcpShownUrl(_url.toString())));
}

void SseTransport::event(const QString& name, const QByteArray& data) {
  if (_closed) return;
  if (name == QLatin1String("endpoint")) {
    const QUrl endpoint = _url.resolved(QUrl(QString::fromUtf8(data.trimmed())));
    // Messages carry tool arguments; they go only where the stream itself came from.
    if (!endpoint.isValid() || !sameOrigin(endpoint, _url)) {
      _openError = QStringLiteral("Server named an endpoint on another origin: %1").arg(endpoint.toDisplayString());
      Q_EMIT endpointKnown();
      close();
      Q_EMIT closed(_openError);
      return;
    }
    _endpoint = endpoint;
    Q_EMIT endpointKnown();
  } else if (name == QLatin1String("message")) {
    Q_EMIT messageReceived(data);
  }
}

void SseTransport::fail(const QString& reason) {
  if (_closed) return;
  _openError = reason;
  _closed = true;
  Q_EMIT endpointKnown();
  Q_EMIT closed(reason);
}

void SseTransport::send(const QByteArray& message) {
  if (_closed || !_endpoint.isValid()) {
    Q_EMIT sendFailed(message, QStringLiteral("Connection closed"));
    return;
  }
  QNetworkRequest request = serverRequest(_endpoint, _headers);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  QNetworkReply* reply = _network->post(request, message);
  connect(reply, &QNetworkReply::finished, this, [this, reply, message]() {
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError && !_closed) Q_EMIT sendFailed(message, httpError(reply));
  });
}

void SseTransport::close() {
  _closed = true;
  if (_stream) {
    QNetworkReply* stream = _stream;
    _stream = nullptr;
    stream->disconnect(this);
    stream->abort();
    stream->deleteLater();
  }
}

// ---- Streamable HTTP ----

StreamableHttpTransport::StreamableHttpTransport(QUrl url, QObject* parent, MCPHeaders headers)
    : McpTransport(parent),
      _url(std::move(url)),
      _headers(std::move(headers)),
      _network(OllamaHttpOverrides::createHttpClient(this)) {}

StreamableHttpTransport::~StreamableHttpTransport() { close(); }

QCoro::Task<> StreamableHttpTransport::open(int) { co_return; }

void StreamableHttpTransport::send(const QByteArray& message) {
  if (_closed) {
    Q_EMIT sendFailed(message, QStringLiteral("Connection closed"));
    return;
  }
  QNetworkRequest request = serverRequest(_url, _headers);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  request.setRawHeader("Accept", "application/json, text/event-stream");
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  if (!_sessionId.isEmpty()) request.setRawHeader("Mcp-Session-Id", _sessionId);
  if (!_protocolVersion.isEmpty()) request.setRawHeader("MCP-Protocol-Version", _protocolVersion.toUtf8());
  QNetworkReply* reply = _network->post(request, message);
  // An event-stream answer is read as it arrives; a JSON answer when it is complete.
  auto reader = std::make_shared<SseEventReader>([this](const QString& name, const QByteArray& data) {
    if (!_closed && name == QLatin1String("message")) Q_EMIT messageReceived(data);
  });
  connect(reply, &QNetworkReply::readyRead, this, [this, reply, reader]() {
    // The session id must be known before the first event is handed on: the answer to
    // "initialize" makes the client send its next request at once.
    keepSession(reply);
    if (reply->header(QNetworkRequest::ContentTypeHeader).toString().startsWith(QLatin1String("text/event-stream"))) {
      reader->feed(reply->readAll());
    }
  });
  connect(reply, &QNetworkReply::finished, this,
          [this, reply, message, reader]() { finished(reply, message, reader.get()); });
}

void StreamableHttpTransport::keepSession(QNetworkReply* reply) {
  const QByteArray session = reply->rawHeader("Mcp-Session-Id");
  if (!session.isEmpty() && _sessionId.isEmpty()) _sessionId = session;
}

void StreamableHttpTransport::finished(QNetworkReply* reply, const QByteArray& message, SseEventReader* reader) {
  reply->deleteLater();
  if (_closed) return;
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  keepSession(reply);
  if (reply->error() != QNetworkReply::NoError || status >= 400) {
    if (status == 404 && !_sessionId.isEmpty()) {
      // The server forgot the session (it restarted): the connection is over.
      _closed = true;
      Q_EMIT sendFailed(message, QStringLiteral("Session expired"));
      Q_EMIT closed(QStringLiteral("Session expired"));
      return;
    }
    Q_EMIT sendFailed(message, httpError(reply));
    return;
  }
  const QString type = reply->header(QNetworkRequest::ContentTypeHeader).toString();
  if (type.startsWith(QLatin1String("text/event-stream"))) {
    reader->feed(reply->readAll());
    reader->feed("\n\n");
  } else if (type.startsWith(QLatin1String("application/json"))) {
    const QByteArray body = reply->readAll();
    if (!body.trimmed().isEmpty()) Q_EMIT messageReceived(body);
  }
}

void StreamableHttpTransport::close() {
  if (_closed) return;
  _closed = true;
  if (_sessionId.isEmpty()) return;
  QNetworkRequest request = serverRequest(_url, _headers);
  request.setRawHeader("Mcp-Session-Id", _sessionId);
  if (!_protocolVersion.isEmpty()) request.setRawHeader("MCP-Protocol-Version", _protocolVersion.toUtf8());
  // The session's end is told to the server without waiting for its answer; the request
  // belongs to the shared client so it survives this transport.
  QNetworkReply* reply = httpClient().deleteResource(request);
  QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
}

}  // namespace corvelle::app
