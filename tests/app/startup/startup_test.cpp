/*
 * Follows the start-up from the size of the window to a loaded root view, mostly with the platform
 * window replaced by one that records the calls made to it. The fixture installs that double
 * through WindowChrome::setInstance, and the tests read back from its fields what appMain(),
 * placeWindow() or showDesktopWindow() asked for. appMain() hands over an AuthGate as the content
 * view, which the tests then reach through chrome.content. The session and the chrome instance are
 * shared by the process, so the fixture resets both around each test.
 */
#include "app_services/http_client.h"
#include "chat_session/session_state.h"
#include "common/temp_home.h"
#include "l10n/localization.h"
#include "local_inference/runtimes/runtime_registry.h"
#include "platform/app_paths.h"
#include "platform/preferences.h"
#include "platform/window_chrome.h"
#include "shell/main_app.h"
#include "startup/app_entry.h"
#include "startup/auth_gate.h"
#include "telemetry/crash_sentinel.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::platform::Preferences;
using corvelle::platform::WindowChrome;
using corvelle::test::runTask;
using corvelle::test::TempHome;
using corvelle::test::waitUntil;

namespace {

// Records what the start-up asks of the window.
class RecordingChrome : public WindowChrome {
 public:
  // An empty value stands for a display whose size is not known.
  std::optional<QSizeF> display;
  QSize minimum;
  QSizeF size;
  bool centred = false, maximised = false;
  // A count and not a flag, so that a second show() is noticed.
  int shows = 0;
  bool readyHookCalled = false;
  QWidget* content = nullptr;

  bool deferReady = false;  // as a native window: ready on the next turn of the loop
  void waitUntilReadyToShow(std::function<void()> cb) override {
    readyHookCalled = true;
    // Without deferReady the callback runs inside this call, before waitUntilReadyToShow returns.
    // With it, the callback waits for the event loop, so the caller gets control back first.
    if (deferReady)
      QTimer::singleShot(0, cb);
    else
      cb();
  }
  void setMinimumSize(QSize s) override { minimum = s; }
  void setSize(QSizeF s) override { size = s; }
  void centerOnDisplay() override { centred = true; }
  void maximize() override { maximised = true; }
  std::function<void()> onShow;
  void show() override {
    // Counted before the hook runs, so isVisible() is already true inside onShow.
    ++shows;
    if (onShow) onShow();
  }
  bool isVisible() const override { return shows > 0; }
  std::optional<QSizeF> displayLogicalSize() const override { return display; }
  // Takes ownership of the view. The old view is deleted before the new one is stored, so each
  // call must bring a different widget.
  void setContentView(QWidget* v) override {
    delete content;
    content = v;
  }
  QWidget* window() const override { return content; }
  ~RecordingChrome() override { delete content; }
};

// Members are destroyed in reverse order: the chrome deletes its root view while the temporary
// home still exists.
struct StartupFixture : ::testing::Test {
  TempHome home;
  RecordingChrome chrome;
  void SetUp() override {
    resetSessionForTesting();
    WindowChrome::setInstance(&chrome);
  }
  // Runs before the members are destroyed, so a gate held by the chrome is still alive while the
  // session is reset.
  void TearDown() override {
    WindowChrome::setInstance(nullptr);
    resetSessionForTesting();
  }
};

}  // namespace

// The size is 92 % of the display's width and 90 % of its height, held between 800 x 600 and 2200
// x 1400. For 1440 x 900 that gives 1324.8 x 810; for 1000 x 640 the height of 576 is raised to
// 600. An unknown display, or one with a zero side, gives 1600 x 1000.
TEST(WindowPlacement, InitialSizeFollowsTheDisplay) {
  struct Case {
    std::optional<QSizeF> display;
    QSizeF expected;
  } cases[] = {
      {QSizeF(1440, 900), QSizeF(1324.8, 810)}, {QSizeF(800, 600), QSizeF(800, 600)},
      {QSizeF(1000, 640), QSizeF(920, 600)},    {QSizeF(5120, 2880), QSizeF(2200, 1400)},
      {std::nullopt, QSizeF(1600, 1000)},       {QSizeF(0, 900), QSizeF(1600, 1000)},
  };
  for (const auto& c : cases) {
    const QSizeF got = initialWindowSize(c.display);
    // The factors have no exact binary form, so the sizes are compared with a tolerance.
    EXPECT_NEAR(got.width(), c.expected.width(), 1e-9);
    EXPECT_NEAR(got.height(), c.expected.height(), 1e-9);
  }
}

TEST_F(StartupFixture, MaximisesUnlessThePersonSaidNo) {
  // Three states: nothing stored, a stored yes and a stored no.
  for (std::optional<bool> stored : {std::optional<bool>(), std::optional<bool>(true), std::optional<bool>(false)}) {
    Preferences::resetForTesting();
    Preferences::setPrefix("ollama.");
    auto& prefs = Preferences::instance();
    prefs.remove("maximizeOnStart");
    if (stored) prefs.setBool("maximizeOnStart", *stored);
    session().sharedPrefs = &prefs;
    // Cleared in each round, so that the checks below see what this placement did and not the one
    // before.
    session().windowReady = false;
    chrome.maximised = false;
    chrome.display = QSizeF(1440, 900);
    placeWindow(chrome);
    // An empty optional differs from false, so just the stored no expects a window that is not
    // maximised.
    EXPECT_EQ(chrome.maximised, stored != false);
    EXPECT_EQ(chrome.minimum, QSize(600, 450));
    EXPECT_TRUE(chrome.centred);
    EXPECT_TRUE(session().windowReady);
  }
  // Without an open store the window is maximised too.
  session().sharedPrefs = nullptr;
  chrome.maximised = false;
  placeWindow(chrome);
  EXPECT_TRUE(chrome.maximised);
}

// A run that died of a fault on a screen left its marker: the next start tells the person once
// and removes it.
TEST_F(StartupFixture, AFaultOfTheLastRunIsToldAtTheNextStart) {
  const QString marker =
      QDir(corvelle::platform::AppPaths::dataDir()).filePath(QString::fromLatin1(CrashSentinel::kFaultFile));
  {
    QFile file(marker);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The marker holds a screen's name, but the notice is fetched without arguments, so the
    // expected text does not depend on it.
    file.write("KnowledgeBasesScreen");
  }
  // Past the welcome flow: the main screen's start-up, which tells of the fault, runs.
  {
    QFile prefsFile(QDir(corvelle::platform::AppPaths::dataDir()).filePath(QStringLiteral("preferences.json")));
    ASSERT_TRUE(prefsFile.open(QIODevice::WriteOnly));
    // Written straight to the file, so the key carries the ollama. prefix that Preferences
    // otherwise puts in front.
    prefsFile.write("{\"ollama.welcomeFinished\": true}");
  }
  // Drops the instance in memory, so that the start-up reads the file just written.
  Preferences::resetForTesting();
  ASSERT_TRUE(runTask(appMain()));
  auto* gate = dynamic_cast<AuthGate*>(chrome.content);
  ASSERT_NE(gate, nullptr);
  // The recording window shows nothing itself; the main screen starts once it is on screen.
  gate->resize(1280, 820);
  gate->show();
  const QString notice = AppLocalizations::current().crashFaultNotice();
  EXPECT_TRUE(waitUntil([&] {
    // Looks through every snack bar label, as another message may be on screen beside the notice.
    for (auto* label : gate->findChildren<QLabel*>(QStringLiteral("snackBarText")))
      if (label->text() == notice) return true;
    return false;
  }));
  EXPECT_FALSE(QFile::exists(marker));
}

TEST_F(StartupFixture, ShowsTheWindowOnceEvenWhenNeverPlaced) {
  // No placement: the window still shows after the 3 s wait, and only once.
  auto first = showDesktopWindow();
  // QCoro tasks start at the call, so both are under way before either is awaited, and the two
  // compete for the one show.
  auto second = showDesktopWindow();
  // Ten seconds leave ample room for the 3 s wait.
  ASSERT_TRUE(runTask(std::move(first), 10000));
  ASSERT_TRUE(runTask(std::move(second), 10000));
  EXPECT_EQ(chrome.shows, 1);
  // A call made after the window is up must finish without showing it again.
  ASSERT_TRUE(runTask(showDesktopWindow()));
  EXPECT_EQ(chrome.shows, 1);
}

TEST_F(StartupFixture, AppMainOpensPrefsShowsTheRootAndPlacesTheWindow) {
  chrome.display = QSizeF(1440, 900);
  chrome.deferReady = true;
  // Tells "not shown yet" (-1) from "shown with no runtimes registered" (0).
  qsizetype runtimesAtShow = -1;
  chrome.onShow = [&runtimesAtShow] { runtimesAtShow = RuntimeRegistry::instance().runtimes().size(); };
  ASSERT_TRUE(runTask(appMain()));
  EXPECT_EQ(Preferences::prefix(), "ollama.");
  EXPECT_NE(session().sharedPrefs, nullptr);
  EXPECT_FALSE(session().firebaseReady);
  ASSERT_NE(dynamic_cast<AuthGate*>(chrome.content), nullptr);
  EXPECT_TRUE(chrome.readyHookCalled);
  // With deferReady the show comes on a later turn of the loop, so it may still be pending when
  // appMain() has finished.
  EXPECT_TRUE(waitUntil([&] { return chrome.shows == 1; }));
  EXPECT_NEAR(chrome.size.width(), 1324.8, 1e-9);

  // The window shows before the load's later steps, which go on after it.
  EXPECT_EQ(runtimesAtShow, 0);
  auto* gate = dynamic_cast<AuthGate*>(chrome.content);
  ASSERT_TRUE(waitUntil([gate] { return gate->loadReport().has_value(); }));
  QStringList ids;
  // The ids are compared as a list, so their order in the registry counts as well.
  for (const auto& runtime : RuntimeRegistry::instance().runtimes()) ids.append(runtime->runtimeId());
  EXPECT_EQ(ids, (QStringList{"tamsel", "litert", "mlx", "haldrin", "prism"}));
}

TEST_F(StartupFixture, TheMainScreenIsBuiltInTheWindowForTheWidthItOpensAt) {
  // A Qt main window on a wide display: the root view is built in it, after its placement,
  // so the main screen's first build is already the wide one.
  struct WideDisplayChrome : corvelle::platform::MainWindowChrome {
    using MainWindowChrome::MainWindowChrome;
    std::optional<FrameMode> modeAtContent;
    bool builtInWindow = false;
    std::optional<QSizeF> displayLogicalSize() const override { return QSizeF(1440, 900); }
    void setContentView(QWidget* view) override {
      if (auto* gate = dynamic_cast<AuthGate*>(view)) {
        // Read before the base class takes the view, so this is the mode the main screen was built
        // with and not the result of a later resize.
        modeAtContent = gate->mainScreen()->frameMode();
        // The parent is already the window before the view is handed over, so the gate was
        // constructed inside it.
        builtInWindow = gate->parentWidget() == window();
      }
      MainWindowChrome::setContentView(view);
    }
  };
  QMainWindow window;
  // Starts narrow on purpose: the shell mode can then come only from a placement made before the
  // root view was built.
  window.resize(640, 480);
  WideDisplayChrome wide(&window);
  WindowChrome::setInstance(&wide);
  ASSERT_TRUE(runTask(appMain()));
  EXPECT_EQ(wide.modeAtContent, FrameMode::Shell);
  EXPECT_TRUE(wide.builtInWindow);
  EXPECT_TRUE(session().windowReady);
  // The chrome is a local object, so the shared pointer is cleared before it goes out of scope.
  WindowChrome::setInstance(nullptr);
}

TEST_F(StartupFixture, UnderTheWidgetTestRunnerNoWindowStepRuns) {
  qputenv("CORVELLE_WIDGET_TEST", "1");
  ASSERT_TRUE(runTask(appMain()));
  // The environment belongs to the whole process; left set, the variable would also switch off the
  // window steps in later tests.
  qunsetenv("CORVELLE_WIDGET_TEST");
  EXPECT_FALSE(chrome.readyHookCalled);
  EXPECT_FALSE(session().windowReady);
}

TEST_F(StartupFixture, SelfSignedCertificatesOnlyForSavedServersWhenAllowed) {
  ASSERT_TRUE(runTask(appMain()));
  EXPECT_TRUE(OllamaHttpOverrides::installed());
  // One entry is a full URL with a capital letter and a port, the other a bare host. The checks
  // below ask for lower-case hosts alone, so scheme, port and case must not matter.
  OllamaHttpOverrides::setServerHostsProvider([]() { return QStringList{"https://Box.local:11434", "10.0.0.5"}; });
  auto& prefs = *session().sharedPrefs;
  EXPECT_FALSE(OllamaHttpOverrides::acceptsRejectedCertificateFor("box.local")) << "not allowed yet";
  // Takes effect at the next question, without installing the overrides again.
  prefs.setBool("allowSelfSignedCerts", true);
  EXPECT_TRUE(OllamaHttpOverrides::acceptsRejectedCertificateFor("box.local"));
  EXPECT_TRUE(OllamaHttpOverrides::acceptsRejectedCertificateFor("10.0.0.5"));
  EXPECT_FALSE(OllamaHttpOverrides::acceptsRejectedCertificateFor("evil.example"));
  // The provider is static and would outlive this test.
  OllamaHttpOverrides::setServerHostsProvider({});
}

TEST_F(StartupFixture, SnackBarsFollowEachOtherAfterOneTimedOut) {
  AuthGate gate;
  gate.resize(800, 600);
  gate.show();
  // The first bar times out and deletes itself before the second one replaces it.
  gate.showSnackBar(QStringLiteral("first"), 1, QString(), {});
  // Waits until the bar object is gone and not merely hidden, so the next call meets a gate whose
  // last bar no longer exists.
  ASSERT_TRUE(waitUntil([&] { return gate.findChildren<QWidget*>(QStringLiteral("snackBar")).isEmpty(); }));
  gate.showSnackBar(QStringLiteral("second"), 60000, QString(), {});
  // A bar still showing is replaced, not stacked.
  gate.showSnackBar(QStringLiteral("third"), 60000, QString(), {});
  // A replaced bar may still wait for its deferred deletion. Sending those events now keeps it out
  // of the count.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  const auto bars = gate.findChildren<QWidget*>(QStringLiteral("snackBar"));
  ASSERT_EQ(bars.size(), 1);
  EXPECT_EQ(bars.front()->findChild<QLabel*>(QStringLiteral("snackBarText"))->text(), QStringLiteral("third"));
}
