/*
 * Serves flag values from a fetched document with registered defaults beneath it, and makes
 * callers wait for the first fetch attempt. RemoteConfigGate::ensureFetched starts a single
 * attempt, parks its callers until that ends, well or badly, and lets later callers straight
 * through. CtxCheckpointFeature::refresh waits at this gate, then reads its flag and caches a
 * bounded number. The state is process-wide and has no lock, so calls must stay on one thread.
 */
#include "cloud_services/remote_config_gate.h"

#include "platform/app_paths.h"
#include "platform/callback_awaiter.h"

#include <QCoroNetworkReply>
#include <QDebug>
#include <QFileInfo>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <memory>

namespace corvelle::app {

using namespace std::chrono_literals;

bool RemoteConfigValue::asBool() const {
  if (value.typeId() == QMetaType::Bool) return value.toBool();
  // Among integers only 1 is true, so 2 reads as false; text is matched regardless of case and
  // outer spaces, so " Yes " is true.
  if (value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Int) return value.toLongLong() == 1;
  if (value.typeId() == QMetaType::QString) {
    static const QStringList truthy = {QStringLiteral("1"),   QStringLiteral("true"), QStringLiteral("t"),
                                       QStringLiteral("yes"), QStringLiteral("y"),    QStringLiteral("on")};
    return truthy.contains(value.toString().trimmed().toLower());
  }
  return false;
}

// Whatever is not a whole number gives 0: " 8 " reads as 8, but "8.5" and a boolean give 0.
qint64 RemoteConfigValue::asInt() const {
  if (value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Int) return value.toLongLong();
  if (value.typeId() == QMetaType::QString) {
    bool ok = false;
    const qint64 n = value.toString().trimmed().toLongLong(&ok);
    return ok ? n : 0;
  }
  return 0;
}

RemoteConfig& RemoteConfig::instance() {
  static RemoteConfig config;
  return config;
}

void RemoteConfig::setDefaults(const QVariantMap& defaults) {
  // Merges into the existing defaults: a repeated key takes the new value and other keys stay.
  for (auto it = defaults.cbegin(); it != defaults.cend(); ++it) _defaults.insert(it.key(), it.value());
}

RemoteConfigValue RemoteConfig::getValue(const QString& key) const {
  if (auto it = _remote.constFind(key); it != _remote.cend()) return {*it, RemoteValueSource::Remote};
  if (auto it = _defaults.constFind(key); it != _defaults.cend()) return {*it, RemoteValueSource::Default};
  // The empty value reads as false and 0; callers that need to tell "unknown" from those must look
  // at the source.
  return {QVariant(), RemoteValueSource::Static};
}

void RemoteConfig::setSettings(std::chrono::milliseconds fetchTimeout, std::chrono::seconds minimumFetchInterval) {
  _fetchTimeout = fetchTimeout;
  _minimumFetchInterval = minimumFetchInterval;
}

QUrl RemoteConfig::defaultSourceUrl() {
  const QString overrideFile = platform::AppPaths::dataDir() + QStringLiteral("/remote_config.json");
  // A file in the data directory takes precedence over the built-in resource, and is looked for on
  // each fetch that has no explicit source.
  if (QFileInfo(overrideFile).isFile()) return QUrl::fromLocalFile(overrideFile);
  return QUrl(QStringLiteral("qrc:/corvelle/remote_config.json"));
}

void RemoteConfig::setSourceUrl(std::optional<QUrl> url) { _source = std::move(url); }

void RemoteConfig::resetForTesting() {
  _defaults.clear();
  _remote.clear();
  _source.reset();
  _fetchTimeout = 60000ms;
  _minimumFetchInterval = 43200s;
  _lastSuccess = QDateTime();
  _fetchCount = 0;
}

namespace {

QVariantMap parseDocument(const QByteArray& body) {
  auto doc = nlohmann::json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) throw RemoteConfigError("the flags document is not a JSON object");
  QVariantMap values;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const QString key = QString::fromStdString(it.key());
    const auto& v = it.value();
    // Fractions are kept as text, so 2.5 becomes "2.5" and asInt gives 0. Nulls, arrays and nested
    // objects are skipped one by one, which leaves those keys to their defaults.
    if (v.is_boolean())
      values.insert(key, v.get<bool>());
    else if (v.is_number_integer())
      values.insert(key, QVariant::fromValue<qint64>(v.get<qint64>()));
    else if (v.is_number_float())
      values.insert(key, QString::number(v.get<double>()));
    else if (v.is_string())
      values.insert(key, QString::fromStdString(v.get<std::string>()));
    else
      qWarning().noquote() << "RemoteConfig: flag" << key << "has a value of an unknown kind; it is ignored";
  }
  return values;
}

}  // namespace

QCoro::Task<> RemoteConfig::fetchAndActivate() {
  // Only a success starts the interval: with 3600 seconds set, a call 600 seconds after one
  // returns without a request, while a failed fetch may be repeated at once.
  if (_lastSuccess.isValid() && _lastSuccess.secsTo(QDateTime::currentDateTimeUtc()) < _minimumFetchInterval.count())
    co_return;
  const QUrl url = _source.value_or(defaultSourceUrl());
  ++_fetchCount;
  QNetworkAccessManager network;
  QNetworkRequest request(url);
  request.setTransferTimeout(int(_fetchTimeout.count()));
  std::unique_ptr<QNetworkReply> reply(network.get(request));
  co_await reply.get();
  if (reply->error() != QNetworkReply::NoError)
    throw RemoteConfigError("the flags document could not be fetched: " + reply->errorString().toStdString());
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // Local files and built-in resources carry no HTTP status, so the check applies only when there
  // is one.
  if (status.isValid() && status.toInt() != 200)
    throw RemoteConfigError("the flags document answered with an error status");
  // Parsing throws before the assignment, so a bad document leaves the previous flags in place. A
  // good one replaces the whole map, and flags it no longer lists fall back to their defaults.
  _remote = parseDocument(reply->readAll());
  _lastSuccess = QDateTime::currentDateTimeUtc();
}

// The gate.

namespace {

struct GateState {
  enum class Phase { NotStarted, Running, Ended };
  Phase phase = Phase::NotStarted;
  QList<std::function<void(bool)>> waiters;
  quint64 generation = 0;
};

GateState& gate() {
  static GateState g;
  return g;
}

int& checkpointMax() {
  static int value = 1;
  return value;
}

}  // namespace

void RemoteConfigGate::resetForTesting() {
  auto& g = gate();
  // Moved out before the state is replaced, so that parked callers are still released and one that
  // calls the gate again meets the fresh state.
  auto waiters = std::move(g.waiters);
  // The higher generation makes an attempt that is still running give up its result in _run
  // instead of ending the new gate.
  g = GateState{GateState::Phase::NotStarted, {}, g.generation + 1};
  for (auto& done : waiters) done(false);
}

QCoro::Task<> RemoteConfigGate::ensureFetched() {
  auto& g = gate();
  if (g.phase == GateState::Phase::NotStarted) {
    g.phase = GateState::Phase::Running;
    _run();  // not awaited here: every caller, this one included, waits below
  }
  // The attempt may finish without suspending, for instance when the fetch interval has not
  // passed. Parking after that would wait for a release that has already happened.
  if (gate().phase == GateState::Phase::Ended) co_return;
  auto waiter =
      platform::awaitCallback<bool>([](std::function<void(bool)> done) { gate().waiters.append(std::move(done)); });
  co_await waiter;
}

QCoro::Task<> RemoteConfigGate::_run() {
  const quint64 generation = gate().generation;
  auto attempt = _attempt();
  co_await std::move(attempt);
  auto& g = gate();
  if (g.generation != generation) co_return;
  // Set before the waiters run, because a resumed caller may enter ensureFetched again and must
  // pass through rather than park.
  g.phase = GateState::Phase::Ended;
  auto waiters = std::move(g.waiters);
  g.waiters.clear();
  for (auto& done : waiters) done(true);
}

// Turns a failed fetch into a normal end, so that _run goes on to release the waiters.
QCoro::Task<> RemoteConfigGate::_attempt() {
  try {
    auto fetch = _fetch();
    co_await std::move(fetch);
  } catch (const std::exception& e) {
    qInfo().noquote() << "RemoteConfigGate: fetch failed, flags keep their defaults:" << e.what();
  }
}

QCoro::Task<> RemoteConfigGate::_fetch() {
  auto& config = RemoteConfig::instance();
  // Must come before the fetch, which reads both settings: 8 seconds for the transfer and one hour
  // between successes.
  config.setSettings(8s, 3600s);
  auto fetch = config.fetchAndActivate();
  co_await std::move(fetch);
}

int CtxCheckpointFeature::max() { return checkpointMax(); }

void CtxCheckpointFeature::resetForTesting() { checkpointMax() = 1; }

QCoro::Task<> CtxCheckpointFeature::refresh() {
  try {
    auto fetched = RemoteConfigGate::ensureFetched();
    co_await std::move(fetched);
    const auto value = RemoteConfig::instance().getValue(QStringLiteral("gguf_ctx_checkpoints"));
    // With neither a fetched value nor a default, the current limit stays as it is.
    if (value.source == RemoteValueSource::Static) co_return;
    // Clamped while still 64 bits wide, so the narrowing is exact: 20 becomes 8, -3 becomes 0, and
    // unreadable text becomes 0 through asInt.
    checkpointMax() = int(std::clamp<qint64>(value.asInt(), 0, 8));
  } catch (...) {
  }
}

}  // namespace corvelle::app
