/*
 * Exercises how a desktop surface is picked and what it hands back. The choice depends on the
 * width of the context, a stored shell preference and an environment variable that marks a test
 * run; the tests vary these and then open real surfaces through coroutines that runTask drives to
 * their end. Snack bars and the file opener are checked against a small recording host. The
 * environment variable, the session's preferences, the root navigator and the opener hook outlive
 * a single test, so each test that sets one puts it back.
 */
#include "widgets/desktop_surfaces.h"
#include "chat_session/session_state.h"
#include "common/temp_home.h"
#include "l10n/desktop_texts.h"
#include "platform/preferences.h"
#include "widgets/file_opener.h"
#include "widgets/navigator.h"

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QTimer>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::platform::Preferences;
using corvelle::test::runTask;
using corvelle::test::TempHome;

namespace {
// Holds the variable in a chosen state for one scope. The destructor unsets it whatever it was
// before, so a later test starts without it.
struct EnvGuard {
  explicit EnvGuard(bool underTestRunner) {
    if (underTestRunner)
      qputenv(kWidgetTestEnvVar, "1");
    else
      qunsetenv(kWidgetTestEnvVar);
  }
  ~EnvGuard() { qunsetenv(kWidgetTestEnvVar); }
};
}  // namespace

TEST(DesktopPredicates, BreakpointShellSwitchAndTestRunner) {
  TempHome home;
  resetSessionForTesting();
  Preferences::setPrefix("ollama.");
  // The four expected results follow the inputs. At 1000.0 the desktop layout becomes required and
  // at 999.99 it does not, so the limit itself counts as wide. Under the test runner a width of
  // 2000 still gives the layout but never the shell.
  struct Case {
    bool testRunner;
    std::optional<bool> shellPref;
    double width;
    bool required, shell, layout, notRequired;
  } cases[] = {
      {false, {}, 1000.0, true, true, true, true}, {false, {}, 999.99, false, false, true, false},
      {false, {}, 0, false, false, true, false},   {false, false, 2000, true, false, true, true},
      {true, {}, 2000, false, false, true, true},  {true, {}, 500, false, false, false, false},
  };
  for (const auto& c : cases) {
    EnvGuard env(c.testRunner);
    auto& prefs = Preferences::instance();
    // Removing the key first keeps the previous row's value out of this one; an empty shellPref
    // means "never set", which must act as switched on.
    prefs.remove("desktop_shell_enabled");
    if (c.shellPref) prefs.setBool("desktop_shell_enabled", *c.shellPref);
    session().sharedPrefs = &prefs;
    EXPECT_EQ(desktopFeature(), !c.testRunner);
    EXPECT_EQ(desktopLayoutRequired(c.width), c.required) << c.width;
    EXPECT_EQ(desktopShellActive(c.width), c.shell) << c.width;
    EXPECT_EQ(desktopLayout(c.width), c.layout) << c.width;
    EXPECT_EQ(desktopLayoutNotRequired(c.width), c.notRequired) << c.width;
  }
  // With no preferences at all the shell counts as enabled, and a null context has width 0 instead
  // of being read.
  session().sharedPrefs = nullptr;
  EXPECT_TRUE(desktopShellEnabled());
  EXPECT_EQ(contextWidth(nullptr), 0);
}

TEST(DesktopSurfaces, ScreenDialogBoxIsBounded) {
  // The first window hits both upper limits. The second stays under them: 820 is 82% of 1000 and
  // 588 is 84% of 700.
  EXPECT_EQ(screenDialogBox(QSizeF(2000, 1200)), QSizeF(1100, 820));
  EXPECT_EQ(screenDialogBox(QSizeF(1000, 700)), QSizeF(820, 588));
}

namespace {
QCoro::Task<> openSurface(QWidget* context, QVariant& out, QString& kind) {
  auto task = showDesktopSheetOrDialog(context, [&kind](QDialog* surface) {
    kind = surface->property("surfaceKind").toString();
    // The close waits for the event loop, so the content is returned to the surface before it is
    // asked to go. The 42 comes back as the awaited result.
    QTimer::singleShot(0, surface, [surface]() { closeSurface(surface, 42); });
    return new QLabel("content");
  });
  out = co_await std::move(task);
}

// Nothing here closes the page; the caller has to arrange the pop, or the await never ends.
QCoro::Task<> pushPage(QWidget* context, QVariant& out) {
  auto task = showDesktopScreenDialog(context, [](QDialog*) { return new QLabel("page"); });
  out = co_await std::move(task);
}
}  // namespace

TEST(DesktopSurfaces, DialogOnWideShellSheetOtherwiseAndPagesPushedWhenNarrow) {
  TempHome home;
  resetSessionForTesting();
  EnvGuard env(false);
  QWidget window;
  QVariant value;
  QString kind;

  window.resize(1200, 800);
  ASSERT_TRUE(runTask(openSurface(&window, value, kind)));
  EXPECT_EQ(kind, "dialog");
  EXPECT_EQ(value, 42);

  window.resize(800, 600);
  ASSERT_TRUE(runTask(openSurface(&window, value, kind)));
  EXPECT_EQ(kind, "sheet");
  EXPECT_EQ(value, 42);

  // Narrow: the screen is pushed onto the app's navigation and resolves when popped.
  Navigator nav;
  nav.setRoot(new QLabel("root"));
  Navigator::setRootNavigator(&nav);
  // Queued before the page is pushed, because runTask does not return until the page has resolved.
  // The popped value becomes the page's result, and a depth of 1 afterwards means that just the
  // root is left.
  QTimer::singleShot(0, &nav, [&nav]() { nav.pop("done"); });
  ASSERT_TRUE(runTask(pushPage(&window, value)));
  EXPECT_EQ(value, "done");
  EXPECT_EQ(nav.depth(), 1);
  // The navigator is a local, so the global pointer must be cleared before it is destroyed.
  Navigator::setRootNavigator(nullptr);
}

namespace {
struct Host : QWidget, SnackBarHost {
  QString last;
  void showSnackBar(const QString& text, int, const QString&, std::function<void()>) override { last = text; }
};
}  // namespace

TEST(DesktopSurfaces, SnackBarNeedsAHostAbove) {
  Host host;
  auto* child = new QWidget(&host);
  EXPECT_TRUE(showSnackBarIfPossible(child, SnackBar{"Saved"}));
  EXPECT_EQ(host.last, "Saved");
  QWidget orphan;
  EXPECT_FALSE(showSnackBarIfPossible(&orphan, SnackBar{"lost"}));
  EXPECT_FALSE(showSnackBarIfPossible(nullptr, SnackBar{"lost"}));
}

// "Open" after an export: the file opens, or the person hears that it could not and where it is.
TEST(FileOpener, OpensTheFileOrSaysItCouldNot) {
  corvelle::test::TempHome home;
  Host host;
  const QString path = home.file(QStringLiteral("Garden plans.md"));
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("# Garden plans\n");
  }
  QStringList opened;
  setFileOpenerForTesting([&opened](const QString& p) {
    opened << p;
    return true;
  });
  EXPECT_TRUE(openFileOrSay(&host, path));
  EXPECT_EQ(opened, QStringList{path});
  EXPECT_TRUE(host.last.isEmpty());

  // One message serves both failures below: the file's name and its folder in the platform's own
  // path style.
  const QString said = desktop_texts::widgetsCouldNotOpenFile(QStringLiteral("Garden plans.md"),
                                                              QDir::toNativeSeparators(QFileInfo(path).absolutePath()));
  setFileOpenerForTesting([](const QString&) { return false; });  // no program for the file
  EXPECT_FALSE(openFileOrSay(&host, path));
  EXPECT_EQ(host.last, said);

  host.last.clear();
  opened.clear();
  setFileOpenerForTesting([&opened](const QString& p) {
    opened << p;
    return true;
  });
  // With the file gone the opener is not even called, although this one would report success.
  ASSERT_TRUE(QFile::remove(path));  // moved away since the export
  EXPECT_FALSE(openFileOrSay(&host, path));
  EXPECT_TRUE(opened.isEmpty());
  EXPECT_EQ(host.last, said);
  setFileOpenerForTesting({});
}
