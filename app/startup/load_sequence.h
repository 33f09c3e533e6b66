#pragma once

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>

namespace corvelle::platform {
class Preferences;
}

namespace corvelle::app {

// One step of the root's load; it fails by throwing. A step that has not finished within
// its limit counts as failed and the load goes on; the step itself keeps running.
struct LoadStep {
  QString name;
  std::function<QCoro::Task<>()> run;
  std::chrono::milliseconds limit = std::chrono::seconds(20);
};

// Steps that belong together: a failure skips the rest of its group and nothing else.
struct LoadGroup {
  QString name;
  QList<LoadStep> steps;
};

struct LoadReport {
  QStringList ran;       // the steps that completed, in order
  QStringList failed;    // the steps that failed or ran over their limit, in order
  QStringList timedOut;  // of those, the steps that ran over their limit
};

// Says that a step finished (the load waits for it with a time limit).
class LoadStepSignal : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void finished();
};

// Runs the groups in order; each failure or overrun is logged with its step's name and the
// load goes on with the next group. Between two steps the event loop runs once. Stops early
// only when `mounted` answers false.
QCoro::Task<LoadReport> runLoadSequence(QList<LoadGroup> groups, std::function<bool()> mounted);

// The analytics name of a stored inference mode, clamped to 0…3.
QString inferenceModeAnalyticsName(qint64 storedMode);

// Gives every stored chat without a readable `createdAt` the time one day ago; writes the
// list back only when something changed. Throws when `chats` is not a list of texts.
void migrateChatTimestamps(platform::Preferences& prefs, const QDateTime& now);

}  // namespace corvelle::app
