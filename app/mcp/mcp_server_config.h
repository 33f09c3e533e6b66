#pragma once

#include <QDateTime>
#include <QMap>
#include <QString>
#include <QStringList>

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <stdexcept>

namespace corvelle::app {

// Stored by name; the order is the order of the transport choice on the servers page.
enum class MCPTransportType { stdio, sse, http };

enum class MCPServerStatus { disconnected, connecting, connected, error, requiresConfiguration };

QString mcpTransportName(MCPTransportType type);  // "stdio", "sse", "http"
std::optional<MCPTransportType> mcpTransportFromName(const QString& name);
QString mcpStatusName(MCPServerStatus status);  // "connected", ...

using MCPEnv = QMap<QString, QString>;
// Header name to value, sent with every request to a remote server (an Authorization
// token, so it need not travel in the address).
using MCPHeaders = QMap<QString, QString>;

// Why a header cannot be sent: a name that is no HTTP token or one the transport sets
// itself, a value with a line break. Empty when it can.
QString mcpHeaderProblem(const QString& name, const QString& value);

// One MCP server as the person configured it. Two configurations are the same server
// when their ids match; no other field takes part.
struct MCPServerConfig {
  QString id;
  QString name;
  QString description;
  MCPTransportType transportType = MCPTransportType::stdio;
  std::optional<QString> command;
  std::optional<QStringList> arguments;
  std::optional<QString> url;
  std::optional<MCPEnv> env;
  // sse and http only. Kept in the credential store, never in toJson.
  MCPHeaders headers;
  QStringList requiredEnvKeys;
  bool enabled = true;
  QString iconEmoji = QStringLiteral("🔌");
  std::optional<QString> category;
  bool isPreset = false;
  bool isTemplate = false;
  std::optional<QString> docsUrl;

  bool isFullyConfigured() const;
  QStringList missingEnvKeys() const;
  // A copy whose env is the old env (if any) overlaid by `values`; always has an env map.
  MCPServerConfig copyWithEnv(const MCPEnv& values) const;

  // The stored object without the keychain step: absent values are JSON null. Headers
  // are left out (see MCPPersistence).
  nlohmann::ordered_json toJson() const;
  // Throws std::invalid_argument for a missing required key or an unknown transport.
  static MCPServerConfig fromJson(const nlohmann::ordered_json& json);

  QString toString() const;
  bool operator==(const MCPServerConfig& other) const { return id == other.id; }
};

// The run-time state of one server; replaced whole on every change.
struct MCPConnectionState {
  QString serverId;
  MCPServerStatus status = MCPServerStatus::disconnected;
  std::optional<QString> errorMessage;
  std::optional<QDateTime> lastConnected;
  std::optional<QDateTime> lastError;
  int reconnectAttempts = 0;
  QStringList availableTools;
  std::optional<QDateTime> toolsDiscoveredAt;

  struct Changes {
    std::optional<QString> errorMessage;
    std::optional<QDateTime> lastConnected;
    std::optional<QDateTime> lastError;
    std::optional<int> reconnectAttempts;
    std::optional<QStringList> availableTools;
    std::optional<QDateTime> toolsDiscoveredAt;
    bool clearError = false;
  };
  MCPConnectionState copyWith(MCPServerStatus newStatus, const Changes& changes) const;
  MCPConnectionState copyWith(MCPServerStatus newStatus) const { return copyWith(newStatus, Changes()); }
  QString toString() const;
};

class MCPException : public std::runtime_error {
 public:
  MCPException(const char* type, const QString& message)
      : std::runtime_error((QString::fromLatin1(type) + QStringLiteral(": ") + message).toStdString()),
        _message(message) {}
  const QString& message() const { return _message; }
  // "<type>: <message>", the form people read.
  QString toString() const { return QString::fromStdString(what()); }

 private:
  QString _message;
};

class MCPServerNotFoundException : public MCPException {
 public:
  explicit MCPServerNotFoundException(const QString& message) : MCPException("MCPServerNotFoundException", message) {}
};

class MCPConfigurationException : public MCPException {
 public:
  explicit MCPConfigurationException(const QString& message) : MCPException("MCPConfigurationException", message) {}
};

}  // namespace corvelle::app
