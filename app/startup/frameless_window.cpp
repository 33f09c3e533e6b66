#include "startup/frameless_window.h"

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

namespace corvelle::app {

void FramelessWindow::install(QWidget* window) {
  if (!window) return;
  window->setWindowFlag(Qt::FramelessWindowHint, true);
  window->setMouseTracking(true);
  qApp->installEventFilter(new FramelessWindow(window));
}

FramelessWindow::FramelessWindow(QWidget* window) : QObject(window), _window(window) {}

Qt::Edges FramelessWindow::edgesAt(QPoint pos, QSize size) {
  Qt::Edges edges;
  if (pos.x() < kEdge) edges |= Qt::LeftEdge;
  if (pos.x() >= size.width() - kEdge) edges |= Qt::RightEdge;
  if (pos.y() < kEdge) edges |= Qt::TopEdge;
  if (pos.y() >= size.height() - kEdge) edges |= Qt::BottomEdge;
  return edges;
}

bool FramelessWindow::eventFilter(QObject* watched, QEvent* event) {
  if (!_window || _window->isMaximized() || _window->isFullScreen()) return false;
  const auto type = event->type();
  if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove) return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  if (!widget || widget->window() != _window) return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  const QPoint pos = _window->mapFromGlobal(mouse->globalPosition().toPoint());
  const Qt::Edges edges = edgesAt(pos, _window->size());
  if (type == QEvent::MouseMove && mouse->buttons() == Qt::NoButton) {
    Qt::CursorShape shape = Qt::ArrowCursor;
    if (edges == (Qt::LeftEdge | Qt::TopEdge) || edges == (Qt::RightEdge | Qt::BottomEdge))
      shape = Qt::SizeFDiagCursor;
    else if (edges == (Qt::RightEdge | Qt::TopEdge) || edges == (Qt::LeftEdge | Qt::BottomEdge))
      shape = Qt::SizeBDiagCursor;
    else if (edges & (Qt::LeftEdge | Qt::RightEdge))
      shape = Qt::SizeHorCursor;
    else if (edges & (Qt::TopEdge | Qt::BottomEdge))
      shape = Qt::SizeVerCursor;
    if (shape != Qt::ArrowCursor) {
      _window->setCursor(shape);
      _cursorSet = true;
    } else if (_cursorSet) {
      _window->unsetCursor();
      _cursorSet = false;
    }
    return false;
  }
  if (type == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton && edges) {
    if (auto* handle = _window->windowHandle(); handle && handle->startSystemResize(edges)) return true;
  }
  return false;
}

}  // namespace corvelle::app
