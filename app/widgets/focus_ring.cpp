#include "widgets/focus_ring.h"

#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QPainter>
#include <QPointer>
#include <QWidget>

namespace corvelle::app {

namespace {

constexpr int kGap = 2;    // between the widget and the ring
constexpr int kWidth = 2;  // the ring's line

class Ring : public QWidget {
 public:
  Ring() {
    setObjectName(QStringLiteral("focusRing"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
  }

  void follow(QWidget* target) {
    if (_target) _target->removeEventFilter(this);
    _target = target;
    if (!target) {
      hide();
      return;
    }
    target->installEventFilter(this);
    place();
  }
  QWidget* target() const { return _target; }

  void place() {
    if (!_target || !_target->isVisible()) {
      hide();
      return;
    }
    QWidget* window = _target->window();
    if (parentWidget() != window) setParent(window);
    const int pad = kGap + kWidth;
    const QRect area(_target->mapTo(window, QPoint(0, 0)), _target->size());
    setGeometry(area.adjusted(-pad, -pad, pad, pad).intersected(window->rect()));
    show();
    raise();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == _target) {
      switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
          place();
          break;
        case QEvent::Hide:
          hide();
          break;
        default:
          break;
      }
    }
    return false;
  }

  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(palette().color(QPalette::Highlight), kWidth);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const qreal half = kWidth / 2.0;
    painter.drawRoundedRect(QRectF(rect()).adjusted(half, half, -half, -half), 6, 6);
  }

 private:
  QPointer<QWidget> _target;
};

class FocusWatcher : public QObject {
 public:
  explicit FocusWatcher(QObject* parent) : QObject(parent) {}
  QPointer<Ring> ring;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::FocusIn || !watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    if (widget == ring) return false;
    const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
    const bool byKeyboard =
        reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
    if (!ring) ring = new Ring();
    // A widget that hands its focus to another (a proxy) is ringed as the one that shows it.
    ring->follow(byKeyboard ? widget : nullptr);
    return false;
  }
};

QPointer<FocusWatcher>& watcher() {
  static QPointer<FocusWatcher> w;
  return w;
}

}  // namespace

void installFocusRing() {
  if (watcher() || !qApp) return;
  watcher() = new FocusWatcher(qApp);
  qApp->installEventFilter(watcher());
}

QWidget* shownFocusRing() {
  if (!watcher() || !watcher()->ring || !watcher()->ring->isVisible()) return nullptr;
  return watcher()->ring;
}

}  // namespace corvelle::app
