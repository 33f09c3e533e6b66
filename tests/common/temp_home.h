#pragma once

#include <QCoroTask>
#include <QString>
#include <QTemporaryDir>

#include <functional>

namespace corvelle::test {

// A fresh CORVELLE_HOME for one test: set on construction, removed with its folder on
// destruction; the preferences store and keychain are reopened against it.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  QString path() const { return _dir.path(); }
  QString file(const QString& relative) const { return _dir.filePath(relative); }

 private:
  QTemporaryDir _dir;
  QByteArray _previous;
  bool _hadPrevious;
};

// Runs the event loop until the task finishes or `timeoutMs` passes; false on time-out.
bool runTask(QCoro::Task<> task, int timeoutMs = 10000);

// Runs the event loop until `done` holds or `timeoutMs` passes.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 10000);

}  // namespace corvelle::test
