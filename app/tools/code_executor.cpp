/*
 * Runs a code block by looking up its language, finding an interpreter, writing the text to a
 * script in a temporary folder and starting the interpreter on that script as a child process.
 * Output signals feed two collectors while execute() waits; a time-out or cancel() signals the
 * process group, and both outcomes come back as one result. Temporary paths, interpreter lookups
 * and finished results are kept in function-local statics shared by the whole process and used
 * without locking, so callers stay on one thread. execute() does not touch the result cache; its
 * users call put and get themselves.
 */
#include "tools/code_executor.h"

#include "platform/preferences.h"

#include <QCoroProcess>
#include <QCoroSignal>
#include <QCoroTimer>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/types.h>
#include <unistd.h>
#include <csignal>
#include <list>

namespace corvelle::app {

namespace {

// The value is itself optional, so a missing key means "not searched yet" while a stored nullopt
// means "searched, nothing installed".
QHash<QString, std::optional<QString>>& detectionCache() {
  static QHash<QString, std::optional<QString>> cache;
  return cache;
}

QSet<QString>& tempFiles() {
  static QSet<QString> files;
  return files;
}

// Signals the program's whole process group, so children it started stop with it.
void signalGroup(QProcess* process, int sig) {
  // A process that has ended is left alone, since its id may by then belong to something else.
  if (!process || process->state() == QProcess::NotRunning) return;
  const qint64 pid = process->processId();
  // kill() with id 0 would signal this application's own process group.
  if (pid <= 0) return;
  // A negative id addresses the group. If that fails, for instance because the child has not yet
  // moved into its own group, the signal goes to the single process.
  if (::kill(-static_cast<pid_t>(pid), sig) != 0) ::kill(static_cast<pid_t>(pid), sig);
}

// One stream's collected text with its cut.
struct StreamCollector {
  QString text;
  // Counts UTF-16 units after decoding, not bytes, so a character outside the basic plane counts
  // as two.
  qsizetype counted = 0;
  bool truncated = false;
  // Keeps its state between reads, so a character split across two chunks decodes whole: with "é",
  // a first read ending in C3 yields nothing for it and the A9 of the next read completes it.
  QStringDecoder decoder{QStringDecoder::Utf8};
  const char* marker;
  bool isStderr;

  // The chunk that crosses the limit is replaced as a whole by the marker: with 102000 units held,
  // a chunk of 1000 makes 103000 > 102400, so the text stays at 102000 plus the marker. The
  // callback still receives that chunk, then nothing more from this stream.
  void take(const QByteArray& bytes, const CodeOutputCallback& onOutput) {
    if (truncated) return;
    const QString chunk = decoder.decode(bytes);
    if (chunk.isEmpty()) return;
    counted += chunk.size();
    if (counted <= ProcessCodeExecutor::kOutputLimit) {
      text += chunk;
    } else {
      truncated = true;
      text += QString::fromLatin1(marker);
    }
    if (onOutput) onOutput(chunk, isStderr);
  }
};

}  // namespace

// RuntimeDetector

const QList<LanguageRuntime>& RuntimeDetector::platformRuntimes() {
  // Executables are tried left to right, so python3 wins over python when both are installed.
  static const QList<LanguageRuntime> table = {
      {"python", {"python3", "py"}, {"python3", "python"}, ".py"},
      {"javascript", {"js"}, {"node"}, ".js"},
      {"bash", {"sh", "shell"}, {"bash", "sh"}, ".sh"},
      {"powershell", {"pwsh", "ps1"}, {"pwsh"}, ".ps1"},
      {"dart", {}, {"dart"}, ".dart"},
      {"ruby", {"rb"}, {"ruby"}, ".rb"},
      {"php", {}, {"php"}, ".php"},
      {"perl", {"pl"}, {"perl"}, ".pl"},
  };
  return table;
}

std::optional<LanguageRuntime> RuntimeDetector::getRuntimeDef(const QString& language) {
  const QString lower = language.toLower();
  for (const auto& row : platformRuntimes())
    if (row.name == lower || row.aliases.contains(lower)) return row;
  return std::nullopt;
}

std::optional<QString> RuntimeDetector::getFileExtension(const QString& language) {
  const auto row = getRuntimeDef(language);
  if (!row) return std::nullopt;
  return row->extension;
}

QCoro::Task<std::optional<QString>> RuntimeDetector::detectRuntime(QString language) {
  const auto row = getRuntimeDef(language);
  if (!row) co_return std::nullopt;
  // Keyed by the table name, so "py", "Python" and "python3" share one entry. An interpreter
  // installed after a failed search stays unseen until clearCache().
  if (const auto it = detectionCache().find(row->name); it != detectionCache().end()) {
    const std::optional<QString> cached = *it;
    co_return cached;
  }
  // The same PATH search `which` does (first regular, executable file), without starting a process.
  std::optional<QString> found;
  for (const QString& executable : row->executables) {
    const QString path = QStandardPaths::findExecutable(executable);
    if (path.isEmpty()) continue;
    found = path;
    break;
  }
  detectionCache().insert(row->name, found);
  co_return found;
}

QCoro::Task<bool> RuntimeDetector::isAvailable(QString language) {
  auto detect = detectRuntime(language);
  const auto path = co_await std::move(detect);
  co_return path.has_value();
}

void RuntimeDetector::clearCache() { detectionCache().clear(); }

// ProcessCodeExecutor

ProcessCodeExecutor::ProcessCodeExecutor(QObject* parent) : QObject(parent) {}

ProcessCodeExecutor::~ProcessCodeExecutor() {
  // Killing the group also ends programs the script started. The process object is a child of this
  // one, so the wait comes before its own destruction, and it can block for up to two seconds.
  if (_process) {
    signalGroup(_process, SIGKILL);
    _process->waitForFinished(2000);
  }
}

QStringList ProcessCodeExecutor::pendingTempFiles() { return QStringList(tempFiles().begin(), tempFiles().end()); }

// Returns at once; the kill comes from a timer. The guarded pointer turns null if the process
// object is deleted first, and signalGroup then does nothing.
void ProcessCodeExecutor::terminateThenKill() {
  signalGroup(_process, SIGTERM);
  QPointer<QProcess> process = _process;
  QTimer::singleShot(kKillGrace, this, [process] { signalGroup(process, SIGKILL); });
}

QCoro::Task<CodeExecutionResult> ProcessCodeExecutor::execute(QString code, QString language,
                                                              CodeOutputCallback onOutput) {
  // Started first, so the duration also covers the interpreter search and writing the script, but
  // not the clean-up pause at the end.
  QElapsedTimer clock;
  clock.start();
  CodeExecutionResult result;
  StreamCollector out{{}, 0, false, QStringDecoder(QStringDecoder::Utf8), "\n... output truncated at 100KB", false};
  StreamCollector err{{}, 0, false, QStringDecoder(QStringDecoder::Utf8), "\n... stderr truncated at 100KB", true};

  auto detect = RuntimeDetector::detectRuntime(language);
  const std::optional<QString> interpreter = co_await std::move(detect);
  // An unknown language and a missing interpreter both end here, before any folder or file exists.
  if (!interpreter) {
    result.duration = std::chrono::milliseconds(clock.elapsed());
    result.error = QStringLiteral("No runtime found for %1. Install the interpreter and try again.").arg(language);
    co_return result;
  }

  // A private folder (0700) per run, and the file created there exclusively, so no other
  // user can plant or swap the script between writing and running it.
  QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/corvelle_exec_XXXXXX"));
  QString path;
  std::optional<QString> failure;
  try {
    if (!folder.isValid())
      throw std::runtime_error(("cannot create a private folder: " + folder.errorString()).toStdString());
    QFile::setPermissions(folder.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString extension = RuntimeDetector::getFileExtension(language).value_or(QStringLiteral(".txt"));
    path =
        folder.filePath(QStringLiteral("corvelle_exec_%1%2").arg(QDateTime::currentMSecsSinceEpoch()).arg(extension));
    QFile file(path);
    // NewOnly makes the open fail if the name already exists instead of overwriting it.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
      throw std::runtime_error(("cannot write " + path + ": " + file.errorString()).toStdString());
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // Registered before the text is written, so a file left by a failed write is still listed as
    // pending.
    tempFiles().insert(path);
    const QByteArray bytes = code.toUtf8();
    if (file.write(bytes) != bytes.size() || !file.flush())
      throw std::runtime_error(("cannot write " + path + ": " + file.errorString()).toStdString());
    file.close();

    // cancel() does nothing before this point, so clearing the cancel flag here loses no request.
    _isRunning = true;
    _wasCancelled = false;
    auto* process = new QProcess(this);
    _process = process;
    process->setProgram(*interpreter);
    process->setArguments({path});
    // Files the program creates under relative paths land in the run's folder and go when it is
    // removed.
    process->setWorkingDirectory(folder.path());
    // A program that reads input gets end of file at once instead of waiting until the time limit.
    process->setStandardInputFile(QProcess::nullDevice());
    // Its own process group, so a time-out or cancel reaches what the program started too.
    process->setChildProcessModifier([] { ::setpgid(0, 0); });
    // The handlers hold references to collectors living in this coroutine's frame, so they must be
    // disconnected before the frame ends; both the normal and the failure path do so.
    QObject::connect(process, &QProcess::readyReadStandardOutput, this,
                     [process, &out, onOutput] { out.take(process->readAllStandardOutput(), onOutput); });
    QObject::connect(process, &QProcess::readyReadStandardError, this,
                     [process, &err, onOutput] { err.take(process->readAllStandardError(), onOutput); });
    process->start();
    // The wrapper must outlive each wait: its member coroutines keep a pointer to it.
    auto waiter = qCoro(process);
    auto started = waiter.waitForStarted(std::chrono::seconds(10));
    if (!co_await std::move(started)) {
      const QString why = process->errorString();
      QObject::disconnect(process, nullptr, this, nullptr);
      throw std::runtime_error(("cannot start " + *interpreter + ": " + why).toStdString());
    }

    auto finished = waiter.waitForFinished(_timeLimit);
    const bool exited = co_await std::move(finished);
    int exitCode = -1;
    // The state is checked as well because a failed wait alone does not prove the program is still
    // running. On a time-out the exit code stays -1.
    if (!exited && process->state() != QProcess::NotRunning) {
      result.timedOut = true;
      terminateThenKill();
      // Wait for the end the signals bring, so nothing keeps running after the result.
      auto ended = waiter.waitForFinished(kKillGrace + std::chrono::seconds(5));
      co_await std::move(ended);
    } else if (process->exitStatus() == QProcess::NormalExit) {
      exitCode = process->exitCode();
    } else {
      // Ended by a signal: the negative signal number, as the system reports it.
      exitCode = _wasCancelled ? -SIGTERM : -1;
    }
    QObject::disconnect(process, nullptr, this, nullptr);
    result.exitCode = exitCode;
  } catch (const std::exception& e) {
    // A catch handler may not contain co_await, so the message is carried out and the clean-up
    // with its pause happens below.
    failure = QStringLiteral("Execution failed: ") + QString::fromUtf8(e.what());
  }

  if (failure) {
    // Nothing of a run that could not start is reported but the failure.
    result = CodeExecutionResult{};
    result.duration = std::chrono::milliseconds(clock.elapsed());
    result.error = *failure;
    _isRunning = false;
    if (_process) {
      QObject::disconnect(_process, nullptr, this, nullptr);
      signalGroup(_process, SIGKILL);
      _process->deleteLater();
    }
    _process = nullptr;
    auto pause = QCoro::sleepFor(std::chrono::milliseconds(100));
    co_await std::move(pause);
    // The path is empty when the folder could not be made. A file that cannot be deleted stays
    // listed as pending.
    if (!path.isEmpty() && (!QFile::exists(path) || QFile::remove(path))) tempFiles().remove(path);
    co_return result;
  }

  result.duration = std::chrono::milliseconds(clock.elapsed());
  // From here cancel() returns at once, so the cancel flag cannot change during the pause below.
  _isRunning = false;
  result.stdoutText = out.text;
  result.stderrText = err.text;
  result.cancelled = _wasCancelled;
  auto pause = QCoro::sleepFor(std::chrono::milliseconds(100));
  co_await std::move(pause);
  if (!QFile::exists(path) || QFile::remove(path)) tempFiles().remove(path);
  if (_process) _process->deleteLater();
  _process = nullptr;
  co_return result;
}

// Sends SIGTERM, then always waits out the full grace period, even if the program stops sooner.
// execute() may clear the member meanwhile, so only the local guarded pointer is used after the
// wait.
QCoro::Task<> ProcessCodeExecutor::cancel() {
  if (!_process || !_isRunning) co_return;
  _wasCancelled = true;
  QPointer<QProcess> process = _process;
  signalGroup(process, SIGTERM);
  auto grace = QCoro::sleepFor(kKillGrace);
  co_await std::move(grace);
  signalGroup(process, SIGKILL);
}

// CodeExecutionCache

namespace {
// Both containers hold the same keys; every change must touch both, or eviction would drop the
// wrong entries.
struct ResultCache {
  QHash<QString, CodeExecutionResult> results;
  std::list<QString> order;  // insertion order, oldest first
};
ResultCache& resultCache() {
  static ResultCache cache;
  return cache;
}
}  // namespace

void CodeExecutionCache::put(const QString& code, const CodeExecutionResult& result) {
  auto& c = resultCache();
  // Storing a known code text again replaces its result but keeps its old place in the order, so
  // it does not become newer. With 100 entries held, a new text makes 101 and the oldest is
  // dropped.
  if (!c.results.contains(code)) c.order.push_back(code);
  c.results.insert(code, result);
  while (static_cast<int>(c.order.size()) > kCapacity) {
    c.results.remove(c.order.front());
    c.order.pop_front();
  }
}

std::optional<CodeExecutionResult> CodeExecutionCache::get(const QString& code) {
  const auto& c = resultCache();
  if (const auto it = c.results.find(code); it != c.results.end()) return *it;
  return std::nullopt;
}

std::optional<CodeExecutionResult> CodeExecutionCache::remove(const QString& code) {
  auto& c = resultCache();
  const auto it = c.results.find(code);
  if (it == c.results.end()) return std::nullopt;
  // Copied before the erase, which invalidates the iterator.
  CodeExecutionResult out = *it;
  c.results.erase(it);
  c.order.remove(code);
  return out;
}

void CodeExecutionCache::clear() {
  resultCache().results.clear();
  resultCache().order.clear();
}

bool codeExecutionEnabled() {
  return platform::Preferences::instance().getBool(QStringLiteral("code_exec_enabled"), true);
}

// The name is used exactly as given: "py" reads a different key from "python", so aliases must be
// resolved first. An absent key counts as not allowed.
bool codeExecutionAlwaysAllowed(const QString& languageName) {
  return platform::Preferences::instance().getBool(QStringLiteral("code_exec_allow_") + languageName, false);
}

}  // namespace corvelle::app
