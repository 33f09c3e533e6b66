/*
 * Decides whether the hosted onboarding chat may be offered and feeds its settings to the cloud
 * provider. A refresh replaces the remote settings held in memory, and config() adds the proxy
 * address from the preferences each time it is asked. The offer is then weighed against message
 * counters and a completion flag in the preferences, which outlive the process, while the settings
 * do not. Completed replies have to be reported through recordMessage(), because nothing here
 * counts them otherwise.
 */
#include "onboarding/managed_onboarding_service.h"

#include "cloud_providers/managed_onboarding_provider.h"
#include "cloud_services/remote_config_gate.h"
#include "platform/preferences.h"

#include <QDebug>

#include <nlohmann/json.hpp>

namespace corvelle::app {

using namespace std::chrono_literals;

namespace {

platform::Preferences& usagePrefs() { return platform::Preferences::instance(); }

// The count under kToday means something only together with kDay: readers treat it as 0 when the
// stored day is not today, so no reset at midnight is needed.
const QString kDay = QStringLiteral("onboarding_usage_day");
const QString kToday = QStringLiteral("onboarding_usage_today");
const QString kLifetime = QStringLiteral("onboarding_usage_lifetime");
const QString kComplete = QStringLiteral("onboarding_complete");

// The keys read from the remote configuration. The hosted service's key is not among them:
// whatever a remote document holds under `onboarding_api_key` stays there.
const char* const kFlags[] = {"onboarding_enabled", "onboarding_app_check"};
const char* const kTexts[] = {"onboarding_provider", "onboarding_model_id", "onboarding_backend",
                              "onboarding_local_model_id"};
const char* const kCaps[] = {"onboarding_daily_cap", "onboarding_lifetime_cap"};

}  // namespace

ManagedOnboardingService& ManagedOnboardingService::instance() {
  static ManagedOnboardingService service;
  return service;
}

QCoro::Task<> ManagedOnboardingService::refresh() {
  try {
    auto& remote = RemoteConfig::instance();
    remote.setSettings(8s, 3600s);
    // A default-constructed configuration supplies the defaults, so they match the ones fromMap
    // falls back to.
    const OnboardingConfig defaults;
    remote.setDefaults({{QStringLiteral("onboarding_enabled"), defaults.enabled},
                        {QStringLiteral("onboarding_provider"), defaults.provider},
                        {QStringLiteral("onboarding_model_id"), defaults.modelId},
                        {QStringLiteral("onboarding_backend"), defaults.backend},
                        {QStringLiteral("onboarding_app_check"), defaults.appCheck},
                        {QStringLiteral("onboarding_daily_cap"), defaults.dailyCap},
                        {QStringLiteral("onboarding_lifetime_cap"), defaults.lifetimeCap},
                        {QStringLiteral("onboarding_local_model_id"), defaults.localModelId}});
    auto fetch = remote.fetchAndActivate();
    co_await std::move(fetch);
    QVariantMap map;
    for (const char* key : kFlags) {
      const auto value = remote.getValue(QLatin1String(key));
      // A key without a valid value stays out of the map, which makes fromMap use its default.
      // Flags are converted here because fromMap accepts nothing but a real boolean for them.
      if (value.value.isValid()) map.insert(QLatin1String(key), value.asBool());
    }
    for (const char* key : kTexts) {
      const auto value = remote.getValue(QLatin1String(key));
      if (value.value.isValid()) map.insert(QLatin1String(key), value.value.toString());
    }
    // The caps as the document has them: fromMap reads integers and integer texts, and a
    // text that is neither keeps the default instead of becoming 0.
    for (const char* key : kCaps) {
      const auto value = remote.getValue(QLatin1String(key));
      if (value.value.isValid()) map.insert(QLatin1String(key), value.value);
    }
    // Assigned in one go after all keys are read, so an exception on the way, or a caller during
    // the wait, meets the previous configuration and never a mixture.
    _remote = OnboardingConfig::fromMap(map);
  } catch (const std::exception& e) {
    qInfo().noquote() << "Hosted onboarding: the remote settings were not refreshed:" << e.what();
  }
}

OnboardingConfig ManagedOnboardingService::config() const {
  OnboardingConfig c = _remote;
  if (platform::Preferences::isOpen()) {
    // fromMap never fills proxyUrl, so it is looked up on each call and a changed preference takes
    // effect without a refresh. When the address is absent or refused, the field keeps what
    // _remote holds.
    if (const auto proxy = onboardingProxyAddress(usagePrefs())) c.proxyUrl = proxy->toString();
  }
  return c;
}

QString ManagedOnboardingService::today() const {
  const QDateTime now = _clock ? _clock() : QDateTime::currentDateTime();
  return now.toLocalTime().date().toString(Qt::ISODate);
}

bool ManagedOnboardingService::isFreeChatActive() const {
  const OnboardingConfig c = config();
  // Cheap exclusion first: an unusable configuration returns before any counter is read.
  if (!c.isUsable()) return false;
  auto& p = usagePrefs();
  if (p.getBool(kComplete, false)) return false;
  if (p.getInt(kLifetime, 0) >= c.lifetimeCap) return false;
  // With a daily cap of 25, the 25th recorded message makes 25 < 25 false and closes the chat; the
  // next day the stored day differs, the count reads 0 and it opens again, unless the lifetime cap
  // is reached. A cap of 0 or less keeps it closed.
  const qint64 todayCount = p.getString(kDay) == today() ? p.getInt(kToday, 0) : 0;
  return todayCount < c.dailyCap;
}

void ManagedOnboardingService::recordMessage() {
  auto& p = usagePrefs();
  const QString day = today();
  // The caps are not checked here. If yesterday's count was 7 and the total 40, the first message
  // today stores today's date, 1 and 41.
  const qint64 sofar = p.getString(kDay) == day ? p.getInt(kToday, 0) : 0;
  const qint64 lifetime = p.getInt(kLifetime, 0);
  // One write: the day, its count and the total never disagree on disk.
  p.setMany({{kDay, day.toStdString()}, {kToday, sofar + 1}, {kLifetime, lifetime + 1}});
}

void ManagedOnboardingService::markComplete() { usagePrefs().setBool(kComplete, true); }

void ManagedOnboardingService::installAsHostedSource() {
  HostedOnboardingConfig::setSource([]() {
    // Goes through instance() on every call instead of capturing values, so the provider sees
    // later refreshes and proxy changes.
    const OnboardingConfig c = ManagedOnboardingService::instance().config();
    HostedOnboardingConfig hosted;
    hosted.backend = c.backend;
    hosted.provider = c.provider;
    hosted.modelId = c.modelId;
    hosted.appCheck = c.appCheck;
    hosted.proxyUrl = c.proxyUrl;
    // Also true after markComplete(), since that too makes isFreeChatActive() false. It stays
    // false for an unusable configuration.
    hosted.capReached = c.isUsable() && !ManagedOnboardingService::instance().isFreeChatActive();
    return hosted;
  });
}

void ManagedOnboardingService::setClockForTesting(std::function<QDateTime()> clock) { _clock = std::move(clock); }

void ManagedOnboardingService::setRemoteConfigForTesting(const OnboardingConfig& config) { _remote = config; }

// Clears only the members; the counters and the completion flag in the preferences remain.
void ManagedOnboardingService::resetForTesting() {
  _remote = OnboardingConfig{};
  _clock = nullptr;
}

}  // namespace corvelle::app
