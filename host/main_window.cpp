#include "main_window.h"

#include <QCoreApplication>
#include <QDebug>
#include <QWindow>

namespace corvelle::host {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
  setObjectName(QStringLiteral("mainWindow"));
  setWindowTitle(QStringLiteral("Corvelle"));
  setAttribute(Qt::WA_QuitOnClose, true);
  resize(1280, 800);
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (_watchingFirstFrame) return;
  if (QWindow* handle = windowHandle()) {
    _watchingFirstFrame = true;
    handle->installEventFilter(this);
  }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  auto* handle = windowHandle();
  if (watched != handle || event->type() != QEvent::Expose || !handle->isExposed())
    return QMainWindow::eventFilter(watched, event);
  // The window paints and flushes its frame while it handles the expose: let it, then log.
  handle->removeEventFilter(this);
  // A layout asked for since the last pass (the window was resized on its way to the screen)
  // is done now, so the frame shows the final layout instead of a second frame correcting it.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  static_cast<QObject*>(handle)->event(event);
  qInfo().noquote() << "Corvelle: first frame shown";
  return true;
}

}  // namespace corvelle::host
