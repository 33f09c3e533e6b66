#include "app_library.h"
#include "common/temp_home.h"
#include "file_attributes_channel.h"
#include "host_setup.h"
#include "main_window.h"
#include "platform/method_channel.h"
#include "platform/plugin_registry.h"
#include "single_instance.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWindow>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <optional>

using namespace corvelle;
using corvelle::test::runTask;
using corvelle::test::waitUntil;

namespace {
QProcessEnvironment envFor(const QString& home) {
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("CORVELLE_HOME", home);
  return env;
}

// Starts the program with `env`, gathering what it prints into `output`; true once it says
// its window is shown.
bool startShown(QProcess& app, QByteArray& output, const QProcessEnvironment& env,
                const QString& exe = QStringLiteral(CORVELLE_EXE)) {
  app.setProcessEnvironment(env);
  app.setProcessChannelMode(QProcess::MergedChannels);
  QObject::connect(&app, &QProcess::readyRead, [&]() { output += app.readAll(); });
  app.start(exe);
  return app.waitForStarted() && waitUntil([&] { return output.contains("Corvelle: window shown"); }, 30000);
}

// Ends a running copy as a desktop session would; it must quit cleanly.
void expectCleanExitOnTerminate(QProcess& app) {
  // A copy that is not running has the id 0, and kill(0) would end this whole process group.
  ASSERT_NE(app.processId(), 0) << "the copy is not running";
  ::kill(pid_t(app.processId()), SIGTERM);
  ASSERT_TRUE(app.waitForFinished(30000));
  EXPECT_EQ(app.exitCode(), 0);
}

QCoro::Task<> call(QString method, QVariant args, platform::MethodResponse& out) {
  platform::MethodChannel channel(QString::fromLatin1(host::kFileAttributesChannel));
  out = co_await channel.invokeMethod(method, args);
}
}  // namespace

TEST(Host, SetUpLeavesTheWindowHiddenAndRegistersPluginsInOrder) {
  auto h = host::setUpHost();
  EXPECT_FALSE(h->window->isVisible());
  EXPECT_EQ(h->registry->registered(), (QStringList{"LorrikPlugin", "BriscaPlugin"}));
}

// A part whose size changes after the window was laid out (as when the window is resized on
// its way to the screen) is drawn in the first frame at its new size, not corrected in a second.
TEST(Host, TheFirstFrameShowsTheLayoutAskedForBeforeIt) {
  struct Growing : QWidget {
    int height = 10;
    std::optional<QRect> firstPainted;
    QSize sizeHint() const override { return {100, height}; }
    void paintEvent(QPaintEvent*) override {
      if (!firstPainted) firstPainted = geometry();
    }
  };
  host::MainWindow window;
  auto* central = new QWidget;
  auto* column = new QVBoxLayout(central);
  column->addStretch();
  auto* growing = new Growing;
  growing->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  column->addWidget(growing);
  window.setCentralWidget(central);
  window.show();
  ASSERT_FALSE(growing->firstPainted) << "the window was drawn before its expose";
  // Runs before the window's own watch on its expose: the part grows right before the frame.
  struct GrowOnExpose : QObject {
    Growing* growing;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Expose && growing->height != 120) {
        growing->height = 120;
        growing->updateGeometry();
      }
      return false;
    }
  } grow;
  grow.growing = growing;
  window.windowHandle()->installEventFilter(&grow);
  ASSERT_TRUE(waitUntil([&] { return growing->firstPainted.has_value(); }, 10000));
  EXPECT_EQ(growing->firstPainted->height(), 120);
}

TEST(Host, ExcludeFromBackupMarksFoldersAndAnswersBadCallsNotImplemented) {
  auto h = host::setUpHost();
  QTemporaryDir dir;
  platform::MethodResponse r;

  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(runTask(call("excludeFromBackup", QVariantMap{{"path", dir.path()}}, r)));
    ASSERT_TRUE(r.isSuccess()) << r.errorMessage.toStdString();
    EXPECT_EQ(r.result, true);
  }
  QFile tag(QDir(dir.path()).filePath("CACHEDIR.TAG"));
  ASSERT_TRUE(tag.open(QIODevice::ReadOnly));
  EXPECT_TRUE(tag.readAll().startsWith("Signature: 8a477f597d28d172789f06886806bc55"));

  ASSERT_TRUE(runTask(call("excludeFromBackup", QVariantMap{{"path", dir.filePath("missing")}}, r)));
  ASSERT_TRUE(r.isError());
  EXPECT_EQ(r.errorCode, "EXCLUDE_FAILED");
  EXPECT_FALSE(r.errorMessage.isEmpty());

  const QVariant badArgs[] = {QVariant(), QVariantMap{{"file", dir.path()}}, QVariantMap{{"path", 42}},
                              QVariant(QString("just text"))};
  for (const QVariant& args : badArgs) {
    ASSERT_TRUE(runTask(call("excludeFromBackup", args, r)));
    EXPECT_TRUE(r.isNotImplemented());
  }
  ASSERT_TRUE(runTask(call("somethingElse", QVariantMap{{"path", dir.path()}}, r)));
  EXPECT_TRUE(r.isNotImplemented());
}

TEST(Host, TheProgramStartsShowsItsWindowAndQuitsCleanly) {
  QTemporaryDir home;
  QProcess app;
  const auto env = envFor(home.path());
  app.setProcessEnvironment(env);
  app.setProcessChannelMode(QProcess::MergedChannels);
  QByteArray output;
  QObject::connect(&app, &QProcess::readyRead, [&]() { output += app.readAll(); });
  app.start(CORVELLE_EXE);
  ASSERT_TRUE(app.waitForStarted());
  ASSERT_TRUE(waitUntil([&] { return output.contains("Corvelle: first frame shown"); }, 30000)) << output.toStdString();
  EXPECT_LT(output.indexOf("Corvelle: window shown"), output.indexOf("Corvelle: first frame shown"));
  ::kill(pid_t(app.processId()), SIGTERM);
  ASSERT_TRUE(app.waitForFinished(30000));
  EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(app.exitCode(), 0) << output.toStdString();
}

TEST(Host, ACopyThatWasKilledLeavesNoLockBehind) {
  QTemporaryDir home;
  const auto env = envFor(home.path());
  for (int start = 0; start < 2; ++start) {
    QProcess app;
    QByteArray output;
    ASSERT_TRUE(startShown(app, output, env)) << "start " << start << ": " << output.toStdString();
    ::kill(pid_t(app.processId()), SIGKILL);
    ASSERT_TRUE(app.waitForFinished(30000));
  }
}

TEST(Host, ASecondStartOnTheSameProfileRaisesTheFirstAndExits) {
  QTemporaryDir home;
  const auto env = envFor(home.path());
  QProcess first;
  QByteArray output;
  ASSERT_TRUE(startShown(first, output, env)) << output.toStdString();

  QProcess second;
  second.setProcessEnvironment(env);
  second.start(CORVELLE_EXE);
  ASSERT_TRUE(second.waitForStarted());
  ASSERT_TRUE(waitUntil([&] { return second.state() == QProcess::NotRunning; }, 30000));
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_TRUE(second.readAllStandardError().contains("already running")) << output.toStdString();
  EXPECT_TRUE(waitUntil([&] { return output.contains("Corvelle: raised by a second start"); }, 10000))
      << output.toStdString();

  // Another profile starts a copy of its own.
  QTemporaryDir otherHome;
  auto otherEnv = env;
  otherEnv.insert("CORVELLE_HOME", otherHome.path());
  QProcess other;
  QByteArray otherOutput;
  EXPECT_TRUE(startShown(other, otherOutput, otherEnv)) << otherOutput.toStdString();

  expectCleanExitOnTerminate(first);
  expectCleanExitOnTerminate(other);
}

// A first copy that holds the profile but does not answer (stopped here) is not "brought to
// the front": the second start says so and exits with an error.
TEST(Host, ASecondStartWhileTheFirstDoesNotAnswerExitsWithAnError) {
  QTemporaryDir home;
  const auto env = envFor(home.path());
  QProcess first;
  QByteArray output;
  ASSERT_TRUE(startShown(first, output, env)) << output.toStdString();
  ::kill(pid_t(first.processId()), SIGSTOP);

  QProcess second;
  second.setProcessEnvironment(env);
  second.start(CORVELLE_EXE);
  ASSERT_TRUE(second.waitForStarted());
  const bool ended = waitUntil([&] { return second.state() == QProcess::NotRunning; }, 30000);
  ::kill(pid_t(first.processId()), SIGCONT);
  ASSERT_TRUE(ended);
  EXPECT_EQ(second.exitCode(), 1);
  EXPECT_TRUE(second.readAllStandardError().contains("did not answer"));

  expectCleanExitOnTerminate(first);
}

// The running copy's socket is its user's alone, a socket left behind by a killed copy does
// not stop the next one from being reached, and a copy that quits removes its socket.
TEST(Host, TheSocketOfTheRunningCopyIsPrivateAndGoesWithIt) {
  QTemporaryDir home;
  const QString socket = host::SingleInstance(home.path()).socketPath();
  {
    QProcess killed;
    QByteArray output;
    ASSERT_TRUE(startShown(killed, output, envFor(home.path()))) << output.toStdString();
    ::kill(pid_t(killed.processId()), SIGKILL);
    ASSERT_TRUE(killed.waitForFinished(30000));
  }
  ASSERT_TRUE(QFileInfo::exists(socket));

  QProcess first;
  QByteArray output;
  ASSERT_TRUE(startShown(first, output, envFor(home.path()))) << output.toStdString();
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(socket).constData(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  // Only the socket itself is left in the temporary folder, not the folder it was made in.
  EXPECT_EQ(
      QDir(QFileInfo(socket).path()).entryList({QFileInfo(socket).fileName() + "*"}, QDir::AllEntries | QDir::System),
      QStringList{QFileInfo(socket).fileName()});

  QProcess second;
  second.setProcessEnvironment(envFor(home.path()));
  second.start(CORVELLE_EXE);
  ASSERT_TRUE(second.waitForFinished(30000));
  EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
  EXPECT_TRUE(waitUntil([&] { return output.contains("Corvelle: raised by a second start"); }, 10000));

  expectCleanExitOnTerminate(first);
  EXPECT_FALSE(QFileInfo::exists(socket));
}

namespace {
// A copy of the program in a tree of its own whose lib/ has every built library.
struct Tree {
  QTemporaryDir dir, home;
  QString exe;
  QProcessEnvironment env;
};

// Makes a tree; `prepare` then changes it.
std::unique_ptr<Tree> makeTree(const std::function<void(const QDir& tree, QProcessEnvironment& env)>& prepare) {
  auto tree = std::make_unique<Tree>();
  const QFileInfo exe(CORVELLE_EXE);
  const QDir builtLibs(exe.absolutePath() + "/../lib");
  EXPECT_TRUE(QDir(tree->dir.path()).mkpath("bin") && QDir(tree->dir.path()).mkpath("lib"));
  // A copy, not a link: the run path is found from where the executable really lies.
  tree->exe = tree->dir.filePath("bin/corvelle");
  EXPECT_TRUE(QFile::copy(exe.absoluteFilePath(), tree->exe));
  for (const QString& name : builtLibs.entryList({"*.so*"}, QDir::Files))
    EXPECT_TRUE(QFile::link(builtLibs.absoluteFilePath(name), tree->dir.filePath("lib/" + name)));
  tree->env = envFor(tree->home.path());
  prepare(QDir(tree->dir.path()), tree->env);
  return tree;
}

// Runs a copy of the program in a tree that `prepare` changed, which must not show its window.
// Returns the copy's exit code (-1 when it did not end normally) and stderr.
std::pair<int, QByteArray> runInTree(const std::function<void(const QDir& tree, QProcessEnvironment& env)>& prepare) {
  const auto tree = makeTree(prepare);
  QProcess app;
  app.setProcessEnvironment(tree->env);
  app.start(tree->exe);
  const bool ended = app.waitForFinished(30000);
  if (!ended) app.kill();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(app.readAllStandardOutput().contains("window shown"));
  return {app.exitStatus() == QProcess::NormalExit ? app.exitCode() : -1, app.readAllStandardError()};
}
}  // namespace

// The program opens the app library beside its own libraries; without it, it says which
// library and why, and exits with an error instead of showing an empty window.
// The library's preparation runs on the thread that loaded it, not on the caller's (the UI
// thread, which fills the font database meanwhile), and before the entry is handed out.
TEST(Host, TheAppLibraryIsPreparedOnItsLoadingThreadBeforeItsEntry) {
  host::AppLibrary library(QStringLiteral(PREPARE_FIXTURE));
  const auto entry = library.entry();
  ASSERT_NE(entry, nullptr) << library.error().toStdString();
  auto* calls = reinterpret_cast<int (*)()>(::dlsym(RTLD_DEFAULT, "fixture_prepare_calls"));
  auto* preparedOn = reinterpret_cast<bool (*)(const std::thread::id*)>(::dlsym(RTLD_DEFAULT, "fixture_prepared_on"));
  auto* entryAfter = reinterpret_cast<bool (*)()>(::dlsym(RTLD_DEFAULT, "fixture_entry_after_prepare"));
  ASSERT_TRUE(calls && preparedOn && entryAfter);
  EXPECT_EQ(calls(), 1);
  const std::thread::id self = std::this_thread::get_id();
  EXPECT_FALSE(preparedOn(&self));
  entry();
  EXPECT_TRUE(entryAfter());
}

TEST(Host, WithoutTheAppLibraryTheProgramSaysSoAndFails) {
  const auto [code, err] =
      runInTree([](const QDir& tree, QProcessEnvironment&) { QFile::remove(tree.filePath("lib/libcorvelle_app.so")); });
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(err.contains("could not load libcorvelle_app.so")) << err.toStdString();
}

// An app library cut short (a copy or a download that stopped) would make the loader map pages
// past the end of the file and die of SIGBUS: the program says so and exits with an error, for
// the library beside it and for one that LD_LIBRARY_PATH puts first, and names what the file would
// need even when the header's offsets are near 2^64.
TEST(Host, AnAppLibraryCutShortIsRefusedBeforeItIsLoaded) {
  QFile built(QFileInfo(CORVELLE_EXE).absolutePath() + "/../lib/libcorvelle_app.so");
  ASSERT_TRUE(built.open(QIODevice::ReadOnly));
  const QByteArray head = built.read(100 * 1024);
  QByteArray farTable = head;
  const quint64 nearEnd = ~quint64(0) - 8;
  std::memcpy(farTable.data() + offsetof(Elf64_Ehdr, e_phoff), &nearEnd, sizeof(nearEnd));
  struct Case {
    const char* what;
    bool fromEnvironment;
    const QByteArray& content;
  } cases[] = {
      {"beside the program", false, head},
      {"LD_LIBRARY_PATH", true, head},
      {"program headers near 2^64", false, farTable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [code, err] = runInTree([&](const QDir& tree, QProcessEnvironment& env) {
      QString folder = tree.filePath("lib");
      if (c.fromEnvironment) {
        folder = tree.filePath("first");
        tree.mkpath("first");
        env.insert("LD_LIBRARY_PATH", folder);
      }
      const QString library = folder + "/libcorvelle_app.so";
      QFile::remove(library);
      QFile cut(library);
      ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
      cut.write(c.content);
    });
    EXPECT_EQ(code, 1) << err.toStdString();
    EXPECT_TRUE(err.contains("could not load libcorvelle_app.so: ")) << err.toStdString();
    const QRegularExpressionMatch figures =
        QRegularExpression(R"(cut short \((\d+) bytes, its program headers need (\d+)\))")
            .match(QString::fromLocal8Bit(err));
    ASSERT_TRUE(figures.hasMatch()) << err.toStdString();
    EXPECT_GT(figures.captured(2).toULongLong(), figures.captured(1).toULongLong()) << err.toStdString();
  }
}

// The loader passes over a library of another class or machine on its search path (a 32-bit or
// foreign build in a folder that LD_LIBRARY_PATH names) and loads the next one; so does the check
// made before it, and the program starts.
TEST(Host, AnAppLibraryForAnotherMachineEarlierOnThePathIsPassedOver) {
  QFile built(QFileInfo(CORVELLE_EXE).absolutePath() + "/../lib/libcorvelle_app.so");
  ASSERT_TRUE(built.open(QIODevice::ReadOnly));
  // The loader reads no further than the header of an object it passes over.
  const QByteArray head = built.read(4096);
  QByteArray otherClass = head, otherMachine = head;
  otherClass[EI_CLASS] = char(ELFCLASS32);
  quint16 machine = 0;
  std::memcpy(&machine, head.constData() + offsetof(Elf64_Ehdr, e_machine), sizeof(machine));
  const quint16 foreign = machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
  std::memcpy(otherMachine.data() + offsetof(Elf64_Ehdr, e_machine), &foreign, sizeof(foreign));
  for (const auto& [what, content] :
       {std::pair{"another class", otherClass}, std::pair{"another machine", otherMachine}}) {
    SCOPED_TRACE(what);
    const auto tree = makeTree([&](const QDir& tree, QProcessEnvironment& env) {
      tree.mkpath("first");
      env.insert("LD_LIBRARY_PATH", tree.filePath("first"));
      QFile other(tree.filePath("first/libcorvelle_app.so"));
      ASSERT_TRUE(other.open(QIODevice::WriteOnly));
      other.write(content);
    });
    QProcess app;
    QByteArray output;
    EXPECT_TRUE(startShown(app, output, tree->env, tree->exe)) << output.toStdString();
    expectCleanExitOnTerminate(app);
  }
}

// The socket is reached under the longest temporary folder whose socket path still fits a
// Unix socket address (107 bytes), and nothing but the socket is left in that folder.
TEST(Host, ASecondStartRaisesTheFirstUnderALongTemporaryFolder) {
  QTemporaryDir home, tmpRoot;
  const QString name = QFileInfo(host::SingleInstance(home.path()).socketPath()).fileName();
  const qsizetype padding = 107 - (tmpRoot.path().size() + 1) - 1 - name.size();
  ASSERT_GT(padding, 0);
  const QString tmp = tmpRoot.filePath(QString(padding, QLatin1Char('t')));
  ASSERT_TRUE(QDir().mkpath(tmp));
  ASSERT_EQ(QFile::encodeName(tmp + "/" + name).size(), 107);
  auto env = envFor(home.path());
  env.insert("TMPDIR", tmp);

  QProcess first;
  QByteArray output;
  ASSERT_TRUE(startShown(first, output, env)) << output.toStdString();
  // Qt puts its own runtime folder here too when XDG_RUNTIME_DIR is unset.
  EXPECT_EQ(QDir(tmp).entryList({"corvelle*"}, QDir::AllEntries | QDir::System | QDir::Hidden), QStringList{name});

  QProcess second;
  second.setProcessEnvironment(env);
  second.start(CORVELLE_EXE);
  ASSERT_TRUE(second.waitForFinished(30000));
  EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
  EXPECT_TRUE(waitUntil([&] { return output.contains("Corvelle: raised by a second start"); }, 10000));

  expectCleanExitOnTerminate(first);
}

// A second start finds the first wherever the first listens: in the user's runtime folder when it
// is theirs alone, else in the temporary folder, and in a private folder of its own when its name
// there is taken, by another user's folder or by anything else in the way.
TEST(Host, ASecondStartFindsTheFirstWhereverItListens) {
  QTemporaryDir home, scratch;
  const QString name = QFileInfo(host::SingleInstance(home.path()).socketPath()).fileName();
  const QString tmp = scratch.filePath("tmp"), runtime = scratch.filePath("runtime");
  enum Runtime { Unset, Private, Shared };
  struct Case {
    const char* what;
    Runtime first, second;
    const char* inTheWay;  // made at the socket's usual path before the first start
    bool othersUser;
  } cases[] = {
      {"temporary folder", Unset, Unset, nullptr, false},
      {"runtime folder", Private, Private, nullptr, false},
      {"runtime folder that others may enter", Shared, Shared, nullptr, false},
      {"runtime folder for the first start only", Private, Unset, nullptr, false},
      {"another user's folder in the way", Unset, Unset, "folder", true},
      {"a folder with a file in the way", Unset, Unset, "folder", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QDir(tmp).removeRecursively();
    QDir(runtime).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(tmp) && QDir().mkpath(runtime));
    const auto envWith = [&](Runtime r) {
      auto env = envFor(home.path());
      env.insert("TMPDIR", tmp);
      env.remove("XDG_RUNTIME_DIR");
      if (r != Unset) env.insert("XDG_RUNTIME_DIR", runtime);
      return env;
    };
    ::chmod(QFile::encodeName(runtime).constData(), c.first == Shared ? 0755 : 0700);
    const QString usual = (c.first == Private ? runtime : tmp) + "/" + name;
    if (c.inTheWay) {
      ASSERT_TRUE(QDir().mkpath(usual + "/inside"));
      if (c.othersUser && ::chown(QFile::encodeName(usual).constData(), 65534, 65534) != 0) {
        std::printf("skipped \"%s\": only root can give a folder to another user\n", c.what);
        continue;
      }
    }

    QProcess first;
    QByteArray output;
    ASSERT_TRUE(startShown(first, output, envWith(c.first))) << output.toStdString();
    struct stat info {};
    if (c.inTheWay) {
      EXPECT_EQ(output.count("cannot listen at"), 1) << output.toStdString();
      EXPECT_EQ(output.contains("another user"), c.othersUser) << output.toStdString();
      EXPECT_TRUE(QFileInfo(usual + "/inside").isDir());
    } else {
      EXPECT_FALSE(output.contains("cannot listen")) << output.toStdString();
      EXPECT_EQ(::lstat(QFile::encodeName(usual).constData(), &info), 0);
      EXPECT_TRUE(S_ISSOCK(info.st_mode));
    }

    QProcess second;
    second.setProcessEnvironment(envWith(c.second));
    second.start(CORVELLE_EXE);
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    EXPECT_TRUE(waitUntil([&] { return output.contains("Corvelle: raised by a second start"); }, 10000))
        << output.toStdString();

    expectCleanExitOnTerminate(first);
    // Whatever the copy made for its socket goes with it; what was in the way stays.
    QStringList left = QDir(tmp).entryList({"corvelle*"}, QDir::AllEntries | QDir::System);
    left += QDir(runtime).entryList({"corvelle*"}, QDir::AllEntries | QDir::System);
    EXPECT_EQ(left, c.inTheWay ? QStringList{name} : QStringList{}) << left.join(' ').toStdString();
  }
}

// A copy killed while it listened in a private folder (its usual name was taken) leaves that folder;
// the next copy to hold the profile removes it, so killed copies do not pile folders up.
TEST(Host, TheNextStartRemovesThePrivateFolderOfAKilledCopy) {
  QTemporaryDir home, scratch;
  const QString name = QFileInfo(host::SingleInstance(home.path()).socketPath()).fileName();
  const QString tmp = scratch.filePath("tmp");
  ASSERT_TRUE(QDir().mkpath(tmp + "/" + name + "/inside"));
  auto env = envFor(home.path());
  env.insert("TMPDIR", tmp);
  env.remove("XDG_RUNTIME_DIR");
  const auto privateFolders = [&]() {
    return QDir(tmp).entryList({"corvelle-??????"}, QDir::AllEntries | QDir::System | QDir::Hidden);
  };
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE(start);
    QProcess app;
    QByteArray output;
    ASSERT_TRUE(startShown(app, output, env)) << output.toStdString();
    EXPECT_EQ(output.count("cannot listen at"), 1) << output.toStdString();
    EXPECT_EQ(privateFolders().size(), 1) << privateFolders().join(' ').toStdString();
    if (start < 2) {
      ::kill(pid_t(app.processId()), SIGKILL);
      ASSERT_TRUE(app.waitForFinished(30000));
    } else {
      expectCleanExitOnTerminate(app);
    }
  }
  EXPECT_TRUE(privateFolders().isEmpty()) << privateFolders().join(" ").toStdString();
  EXPECT_TRUE(QFileInfo(tmp + "/" + name + "/inside").isDir());
}

// What the lock file names is removed only when it is such a folder: this user's alone, of that
// name, holding a socket. A lock file edited to name anything else loses nothing.
TEST(SingleInstance, OnlyAKilledCopysOwnPrivateFolderIsRemoved) {
  QTemporaryDir home, scratch;
  const QByteArray root = QFile::encodeName(scratch.path());
  const auto makeSocket = [](const QByteArray& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const bool made = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return made;
  };
  struct Case {
    const char* what;
    const char* folder;  // made under the scratch folder, with "s" in it
    mode_t mode;
    bool socket;        // "s" is a socket, else a plain file
    const char* named;  // what the lock file names, after the scratch folder
    bool removed;
  } cases[] = {
      {"a killed copy's folder", "corvelle-aB3dE6", 0700, true, "/corvelle-aB3dE6/s", true},
      {"a folder others may enter", "corvelle-aB3dE6", 0755, true, "/corvelle-aB3dE6/s", false},
      {"a folder of another name", "keep-aB3dE6", 0700, true, "/keep-aB3dE6/s", false},
      {"a longer name", "corvelle-aB3dE6x", 0700, true, "/corvelle-aB3dE6x/s", false},
      {"a link to such a folder", "corvelle-aB3dE6", 0700, true, "/corvelle-link00/s", false},
      {"a plain file in the folder", "corvelle-aB3dE6", 0700, false, "/corvelle-aB3dE6/s", false},
      {"another name in the folder", "corvelle-aB3dE6", 0700, true, "/corvelle-aB3dE6/t", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QByteArray folder = root + "/" + c.folder;
    ASSERT_TRUE(QDir().mkpath(QFile::decodeName(folder)));
    if (c.socket) {
      ASSERT_TRUE(makeSocket(folder + "/s"));
    } else {
      QFile plain(QFile::decodeName(folder + "/s"));
      ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    }
    ::chmod(folder.constData(), c.mode);
    ::unlink((root + "/corvelle-link00").constData());
    ASSERT_EQ(::symlink(folder.constData(), (root + "/corvelle-link00").constData()), 0);
    QFile lock(home.filePath("instance.lock"));
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly | QIODevice::Truncate));
    lock.write(root + c.named + "\n");
    lock.close();
    {
      host::SingleInstance instance(home.path());
      ASSERT_EQ(instance.acquire(), host::SingleInstance::Outcome::Primary);
    }
    EXPECT_EQ(QFileInfo::exists(QFile::decodeName(folder + "/s")), !c.removed);
    EXPECT_EQ(QFileInfo::exists(QFile::decodeName(folder)), !c.removed);
    EXPECT_TRUE(QFileInfo(QFile::decodeName(root + "/corvelle-link00")).isSymLink());
    QDir(QFile::decodeName(folder)).removeRecursively();
  }
}

// A copy takes the profile's lock a moment before it listens: a second start in between (two
// starts at once) finds nobody at the socket yet and looks again instead of saying that the first
// did not answer.
TEST(SingleInstance, ASecondStartBeforeTheFirstListensLooksAgain) {
  QTemporaryDir home;
  // The profile held as a copy holds it that has not begun to listen.
  const int lock = ::open(QFile::encodeName(home.filePath("instance.lock")).constData(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  const QByteArray path = QFile::encodeName(host::SingleInstance(home.path()).socketPath());
  ::unlink(path.constData());
  std::thread first([&]() {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(server, 4) == 0) {
      pollfd waiting{server, POLLIN, 0};
      if (::poll(&waiting, 1, 10000) == 1) {
        const int client = ::accept(server, nullptr, nullptr);
        char request[64];
        if (client >= 0 && ::recv(client, request, sizeof(request), 0) > 0) ::send(client, "raised\n", 7, MSG_NOSIGNAL);
        ::close(client);
      }
    }
    ::close(server);
  });
  host::SingleInstance second(home.path());
  EXPECT_EQ(second.acquire(), host::SingleInstance::Outcome::Raised);
  first.join();
  ::unlink(path.constData());
  ::close(lock);
}

// A same-user peer at the socket that sends a byte now and then and never a whole answer keeps a
// second start no longer than one deadline for the whole exchange.
TEST(SingleInstance, APeerThatNeverFinishesItsAnswerCannotHoldASecondStart) {
  QTemporaryDir home;
  // The profile held as a running copy holds it.
  const int lock = ::open(QFile::encodeName(home.filePath("instance.lock")).constData(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  const QByteArray path = QFile::encodeName(host::SingleInstance(home.path()).socketPath());
  const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
  ::unlink(path.constData());
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(server, 4), 0);

  bool leftWhileSending = false;
  std::thread peer([&]() {
    pollfd waiting{server, POLLIN, 0};
    if (::poll(&waiting, 1, 30000) != 1) return;
    const int client = ::accept(server, nullptr, nullptr);
    if (client < 0) return;
    for (int i = 0; i < 300; ++i) {  // 30 s at most
      if (::send(client, "r", 1, MSG_NOSIGNAL) != 1) {
        leftWhileSending = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::close(client);
  });
  host::SingleInstance second(home.path());
  EXPECT_EQ(second.acquire(), host::SingleInstance::Outcome::Refused);
  peer.join();
  EXPECT_TRUE(leftWhileSending) << "the second start waited until the peer stopped";
  ::close(server);
  ::unlink(path.constData());
  ::close(lock);
}
