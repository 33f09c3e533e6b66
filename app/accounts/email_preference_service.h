#pragma once

#include <QCoroTask>

namespace corvelle::platform {
class Preferences;
}

namespace corvelle::app {

// The person's choice of product-update e-mails: stored here at once and sent to the
// cloud function "setEmailPreference"; a failed send is marked and sent again at the next
// start. Without cloud services every send fails, so the choice stays local and marked.
class EmailPreferenceService {
 public:
  static constexpr const char* kEnabledKey = "email_product_updates_enabled";
  static constexpr const char* kNeedsSyncKey = "email_product_updates_needs_sync";

  explicit EmailPreferenceService(platform::Preferences& prefs) : _prefs(prefs) {}

  // True when the cloud accepted the choice; never fails.
  QCoro::Task<bool> setPreference(bool enabled);
  QCoro::Task<> retrySyncIfNeeded();
  bool isEnabled() const;
  bool needsSync() const;
  void setLocal(bool enabled);
  void markSynced();
  void markSyncFailed();

 private:
  platform::Preferences& _prefs;
};

}  // namespace corvelle::app
