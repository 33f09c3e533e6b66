#pragma once

#include "mcp/mcp_client.h"
#include "mcp/mcp_server_config.h"

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>

namespace corvelle::app {

// One tool of a server as the app's tool list sees it.
struct MCPToolRecord {
  QString name;  // "mcp__" + server id + "__" + the server's name for it
  QString description;
  nlohmann::ordered_json parameters;
  QString icon;
  QString serverId;
  QString serverToolName;
  QString toString() const;
};

// The outcome of one tool call on a server.
struct MCPToolOutcome {
  QString toolName;  // the server's name of the tool
  nlohmann::ordered_json arguments;
  QString result;
  bool success = true;
  std::optional<QString> error;
  QDateTime timestamp;
};

// Where discovered tools go: the app's tool registry, through an adapter that start-up
// installs. Without one the tools are only listed in the server states.
class MCPToolSink {
 public:
  virtual ~MCPToolSink() = default;
  virtual void registerTool(const MCPToolRecord& tool) = 0;
  virtual void removeTool(const QString& name) = 0;
  virtual bool hasTool(const QString& name) const = 0;
};

// Owns the MCP servers: their configurations and states, one client a server, the tools
// they offer, calls of those tools, a health probe every five minutes and a bounded number
// of reconnects after failures. Every state change is published on `stateChanged`.
// UI thread only.
class MCPManager : public QObject {
  Q_OBJECT
 public:
  struct Timing {
    int connectMs = 30000;
    int callMs = 30000;
    int probeMs = 10000;
    int healthIntervalMs = 300000;
    int reconnectStepMs = 5000;
  };
  // Runs `action` after `delayMs`; replaceable so tests can see and fire reconnects.
  using Scheduler = std::function<void(int delayMs, std::function<void()> action)>;

  static constexpr int kResultLimit = 8000;
  static constexpr int kMaxReconnectAttempts = 3;

  static MCPManager& instance();

  explicit MCPManager(QObject* parent = nullptr);
  ~MCPManager() override;

  void setToolSink(MCPToolSink* sink) { _sink = sink; }
  void setTiming(const Timing& timing) { _timing = timing; }
  void setClientOptions(const McpClientOptions& options) { _clientOptions = options; }
  void setScheduler(Scheduler scheduler) { _scheduler = std::move(scheduler); }
  void setClock(std::function<QDateTime()> clock) { _clock = std::move(clock); }

  QCoro::Task<> initialize();
  // Throws MCPServerNotFoundException and MCPConfigurationException (missing values);
  // every other failure gives false and leaves the reason in the state.
  QCoro::Task<bool> connectServer(QString serverId);
  QCoro::Task<> disconnectServer(QString serverId);
  // Adds or replaces a configuration and saves all; a replaced server is disconnected first.
  QCoro::Task<> addServer(MCPServerConfig config);
  QCoro::Task<> removeServer(QString serverId);
  // Throws what connectServer throws when it has to connect first; otherwise never fails.
  QCoro::Task<MCPToolOutcome> executeTool(QString serverId, QString toolName, nlohmann::ordered_json arguments,
                                          std::shared_ptr<ToolCancelToken> cancel = nullptr);

  QList<MCPServerConfig> servers() const;
  std::optional<MCPConnectionState> state(const QString& serverId) const;
  int totalToolCount() const;
  int connectedServerCount() const;
  bool isInitialized() const { return _initialized; }

  // Stdio servers start only after the person saw the exact command and agreed; a
  // changed command must be agreed to again.
  static QString commandLine(const MCPServerConfig& config);
  bool needsCommandApproval(const QString& serverId) const;
  void approveCommand(const QString& serverId);

  // An id for a custom server of this name that no configured server uses yet.
  QString uniqueCustomId(const QString& name) const;

  // One round of health probes (the timer calls it).
  QCoro::Task<> runHealthCheck();

  // The text handed to models: the text items joined, cut after kResultLimit characters.
  static QString resultText(const McpCallResult& result);
  // The server's input schema reduced to type, properties and required.
  static nlohmann::ordered_json convertSchema(const nlohmann::ordered_json& schema);

 Q_SIGNALS:
  void stateChanged(const MCPConnectionState& state);
  // A connection attempt of the server ended, whatever its outcome.
  void connectAttemptEnded(const QString& serverId);

 private:
  QCoro::Task<bool> connectNow(QString serverId, MCPServerConfig config);
  QCoro::Task<> discoverTools(QString serverId, std::shared_ptr<McpClient> client);
  McpTransportSpec transportFor(const MCPServerConfig& config) const;
  void handleConnectionError(const QString& serverId, const QString& message);
  void setState(const QString& serverId, MCPServerStatus status, MCPConnectionState::Changes changes = {});
  void dropClient(const QString& serverId);
  void startHealthChecks();
  void save();
  QDateTime now() const { return _clock ? _clock() : QDateTime::currentDateTime(); }

  QHash<QString, std::shared_ptr<McpClient>> _clients;
  QList<QString> _order;  // configuration order
  QHash<QString, MCPServerConfig> _configs;
  QHash<QString, MCPConnectionState> _states;
  QHash<QString, QStringList> _toolNames;
  QHash<QString, int> _generation;  // bumped when a server is disconnected, replaced or removed
  QSet<QString> _connecting;
  QTimer* _healthTimer = nullptr;
  bool _initialized = false;
  bool _healthRunning = false;
  MCPToolSink* _sink = nullptr;
  Timing _timing;
  McpClientOptions _clientOptions;
  Scheduler _scheduler;
  std::function<QDateTime()> _clock;
};

}  // namespace corvelle::app
