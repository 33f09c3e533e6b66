#include "widgets/wheel_guard.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QPointer>
#include <QScrollBar>
#include <QWheelEvent>

namespace corvelle::app {

namespace {

bool isValueControl(const QObject* object) {
  // A scroll bar is the page's own: it always takes the wheel.
  if (qobject_cast<const QScrollBar*>(object)) return false;
  return qobject_cast<const QAbstractSlider*>(object) || qobject_cast<const QAbstractSpinBox*>(object) ||
         qobject_cast<const QComboBox*>(object);
}

QAbstractScrollArea* scrollingPage(const QWidget* control) {
  for (QWidget* w = control->parentWidget(); w; w = w->parentWidget()) {
    if (auto* area = qobject_cast<QAbstractScrollArea*>(w)) {
      // A page counts only when the control sits in the area's content, not in its frame.
      if (area->viewport()->isAncestorOf(control)) return area;
    }
    if (w->isWindow()) break;
  }
  return nullptr;
}

class WheelGuard : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Polish && isValueControl(watched)) {
      // A wheel turn must not give these controls the focus on its way to the page.
      auto* control = static_cast<QWidget*>(watched);
      if ((control->focusPolicy() & Qt::WheelFocus) == Qt::WheelFocus) control->setFocusPolicy(Qt::StrongFocus);
      return false;
    }
    if (event->type() != QEvent::Wheel || !wheelGoesToPage(watched)) return false;
    auto* control = static_cast<QWidget*>(watched);
    QAbstractScrollArea* area = scrollingPage(control);
    auto* wheel = static_cast<QWheelEvent*>(event);
    QWidget* viewport = area->viewport();
    const QPointF at = viewport->mapFromGlobal(wheel->globalPosition());
    QWheelEvent forwarded(at, wheel->globalPosition(), wheel->pixelDelta(), wheel->angleDelta(), wheel->buttons(),
                          wheel->modifiers(), wheel->phase(), wheel->inverted(), wheel->source());
    QApplication::sendEvent(viewport, &forwarded);
    return true;
  }
};

}  // namespace

bool wheelGoesToPage(const QObject* object) {
  if (!isValueControl(object)) return false;
  const auto* control = static_cast<const QWidget*>(object);
  return !control->hasFocus() && scrollingPage(control) != nullptr;
}

void installWheelGuard() {
  static QPointer<WheelGuard> guard;
  if (guard || !qApp) return;
  guard = new WheelGuard(qApp);
  qApp->installEventFilter(guard);
}

}  // namespace corvelle::app
