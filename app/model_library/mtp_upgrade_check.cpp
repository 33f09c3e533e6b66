/*
 * Picks out downloaded models that should be fetched again and decides whether to offer it. The
 * offer hangs on two stored preferences: the app version on which it was last answered, and a time
 * in milliseconds before which it stays hidden. Both must let it through, and at least one model
 * must qualify.
 */
#include "model_library/mtp_upgrade_check.h"

#include "model_library/local_model_manager.h"

#include "platform/preferences.h"

#include <QCoreApplication>

namespace corvelle::app {

namespace {
const QString kDismissedKey = QStringLiteral("mtp_banner_dismissed_for_version");
const QString kSnoozeKey = QStringLiteral("mtp_redownload_snoozed_until");
}  // namespace

// The tests run left to right, so the family id and download time are checked for presence before
// they are read; a model lacking either does not qualify. A download at the cutoff itself, local
// midnight, is not counted.
bool MtpUpgradeCheck::modelNeedsRedownload(const LocalModel& m) {
  static const QStringList families = {QStringLiteral("gemma-4-e2b"), QStringLiteral("gemma-4-e4b"),
                                       QStringLiteral("gemma-4n-e2b"), QStringLiteral("gemma-4n-e4b")};
  return m.effectiveFormat() == ModelFormat::Litertlm && m.modelFamilyId && families.contains(*m.modelFamilyId) &&
         m.hasMtpDrafter != true && m.downloadedAt &&
         *m.downloadedAt < QDateTime(QDate(2026, 5, 6), QTime(0, 0), Qt::LocalTime);
}

QList<LocalModel> MtpUpgradeCheck::upgradableModels() {
  QList<LocalModel> out;
  for (const auto& m : LocalModelManager::instance().downloadedModels()) {
    if (modelNeedsRedownload(m)) out << m;
  }
  return out;
}

QString MtpUpgradeCheck::currentVersion() {
  const QString v = QCoreApplication::applicationVersion();
  return v.isEmpty() ? QStringLiteral("unknown") : v;
}

bool MtpUpgradeCheck::shouldShowBanner() {
  if (upgradableModels().isEmpty()) return false;
  auto& prefs = platform::Preferences::instance();
  if (prefs.getString(kDismissedKey) == currentVersion()) return false;
  const auto until = prefs.getInt(kSnoozeKey);
  if (until && QDateTime::currentMSecsSinceEpoch() < *until) return false;
  return true;
}

void MtpUpgradeCheck::markActedOnForCurrentVersion() {
  auto& prefs = platform::Preferences::instance();
  prefs.setString(kDismissedKey, currentVersion());
  // A leftover deadline could otherwise hold the offer back on the next version too.
  prefs.remove(kSnoozeKey);
}

void MtpUpgradeCheck::snooze() {
  auto& prefs = platform::Preferences::instance();
  // 604800 seconds times 1000 is 604,800,000 ms, so the stored deadline lies seven days ahead.
  prefs.setInt(kSnoozeKey, QDateTime::currentMSecsSinceEpoch() + qint64(604800) * 1000);
  prefs.setString(kDismissedKey, currentVersion());
}

}  // namespace corvelle::app
