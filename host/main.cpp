#include "app_library.h"
#include "host_setup.h"
#include "main_window.h"
#include "single_instance.h"

#include "platform/app_paths.h"

#include <QApplication>
#include <QDBusConnection>
#include <QFontDatabase>
#include <QScreen>
#include <QSocketNotifier>
#include <QThreadPool>

#include <sys/socket.h>
#include <unistd.h>
#include <QDebug>

#include <csignal>
#include <cstdio>

namespace {

int signalPipe[2] = {-1, -1};

void onTerminate(int) {
  char c = 1;
  [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}

// SIGTERM and SIGINT end the event loop normally, so the app shuts down as if the
// window had been closed.
void quitOnTerminationSignals(QApplication& app) {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app]() {
    char c;
    [[maybe_unused]] auto n = ::read(signalPipe[0], &c, 1);
    app.quit();
  });
  struct sigaction action {};
  action.sa_handler = onTerminate;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

// On X11 and Wayland the first change to any view starts the accessibility bridge, which waits on
// the UI thread for the session bus; with no bus address libdbus first tries to launch one, which
// takes tens of milliseconds. Connected from a worker now, that wait overlaps loading the app.
void connectSessionBusAhead() {
  const QString platform = QGuiApplication::platformName();
  if (platform != QLatin1String("xcb") && !platform.startsWith(QLatin1String("wayland"))) return;
  QThreadPool::globalInstance()->start([]() { QDBusConnection::sessionBus(); });
}

}  // namespace

int main(int argc, char** argv) {
  QApplication::setApplicationName(QStringLiteral("Corvelle"));
  // What the About page shows and what the what's-new notes are matched against.
  QApplication::setApplicationVersion(QStringLiteral(CORVELLE_VERSION));
  // The mini-app page host, opened later, shares the window's GL contexts: only settable now.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  quitOnTerminationSignals(app);
  connectSessionBusAhead();
  // The app library loads while this thread does what it must do anyway before the app's
  // entry: the host's own set-up and filling the font database.
  corvelle::host::AppLibrary appLibrary(QStringLiteral(CORVELLE_APP_LIBRARY));
  // Two copies on one profile would overwrite each other's preferences.
  corvelle::host::SingleInstance instance(corvelle::platform::AppPaths::dataDir());
  const auto outcome = instance.acquire();
  if (outcome != corvelle::host::SingleInstance::Outcome::Primary) {
    std::fprintf(stderr, "%s\n", instance.message(outcome).toLocal8Bit().constData());
    return outcome == corvelle::host::SingleInstance::Outcome::Raised ? 0 : 1;
  }
  auto host = corvelle::host::setUpHost();
  QObject::connect(&instance, &corvelle::host::SingleInstance::raiseRequested, &app, [&host]() {
    if (!host || !host->window) return;
    QWidget* window = host->window.get();
    // A window left outside every screen (placed by a window manager for a screen since
    // removed) comes back onto the primary one.
    bool onScreen = false;
    for (QScreen* screen : QGuiApplication::screens())
      onScreen = onScreen || screen->availableGeometry().intersects(window->frameGeometry());
    if (!onScreen)
      if (QScreen* primary = QGuiApplication::primaryScreen())
        window->move(primary->availableGeometry().center() - QPoint(window->width() / 2, window->height() / 2));
    host->window->showNormal();
    host->window->raise();
    host->window->activateWindow();
    qInfo().noquote() << "Corvelle: raised by a second start";
  });
  QFontDatabase::families();
  const auto appMain = appLibrary.entry();
  if (!appMain) {
    std::fprintf(stderr, "Corvelle could not load %s: %s\n", CORVELLE_APP_LIBRARY,
                 appLibrary.error().toLocal8Bit().constData());
    return 1;
  }
  appMain();
  const int code = app.exec();
  host.reset();
  return code;
}
