#include "common/temp_home.h"
#include "file_attributes_channel.h"
#include "host_setup.h"
#include "main_window.h"
#include "platform/method_channel.h"
#include "platform/plugin_registry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWindow>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>

using namespace corvelle;
using corvelle::test::runTask;
using corvelle::test::waitUntil;

namespace {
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
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("CORVELLE_HOME", home.path());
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
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("CORVELLE_HOME", home.path());
  for (int start = 0; start < 2; ++start) {
    QProcess app;
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::MergedChannels);
    QByteArray output;
    QObject::connect(&app, &QProcess::readyRead, [&]() { output += app.readAll(); });
    app.start(CORVELLE_EXE);
    ASSERT_TRUE(app.waitForStarted());
    ASSERT_TRUE(waitUntil([&] { return output.contains("Corvelle: window shown"); }, 30000))
        << "start " << start << ": " << output.toStdString();
    ::kill(pid_t(app.processId()), SIGKILL);
    ASSERT_TRUE(app.waitForFinished(30000));
  }
}

TEST(Host, ASecondStartOnTheSameProfileRaisesTheFirstAndExits) {
  QTemporaryDir home;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("CORVELLE_HOME", home.path());
  QProcess first;
  first.setProcessEnvironment(env);
  first.setProcessChannelMode(QProcess::MergedChannels);
  QByteArray output;
  QObject::connect(&first, &QProcess::readyRead, [&]() { output += first.readAll(); });
  first.start(CORVELLE_EXE);
  ASSERT_TRUE(first.waitForStarted());
  ASSERT_TRUE(waitUntil([&] { return output.contains("Corvelle: window shown"); }, 30000)) << output.toStdString();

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
  other.setProcessEnvironment(otherEnv);
  other.setProcessChannelMode(QProcess::MergedChannels);
  QByteArray otherOutput;
  QObject::connect(&other, &QProcess::readyRead, [&]() { otherOutput += other.readAll(); });
  other.start(CORVELLE_EXE);
  ASSERT_TRUE(other.waitForStarted());
  EXPECT_TRUE(waitUntil([&] { return otherOutput.contains("Corvelle: window shown"); }, 30000))
      << otherOutput.toStdString();

  for (QProcess* p : {&first, &other}) {
    ::kill(pid_t(p->processId()), SIGTERM);
    ASSERT_TRUE(p->waitForFinished(30000));
    EXPECT_EQ(p->exitCode(), 0);
  }
}

// A first copy that holds the profile but does not answer (stopped here) is not "brought to
// the front": the second start says so and exits with an error.
TEST(Host, ASecondStartWhileTheFirstDoesNotAnswerExitsWithAnError) {
  QTemporaryDir home;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("CORVELLE_HOME", home.path());
  QProcess first;
  first.setProcessEnvironment(env);
  first.setProcessChannelMode(QProcess::MergedChannels);
  QByteArray output;
  QObject::connect(&first, &QProcess::readyRead, [&]() { output += first.readAll(); });
  first.start(CORVELLE_EXE);
  ASSERT_TRUE(first.waitForStarted());
  ASSERT_TRUE(waitUntil([&] { return output.contains("Corvelle: window shown"); }, 30000)) << output.toStdString();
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

  ::kill(pid_t(first.processId()), SIGTERM);
  ASSERT_TRUE(first.waitForFinished(30000));
  EXPECT_EQ(first.exitCode(), 0);
}
