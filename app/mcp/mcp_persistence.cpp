/*
 * Stores the list of server configurations as one JSON text in the preferences, while environment
 * values and headers go to a secret store under keys derived from the server id. Saving replaces
 * the environment values with a flag and notes their names in a per-server index; loading follows
 * the flags and index to put the values back. A text that fails to load is copied to a spare key,
 * and if even that fails, a process-wide flag makes later saves throw until a load succeeds.
 * Deleting a server runs through load and save, then clears its secrets.
 */
#include "mcp/mcp_persistence.h"

#include "app_services/secure_storage_manager.h"
#include "platform/preferences.h"

#include <QDebug>

#include <nlohmann/json.hpp>

namespace corvelle::app {

using json = nlohmann::ordered_json;
using platform::Preferences;

namespace {

// Adapts the static credential functions to the store interface and turns exceptions from writing
// into a false result, so that a save can log the one value and carry on.
class CredentialSecretStore : public MCPSecretStore {
 public:
  std::optional<QString> read(const QString& key) override { return SecureStorageManager::get(key); }
  bool write(const QString& key, const QString& value) override {
    try {
      SecureStorageManager::set(key, value);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  void remove(const QString& key) override { SecureStorageManager::remove(key); }
  bool reachable() override { return SecureStorageManager::reachable(); }
};

// The single slot behind instance() and setInstance(), built on first use so it does not depend on
// static initialisation order.
std::unique_ptr<MCPSecretStore>& storeSlot() {
  static std::unique_ptr<MCPSecretStore> store;
  return store;
}

// Set when a text that could not be read could not be kept aside either: saving would
// destroy the only copy.
bool& savingBlocked() {
  static bool blocked = false;
  return blocked;
}

// Returns true when the text is held under some spare key. Keys are tried in order, so if
// "_unreadable" already holds a different text, the copy goes to "_unreadable_2".
bool keepUnreadable(const QString& text) {
  auto& prefs = Preferences::instance();
  const QString base = QString::fromLatin1(MCPPersistence::kConfigsKey) + QStringLiteral("_unreadable");
  QString aside = base;
  for (int i = 2;; ++i) {
    const auto held = prefs.getString(aside);
    // A key counts as free only if it is absent altogether; one holding something other than a
    // string is passed over, not overwritten.
    if (!held && !prefs.containsKey(aside)) break;
    // The same damaged text is met again on each load, so an equal copy ends the search instead of
    // adding another.
    if (held && *held == text) return true;
    aside = base + QStringLiteral("_%1").arg(i);
  }
  if (prefs.setString(aside, text)) {
    qWarning().noquote() << "MCPPersistence: could not read the stored servers - kept the text as" << aside;
    return true;
  }
  qWarning().noquote() << "MCPPersistence: could not read the stored servers and could not keep a copy";
  return false;
}

}  // namespace

MCPSecretStore& MCPSecretStore::instance() {
  auto& slot = storeSlot();
  if (!slot) slot = std::make_unique<CredentialSecretStore>();
  return *slot;
}

// Destroys the previous store, so references obtained from instance() earlier become invalid.
// Passing null makes the next instance() call create the default store.
void MCPSecretStore::setInstance(std::unique_ptr<MCPSecretStore> store) { storeSlot() = std::move(store); }

// For server "files" and variable "TOKEN" this gives "mcp_env_files_TOKEN".
QString MCPPersistence::envEntryKey(const QString& serverId, const QString& name) {
  return QStringLiteral("mcp_env_") + serverId + QLatin1Char('_') + name;
}

// The index lives in the preferences, not the secret store, because the store interface reads by
// key and the names must be known first.
QString MCPPersistence::envIndexKey(const QString& serverId) { return QStringLiteral("mcp_env_keys_") + serverId; }

QString MCPPersistence::headersEntryKey(const QString& serverId) { return QStringLiteral("mcp_headers_") + serverId; }

namespace {

// The headers kept for the server; none when the secret is gone or damaged (the server
// then asks for them again rather than failing to load).
MCPHeaders readHeaders(const QString& serverId) {
  MCPHeaders headers;
  const auto text = MCPSecretStore::instance().read(MCPPersistence::headersEntryKey(serverId));
  if (!text) return headers;
  // With exceptions turned off, a damaged text yields a discarded value, which the object test
  // below rejects.
  const json object = json::parse(text->toStdString(), nullptr, false);
  if (!object.is_object()) return headers;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.value().is_string())
      headers.insert(QString::fromStdString(it.key()), QString::fromStdString(it.value().get<std::string>()));
  }
  return headers;
}

}  // namespace

// Loading is all or nothing: one entry that is not an object discards the whole list and sends the
// text to keepUnreadable.
QList<MCPServerConfig> MCPPersistence::loadServerConfigs() {
  auto& prefs = Preferences::instance();
  const auto text = prefs.getString(QString::fromLatin1(kConfigsKey));
  if (!text) {
    if (prefs.containsKey(QString::fromLatin1(kConfigsKey))) savingBlocked() = !keepUnreadable(QString());
    return {};
  }
  try {
    const json array = json::parse(text->toStdString());
    if (!array.is_array()) throw std::invalid_argument("not an array");
    QList<MCPServerConfig> configs;
    // Each entry is copied because the secret values are put into it before fromJson reads it; the
    // parsed array stays as stored.
    for (json object : array) {
      if (!object.is_object()) throw std::invalid_argument("entry is not an object");
      auto secure = object.find("hasSecureEnv");
      if (secure != object.end() && secure->is_boolean() && secure->get<bool>()) {
        auto id = object.find("id");
        json env = json::object();
        if (id != object.end() && id->is_string()) {
          const QString serverId = QString::fromStdString(id->get<std::string>());
          auto& secrets = MCPSecretStore::instance();
          for (const auto& name : prefs.getStringList(envIndexKey(serverId)).value_or(QStringList{})) {
            // A name whose secret is gone is left out, so the server still loads without that
            // variable.
            if (const auto value = secrets.read(envEntryKey(serverId, name))) {
              env[name.toStdString()] = value->toStdString();
            }
          }
        }
        object["env"] = env;
      }
      MCPServerConfig config = MCPServerConfig::fromJson(object);
      auto secureHeaders = object.find("hasSecureHeaders");
      if (secureHeaders != object.end() && secureHeaders->is_boolean() && secureHeaders->get<bool>())
        config.headers = readHeaders(config.id);
      configs << config;
    }
    savingBlocked() = false;
    return configs;
  } catch (const std::exception& e) {
    qWarning().noquote() << "MCPPersistence: stored servers unreadable:" << e.what();
    savingBlocked() = !keepUnreadable(*text);
    return {};
  }
}

void MCPPersistence::saveServerConfigs(const QList<MCPServerConfig>& configs) {
  if (savingBlocked()) {
    throw std::runtime_error("the stored MCP servers could not be read or kept aside; not saving over them");
  }
  auto& prefs = Preferences::instance();
  // An empty list needs no reachable store, since the loop then touches no secrets.
  auto& secrets = MCPSecretStore::instance();
  // What could not be read was loaded as absent: saving now would remove it for good.
  if (!configs.isEmpty() && !secrets.reachable())
    throw MCPSaveRefused("the secret store cannot be reached; the MCP servers are not saved");
  json array = json::array();
  for (const auto& config : configs) {
    json object = config.toJson();
    const QStringList previous = prefs.getStringList(envIndexKey(config.id)).value_or(QStringList{});
    QStringList names;
    if (config.env && !config.env->isEmpty()) {
      for (auto it = config.env->cbegin(); it != config.env->cend(); ++it) {
        if (secrets.write(envEntryKey(config.id, it.key()), it.value())) {
          names << it.key();
        } else {
          qWarning().noquote() << "MCPPersistence: could not store an environment value of" << config.id;
        }
      }
      // The null keeps the values out of the preferences text, and the flag tells loading to
      // consult the index.
      object["env"] = nullptr;
      object["hasSecureEnv"] = true;
    }
    // Values the configuration no longer has leave the store too.
    for (const auto& name : previous) {
      // With A and B in the old index and only A in the configuration, names is [A], so B's secret
      // is removed here and the index is rewritten below.
      if (!names.contains(name)) secrets.remove(envEntryKey(config.id, name));
    }
    if (names.isEmpty()) {
      if (!previous.isEmpty()) prefs.remove(envIndexKey(config.id));
    } else if (names != previous) {
      prefs.setStringList(envIndexKey(config.id), names);
    }
    if (!config.headers.isEmpty()) {
      json headers = json::object();
      for (auto it = config.headers.cbegin(); it != config.headers.cend(); ++it)
        headers[it.key().toStdString()] = it.value().toStdString();
      if (secrets.write(headersEntryKey(config.id), QString::fromStdString(headers.dump()))) {
        object["hasSecureHeaders"] = true;
      } else {
        qWarning().noquote() << "MCPPersistence: could not store the headers of" << config.id;
      }
    } else {
      secrets.remove(headersEntryKey(config.id));
    }
    array.push_back(std::move(object));
  }
  if (!prefs.setString(QString::fromLatin1(kConfigsKey), QString::fromStdString(array.dump()))) {
    throw std::runtime_error("the MCP server list could not be saved");
  }
}

void MCPPersistence::deleteServerConfig(const QString& serverId) {
  auto configs = loadServerConfigs();
  configs.removeIf([&](const MCPServerConfig& c) { return c.id == serverId; });
  // Saving comes before the secrets are cleared: if it throws, the server is still listed and its
  // secrets are still there. The save itself only visits the remaining servers, hence the separate
  // call.
  saveServerConfigs(configs);
  deleteServerEnv(serverId);
}

void MCPPersistence::deleteServerEnv(const QString& serverId) {
  try {
    auto& prefs = Preferences::instance();
    auto& secrets = MCPSecretStore::instance();
    // The index has to be read before it is removed, as it is the only record of which entries
    // belong to the server.
    for (const auto& name : prefs.getStringList(envIndexKey(serverId)).value_or(QStringList{})) {
      secrets.remove(envEntryKey(serverId, name));
    }
    prefs.remove(envIndexKey(serverId));
    secrets.remove(headersEntryKey(serverId));
  } catch (const std::exception&) {
  }
}

}  // namespace corvelle::app
