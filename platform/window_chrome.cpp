#include "window_chrome.h"

#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
#include <QWindow>

#include <cmath>

namespace corvelle::platform {

namespace {
WindowChrome*& chromeStorage() {
  static WindowChrome* c = nullptr;
  return c;
}
}  // namespace

WindowChrome* WindowChrome::instance() { return chromeStorage(); }
void WindowChrome::setInstance(WindowChrome* chrome) { chromeStorage() = chrome; }

MainWindowChrome::MainWindowChrome(QMainWindow* window) : _window(window) {}

void MainWindowChrome::waitUntilReadyToShow(std::function<void()> callback) {
  // The native window is created without showing it, and is ready from then on.
  _window->winId();
  callback();
}

void MainWindowChrome::setMinimumSize(QSize size) { _window->setMinimumSize(size); }

void MainWindowChrome::setSize(QSizeF size) {
  _window->resize(int(std::lround(size.width())), int(std::lround(size.height())));
}

void MainWindowChrome::centerOnDisplay() {
  QScreen* screen = _window->screen() ? _window->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect frame = _window->frameGeometry();
  frame.moveCenter(screen->availableGeometry().center());
  _window->move(frame.topLeft());
}

void MainWindowChrome::maximize() {
  // Applied when shown, so that the hidden window keeps its computed normal size.
  _maximize = true;
  _window->setWindowState(_window->windowState() | Qt::WindowMaximized);
}

void MainWindowChrome::show() {
  if (_maximize)
    _window->showMaximized();
  else
    _window->show();
}

bool MainWindowChrome::isVisible() const { return _window->isVisible(); }

bool MainWindowChrome::hasShownFrame() const {
  // Exposed only once the expose was handled, and the window paints while handling it.
  const QWindow* handle = _window->windowHandle();
  return _window->isVisible() && handle && handle->isExposed();
}

std::optional<QSizeF> MainWindowChrome::displayLogicalSize() const {
  QScreen* screen = _window->screen() ? _window->screen() : QGuiApplication::primaryScreen();
  if (!screen) return std::nullopt;
  // Qt's screen geometry is already in logical pixels (physical divided by the ratio).
  return QSizeF(screen->geometry().size());
}

void MainWindowChrome::setContentView(QWidget* view) { _window->setCentralWidget(view); }

QWidget* MainWindowChrome::contentParent() const { return _window; }

QWidget* MainWindowChrome::window() const { return _window; }

}  // namespace corvelle::platform
