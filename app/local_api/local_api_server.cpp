/*
 * Runs the life of the local HTTP listener on the UI thread. Starting, stopping and the report of
 * a stopped service each wait for a turn from one GenerationQueue, so they do not overlap while
 * they change the socket, the base URL and the state. A start reads port, LAN switch and key
 * afresh, binds an ApiHttpServer and reports the outcome through setState. Engine and handlers are
 * made on first need and outlive a stop, so the next start serves from the same ones. The single
 * instance is created on first use and deleted by a Qt post routine.
 */
#include "local_api/local_api_server.h"

#include "local_api/api_http_server.h"
#include "local_api/local_api_handlers.h"
#include "local_api/local_api_key.h"
#include "local_api/local_inference_api_engine.h"
#include "local_api/stored_port.h"
#include "local_inference/generation_queue.h"

#include "app_services/secure_storage_manager.h"
#include "platform/method_channel.h"
#include "platform/preferences.h"

#include <QCoreApplication>
#include <QDebug>
#include <QHostAddress>
#include <QNetworkInterface>

#include <chrono>

namespace corvelle::app {

using namespace std::chrono_literals;
using local_api::ApiHttpServer;

namespace {

LocalApiServer* gInstance = nullptr;

void shutDownAtExit() {
  if (gInstance) delete gInstance;
  gInstance = nullptr;
}

bool isLinkLocal(const QHostAddress& address) {
  return address.isLinkLocal() || address.isInSubnet(QHostAddress(QStringLiteral("169.254.0.0")), 16);
}

// The interfaces' addresses in the order the system lists them, loopback and link-local
// left out. Only IPv4: the server listens on the IPv4 wildcard address.
std::optional<QString> listLanIp() {
  QList<QPair<QString, QHostAddress>> candidates;
  for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
    for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
      const QHostAddress address = entry.ip();
      if (address.protocol() != QAbstractSocket::IPv4Protocol) continue;
      if (address.isLoopback() || isLinkLocal(address)) continue;
      candidates.append({interface.name(), address});
    }
  }
  for (const auto& [name, address] : candidates) {
    if (name.startsWith(QStringLiteral("wlan")) || name.startsWith(QStringLiteral("en"))) return address.toString();
  }
  if (!candidates.isEmpty()) return candidates.first().second.toString();
  return std::nullopt;
}

}  // namespace

LocalApiServer& LocalApiServer::instance() {
  if (!gInstance) {
    gInstance = new LocalApiServer();
    // Connection threads must be gone before the application object they post to.
    qAddPostRoutine(shutDownAtExit);
  }
  return *gInstance;
}

LocalApiServer::LocalApiServer() : _lifecycle(std::make_shared<GenerationQueue>()), _lanIpProvider(listLanIp) {
  _serviceChannel = std::make_unique<platform::MethodChannel>(QString::fromLatin1(kServiceChannel));
  // The task is started but not awaited, so the channel gets its answer at once, even while
  // another call holds the turn.
  _serviceChannel->setMethodCallHandler([this](const platform::MethodCall& call, platform::MethodResult result) {
    if (call.method == QStringLiteral("onServiceStopped")) handleServiceStopped();
    result.success();
  });
}

// Closes directly instead of through stop(): a destructor cannot wait for a turn.
LocalApiServer::~LocalApiServer() {
  closeServerNow();
  if (gInstance == this) gInstance = nullptr;
}

// The state is stored before the signal goes out, so a directly connected slot that calls state()
// sees the new value.
void LocalApiServer::setState(LocalApiServerState state) {
  _state = state;
  Q_EMIT stateChanged(state);
}

// The handlers were built around the previous engine, so they are dropped and the next start
// builds new ones. A null engine brings back the default, which engine() makes on demand.
void LocalApiServer::setEngine(std::shared_ptr<local_api::LocalApiEngine> engine) {
  _engine = std::move(engine);
  _handlers.reset();
}

std::shared_ptr<local_api::LocalApiEngine> LocalApiServer::engine() {
  if (!_engine) _engine = local_api::makeLocalInferenceApiEngine();
  return _engine;
}

// An empty provider restores the real interface listing; calling an empty std::function would
// throw.
void LocalApiServer::setLanIpProvider(std::function<std::optional<QString>()> provider) {
  _lanIpProvider = provider ? std::move(provider) : std::function<std::optional<QString>()>(listLanIp);
}

// The address is for display, so a provider that throws counts as having no address and does not
// make a start fail.
std::optional<QString> LocalApiServer::lanIp() const {
  try {
    return _lanIpProvider();
  } catch (...) {
    return std::nullopt;
  }
}

QCoro::Task<> LocalApiServer::startIfEnabled() {
  if (!platform::Preferences::instance().getBool(QString::fromLatin1(kEnabledKey), false)) co_return;
  try {
    auto starting = start();
    co_await std::move(starting);
  } catch (...) {
    // Start-up and the return to the foreground never fail on the server's account.
  }
}

QCoro::Task<> LocalApiServer::start() {
  auto acquiring = _lifecycle->acquire(nullptr);
  auto turn = co_await std::move(acquiring);
  // Checked after the turn is gained: a start that queued behind a stop must see Stopped, not the
  // Running from before it waited.
  if (_state == LocalApiServerState::Running) co_return;
  startNow();
}

// Expects the caller to hold the turn, and runs without suspending. Failures reported through
// `fail` leave the state at Error with no server kept.
void LocalApiServer::startNow() {
  setState(LocalApiServerState::Starting);
  _errorMessage.reset();

  auto& prefs = platform::Preferences::instance();
  // Kept at 64 bits so the range check sees the stored number itself: 70000 cut to 16 bits would
  // pass as 4464.
  const qint64 port = readStoredPort().port;
  const bool lan = prefs.getBool(QString::fromLatin1(kLanAccessKey), false);
  // The message is set before the state, so a slot reacting to Error already finds it in
  // errorMessage(). `message` is for the person, `detail` for the log.
  const auto fail = [this](const QString& message, const QString& detail) {
    _errorMessage = message;
    qWarning().noquote() << "Local API: not started:" << detail;
    setState(LocalApiServerState::Error);
  };
  // The system would take 0 as "any port" and cut larger numbers to 16 bits.
  if (port < 1 || port > 65535) {
    fail(QStringLiteral("Port %1 is not a valid port. Choose a port from 1 to 65535.").arg(port),
         QStringLiteral("the port setting %1 is outside 1-65535").arg(port));
    return;
  }

  const LocalApiKey::Stored stored = LocalApiKey::read();
  // A key that is stored but cannot be read still guards the server: nobody can match a
  // fresh random one, so only the health route answers until a new key is made.
  QString key;
  try {
    // This key is not stored, so the unreadable entry stays as it is and the next start draws
    // another key.
    if (stored.unreadable) key = LocalApiKey::generate();
  } catch (const SecureStorageError& error) {
    // Without the random source there is no key to guard with: the server stays off.
    fail(QString::fromUtf8(error.what()), QString::fromUtf8(error.what()));
    return;
  }
  if (!stored.unreadable) key = stored.key;
  if (stored.unreadable) qWarning("Local API: the stored key cannot be read; keyed routes refuse every request");
  if (lan && key.isEmpty()) {
    try {
      key = LocalApiKey::generate();
      // Stored before anything is bound: if the write fails, the start ends here and no LAN
      // listener has been opened.
      SecureStorageManager::set(QString::fromLatin1(LocalApiKey::kEntry), key);
    } catch (const SecureStorageError& error) {
      fail(QStringLiteral("LAN access needs an API key, and none could be stored."),
           QStringLiteral("the generated key could not be stored: %1").arg(QString::fromUtf8(error.what())));
      return;
    }
    qInfo("Local API: LAN access is on without a key; a key was generated");
    // Sent before the bind, so it goes out even if the port then turns out to be taken; the key is
    // already stored by then.
    Q_EMIT apiKeyGenerated();
  }

  const std::string host = lan ? "0.0.0.0" : "127.0.0.1";
  if (!_handlers) _handlers = std::make_shared<local_api::LocalApiHandlers>(engine());

  try {
    local_api::ApiHttpServer::Settings settings;
    settings.apiKey = key.toStdString();
    auto server = std::make_unique<ApiHttpServer>(std::move(settings), _handlers, this);
    std::string reason;
    bool inUse = false;
    // The server stays in a local until it is bound and started, so a failed bind destroys it on
    // return and `_server` remains null.
    if (!server->bind(host, static_cast<int>(port), &reason, &inUse)) {
      fail(inUse ? QStringLiteral("Port %1 is already in use. Choose a different port.").arg(port)
                 : QStringLiteral("Port %1 cannot be used (%2). Choose a different port.")
                       .arg(port)
                       .arg(QString::fromStdString(reason)),
           QStringLiteral("cannot listen on %1:%2: %3")
               .arg(QString::fromStdString(host))
               .arg(port)
               .arg(QString::fromStdString(reason)));
      return;
    }
    server->start();
    _server = std::move(server);

    const QString shownHost = lan ? lanIp().value_or(QStringLiteral("0.0.0.0")) : QStringLiteral("127.0.0.1");
    // Set before Running is announced, so a slot on that signal can read baseUrl() right away.
    _baseUrl = QStringLiteral("http://%1:%2").arg(shownHost).arg(port);
    setState(LocalApiServerState::Running);
  } catch (const std::exception& error) {
    // Matters when the exception comes after `_server` was filled, for instance while the URL is
    // built; otherwise this does nothing.
    closeServerNow();
    _baseUrl.reset();
    fail(QString::fromUtf8(error.what()), QString::fromUtf8(error.what()));
  }
}

// Does nothing without a server, so the destructor, the failure path and a stop in any state can
// all call it.
void LocalApiServer::closeServerNow() {
  if (!_server) return;
  // The server thread never waits for this one, so this returns promptly.
  _server->stop();
  _server.reset();
}

QCoro::Task<> LocalApiServer::closeServer() {
  closeServerNow();
  co_return;
}

// Has no early return: from Error, too, it passes through Stopping to Stopped. The text in
// errorMessage() stays until the next start clears it.
QCoro::Task<> LocalApiServer::stop() {
  auto acquiring = _lifecycle->acquire(nullptr);
  auto turn = co_await std::move(acquiring);
  setState(LocalApiServerState::Stopping);
  auto closing = closeServer();
  co_await std::move(closing);
  _baseUrl.reset();
  setState(LocalApiServerState::Stopped);
}

// Stop and start take separate turns, so another queued call may run between them; if that is a
// start, the one here finds the server running and returns.
QCoro::Task<> LocalApiServer::restart() {
  auto stopping = stop();
  co_await std::move(stopping);
  auto starting = start();
  co_await std::move(starting);
}

QCoro::Task<> LocalApiServer::handleServiceStopped() {
  auto acquiring = _lifecycle->acquire(nullptr);
  auto turn = co_await std::move(acquiring);
  // A report that arrives after the app's own stop ends here and raises no further signals.
  // Otherwise the state goes straight to Stopped, without Stopping.
  if (_state == LocalApiServerState::Stopped) co_return;
  auto closing = closeServer();
  co_await std::move(closing);
  _baseUrl.reset();
  setState(LocalApiServerState::Stopped);
}

}  // namespace corvelle::app
