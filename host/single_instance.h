#pragma once

#include <QObject>
#include <QString>

#include <chrono>

class QSocketNotifier;

namespace corvelle::host {

// One running copy of the program per profile folder (CORVELLE_HOME): an exclusive lock on
// a file in the folder (the system drops it when the process ends, however it ends), and a
// local socket on which the running copy hears that another one started; the running copy
// writes the socket's path into the lock file for the next start to read. Plain Unix sockets
// rather than QtNetwork, so that the host starts without loading it.
class SingleInstance : public QObject {
  Q_OBJECT
 public:
  enum class Outcome {
    // This copy holds the profile.
    Primary,
    // Another copy holds it and was asked to show its window.
    Raised,
    // Another copy holds it and could not be reached.
    Refused,
  };

  // `profileDir` is created when missing.
  explicit SingleInstance(QString profileDir, QObject* parent = nullptr);
  ~SingleInstance() override;

  Outcome acquire();
  // What a second start tells the person, for the outcomes other than Primary.
  QString message(Outcome outcome) const;
  // Where the running copy listens unless that place is taken: one name per profile in the
  // user's runtime folder, or in the temporary folder without one.
  QString socketPath() const;

 Q_SIGNALS:
  // Another start asked this copy to show itself.
  void raiseRequested();

 private:
  void listen();
  // 0 once listening at `path`, else the error; `privateFolder` when its folder is this copy's alone.
  int listenAt(const QByteArray& path, bool privateFolder);
  void record(const QByteArray& path);
  static QByteArray recorded(int lockFd);
  void acceptPending();
  void answer(int fd);
  // `nobodyListens` when nothing listens at `path` (yet).
  Outcome askToRaise(const QByteArray& path, std::chrono::steady_clock::time_point deadline, bool& nobodyListens) const;

  QString _profileDir;
  int _lockFd = -1;
  // The socket this copy listens on, and the private folder made for it when the usual place
  // was taken.
  QByteArray _listening;
  QByteArray _privateFolder;
  int _serverFd = -1;
  QSocketNotifier* _serverNotifier = nullptr;
};

}  // namespace corvelle::host
