#pragma once

#include <QCoroTask>
#include <QObject>
#include <QUrl>

#include <functional>
#include <memory>

namespace corvelle::app {

// The software-update framework as the app drives it. This build has none: the app
// never downloads or runs an update itself.
class AppcastUpdaterBackend {
 public:
  virtual ~AppcastUpdaterBackend() = default;
  virtual QCoro::Task<> setFeedURL(const QUrl& url) = 0;
  virtual QCoro::Task<> setScheduledCheckInterval(int seconds) = 0;
  virtual void setUpdateAvailableCallback(std::function<void()> callback) = 0;
  virtual QCoro::Task<> checkForUpdates(bool inBackground) = 0;
};

inline constexpr int kUpdateCheckIntervalSeconds = 86400;

// A small wrapper over the update framework: feed, daily checks, the update-available
// notice and a user-started check. Failures are printed and become false.
class DesktopUpdater : public QObject {
  Q_OBJECT
 public:
  DesktopUpdater(std::unique_ptr<AppcastUpdaterBackend> backend, bool isDesktopRun, QUrl feedUrl);
  ~DesktopUpdater() override;

  // No framework is linked into this build, so the production updater has no back end.
  static std::unique_ptr<DesktopUpdater> production();
  // False under the widget test runner.
  static bool _detectDesktopRun();

  QCoro::Task<bool> initialize();
  QCoro::Task<bool> checkNow();
  bool isInitialized() const { return _initialized; }
  bool updateAvailable() const { return _updateAvailable; }

 Q_SIGNALS:
  void updateAvailableChanged(bool available);

 private:
  std::unique_ptr<AppcastUpdaterBackend> _backend;
  bool _isDesktopRun;
  QUrl _feedUrl;
  bool _initialized = false;
  bool _updateAvailable = false;
};

// The process's one updater and the values the views read.
namespace update {

class Notifier : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void changed();
};

// Starts the one set-up of the updater on the first call; every call waits for it.
QCoro::Task<> initUpdater();
// A user-started check: `setState` runs a change and rebuilds the calling view.
QCoro::Task<> checkUpdate(std::function<void(std::function<void()>)> setState);

bool updaterReady();
bool updateChecking();
bool hasUpdate();
// Emits changed() whenever one of the three values changes.
Notifier* notifier();

// Tests only: a fresh module with the given updater.
void resetForTesting(std::unique_ptr<DesktopUpdater> updater);

}  // namespace update

}  // namespace corvelle::app
