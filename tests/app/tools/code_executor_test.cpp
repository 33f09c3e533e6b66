/*
 * Runs small shell and Python programs through the process executor and checks their output, exit
 * codes, clean-up, time limit and cancelling, along with the lookup of interpreters and the cache
 * of results. Runtime lookups and cached results are static state shared by the whole process, so
 * the fixture clears both before each test. Tests that change PATH or TMPDIR put the old value
 * back, and those that change PATH also clear the lookup cache, so that later runs do not use
 * stale paths.
 */
#include "tool_test_support.h"

#include "tools/code_executor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>

namespace corvelle::test {
namespace {

using app::CodeExecutionCache;
using app::CodeExecutionResult;
using app::ProcessCodeExecutor;
using app::RuntimeDetector;

class CodeExecutorTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    RuntimeDetector::clearCache();
    CodeExecutionCache::clear();
  }
  CodeExecutionResult run(const QString& code, const QString& language, ProcessCodeExecutor* executor = nullptr,
                          QStringList* chunks = nullptr) {
    // Used when the caller passes no executor. It may be a local because resultOf waits for the
    // task before this function returns.
    ProcessCodeExecutor own;
    auto* ex = executor ? executor : &own;
    auto task = ex->execute(code, language, [chunks](const QString& chunk, bool isStderr) {
      // The prefix keeps the two streams apart in a single list: "O:" for standard output, "E:"
      // for standard error.
      if (chunks) chunks->append((isStderr ? "E:" : "O:") + chunk);
    });
    return resultOf(std::move(task), 90000);
  }
};

TEST_F(CodeExecutorTest, LanguageTable) {
  // Aliases are matched without regard to case.
  for (const char* alias : {"Py", "python3", "PY", "python"})
    EXPECT_EQ(RuntimeDetector::getRuntimeDef(alias)->name, "python");
  EXPECT_EQ(RuntimeDetector::getRuntimeDef("shell")->name, "bash");
  EXPECT_FALSE(RuntimeDetector::getRuntimeDef("typescript"));
  EXPECT_EQ(RuntimeDetector::getFileExtension("pl").value_or(""), ".pl");
  EXPECT_EQ(RuntimeDetector::platformRuntimes().size(), 8);
  const auto ts = run("console.log(1)", "typescript");
  EXPECT_EQ(ts.error.value_or(""), "No runtime found for typescript. Install the interpreter and try again.");
  // The exit code is 0 although nothing ran, so a caller has to look at the error first.
  EXPECT_EQ(ts.exitCode, 0);
}

TEST_F(CodeExecutorTest, RunsShellAndPythonWithOutputAndErrors) {
  // A temporary folder of this test's own: other tests running at the same time leave their
  // own run folders in the shared one.
  QTemporaryDir privateTemp;
  ASSERT_TRUE(privateTemp.isValid());
  const QByteArray previousTemp = qgetenv("TMPDIR");
  qputenv("TMPDIR", privateTemp.path().toUtf8());
  // Declared after the folder object, so it runs before the folder is deleted and TMPDIR never
  // points to a removed path. An empty old value is treated as unset.
  const auto restoreTemp = qScopeGuard([&]() {
    if (previousTemp.isEmpty())
      qunsetenv("TMPDIR");
    else
      qputenv("TMPDIR", previousTemp);
  });
  // Confirms that Qt follows the variable; otherwise the clean-up check at the end would look in
  // the wrong folder.
  ASSERT_EQ(QDir::tempPath(), privateTemp.path());
  QStringList chunks;
  const auto sh = run("echo out; echo err >&2; exit 3", "sh", nullptr, &chunks);
  // A program that ends with a nonzero code still ran, so the code is reported in exitCode and
  // error stays empty.
  EXPECT_FALSE(sh.error);
  EXPECT_EQ(sh.stdoutText, "out\n");
  EXPECT_EQ(sh.stderrText, "err\n");
  EXPECT_EQ(sh.exitCode, 3);
  EXPECT_TRUE(chunks.contains("O:out\n"));
  EXPECT_FALSE(sh.timedOut);

  // The script reports the mode and the content of its working folder from the inside, since the
  // folder is gone once the run is over.
  const auto py = run(QString::fromUtf8("import os, stat\nprint('héllo', 6*7)\nst = os.stat('.')\n"
                                        "print(oct(stat.S_IMODE(st.st_mode)))\nprint(os.listdir('.'))"),
                      "python");
  ASSERT_FALSE(py.error) << py.error->toStdString();
  const QStringList lines = py.stdoutText.split(u'\n');
  EXPECT_EQ(lines.value(0), QString::fromUtf8("héllo 42"));
  // The script ran in its own private folder, alone.
  EXPECT_EQ(lines.value(1), "0o700");
  EXPECT_TRUE(lines.value(2).startsWith("['corvelle_exec_") && lines.value(2).endsWith(".py']"))
      << lines.value(2).toStdString();
  EXPECT_EQ(py.exitCode, 0);

  // Python prints a SystemExit text to standard error and exits with 1.
  const auto broken = run("raise SystemExit('bad')", "python3");
  EXPECT_EQ(broken.stderrText, "bad\n");
  EXPECT_EQ(broken.exitCode, 1);

  // Nothing is left behind.
  EXPECT_TRUE(ProcessCodeExecutor::pendingTempFiles().isEmpty());
  EXPECT_TRUE(QDir(QDir::tempPath()).entryList({"corvelle_exec_*"}).isEmpty());
}

TEST_F(CodeExecutorTest, CutsOutputAt100KB) {
  QStringList chunks;
  // Writes 200 * 1000 = 200000 characters, about twice the limit. The flush after each write hands
  // the output over in pieces, so the cut falls in the middle of the run.
  const auto r = run("import sys\nfor i in range(200):\n    sys.stdout.write('x' * 1000)\n    sys.stdout.flush()", "py",
                     nullptr, &chunks);
  EXPECT_TRUE(r.stdoutText.endsWith("\n... output truncated at 100KB"));
  const qsizetype kept = r.stdoutText.size() - QStringLiteral("\n... output truncated at 100KB").size();
  EXPECT_LE(kept, ProcessCodeExecutor::kOutputLimit);
  EXPECT_GT(kept, 0);
  // The callback saw everything kept plus the chunk that crossed the limit, and nothing after.
  qsizetype seen = 0;
  // Leaves out the two-character stream prefix that run() adds to each chunk.
  for (const QString& c : chunks) seen += c.size() - 2;
  EXPECT_GT(seen, ProcessCodeExecutor::kOutputLimit);
  EXPECT_LT(seen, 200000);
}

TEST_F(CodeExecutorTest, TimeLimitKillsTheProgramAndItsChildren) {
  ProcessCodeExecutor executor;
  executor.setTimeLimitForTesting(std::chrono::milliseconds(500));
  const QString marker = home.file("child-alive");
  // The child ignores SIGTERM, so only the group kill after the grace period stops it.
  const auto r = run(QStringLiteral("trap '' TERM; (trap '' TERM; sleep 3; touch '%1') & sleep 60").arg(marker), "bash",
                     &executor);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_FALSE(executor.isRunning());
  // Waits 4 s for a file that must not appear, which is past the moment a surviving child would
  // have created it.
  EXPECT_FALSE(waitUntil([&] { return QFileInfo::exists(marker); }, 4000));
}

TEST_F(CodeExecutorTest, CancelStopsARun) {
  ProcessCodeExecutor executor;
  finish(executor.cancel());  // idle: nothing happens
  std::optional<CodeExecutionResult> result;
  // The lambda is a coroutine that captures by reference, and its captures live in the lambda
  // object. It therefore needs a name that outlives the task; calling a temporary would leave the
  // captures dangling.
  auto running = [&]() -> QCoro::Task<> {
    auto run = executor.execute(QStringLiteral("sleep 30"), QStringLiteral("sh"));
    result = co_await std::move(run);
  };
  auto task = running();
  // Cancelling an idle executor does nothing, so the program must be running before the cancel is
  // sent.
  ASSERT_TRUE(waitUntil([&] { return executor.isRunning(); }, 10000));
  finish(executor.cancel());
  ASSERT_TRUE(waitUntil([&] { return result.has_value(); }, 10000));
  EXPECT_TRUE(result->cancelled);
  EXPECT_FALSE(result->timedOut);
  EXPECT_NE(result->exitCode, 0);
}

TEST_F(CodeExecutorTest, ResultCacheKeyedByWholeTextKeepsTheNewest100) {
  CodeExecutionResult r;
  // Stores 0 to 100, which is 101 entries, so the last put pushes out print(0).
  for (int i = 0; i < 101; ++i) {
    r.exitCode = i;
    CodeExecutionCache::put(QStringLiteral("print(%1)").arg(i), r);
  }
  EXPECT_FALSE(CodeExecutionCache::get("print(0)"));
  EXPECT_EQ(CodeExecutionCache::get("print(100)")->exitCode, 100);
  r.exitCode = -5;
  // Storing a known key again replaces its value: the removal below returns -5, not 1.
  CodeExecutionCache::put("print(1)", r);
  EXPECT_EQ(CodeExecutionCache::remove("print(1)")->exitCode, -5);
  EXPECT_FALSE(CodeExecutionCache::get("print(1)"));
}

// Like `which`: the first PATH folder holding a regular executable file wins; a folder or a
// file without the execute bit under that name is passed over.
TEST_F(CodeExecutorTest, DetectionSearchesPathLikeWhich) {
  QTemporaryDir first, second;
  const auto makeFile = [](const QString& path, bool executable) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n");
    file.close();
    file.setPermissions(executable ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                   : QFile::ReadOwner | QFile::WriteOwner);
  };
  // The first folder holds a "node" that cannot be executed and a directory named "python3", so
  // both lookups must move on to the second folder. "perl" is usable in both, and there the first
  // folder wins.
  makeFile(first.filePath("node"), false);
  ASSERT_TRUE(QDir(first.path()).mkdir("python3"));
  makeFile(second.filePath("node"), true);
  makeFile(second.filePath("python"), true);
  makeFile(second.filePath("perl"), true);
  makeFile(first.filePath("perl"), true);
  const QByteArray path = qgetenv("PATH");
  // Clears the cache as well, because it now holds paths into temporary folders that are about to
  // vanish.
  const auto restore = qScopeGuard([&] {
    qputenv("PATH", path);
    RuntimeDetector::clearCache();
  });
  qputenv("PATH", (first.path() + ":" + second.path()).toLocal8Bit());
  EXPECT_EQ(resultOf(RuntimeDetector::detectRuntime("js")).value_or("none"), second.filePath("node"));
  EXPECT_EQ(resultOf(RuntimeDetector::detectRuntime("python")).value_or("none"), second.filePath("python"));
  EXPECT_EQ(resultOf(RuntimeDetector::detectRuntime("pl")).value_or("none"), first.filePath("perl"));
  EXPECT_FALSE(resultOf(RuntimeDetector::detectRuntime("ruby")));
  EXPECT_FALSE(resultOf(RuntimeDetector::detectRuntime("typescript")));
}

TEST_F(CodeExecutorTest, MissingInterpreterStaysMissingUntilRefresh) {
  EXPECT_TRUE(resultOf(RuntimeDetector::isAvailable("sh")));
  // Dart may or may not be installed, so the first answer is only remembered and must come back
  // unchanged, a miss included.
  const bool dart = resultOf(RuntimeDetector::isAvailable("dart"));
  const QByteArray path = qgetenv("PATH");
  qputenv("PATH", "/nonexistent");
  EXPECT_TRUE(resultOf(RuntimeDetector::isAvailable("sh")));  // cached
  EXPECT_EQ(resultOf(RuntimeDetector::isAvailable("dart")), dart);
  // Only now is PATH searched again, and the shell is no longer found.
  RuntimeDetector::clearCache();
  EXPECT_FALSE(resultOf(RuntimeDetector::isAvailable("sh")));
  qputenv("PATH", path);
  RuntimeDetector::clearCache();
}

}  // namespace
}  // namespace corvelle::test
