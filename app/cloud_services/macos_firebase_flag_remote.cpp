/*
 * Decides at start-up whether the cloud services run, using a mirrored flag where there is one and
 * a short network fetch otherwise. Resolving checks the settings, then the mirror, then the last
 * failure, and waits for the network only when none of them settles the answer. A successful fetch
 * writes the mirror and clears the failure time; a failed one records the time and leaves the
 * mirror alone. Background refreshes run the same fetch and apply steps with a longer time-out.
 */
#include "cloud_services/macos_firebase_flag_remote.h"

#include "cloud_services/macos_firebase_flag.h"
#include "platform/preferences.h"

#include <QCoroNetworkReply>
#include <QDateTime>
#include <QDebug>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

#include <nlohmann/json.hpp>

#include <memory>

namespace corvelle::app {

using platform::Preferences;

namespace {

QString name(const char* key) { return QString::fromLatin1(key); }

int& refreshesInFlight() {
  static int n = 0;
  return n;
}

// Plain http would send the key in the clear; it is allowed only to this machine.
std::optional<QUrl> fetchUrl(const CloudServiceSettings& s) {
  QUrl url(s.restHost);
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  const QString scheme = url.scheme().toLower();
  const QHostAddress address(url.host());
  const bool loopback = url.host() == QStringLiteral("localhost") || (!address.isNull() && address.isLoopback());
  if (scheme != QStringLiteral("https") && !(scheme == QStringLiteral("http") && loopback)) return std::nullopt;
  // Replaces any path in the configured host, as setQuery below does for its query.
  url.setPath(QStringLiteral("/v1/projects/%1/namespaces/firebase:fetch").arg(s.projectNumber));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("key"), s.apiKey);
  url.setQuery(query);
  return url;
}

// Settings are copied because the coroutine outlives its caller; prefs is a reference and must
// live until the refresh ends. Every exception is swallowed so that the counter is lowered again.
QCoro::Task<> refreshMirrorInBackground(Preferences& prefs, CloudServiceSettings settings) {
  ++refreshesInFlight();
  try {
    auto fetch = _fetchRemoteFlag(prefs, settings, kBackgroundFetchTimeout);
    const auto result = co_await std::move(fetch);
    _applyFetchResult(prefs, result);
  } catch (...) {
  }
  --refreshesInFlight();
}

// The returned task is dropped on purpose: a QCoro task starts at once and keeps running without
// its handle.
void startBackgroundRefresh(Preferences& prefs, const CloudServiceSettings& settings) {
  refreshMirrorInBackground(prefs, settings);
}

}  // namespace

bool CloudServiceSettings::isConfigured() const {
  return !restHost.isEmpty() && !projectNumber.isEmpty() && !appId.isEmpty() && !apiKey.isEmpty();
}

CloudServiceSettings CloudServiceSettings::fromEnvironment() {
  return CloudServiceSettings{
      qEnvironmentVariable("CORVELLE_REMOTE_CONFIG_HOST"), qEnvironmentVariable("CORVELLE_CLOUD_PROJECT_NUMBER"),
      qEnvironmentVariable("CORVELLE_CLOUD_APP_ID"), qEnvironmentVariable("CORVELLE_CLOUD_API_KEY")};
}

int macosFlagRefreshesInFlight() { return refreshesInFlight(); }

// The id is created on first use and then reused, so that later fetches present the same instance.
QString _instanceId(Preferences& prefs) {
  const QString stored = prefs.getString(name(kMacosRcInstanceIdKey)).value_or(QString());
  if (!stored.isEmpty()) return stored;
  const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  prefs.setString(name(kMacosRcInstanceIdKey), id);  // a failed write still answers the new id
  return id;
}

bool _failedRecently(Preferences& prefs) {
  const auto failedAt = prefs.getInt(name(kMacosRcLastFailKey));
  if (!failedAt) return false;
  const qint64 elapsed = QDateTime::currentMSecsSinceEpoch() - *failedAt;
  // The window is 21600000 ms, or six hours, so a failure one hour ago (3600000 ms) still counts.
  // A negative value means the clock was set back, and such a stamp is ignored rather than
  // blocking for an unknown time.
  return elapsed >= 0 && elapsed < kFailureBackoffMs;
}

// An empty result means the fetch failed, whereas false is a real answer and gets mirrored.
bool _applyFetchResult(Preferences& prefs, std::optional<bool> result) {
  if (!result) {
    prefs.setInt(name(kMacosRcLastFailKey), QDateTime::currentMSecsSinceEpoch());
    return false;
  }
  mirrorMacosFirebaseFlag(prefs, *result);
  prefs.remove(name(kMacosRcLastFailKey));
  return *result;
}

QCoro::Task<std::optional<bool>> _fetchRemoteFlag(Preferences& prefs, CloudServiceSettings settings,
                                                  std::chrono::milliseconds timeout) {
  const auto url = fetchUrl(settings);
  if (!url) co_return std::nullopt;
  nlohmann::ordered_json body = {{"app_id", settings.appId.toStdString()},
                                 {"app_instance_id", _instanceId(prefs).toStdString()}};
  QNetworkAccessManager network;
  QNetworkRequest request(*url);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  // The reply is declared after the manager, so it is destroyed first.
  std::unique_ptr<QNetworkReply> reply(network.post(request, QByteArray::fromStdString(body.dump())));
  // The whole exchange, not just each pause in it, must end within the time-out.
  QPointer<QNetworkReply> guard(reply.get());
  QTimer::singleShot(timeout, reply.get(), [guard]() {
    if (guard) guard->abort();
  });
  co_await reply.get();
  if (reply->error() != QNetworkReply::NoError) co_return std::nullopt;
  if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) co_return std::nullopt;
  const QByteArray bytes = reply->readAll();
  auto doc = nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) co_return std::nullopt;
  auto entries = doc.find("entries");
  // A well-formed answer without entries, or without the flag, means off rather than failed, so it
  // overwrites an earlier true in the mirror.
  if (entries == doc.end()) co_return false;
  if (!entries->is_object()) co_return std::nullopt;
  auto flag = entries->find("macos_firebase_enabled");
  if (flag == entries->end()) co_return false;
  // Only the text "true" turns the flag on; a JSON boolean true does not.
  co_return flag->is_string() && flag->get<std::string>() == "true";
}

QCoro::Task<bool> resolveMacosFirebaseEnabled(Preferences& prefs) {
  auto task = resolveMacosFirebaseEnabled(prefs, CloudServiceSettings::fromEnvironment());
  co_return co_await std::move(task);
}

QCoro::Task<bool> resolveMacosFirebaseEnabled(Preferences& prefs, CloudServiceSettings settings) {
  // No service configured for this build: off, and no network call at all.
  if (!settings.isConfigured()) co_return false;
  try {
    // Checked before the failure time, so a failed refresh does not override a mirrored value.
    if (hasMacosFirebaseFlagMirror(prefs)) {
      startBackgroundRefresh(prefs, settings);
      co_return macosFirebaseEnabled(prefs);
    }
    if (_failedRecently(prefs)) {
      startBackgroundRefresh(prefs, settings);
      co_return false;
    }
    auto fetch = _fetchRemoteFlag(prefs, settings, kStartupFetchTimeout);
    const auto result = co_await std::move(fetch);
    const bool decision = _applyFetchResult(prefs, result);
    // Tries again with 20 seconds instead of 1.5, so that a slow network can still fill the mirror
    // for later.
    if (!result) startBackgroundRefresh(prefs, settings);
    co_return decision;
  } catch (const std::exception& e) {
    qWarning().noquote() << "Startup: cloud-services flag could not be resolved:" << e.what();
    co_return false;
  }
}

}  // namespace corvelle::app
