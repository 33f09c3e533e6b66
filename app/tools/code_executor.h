#pragma once

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace corvelle::app {

// One language that code blocks can be run in.
struct LanguageRuntime {
  QString name;  // table name, e.g. "python"
  QStringList aliases;
  QStringList executables;  // tried in order
  QString extension;        // ".py"
};

struct CodeExecutionResult {
  QString stdoutText;
  QString stderrText;
  int exitCode = 0;  // -1 after a time-out or a failed wait; 0 when the run never started
  std::chrono::milliseconds duration{0};
  bool timedOut = false;
  bool cancelled = false;
  std::optional<QString> error;  // no interpreter, or the run could not start
};

// Receives each decoded chunk of output while a program runs; `isStderr` tells the stream.
using CodeOutputCallback = std::function<void(const QString& chunk, bool isStderr)>;

// Finds interpreters on the search path. Answers are cached for the run until clearCache.
class RuntimeDetector {
 public:
  // The eight languages, in their fixed order.
  static const QList<LanguageRuntime>& platformRuntimes();
  // The row whose name or aliases equal the lower-cased language.
  static std::optional<LanguageRuntime> getRuntimeDef(const QString& language);
  static std::optional<QString> getFileExtension(const QString& language);
  // The interpreter's path, or none (also cached) when none is installed.
  static QCoro::Task<std::optional<QString>> detectRuntime(QString language);
  static QCoro::Task<bool> isAvailable(QString language);
  static void clearCache();
};

// Runs one code block in its interpreter. One executor serves one run: make a new one for
// every run. The code is written to a fresh file in a private (0700) folder, the program gets
// at most 30 s (then SIGTERM, and SIGKILL 2 s later), and each output stream is cut at
// 100 KB. Must live on the UI thread until execute() has finished.
class ProcessCodeExecutor : public QObject {
  Q_OBJECT
 public:
  static constexpr std::chrono::seconds kTimeLimit{30};
  static constexpr std::chrono::seconds kKillGrace{2};
  static constexpr qsizetype kOutputLimit = 102400;  // characters per stream

  explicit ProcessCodeExecutor(QObject* parent = nullptr);
  ~ProcessCodeExecutor() override;

  // Never fails: a missing interpreter or a run that cannot start is a result with `error`.
  QCoro::Task<CodeExecutionResult> execute(QString code, QString language, CodeOutputCallback onOutput = {});
  // Stops a running program (SIGTERM, SIGKILL 2 s later); does nothing when idle.
  QCoro::Task<> cancel();
  bool isRunning() const { return _isRunning; }

  // Tests only: a time limit other than 30 s.
  void setTimeLimitForTesting(std::chrono::milliseconds limit) { _timeLimit = limit; }
  // Paths of files written for runs and not yet deleted (process-wide).
  static QStringList pendingTempFiles();

 private:
  void terminateThenKill();

  QPointer<QProcess> _process;
  bool _isRunning = false;
  bool _wasCancelled = false;
  std::chrono::milliseconds _timeLimit = kTimeLimit;
};

// The last results per code text, so a rebuilt message still shows its output. Keyed by the
// whole code text, at most 100 entries (the oldest goes first). UI thread only.
class CodeExecutionCache {
 public:
  static constexpr int kCapacity = 100;
  static void put(const QString& code, const CodeExecutionResult& result);
  static std::optional<CodeExecutionResult> get(const QString& code);
  static std::optional<CodeExecutionResult> remove(const QString& code);
  static void clear();
};

// Preferences the code block views read before running: "code_exec_enabled" (absent counts as
// on) and "code_exec_allow_" + table name (true runs without asking).
bool codeExecutionEnabled();
bool codeExecutionAlwaysAllowed(const QString& languageName);

}  // namespace corvelle::app
