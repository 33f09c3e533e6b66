/*
 * Keeps the configured MCP servers connected and offers their tools to the rest of the program
 * through a sink. Configurations, states, clients and tool names sit in maps keyed by server id;
 * connectServer admits one attempt per id, connectNow opens the client and discovers its tools,
 * and setState records and announces each step. Lost connections, failed probes and failed
 * attempts meet in handleConnectionError, which schedules the next try. Because coroutines suspend
 * in between, a generation number per server, raised by dropClient, tells a resumed attempt or a
 * waiting retry that it has been overtaken. After a co_await, the maps must be read again before
 * they are relied on.
 */
#include "mcp/mcp_manager.h"

#include "app_services/secure_storage_manager.h"
#include "mcp/mcp_connection_policy.h"
#include "mcp/mcp_persistence.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "telemetry/firebase_analytics_manager.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QPointer>
#include <QRegularExpression>

namespace corvelle::app {

using json = nlohmann::ordered_json;

namespace {

// The server id is appended to form the credential store's key; needsCommandApproval,
// approveCommand and removeServer must build it the same way.
const QString kApprovedPrefix = QStringLiteral("mcp_approved_command_");

QString toolName(const QString& serverId, const QString& serverToolName) {
  return QStringLiteral("mcp__") + serverId + QStringLiteral("__") + serverToolName;
}

// The cloud providers refuse a whole request when one tool's name breaks their rule.
bool fitsProviderNaming(const QString& name) {
  // The limit covers the prefix too: for the server "custom-files" the prefix
  // "mcp__custom-files__" takes 19 characters, which leaves 45 for the server's own tool name.
  static const QRegularExpression rule(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
  return rule.match(name).hasMatch();
}

// Shell-like quoting for showing a command line; nothing runs through a shell.
QString quoted(const QString& word) {
  static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_@%+=:,./-]+$"));
  if (!word.isEmpty() && plain.match(word).hasMatch()) return word;
  QString w = word;
  // A single quote cannot stand inside single quotes, so each one closes the quoting, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'. An empty word is shown as ''.
  w.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
  return QLatin1Char('\'') + w + QLatin1Char('\'');
}

// What an approval covers: the program, its arguments and every environment value. The
// digest lives in the credential store, so a preferences file or a backup cannot carry one.
QString approvalDigest(const MCPServerConfig& config) {
  json words = json::array();
  words.push_back(config.command.value_or(QString()).toStdString());
  json args = json::array();
  for (const auto& a : config.arguments.value_or(QStringList{})) args.push_back(a.toStdString());
  json env = json::array();
  if (config.env)
    for (auto it = config.env->cbegin(); it != config.env->cend(); ++it)  // a QMap: sorted by name
      env.push_back(json::array({it.key().toStdString(), it.value().toStdString()}));
  // The nested arrays keep the word boundaries in the hashed text: the arguments ["a b"] and
  // ["a","b"] would look alike if joined with spaces, but here they give different digests.
  // Changing this layout makes every stored approval stop matching.
  const std::string text = json::array({words, args, env}).dump();
  return QString::fromLatin1(
      QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256).toHex());
}

}  // namespace

QString MCPToolRecord::toString() const {
  return QStringLiteral("MCPTool(name: %1, server: %2, original: %3)").arg(name, serverId, serverToolName);
}

MCPManager& MCPManager::instance() {
  // Created on first use and never deleted, so the destructor does not run for this instance when
  // the program ends.
  static MCPManager* manager = new MCPManager();
  return *manager;
}

MCPManager::MCPManager(QObject* parent) : QObject(parent) {}

MCPManager::~MCPManager() {
  for (auto& client : _clients) client->disconnect();
}

QList<MCPServerConfig> MCPManager::servers() const {
  QList<MCPServerConfig> out;
  // The order comes from _order, since the map of configurations has its own; whatever adds or
  // removes an id must change both.
  for (const auto& id : _order) out << _configs.value(id);
  return out;
}

std::optional<MCPConnectionState> MCPManager::state(const QString& serverId) const {
  auto it = _states.find(serverId);
  if (it == _states.end()) return std::nullopt;
  return *it;
}

int MCPManager::totalToolCount() const {
  int n = 0;
  for (const auto& names : _toolNames) n += names.size();
  return n;
}

int MCPManager::connectedServerCount() const {
  int n = 0;
  for (const auto& s : _states) n += s.status == MCPServerStatus::connected ? 1 : 0;
  return n;
}

QString MCPManager::commandLine(const MCPServerConfig& config) {
  QStringList words{quoted(config.command.value_or(QString()))};
  for (const auto& a : config.arguments.value_or(QStringList{})) words << quoted(a);
  return words.join(QLatin1Char(' '));
}

bool MCPManager::needsCommandApproval(const QString& serverId) const {
  auto it = _configs.find(serverId);
  if (it == _configs.end() || it->transportType != MCPTransportType::stdio) return false;
  const auto approved = SecureStorageManager::get(kApprovedPrefix + serverId);
  // Changing the command, an argument or an environment value changes the digest, so an earlier
  // approval no longer matches and the person is asked again.
  return approved != approvalDigest(*it);
}

void MCPManager::approveCommand(const QString& serverId) {
  auto it = _configs.find(serverId);
  if (it == _configs.end()) return;
  try {
    // Nothing is remembered in memory. If this write throws, needsCommandApproval goes on
    // answering from what the store holds.
    SecureStorageManager::set(kApprovedPrefix + serverId, approvalDigest(*it));
  } catch (const std::exception& e) {
    qWarning().noquote() << "MCPManager: the approval could not be kept -" << e.what();
  }
}

QString MCPManager::uniqueCustomId(const QString& name) const {
  const QString base = QStringLiteral("custom-") + name.toLower().replace(QLatin1Char(' '), QLatin1Char('-'));
  QString id = base;
  // Counting starts at 2: "My Files" gives "custom-my-files", and if that id is taken
  // "custom-my-files-2", then "custom-my-files-3".
  for (int n = 2; _configs.contains(id); ++n) id = base + QStringLiteral("-%1").arg(n);
  return id;
}

QCoro::Task<> MCPManager::initialize() {
  if (_initialized) co_return;
  try {
    const auto configs = MCPPersistence::loadServerConfigs();
    for (const auto& c : configs) {
      if (!_configs.contains(c.id)) _order << c.id;
      _configs.insert(c.id, c);
      MCPConnectionState s;
      s.serverId = c.id;
      s.status = c.isFullyConfigured() ? MCPServerStatus::disconnected : MCPServerStatus::requiresConfiguration;
      _states.insert(c.id, s);
    }
    // A second pass, so that every configuration and state is in place before the first connection
    // starts. The attempts are detached: a slow server holds up neither the others nor this
    // method.
    for (const auto& c : configs) {
      if (c.enabled && c.isFullyConfigured()) platform::detach(connectServer(c.id), "MCPManager.connectServer");
    }
    startHealthChecks();
  } catch (const std::exception& e) {
    qWarning().noquote() << "MCPManager: initialize failed:" << e.what();
  }
  // Set after a caught failure as well, so a later call returns at once and does not load again.
  _initialized = true;
}

QCoro::Task<bool> MCPManager::connectServer(QString serverId) {
  auto found = _configs.find(serverId);
  if (found == _configs.end()) throw MCPServerNotFoundException(QStringLiteral("Server not found: ") + serverId);
  // A copy, because the entry may be replaced or removed while this coroutine is suspended.
  const MCPServerConfig config = *found;
  if (!config.isFullyConfigured()) {
    setState(serverId, MCPServerStatus::requiresConfiguration);
    throw MCPConfigurationException(QStringLiteral("Server requires configuration. Missing: ") +
                                    config.missingEnvKeys().join(QStringLiteral(", ")));
  }
  if (_clients.contains(serverId) && _states.value(serverId).status == MCPServerStatus::connected) co_return true;
  if (_connecting.contains(serverId)) {
    // One attempt at a time: a second caller waits for the running one's outcome.
    while (_connecting.contains(serverId)) {
      // The signal is emitted for any server, so a wake-up may concern another id; the loop checks
      // the set again and waits on if its own attempt is still running.
      auto next = qCoro(this, &MCPManager::connectAttemptEnded);
      co_await std::move(next);
    }
    co_return _clients.contains(serverId) && _states.value(serverId).status == MCPServerStatus::connected;
  }
  _connecting.insert(serverId);
  bool connected = false;
  try {
    auto attempt = connectNow(serverId, config);
    connected = co_await std::move(attempt);
  } catch (...) {
    // The id must leave the set before the signal goes out, on this path and on the normal one; a
    // waiter woken earlier would still find it there and wait again.
    _connecting.remove(serverId);
    Q_EMIT connectAttemptEnded(serverId);
    throw;
  }
  _connecting.remove(serverId);
  Q_EMIT connectAttemptEnded(serverId);
  co_return connected;
}

QCoro::Task<bool> MCPManager::connectNow(QString serverId, MCPServerConfig config) {
  // Remembered before the first suspension. If disconnectServer runs while the client is
  // connecting, the number goes from, say, 0 to 1, and the check below discards the late result.
  const int generation = _generation.value(serverId);
  setState(serverId, MCPServerStatus::connecting, {.clearError = true});
  std::shared_ptr<McpClient> client;
  QString failure;
  try {
    const McpTransportSpec spec = transportFor(config);
    McpClientOptions options = _clientOptions;
    // The manager's own limit replaces the one in the client options and covers all of the
    // client's attempts together.
    options.connectTimeoutMs = _timing.connectMs;
    auto connecting = McpClient::connect(spec, options);
    client = co_await std::move(connecting);
  } catch (const MCPException& e) {
    // The handlers only note the reason. Whether it counts is decided after the generation check,
    // so an attempt that was called off neither shows an error nor schedules a retry.
    failure = e.toString();
  } catch (const McpClientError& e) {
    failure = e.message();
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (_generation.value(serverId) != generation || !_configs.contains(serverId)) {
    // Disconnected, replaced or removed meanwhile: this attempt no longer counts.
    if (client) client->disconnect();
    co_return false;
  }
  if (!client) {
    handleConnectionError(serverId, failure);
    co_return false;
  }
  if (auto old = _clients.value(serverId); old && old != client) old->disconnect();
  _clients.insert(serverId, client);
  QObject::connect(client.get(), &McpClient::closed, this,
                   [this, serverId, weak = std::weak_ptr<McpClient>(client)](const QString& reason) {
                     // A server that goes away while connected is noticed at once, not at the next probe.
                     auto current = _clients.value(serverId);
                     // Ignores a client that has since been replaced or taken out of the map, and
                     // an end reported as "Disconnected", so neither starts a reconnection.
                     if (!current || current != weak.lock() || reason == QLatin1String("Disconnected")) return;
                     _clients.remove(serverId);
                     handleConnectionError(serverId, QStringLiteral("Server closed the connection: ") + reason);
                   });
  auto discovery = discoverTools(serverId, client);
  co_await std::move(discovery);
  // The connection may have been lost during discovery, in which case the closed handler has
  // already removed the client and set the error state; going on would cover that with
  // "connected". A discovery that merely failed passes this check, and the server counts as
  // connected.
  if (_generation.value(serverId) != generation || _clients.value(serverId) != client) co_return false;
  // Discovery's note on tools it could not offer stays with the connected state.
  setState(serverId, MCPServerStatus::connected,
           {.errorMessage = _states.value(serverId).errorMessage, .lastConnected = now(), .reconnectAttempts = 0});
  FirebaseAnalyticsManager::instance().logMCPServerConnected(serverId, config.name, _toolNames.value(serverId).size());
  co_return true;
}

// Runs for each connection attempt, reconnections included, so the command and its approval are
// checked anew every time. Any refusal is an exception, which connectNow turns into the server's
// error message.
McpTransportSpec MCPManager::transportFor(const MCPServerConfig& config) const {
  McpTransportSpec spec;
  spec.type = config.transportType;
  switch (config.transportType) {
    case MCPTransportType::stdio: {
      if (!config.command) throw MCPConfigurationException(QStringLiteral("stdio transport requires a command"));
      // Comes before the approval check, so a command that is not allowed or not found is refused
      // with that reason rather than reported as unapproved.
      spec.program = resolveStdioCommand(*config.command);
      if (needsCommandApproval(config.id)) {
        throw MCPConfigurationException(
            QStringLiteral("The command has not been approved to run: %1").arg(commandLine(config)));
      }
      spec.arguments = config.arguments.value_or(QStringList{});
      spec.env = config.env.value_or(MCPEnv{});
      spec.workingDirectory = QDir::currentPath();
      break;
    }
    case MCPTransportType::sse:
      if (!config.url) throw MCPConfigurationException(QStringLiteral("SSE transport requires a URL"));
      spec.url = QUrl(validateServerUrl(*config.url, config.name));
      spec.headers = config.headers;
      break;
    case MCPTransportType::http:
      if (!config.url) throw MCPConfigurationException(QStringLiteral("HTTP transport requires a URL"));
      spec.url = QUrl(validateServerUrl(*config.url, config.name));
      spec.headers = config.headers;
      break;
  }
  // A header that cannot be sent is refused here rather than left out silently.
  for (auto it = spec.headers.cbegin(); it != spec.headers.cend(); ++it) {
    if (const QString problem = mcpHeaderProblem(it.key(), it.value()); !problem.isEmpty())
      throw MCPConfigurationException(problem);
  }
  return spec;
}

// Carries over "properties" and "required" and sets the type to "object" whatever the server said.
// Absent or null parts become empty ones, so a schema that is no object gives
// {"type":"object","properties":{},"required":[]}.
json MCPManager::convertSchema(const json& schema) {
  json out = json::object();
  out["type"] = "object";
  json properties = json::object();
  json required = json::array();
  if (schema.is_object()) {
    if (auto p = schema.find("properties"); p != schema.end() && !p->is_null()) properties = *p;
    if (auto r = schema.find("required"); r != schema.end() && !r->is_null()) required = *r;
  }
  out["properties"] = properties;
  out["required"] = required;
  return out;
}

QCoro::Task<> MCPManager::discoverTools(QString serverId, std::shared_ptr<McpClient> client) {
  try {
    auto listing = client->listTools();
    const auto tools = co_await std::move(listing);
    // The listing may arrive after this client was dropped or replaced; its tools must not then be
    // registered under the server's id.
    if (_clients.value(serverId) != client) co_return;
    // Looked up after the wait, since an iterator taken before it could have been invalidated by a
    // change to the map.
    const auto config = _configs.find(serverId);
    QStringList names;
    QStringList unfit;
    for (const auto& tool : tools) {
      MCPToolRecord record;
      record.name = toolName(serverId, tool.name);
      if (!fitsProviderNaming(record.name)) {
        unfit << tool.name.left(80);
        continue;
      }
      record.description =
          (tool.description.isEmpty() ? QStringLiteral("MCP tool from ") + serverId : tool.description) +
          QStringLiteral(" (via MCP: ") + serverId + QStringLiteral(")");
      record.parameters = convertSchema(tool.inputSchema);
      record.icon = config != _configs.end() ? config->iconEmoji : QStringLiteral("🔌");
      record.serverId = serverId;
      record.serverToolName = tool.name;
      if (_sink) _sink->registerTool(record);
      names << record.name;
    }
    // Tools the server no longer offers leave the registry too.
    for (const auto& old : _toolNames.value(serverId)) {
      // Compares with the list from the previous discovery, so _toolNames may be overwritten only
      // after this loop. A tool whose name no longer fits the rule counts as gone too.
      if (!names.contains(old) && _sink && _sink->hasTool(old)) _sink->removeTool(old);
    }
    _toolNames.insert(serverId, names);
    MCPConnectionState::Changes changes{.availableTools = names, .toolsDiscoveredAt = now()};
    if (!unfit.isEmpty()) {
      changes.errorMessage = QStringLiteral(
                                 "%1 tool(s) not offered: with the prefix \"%2\" a tool name must be at most 64 "
                                 "letters, digits, \"_\" or \"-\": %3")
                                 .arg(unfit.size())
                                 .arg(toolName(serverId, QString()), unfit.join(QStringLiteral(", ")));
    }
    // The note about unfit tools travels as the error message of a connected state. setState keeps
    // it because it is given here, and connectNow passes it on again for the same reason.
    setState(serverId, MCPServerStatus::connected, changes);
  } catch (const std::exception& e) {
    // A failed listing is not passed on. The names found earlier stay registered and recorded.
    qDebug().noquote() << "MCPManager: tool discovery failed for" << serverId << e.what();
  }
}

QString MCPManager::resultText(const McpCallResult& result) {
  QString text;
  for (const auto& item : result.content) {
    // Items of other types are skipped and leave no trace in the text; items are joined with
    // nothing between them.
    if (item.type != QLatin1String("text")) continue;
    text += item.text;
    if (text.size() > kResultLimit) {
      // The limit counts UTF-16 units. If the last unit kept would be the first half of a pair,
      // one unit less is kept. The notice is added after the cut, so the returned text is longer
      // than the limit, and later items are not looked at.
      int cut = kResultLimit;
      // Never split a surrogate pair.
      if (text.at(cut - 1).isHighSurrogate()) --cut;
      text.truncate(cut);
      text += QStringLiteral("\n\n...[truncated: response exceeded %1 characters]").arg(kResultLimit);
      break;
    }
  }
  return text;
}

QCoro::Task<MCPToolOutcome> MCPManager::executeTool(QString serverId, QString toolName, json arguments,
                                                    std::shared_ptr<ToolCancelToken> cancel) {
  MCPToolOutcome outcome;
  outcome.toolName = toolName;
  outcome.arguments = arguments;
  if (!_clients.contains(serverId)) {
    // Exceptions from connectServer, for an unknown id or missing configuration, reach the caller;
    // from the call itself on, failures are put into the outcome instead.
    auto connecting = connectServer(serverId);
    const bool ok = co_await std::move(connecting);
    if (!ok || !_clients.contains(serverId)) {
      outcome.success = false;
      outcome.error = QStringLiteral("MCP server not connected: ") + serverId;
      outcome.timestamp = now();
      co_return outcome;
    }
  }
  // This shared pointer keeps the client alive during the call even if the server is disconnected
  // and leaves the map.
  auto client = _clients.value(serverId);
  try {
    auto call = client->callTool(toolName, arguments, _timing.callMs, cancel);
    const McpCallResult result = co_await std::move(call);
    outcome.result = resultText(result);
    outcome.success = !result.isError;
  } catch (const McpTimeoutError&) {
    outcome.success = false;
    outcome.error = QStringLiteral("Tool execution timed out after %1 seconds").arg(_timing.callMs / 1000);
  } catch (const std::exception& e) {
    outcome.success = false;
    outcome.error = QStringLiteral("MCP tool error: ") + QString::fromUtf8(e.what());
  }
  // A tool that reports its own failure has success false but no error text, and its result is
  // kept because it holds the explanation. Only a failure of the call clears the result.
  if (!outcome.success && outcome.error) outcome.result.clear();
  outcome.timestamp = now();
  co_return outcome;
}

void MCPManager::startHealthChecks() {
  if (_healthTimer) _healthTimer->stop();
  delete _healthTimer;
  _healthTimer = new QTimer(this);
  _healthTimer->setInterval(_timing.healthIntervalMs);
  connect(_healthTimer, &QTimer::timeout, this,
          [this]() { platform::detach(runHealthCheck(), "MCPManager.runHealthCheck"); });
  _healthTimer->start();
}

QCoro::Task<> MCPManager::runHealthCheck() {
  // Works on a copy because the map may change at each wait; the copied pointers also keep the
  // clients alive until the round ends.
  const auto snapshot = _clients;
  for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
    const QString serverId = it.key();
    auto client = it.value();
    QString failure;
    try {
      // Any answer proves the server is alive; the listed tools are not used. Servers are probed
      // one after another, so a silent one delays the next by up to probeMs.
      auto probe = client->request(QStringLiteral("tools/list"), json::object(), _timing.probeMs);
      co_await std::move(probe);
    } catch (const McpClientError& e) {
      failure = e.message();
    } catch (const std::exception& e) {
      failure = QString::fromUtf8(e.what());
    }
    if (failure.isEmpty() || _clients.value(serverId) != client) continue;
    // Taken out before disconnect() so that the closed handler finds no current client and cannot
    // count the same loss a second time.
    _clients.remove(serverId);
    client->disconnect();
    handleConnectionError(serverId, QStringLiteral("Health check failed: ") + failure);
  }
}

void MCPManager::handleConnectionError(const QString& serverId, const QString& message) {
  // Counts failures in a row; connectNow resets it to 0 once a connection stands. The wait grows
  // with the count: with a step of 2000 ms the retries come after 2000, 4000, then 6000 ms. The
  // failure that reaches kMaxReconnectAttempts schedules nothing, and the server stays in error.
  const int attempts = _states.value(serverId).reconnectAttempts + 1;
  setState(serverId, MCPServerStatus::error,
           {.errorMessage = message, .lastError = now(), .reconnectAttempts = attempts});
  if (attempts == 1) FirebaseAnalyticsManager::instance().logMCPServerError(message, serverId);
  if (attempts < kMaxReconnectAttempts) {
    const int generation = _generation.value(serverId);
    // A scheduler set from outside may run the retry after the manager is gone, so the lambda
    // checks this pointer instead of relying on `this`.
    QPointer<MCPManager> self(this);
    auto retry = [self, serverId, generation]() {
      if (!self || self->_generation.value(serverId) != generation) return;
      // If the server was connected or a new attempt began during the delay, the status is no
      // longer error and this retry has nothing left to do.
      if (self->_states.value(serverId).status != MCPServerStatus::error) return;
      platform::detach(self->connectServer(serverId), "MCPManager.reconnect");
    };
    const int delay = _timing.reconnectStepMs * attempts;
    if (_scheduler) {
      _scheduler(delay, retry);
    } else {
      QTimer::singleShot(delay, this, retry);
    }
  }
}

void MCPManager::setState(const QString& serverId, MCPServerStatus status, MCPConnectionState::Changes changes) {
  MCPConnectionState current;
  if (auto it = _states.find(serverId); it != _states.end()) {
    current = *it;
  } else {
    current.serverId = serverId;
  }
  // A message must be passed with each change to a status other than error, or it is cleared; this
  // keeps an old failure from staying on a server that has moved on.
  if (status != MCPServerStatus::error && !changes.errorMessage) changes.clearError = true;
  const MCPConnectionState next = current.copyWith(status, changes);
  // Stored before it is announced, so a slot that calls state() during the signal already sees the
  // new value.
  _states.insert(serverId, next);
  Q_EMIT stateChanged(next);
}

void MCPManager::dropClient(const QString& serverId) {
  // Raised even when there is no client, which is how an attempt still under way or a waiting
  // retry gets called off.
  _generation[serverId] += 1;
  if (auto client = _clients.take(serverId)) client->disconnect();
}

QCoro::Task<> MCPManager::disconnectServer(QString serverId) {
  dropClient(serverId);
  // The names are taken out of the map along with the tools, so totalToolCount drops at once and
  // the next discovery has no old list to compare with.
  const QStringList names = _toolNames.take(serverId);
  for (const auto& name : names) {
    if (_sink && _sink->hasTool(name)) _sink->removeTool(name);
  }
  setState(serverId, MCPServerStatus::disconnected, {.availableTools = QStringList{}});
  FirebaseAnalyticsManager::instance().logMCPServerDisconnected(serverId);
  co_return;
}

void MCPManager::save() { MCPPersistence::saveServerConfigs(servers()); }

QCoro::Task<> MCPManager::addServer(MCPServerConfig config) {
  // A replaced server's old process or session must not live on beside the new one.
  if (_clients.contains(config.id) || _connecting.contains(config.id)) {
    auto disconnecting = disconnectServer(config.id);
    co_await std::move(disconnecting);
  }
  if (!_configs.contains(config.id)) _order << config.id;
  _configs.insert(config.id, config);
  // A fresh state rather than a change to the old one, so a replaced server does not inherit its
  // failure count or tool list. Nothing connects here; that needs a call to connectServer.
  MCPConnectionState s;
  s.serverId = config.id;
  s.status = config.isFullyConfigured() ? MCPServerStatus::disconnected : MCPServerStatus::requiresConfiguration;
  _states.insert(config.id, s);
  save();
  Q_EMIT stateChanged(s);
}

QCoro::Task<> MCPManager::removeServer(QString serverId) {
  auto disconnecting = disconnectServer(serverId);
  co_await std::move(disconnecting);
  // Must follow the disconnect, which writes a state for the id and would bring the entry back.
  // The generation number stays behind, so an old attempt or retry remains called off even if the
  // id is used again.
  _configs.remove(serverId);
  _order.removeAll(serverId);
  _states.remove(serverId);
  // Without this, a server added later under the same id with the same command would count as
  // already approved.
  SecureStorageManager::remove(kApprovedPrefix + serverId);
  MCPPersistence::deleteServerConfig(serverId);
}

}  // namespace corvelle::app
