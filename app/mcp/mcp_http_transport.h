#pragma once

#include "app_services/event_stream_lines.h"
#include "mcp/mcp_transport.h"

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;

namespace corvelle::app {

// Splits a server-sent-events byte stream into events (event name, data lines joined by
// "\n"). Bytes may arrive in any pieces.
class SseEventReader {
 public:
  using Handler = std::function<void(const QString& event, const QByteArray& data)>;
  explicit SseEventReader(Handler handler) : _handler(std::move(handler)) {}
  void feed(const QByteArray& bytes);

 private:
  void line(QByteArrayView text);
  Handler _handler;
  EventStreamLines _lines;
  QString _event;
  QByteArray _data;
  bool _hasData = false;
};

// The older HTTP transport: a long-lived GET stream of server-sent events whose first
// "endpoint" event names where to POST messages; replies come back on the stream. The
// endpoint must be on the same origin as the stream.
class SseTransport : public McpTransport {
  Q_OBJECT
 public:
  explicit SseTransport(QUrl url, QObject* parent = nullptr, MCPHeaders headers = {});
  ~SseTransport() override;
  QCoro::Task<> open(int timeoutMs) override;
  void send(const QByteArray& message) override;
  void close() override;

 Q_SIGNALS:
  void endpointKnown();

 private:
  void event(const QString& name, const QByteArray& data);
  void fail(const QString& reason);

  QUrl _url;
  MCPHeaders _headers;
  QUrl _endpoint;
  QNetworkAccessManager* _network;
  QPointer<QNetworkReply> _stream;
  SseEventReader _reader;
  QString _openError;
  bool _closed = false;
};

// Streamable HTTP: each message is a POST; the answer is JSON or a short event stream.
// The session id the server hands out with the handshake goes with every later request,
// and closing the transport ends the session with a DELETE.
class StreamableHttpTransport : public McpTransport {
  Q_OBJECT
 public:
  explicit StreamableHttpTransport(QUrl url, QObject* parent = nullptr, MCPHeaders headers = {});
  ~StreamableHttpTransport() override;
  QCoro::Task<> open(int timeoutMs) override;
  void send(const QByteArray& message) override;
  void close() override;
  void setProtocolVersion(const QString& version) override { _protocolVersion = version; }
  QByteArray sessionId() const { return _sessionId; }

 private:
  void keepSession(QNetworkReply* reply);
  void finished(QNetworkReply* reply, const QByteArray& message, SseEventReader* reader);

  QUrl _url;
  MCPHeaders _headers;
  QNetworkAccessManager* _network;
  QByteArray _sessionId;
  QString _protocolVersion;
  bool _closed = false;
};

}  // namespace corvelle::app
