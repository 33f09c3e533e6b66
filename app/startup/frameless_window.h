#pragma once

#include <QObject>
#include <QPointer>

class QWidget;

namespace corvelle::app {

// The app draws its own title bar: the window has no system frame, and a press within a
// few pixels of its edge resizes it.
class FramelessWindow : public QObject {
  Q_OBJECT
 public:
  static constexpr int kEdge = 6;
  static void install(QWidget* window);
  // The edges a point (in window coordinates) is on, for a window of `size`.
  static Qt::Edges edgesAt(QPoint pos, QSize size);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit FramelessWindow(QWidget* window);
  QPointer<QWidget> _window;
  bool _cursorSet = false;
};

}  // namespace corvelle::app
