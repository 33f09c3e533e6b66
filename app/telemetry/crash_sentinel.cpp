#include "telemetry/crash_sentinel.h"

#include "platform/preferences.h"

#include <QDebug>
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstring>

namespace corvelle::app {

using platform::Preferences;

namespace {
QString key(const char* k) { return QString::fromLatin1(k); }

// Read by the signal handler: fixed buffers, filled before any fault can need them.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
char faultPath[4096] = {0};
char faultScreen[256] = {0};
std::array<struct sigaction, std::size(kFaultSignals)> previousActions{};
bool faultHandlerInstalled = false;
// A stack overflow leaves no stack for the handler: it runs on this one instead (the thread
// that installs it, the UI thread, where input decides how deep parsing and layout go).
alignas(16) char faultStack[64 * 1024];

void writeAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, text, length);
    if (n <= 0) return;
    text += n;
    length -= size_t(n);
  }
}

// Only async-signal-safe calls: open, write, close, sigaction, raise.
void onFault(int signal) {
  const int fd = ::open(faultPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    writeAll(fd, faultScreen, ::strnlen(faultScreen, sizeof faultScreen));
    ::close(fd);
  }
  // The handler that was there before (the platform's default, a sanitizer's) takes over.
  for (size_t i = 0; i < std::size(kFaultSignals); ++i)
    if (kFaultSignals[i] == signal) ::sigaction(signal, &previousActions[i], nullptr);
  ::raise(signal);
}

}  // namespace

void CrashSentinel::installFaultHandler(const QString& folder) {
  if (faultHandlerInstalled) return;
  const QByteArray path = QFile::encodeName(QDir(folder).filePath(QString::fromLatin1(kFaultFile)));
  if (path.isEmpty() || size_t(path.size()) >= sizeof faultPath) return;
  std::memcpy(faultPath, path.constData(), size_t(path.size()));
  faultPath[path.size()] = 0;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
    stack_t own{};
    own.ss_sp = faultStack;
    own.ss_size = sizeof faultStack;
    ::sigaltstack(&own, nullptr);
  }
  struct sigaction action {};
  action.sa_handler = onFault;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND | SA_ONSTACK;
  for (size_t i = 0; i < std::size(kFaultSignals); ++i) ::sigaction(kFaultSignals[i], &action, &previousActions[i]);
  faultHandlerInstalled = true;
}

void CrashSentinel::noteScreen(const QString& screenName) {
  QByteArray name = screenName.toUtf8().left(int(sizeof faultScreen) - 1);
  // Never a cut inside a character.
  while (!name.isEmpty() && (uchar(name.back()) & 0xC0) == 0x80) name.chop(1);
  if (!name.isEmpty() && uchar(name.back()) >= 0xC0) name.chop(1);
  // The handler reads up to the first zero: clear first, then write the new name.
  std::memset(faultScreen, 0, sizeof faultScreen);
  std::memcpy(faultScreen, name.constData(), size_t(name.size()));
}

std::optional<QString> CrashSentinel::consumeFault(const QString& folder) {
  QFile file(QDir(folder).filePath(QString::fromLatin1(kFaultFile)));
  if (!file.exists()) return std::nullopt;
  QString screen;
  if (file.open(QIODevice::ReadOnly)) screen = QString::fromUtf8(file.read(sizeof faultScreen)).trimmed();
  file.close();
  if (!file.remove()) qWarning().noquote() << "CrashSentinel: the fault marker could not be removed";
  return screen;
}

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
