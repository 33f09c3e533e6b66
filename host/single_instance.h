#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QLocalServer;

namespace corvelle::host {

// One running copy of the program per profile folder (CORVELLE_HOME): an exclusive lock on
// a file in the folder (the system drops it when the process ends, however it ends), and a
// local socket on which the running copy hears that another one started.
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

 Q_SIGNALS:
  // Another start asked this copy to show itself.
  void raiseRequested();

 private:
  QString serverName() const;
  QString _profileDir;
  int _lockFd = -1;
  QLocalServer* _server = nullptr;
};

}  // namespace corvelle::host
