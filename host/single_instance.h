#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QLocalServer;

namespace corvelle::host {

// One running copy of the program per profile folder (CORVELLE_HOME): a lock file in the
// folder, and a local socket on which the running copy hears that another one started.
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
  std::unique_ptr<QLockFile> _lock;
  QLocalServer* _server = nullptr;
};

}  // namespace corvelle::host
