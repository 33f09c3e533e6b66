#pragma once

#include "mcp/mcp_server_config.h"

#include <QByteArray>
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QUrl>

#include <stdexcept>

namespace corvelle::app {

// A failure of the MCP client: the server could not be reached, closed, answered with an
// error or did not answer in time.
class McpClientError : public std::runtime_error {
 public:
  explicit McpClientError(const QString& message) : std::runtime_error(message.toStdString()), _message(message) {}
  const QString& message() const { return _message; }

 private:
  QString _message;
};

class McpTimeoutError : public McpClientError {
 public:
  using McpClientError::McpClientError;
};

// How to reach one server.
struct McpTransportSpec {
  MCPTransportType type = MCPTransportType::stdio;
  QString program;  // stdio: absolute path of the program to start
  QStringList arguments;
  MCPEnv env;  // stdio: added to the app's own environment
  QString workingDirectory;
  QUrl url;            // sse and http
  MCPHeaders headers;  // sse and http: sent with every request
};

// Carries JSON-RPC messages to and from one server. Messages are whole JSON texts; the
// transport frames them. After `closed` it sends nothing more.
class McpTransport : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // Makes the connection usable for sending; throws McpClientError.
  virtual QCoro::Task<> open(int timeoutMs) = 0;
  virtual void send(const QByteArray& message) = 0;
  virtual void close() = 0;
  // Told by the client once the handshake agreed on a protocol revision.
  virtual void setProtocolVersion(const QString&) {}
  virtual qint64 processId() const { return 0; }

 Q_SIGNALS:
  void messageReceived(const QByteArray& message);
  // A message that could not be delivered, with the reason (its request fails at once).
  void sendFailed(const QByteArray& message, const QString& error);
  void closed(const QString& reason);
};

// A local program: one JSON text a line on its standard input and output. What it writes
// to its error output is kept (the last few kilobytes) to explain a failed start.
class StdioTransport : public McpTransport {
  Q_OBJECT
 public:
  explicit StdioTransport(McpTransportSpec spec, QObject* parent = nullptr);
  ~StdioTransport() override;
  QCoro::Task<> open(int timeoutMs) override;
  void send(const QByteArray& message) override;
  void close() override;
  qint64 processId() const override;

 private:
  void readOutput();
  void finished(int exitCode, QProcess::ExitStatus status);
  QString stderrTail() const;

  McpTransportSpec _spec;
  QProcess* _process = nullptr;
  QByteArray _buffer;
  QByteArray _stderr;
  bool _closed = false;
};

McpTransport* createMcpTransport(const McpTransportSpec& spec, QObject* parent);

}  // namespace corvelle::app
