#pragma once

#include <QObject>
#include <QTimer>

namespace corvelle::app {

// Makes the automatic backups: while the switch is on, a backup is written when none was made
// within the chosen number of days, checked at start and then every hour. UI thread.
class AutoBackup : public QObject {
  Q_OBJECT
 public:
  static AutoBackup& instance();

  // Starts the hourly check and runs one now.
  void start();
  void stop();
  // Writes a backup when one is due; returns whether it wrote one.
  bool checkNow();

 Q_SIGNALS:
  void backupCreated(const QString& path);
  void backupFailed(const QString& error);

 private:
  AutoBackup();
  QTimer _timer;
};

}  // namespace corvelle::app
