#pragma once

#include "mcp/mcp_transport.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <nlohmann/json.hpp>

#include <memory>
#include <unordered_map>

namespace corvelle::app {

struct McpClientOptions {
  QString clientName = QStringLiteral("Corvelle");
  QString clientVersion = QStringLiteral("1.2.8");
  int connectAttempts = 3;
  int retryDelayMs = 2000;
  int requestTimeoutMs = 30000;
  // The whole connection, every attempt included.
  int connectTimeoutMs = 30000;
};

struct McpToolInfo {
  QString name;
  QString description;
  nlohmann::ordered_json inputSchema;
};

struct McpContentItem {
  QString type;
  QString text;  // text items only
};

struct McpCallResult {
  QList<McpContentItem> content;
  bool isError = false;
};

namespace mcp_detail {
class PendingRequest;
}
class ToolCancelToken;

// A client of one MCP server: JSON-RPC 2.0 over a transport, the initialize handshake
// (protocol revision 2025-03-26, no client capabilities), tools/list and tools/call. A
// request that gets no answer within the request time-out fails and is cancelled on the
// server. The server's own requests are answered (ping) or refused; its notifications are
// passed on. Used through shared_ptr so that a call in flight keeps its client alive.
class McpClient : public QObject, public std::enable_shared_from_this<McpClient> {
  Q_OBJECT
 public:
  static constexpr const char* kProtocolVersion = "2025-03-26";

  ~McpClient() override;

  // Starts the transport and runs the handshake, trying up to `connectAttempts` times
  // within `connectTimeoutMs`. Throws McpClientError with the last attempt's reason, or
  // McpTimeoutError when the time ran out.
  static QCoro::Task<std::shared_ptr<McpClient>> connect(McpTransportSpec spec, McpClientOptions options = {});

  // Every tool, following the server's pages.
  QCoro::Task<QList<McpToolInfo>> listTools();
  // A failed tool comes back as a result with isError set; a protocol failure throws.
  // `cancel` (a tool call's token) ends the wait and cancels the request on the server.
  QCoro::Task<McpCallResult> callTool(QString name, nlohmann::ordered_json arguments, int timeoutMs = -1,
                                      std::shared_ptr<ToolCancelToken> cancel = nullptr);
  // One request; the result object, or McpClientError (McpTimeoutError after the time-out,
  // which is the options' request time-out unless `timeoutMs` is given).
  QCoro::Task<nlohmann::ordered_json> request(QString method, nlohmann::ordered_json params, int timeoutMs = -1,
                                              std::shared_ptr<ToolCancelToken> cancel = nullptr);
  void notify(const QString& method, const nlohmann::ordered_json& params);

  void disconnect();
  bool isOpen() const { return !_closed; }
  QString serverName() const { return _serverName; }
  QString negotiatedVersion() const { return _protocolVersion; }
  qint64 processId() const { return _transport ? _transport->processId() : 0; }

 Q_SIGNALS:
  void closed(const QString& reason);
  void notificationReceived(const QString& method);

 private:
  McpClient(McpTransport* transport, McpClientOptions options);
  QCoro::Task<> initialize(int timeoutMs);
  void received(const QByteArray& text);
  void handle(const nlohmann::ordered_json& message);
  void failAll(const QString& reason);
  void failRequest(const QByteArray& message, const QString& reason);
  void sendJson(const nlohmann::ordered_json& message);

  McpTransport* _transport;
  McpClientOptions _options;
  qint64 _nextId = 1;
  std::unordered_map<qint64, std::shared_ptr<mcp_detail::PendingRequest>> _pending;
  QString _serverName;
  QString _protocolVersion;
  bool _closed = false;
};

}  // namespace corvelle::app
