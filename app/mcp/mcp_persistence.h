#pragma once

#include "mcp/mcp_server_config.h"

#include <QList>

#include <memory>
#include <optional>
#include <stdexcept>

namespace corvelle::app {

// Where the environment values of MCP servers (API keys, tokens) are kept: never in the
// preferences text. The default is the app's credential store.
class MCPSecretStore {
 public:
  virtual ~MCPSecretStore() = default;
  // None when absent or unreadable.
  virtual std::optional<QString> read(const QString& key) = 0;
  virtual bool write(const QString& key, const QString& value) = 0;
  virtual void remove(const QString& key) = 0;
  // False while the store cannot be read or written (every read then answers none).
  virtual bool reachable() { return true; }

  static MCPSecretStore& instance();
  // Tests put a fake here; nullptr restores the credential store.
  static void setInstance(std::unique_ptr<MCPSecretStore> store);
};

// A save refused because the secret store cannot be reached: what was not saved is still
// the caller's, and saving again once the store answers loses nothing.
class MCPSaveRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The configurations as one JSON array under "mcp_server_configs"; each environment value
// under its own secret "mcp_env_" + id + "_" + name, with the names of a server's values
// listed in the preference "mcp_env_keys_" + id (the secret store cannot list its entries).
// A stored text that cannot be read is kept aside under "mcp_server_configs_unreadable"
// before anything is saved over it; when even that copy fails, saving is refused.
class MCPPersistence {
 public:
  static constexpr const char* kConfigsKey = "mcp_server_configs";

  static QString envEntryKey(const QString& serverId, const QString& name);
  static QString envIndexKey(const QString& serverId);
  // The secret holding a server's headers as one JSON object; the stored configuration
  // only says it has some ("hasSecureHeaders").
  static QString headersEntryKey(const QString& serverId);

  // Never throws: an absent or unreadable text gives an empty list.
  static QList<MCPServerConfig> loadServerConfigs();
  // Throws std::runtime_error when the preference text cannot be written (or must not be,
  // because an unreadable text could not be kept aside, or the secret store cannot be
  // reached, MCPSaveRefused: the secrets would then read as absent and be removed); a
  // failing secret write is skipped.
  static void saveServerConfigs(const QList<MCPServerConfig>& configs);
  static void deleteServerConfig(const QString& serverId);
  // Removes every environment secret and the headers of the server; failures are ignored.
  static void deleteServerEnv(const QString& serverId);
};

}  // namespace corvelle::app
