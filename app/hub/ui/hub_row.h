#pragma once

#include <QContextMenuEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QMouseEvent>

#include <functional>

namespace corvelle::app {

// A list row of the hub screens that acts like a button: a click, Enter or Space opens it,
// right-click or the menu key shows its menu at the pointer or the row, Delete runs its removal.
class HubRow : public QFrame {
 public:
  explicit HubRow(QWidget* parent) : QFrame(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setFrameShape(QFrame::StyledPanel);
  }
  std::function<void()> onActivate;
  std::function<void(QPoint globalPos)> onMenu;
  std::function<void()> onDelete;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onActivate) {
      onActivate();
      return;
    }
    QFrame::mouseReleaseEvent(event);
  }
  void keyPressEvent(QKeyEvent* event) override {
    const int key = event->key();
    if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) && onActivate) {
      onActivate();
      return;
    }
    if (key == Qt::Key_Delete && onDelete) {
      onDelete();
      return;
    }
    QFrame::keyPressEvent(event);
  }
  void contextMenuEvent(QContextMenuEvent* event) override {
    if (!onMenu) return QFrame::contextMenuEvent(event);
    const QPoint at =
        event->reason() == QContextMenuEvent::Mouse ? event->globalPos() : mapToGlobal(QPoint(16, height() / 2));
    onMenu(at);
    event->accept();
  }
};

}  // namespace corvelle::app
