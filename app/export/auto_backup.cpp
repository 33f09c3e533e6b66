/*
 * Checks at start and every hour whether a backup is due and reports the outcome by signal; the
 * time is stored only after a success, so a failed backup stays due and is tried again at the next
 * check.
 */
#include "export/auto_backup.h"

#include "export/backup_manager.h"

#include <QDateTime>
#include <QDebug>

namespace corvelle::app {

AutoBackup& AutoBackup::instance() {
  // Never destroyed, so the timer is not torn down during static destruction at exit.
  static AutoBackup* backup = new AutoBackup();
  return *backup;
}

AutoBackup::AutoBackup() {
  _timer.setInterval(60 * 60 * 1000);
  connect(&_timer, &QTimer::timeout, this, [this] { checkNow(); });
}

void AutoBackup::start() {
  _timer.start();
  checkNow();
}

void AutoBackup::stop() { _timer.stop(); }

bool AutoBackup::checkNow() {
  const QDateTime now = QDateTime::currentDateTime();
  if (!BackupManager::autoBackupDue(now)) return false;
  QString error;
  const auto path = BackupManager::createBackup(&error);
  if (!path) {
    qWarning().noquote() << "automatic backup failed:" << error;
    Q_EMIT backupFailed(error);
    return false;
  }
  BackupManager::setLastBackupTime(now);
  Q_EMIT backupCreated(*path);
  return true;
}

}  // namespace corvelle::app
