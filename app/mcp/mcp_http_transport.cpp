#include "mcp/mcp_http_transport.h"

#include "mcp/mcp_connection_policy.h"

#include "app_services/http_client.h"

#include <QCoroSignal>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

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
    _lastEventId = _idBuffer;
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
  } else if (field == "id") {
    if (!value.contains('\0') && value.size() <= 1024) _idBuffer = value.toByteArray();
  } else if (field == "retry") {
    bool ok = false;
    const int ms = QByteArray(value.data(), value.size()).toInt(&ok);
    if (ok && ms >= 0) _retryMs = ms;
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
      _reader([this](const QString& name, const QByteArray& data) { event(name, data); }) {
  _clock.start();
}

SseTransport::~SseTransport() {
  _closed = true;
  if (_stream) {
    _stream->disconnect(this);
    _stream->abort();
  }
}

void SseTransport::startStream() {
  QNetworkRequest request = serverRequest(_url, _headers);
  request.setRawHeader("Accept", "text/event-stream");
  request.setRawHeader("Cache-Control", "no-cache");
  if (!_reader.lastEventId().isEmpty()) request.setRawHeader("Last-Event-ID", _reader.lastEventId());
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  _stream = _network->get(request);
  connect(_stream, &QNetworkReply::readyRead, this, [this]() {
    if (_stream) _reader.feed(_stream->readAll());
  });
  connect(_stream, &QNetworkReply::finished, this, &SseTransport::streamEnded);
}

void SseTransport::streamEnded() {
  QNetworkReply* reply = _stream;
  if (!reply) return;
  const bool cleanEnd =
      reply->error() == QNetworkReply::NoError || reply->error() == QNetworkReply::RemoteHostClosedError;
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const QString reason = reply->error() != QNetworkReply::NoError && !(cleanEnd && status == 200)
                             ? httpError(reply)
                             : QStringLiteral("Server closed the event stream");
  reply->deleteLater();
  _stream = nullptr;
  // A stream that was open (its endpoint known) and ended is opened again, as event streams
  // are: answers still owed arrive on the new one. Refused or failed reconnections close.
  if (_closed || !_endpoint.isValid() || !cleanEnd || status != 200 || _reconnects >= 3) {
    fail(reason);
    return;
  }
  // A server may send a message before each end, which counts as progress: all the reopens of
  // a while are bounded too, and the calls still owed fail now instead of at their time-outs.
  const qint64 now = _clock.elapsed();
  while (!_reopens.empty() && now - _reopens.front() > kReopenWindowMs) _reopens.pop_front();
  if (int(_reopens.size()) >= kMaxReopens) {
    fail(QStringLiteral("The server ended the event stream before answering"));
    return;
  }
  _reopens.push_back(now);
  ++_reconnects;
  // Never at once, whatever `retry` the server asked for.
  const int wait = std::max(kMinReopenWaitMs, std::min(_reader.retryMs(), 3000) + 100 * (_reconnects - 1));
  QTimer::singleShot(wait, this, [this]() {
    if (!_closed) startStream();
  });
}

QCoro::Task<> SseTransport::open(int timeoutMs) {
  startStream();
  auto waiting = qCoro(this, &SseTransport::endpointKnown, std::chrono::milliseconds(timeoutMs));
  const auto got = co_await std::move(waiting);
  if (_endpoint.isValid()) co_return;
  if (!_openError.isEmpty()) throw McpClientError(_openError);
  if (!got) throw McpTimeoutError(QStringLiteral("No endpoint event from %1").arg(mcpShownUrl(_url.toString())));
  throw McpClientError(QStringLiteral("No endpoint event from %1").arg(mcpShownUrl(_url.toString())));
}

void SseTransport::event(const QString& name, const QByteArray& data) {
  if (_closed) return;
  // Only a message is progress: every reopened stream names its endpoint again, and a server
  // that ends each stream after that would otherwise be reopened without end.
  if (name != QLatin1String("endpoint")) _reconnects = 0;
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

namespace {

// The id of a JSON-RPC request (a message with a method and an id), as its JSON text; empty
// for notifications and answers.
QByteArray requestIdOf(const QByteArray& message) {
  const auto j = nlohmann::json::parse(message.constData(), message.constData() + message.size(), nullptr, false);
  if (!j.is_object() || !j.contains("method") || !j.contains("id") || j["id"].is_null()) return {};
  return QByteArray::fromStdString(j["id"].dump());
}

// Whether `data` is the answer (a result or an error) to the request `id`.
bool answers(const QByteArray& data, const QByteArray& id) {
  const auto j = nlohmann::json::parse(data.constData(), data.constData() + data.size(), nullptr, false);
  const auto one = [&id](const nlohmann::json& m) {
    return m.is_object() && m.contains("id") && !m.contains("method") &&
           QByteArray::fromStdString(m["id"].dump()) == id;
  };
  if (j.is_array()) {
    for (const auto& m : j)
      if (one(m)) return true;
    return false;
  }
  return one(j);
}

}  // namespace

// One POST's event stream (and the streams that resume it): its events and whether the
// request's answer has come.
struct StreamableHttpTransport::PostStream {
  PostStream(StreamableHttpTransport* owner, QByteArray id)
      : requestId(std::move(id)), reader([this, owner](const QString& name, const QByteArray& data) {
          if (owner->_closed || name != QLatin1String("message")) return;
          if (!requestId.isEmpty() && answers(data, requestId)) answered = true;
          Q_EMIT owner->messageReceived(data);
        }) {}
  bool awaiting() const { return !requestId.isEmpty() && !answered; }

  QByteArray requestId;
  bool answered = false;
  SseEventReader reader;
};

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
  auto stream = std::make_shared<PostStream>(this, requestIdOf(message));
  connect(reply, &QNetworkReply::readyRead, this, [this, reply, stream]() {
    // The session id must be known before the first event is handed on: the answer to
    // "initialize" makes the client send its next request at once.
    keepSession(reply);
    if (reply->header(QNetworkRequest::ContentTypeHeader).toString().startsWith(QLatin1String("text/event-stream"))) {
      stream->reader.feed(reply->readAll());
    }
  });
  connect(reply, &QNetworkReply::finished, this,
          [this, reply, message, stream]() { finished(reply, message, stream); });
}

void StreamableHttpTransport::keepSession(QNetworkReply* reply) {
  const QByteArray session = reply->rawHeader("Mcp-Session-Id");
  if (!session.isEmpty() && _sessionId.isEmpty()) _sessionId = session;
}

void StreamableHttpTransport::finished(QNetworkReply* reply, const QByteArray& message,
                                       const std::shared_ptr<PostStream>& stream) {
  reply->deleteLater();
  if (_closed) return;
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  keepSession(reply);
  const QString type = reply->header(QNetworkRequest::ContentTypeHeader).toString();
  const bool eventStream = type.startsWith(QLatin1String("text/event-stream"));
  // An event stream that the server (or the way) ended early is no failure yet: its answer
  // may still come on a resumed stream.
  if (eventStream && status == 200 &&
      (reply->error() == QNetworkReply::NoError || reply->error() == QNetworkReply::RemoteHostClosedError)) {
    stream->reader.feed(reply->readAll());
    stream->reader.feed("\n\n");
    if (stream->awaiting()) resume(message, stream, 0);
    return;
  }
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
  if (type.startsWith(QLatin1String("application/json"))) {
    const QByteArray body = reply->readAll();
    if (!body.trimmed().isEmpty()) Q_EMIT messageReceived(body);
  }
}

void StreamableHttpTransport::resume(const QByteArray& message, const std::shared_ptr<PostStream>& stream,
                                     int attempt) {
  if (_closed) return;
  // Without an event id the server cannot say where to go on from; after a few tries it
  // evidently will not answer. Either way the request ends now.
  if (stream->reader.lastEventId().isEmpty() || attempt >= 3) {
    Q_EMIT sendFailed(message, QStringLiteral("The server ended the event stream before answering"));
    return;
  }
  const int wait = std::min(stream->reader.retryMs(), 3000) + 100 * attempt;
  QTimer::singleShot(wait, this, [this, message, stream, attempt]() {
    if (_closed) return;
    QNetworkRequest request = serverRequest(_url, _headers);
    request.setRawHeader("Accept", "text/event-stream");
    request.setRawHeader("Last-Event-ID", stream->reader.lastEventId());
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    if (!_sessionId.isEmpty()) request.setRawHeader("Mcp-Session-Id", _sessionId);
    if (!_protocolVersion.isEmpty()) request.setRawHeader("MCP-Protocol-Version", _protocolVersion.toUtf8());
    QNetworkReply* reply = _network->get(request);
    _resumes.removeAll(nullptr);
    _resumes.append(reply);
    connect(reply, &QNetworkReply::readyRead, this, [reply, stream]() {
      if (!reply->header(QNetworkRequest::ContentTypeHeader).toString().startsWith(QLatin1String("text/event-stream")))
        return;
      stream->reader.feed(reply->readAll());
      // The answer came: this stream has done its work.
      if (!stream->awaiting()) reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, message, stream, attempt]() {
      reply->deleteLater();
      _resumes.removeAll(reply);
      if (_closed || !stream->awaiting()) return;
      const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      const bool eventStream =
          reply->header(QNetworkRequest::ContentTypeHeader).toString().startsWith(QLatin1String("text/event-stream"));
      if (status != 200 || !eventStream ||
          (reply->error() != QNetworkReply::NoError && reply->error() != QNetworkReply::RemoteHostClosedError)) {
        Q_EMIT sendFailed(message, status == 405 || status == 0 || eventStream
                                       ? QStringLiteral("The server ended the event stream before answering")
                                       : httpError(reply));
        return;
      }
      stream->reader.feed(reply->readAll());
      stream->reader.feed("\n\n");
      if (stream->awaiting()) resume(message, stream, attempt + 1);
    });
  });
}

void StreamableHttpTransport::close() {
  for (const QPointer<QNetworkReply>& reply : std::exchange(_resumes, {})) {
    if (reply) {
      reply->disconnect(this);
      reply->abort();
      reply->deleteLater();
    }
  }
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
