#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace corvelle::app {

class RemoteConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a flag's value came from: neither a fetched value nor a default (static), a
// default registered in code, or the fetched document.
enum class RemoteValueSource { Static, Default, Remote };

struct RemoteConfigValue {
  QVariant value;
  RemoteValueSource source = RemoteValueSource::Static;
  bool asBool() const;   // true, 1 and the texts "1", "true", "t", "yes", "y", "on"
  qint64 asInt() const;  // integers and integer texts; 0 otherwise
};

// The remote-configuration client. No remote service is reachable from this build: the
// "remote" is the flags document shipped with the app, which a file
// $CORVELLE_HOME/remote_config.json replaces. The document is one JSON object of flag
// names to booleans, integers or texts. UI thread only.
class RemoteConfig {
 public:
  static RemoteConfig& instance();

  // Registers defaults in code; a fetched value still wins over them.
  void setDefaults(const QVariantMap& defaults);
  RemoteConfigValue getValue(const QString& key) const;
  bool getBool(const QString& key) const { return getValue(key).asBool(); }
  qint64 getInt(const QString& key) const { return getValue(key).asInt(); }

  void setSettings(std::chrono::milliseconds fetchTimeout, std::chrono::seconds minimumFetchInterval);
  // Fetches the document and activates its values; throws RemoteConfigError and keeps
  // the values it had on any failure. Within the minimum interval after a successful
  // fetch it answers from what it holds.
  QCoro::Task<> fetchAndActivate();

  // The document's address: the override file when it exists, else the shipped resource.
  static QUrl defaultSourceUrl();
  // Tests point the client elsewhere (a file, or a peer on 127.0.0.1); none restores the default.
  void setSourceUrl(std::optional<QUrl> url);
  int fetchCount() const { return _fetchCount; }

  void resetForTesting();

 private:
  RemoteConfig() = default;
  QVariantMap _defaults;
  QVariantMap _remote;
  std::optional<QUrl> _source;
  std::chrono::milliseconds _fetchTimeout{60000};
  std::chrono::seconds _minimumFetchInterval{43200};
  QDateTime _lastSuccess;
  int _fetchCount = 0;
};

// The one remote-configuration fetch of a run, shared by every flag holder: the first
// call starts it, every call waits for that same fetch, and it always completes
// normally (a failure leaves the values that were there). Never reset within a run.
class RemoteConfigGate {
 public:
  static QCoro::Task<> ensureFetched();
  static void resetForTesting();

 private:
  static QCoro::Task<> _run();
  static QCoro::Task<> _attempt();
  static QCoro::Task<> _fetch();
};

// The number of context checkpoints the local llama.cpp-based engine keeps: 1 until the
// flag "gguf_ctx_checkpoints" is read, then its value clamped to 0…8.
class CtxCheckpointFeature {
 public:
  static int max();
  static QCoro::Task<> refresh();
  static void resetForTesting();
};

}  // namespace corvelle::app
