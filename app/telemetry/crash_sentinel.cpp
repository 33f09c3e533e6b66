#include "telemetry/crash_sentinel.h"

#include "platform/preferences.h"

#include <QDebug>

namespace corvelle::app {

using platform::Preferences;

namespace {
QString key(const char* k) { return QString::fromLatin1(k); }
}  // namespace

QString crashPhaseName(CrashPhase phase) {
  return phase == CrashPhase::load ? QStringLiteral("load") : QStringLiteral("inference");
}

void CrashSentinel::markLoadStart(const QString& modelName, qint64 availMb) {
  _mark(modelName, CrashPhase::load, availMb);
}
void CrashSentinel::markStart(const QString& modelName, qint64 availMb) {
  _mark(modelName, CrashPhase::inference, availMb);
}

void CrashSentinel::_mark(const QString& modelName, CrashPhase phase, qint64 availMb) {
  auto& prefs = Preferences::instance();
  // Every write saves the file atomically before it returns: the marker is on disk
  // before the caller hands control to native code.
  bool ok = prefs.setString(key(kModelKey), modelName);
  ok = ok && prefs.setString(key(kPhaseKey), crashPhaseName(phase));
  ok = ok && (availMb < 1 ? prefs.remove(key(kAvailMbKey)) : prefs.setInt(key(kAvailMbKey), availMb));
  // A full disk must not stop the work the marker guards: the marker only helps the next
  // start explain a crash, so its loss is logged and the work goes on.
  if (!ok) qWarning().noquote() << "CrashSentinel: the crash marker could not be saved";
}

bool CrashSentinel::markEnd() {
  auto& prefs = Preferences::instance();
  bool ok = prefs.remove(key(kModelKey));
  ok = prefs.remove(key(kPhaseKey)) && ok;
  ok = prefs.remove(key(kAvailMbKey)) && ok;
  if (!ok) qWarning().noquote() << "CrashSentinel: the crash marker could not be cleared";
  return ok;
}

std::optional<PendingCrash> CrashSentinel::consumePending() {
  auto& prefs = Preferences::instance();
  const QString model = prefs.getString(key(kModelKey)).value_or(QString());
  if (model.isEmpty()) return std::nullopt;
  PendingCrash crash;
  crash.modelName = model;
  crash.phase = prefs.getString(key(kPhaseKey)) == QStringLiteral("load") ? CrashPhase::load : CrashPhase::inference;
  crash.availMb = prefs.getInt(key(kAvailMbKey));
  markEnd();
  return crash;
}

}  // namespace corvelle::app
