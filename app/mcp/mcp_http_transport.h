#pragma once

#include "app_services/event_stream_lines.h"
#include "mcp/mcp_transport.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <deque>
#include <functional>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

namespace corvelle::app {

// Splits a server-sent-events byte stream into events (event name, data lines joined by
// "\n"). Bytes may arrive in any pieces. Keeps the last event id and the server's retry
// time, which a reconnection sends back and waits.
class SseEventReader {
 public:
  using Handler = std::function<void(const QString& event, const QByteArray& data)>;
  explicit SseEventReader(Handler handler) : _handler(std::move(handler)) {}
  void feed(const QByteArray& bytes);
  const QByteArray& lastEventId() const { return _lastEventId; }
  int retryMs() const { return _retryMs; }

 private:
  void line(QByteArrayView text);
  Handler _handler;
  EventStreamLines _lines;
  QString _event;
  QByteArray _data;
  bool _hasData = false;
  QByteArray _idBuffer;
  QByteArray _lastEventId;
  int _retryMs = 0;
};

// The older HTTP transport: a long-lived GET stream of server-sent events whose first
// "endpoint" event names where to POST messages; replies come back on the stream. The
// endpoint must be on the same origin as the stream. When the server ends the stream, the
// transport opens it again with the last event id (a few times); when that fails it closes.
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
  void startStream();
  void streamEnded();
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
  int _reconnects = 0;  // in a row, without an event in between
  // When the stream was opened again, over the last window.
  static constexpr int kMaxReopens = 10;
  static constexpr qint64 kReopenWindowMs = 60'000;
  static constexpr int kMinReopenWaitMs = 250;
  std::deque<qint64> _reopens;
  QElapsedTimer _clock;
};

// Streamable HTTP: each message is a POST; the answer is JSON or a short event stream.
// The session id the server hands out with the handshake goes with every later request,
// and closing the transport ends the session with a DELETE. An event stream that ends
// before the request's answer is resumed with a GET carrying Last-Event-ID (a few times);
// when it cannot be, the request fails at once instead of waiting for its time-out.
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

 public:
  struct PostStream;

 private:
  void keepSession(QNetworkReply* reply);
  void finished(QNetworkReply* reply, const QByteArray& message, const std::shared_ptr<PostStream>& stream);
  void resume(const QByteArray& message, const std::shared_ptr<PostStream>& stream, int attempt);

  QUrl _url;
  MCPHeaders _headers;
  QNetworkAccessManager* _network;
  QByteArray _sessionId;
  QString _protocolVersion;
  bool _closed = false;
  QList<QPointer<QNetworkReply>> _resumes;
};

}  // namespace corvelle::app
