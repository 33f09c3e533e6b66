#pragma once

#include "local_api/local_api_engine.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace corvelle::platform {
class MethodChannel;
}

namespace corvelle::app {

class GenerationQueue;

namespace local_api {
class ApiHttpServer;
class LocalApiHandlers;

}  // namespace local_api

enum class LocalApiServerState { Stopped, Starting, Running, Stopping, Error };

// The app's OpenAI-compatible HTTP API for other programs on this machine (or, when the
// person allows it, on the local network), answering from the one loaded local model.
// It owns the listening socket and an observable state for the settings screen. Its
// settings are read at each start: "local_api_enabled", "local_api_port" (1 to 65535),
// "local_api_lan_access" and the key (LocalApiKey). The local network never gets an
// open server: LAN access without a key makes one and stores it. UI thread only.
class LocalApiServer : public QObject {
  Q_OBJECT
 public:
  static constexpr int kDefaultPort = 11434;
  static constexpr const char* kEnabledKey = "local_api_enabled";
  static constexpr const char* kPortKey = "local_api_port";
  static constexpr const char* kLanAccessKey = "local_api_lan_access";
  static constexpr const char* kServiceChannel = "com.brennick.corvelle/local_api_server_service";

  static LocalApiServer& instance();
  ~LocalApiServer() override;

  LocalApiServerState state() const { return _state; }
  // Where clients reach the server while it runs.
  std::optional<QString> baseUrl() const { return _baseUrl; }
  // The text of the last start failure.
  std::optional<QString> errorMessage() const { return _errorMessage; }

  // Starts the server when "local_api_enabled" is true; never fails.
  QCoro::Task<> startIfEnabled();
  // Binds and serves; nothing when running. An invalid port or a bind failure ends in
  // `Error` with the reason in errorMessage() and the log. Start and stop calls take turns, so a second start while one
  // is under way finds the server running and does nothing.
  QCoro::Task<> start();
  // Drops every connection (streams included), closes the listener, ends in `Stopped`.
  QCoro::Task<> stop();
  QCoro::Task<> restart();
  // A native service reported that it stopped.
  QCoro::Task<> handleServiceStopped();

  // The address shown for LAN access: the first IPv4 address of a "wlan"/"en" interface,
  // else of any interface, loopback and link-local left out; none when there is none.
  std::optional<QString> lanIp() const;

  // The engine the handlers answer from; the local inference facade unless replaced.
  void setEngine(std::shared_ptr<local_api::LocalApiEngine> engine);
  std::shared_ptr<local_api::LocalApiEngine> engine();
  // The handlers of the running (or last) server; none before the first start.
  std::shared_ptr<local_api::LocalApiHandlers> handlers() const { return _handlers; }
  // Tests replace the interface listing behind lanIp().
  void setLanIpProvider(std::function<std::optional<QString>()> provider);

 Q_SIGNALS:
  void stateChanged(corvelle::app::LocalApiServerState state);
  // A start made a key (LAN access was on without one).
  void apiKeyGenerated();

 private:
  LocalApiServer();
  void setState(LocalApiServerState state);
  void startNow();
  QCoro::Task<> closeServer();
  void closeServerNow();

  LocalApiServerState _state = LocalApiServerState::Stopped;
  std::optional<QString> _baseUrl;
  std::optional<QString> _errorMessage;

  std::shared_ptr<local_api::LocalApiEngine> _engine;
  std::shared_ptr<local_api::LocalApiHandlers> _handlers;
  std::shared_ptr<GenerationQueue> _lifecycle;
  std::function<std::optional<QString>()> _lanIpProvider;

  std::unique_ptr<local_api::ApiHttpServer> _server;

  std::unique_ptr<platform::MethodChannel> _serviceChannel;
};

}  // namespace corvelle::app
