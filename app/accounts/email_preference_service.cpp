/*
 * Stores the e-mail choice locally and sends it to the cloud, with a second stored flag that
 * remembers whether a send is still owed.
 */
#include "accounts/email_preference_service.h"

#include "cloud_services/cloud_backend.h"
#include "platform/preferences.h"

#include <stdexcept>

namespace corvelle::app {

namespace {
QString key(const char* k) { return QString::fromLatin1(k); }
}  // namespace

// Without a stored value the choice counts as enabled, and below as not waiting for a send.
bool EmailPreferenceService::isEnabled() const { return _prefs.getBool(key(kEnabledKey), true); }
bool EmailPreferenceService::needsSync() const { return _prefs.getBool(key(kNeedsSyncKey), false); }
void EmailPreferenceService::setLocal(bool enabled) { _prefs.setBool(key(kEnabledKey), enabled); }
void EmailPreferenceService::markSynced() { _prefs.setBool(key(kNeedsSyncKey), false); }
void EmailPreferenceService::markSyncFailed() { _prefs.setBool(key(kNeedsSyncKey), true); }

QCoro::Task<bool> EmailPreferenceService::setPreference(bool enabled) {
  setLocal(enabled);
  bool sent = false;
  try {
    auto* cloud = CloudBackend::instance();
    // Thrown into the handler below, so missing cloud services are marked for a retry just like a
    // failed call.
    if (!cloud) throw std::runtime_error("the cloud services are not running");
    auto call = cloud->callFunction(QStringLiteral("setEmailPreference"), {{QStringLiteral("subscribed"), enabled}});
    co_await std::move(call);
    sent = true;
  } catch (...) {
    sent = false;
  }
  if (sent)
    markSynced();
  else
    markSyncFailed();
  co_return sent;
}

QCoro::Task<> EmailPreferenceService::retrySyncIfNeeded() {
  if (!needsSync()) co_return;
  // Sends the choice as stored now, not the one that failed earlier; setPreference then clears or
  // renews the mark.
  auto send = setPreference(isEnabled());
  co_await std::move(send);
}

}  // namespace corvelle::app
