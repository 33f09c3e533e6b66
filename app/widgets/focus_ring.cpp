#include "widgets/focus_ring.h"

#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QList>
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
    for (const auto& watched : _watched)
      if (watched) watched->removeEventFilter(this);
    _watched.clear();
    QObject::disconnect(_targetGone);
    _target = target;
    if (!target) {
      hide();
      return;
    }
    // A screen rebuilt (after a language switch, say) deletes the widget the ring was around.
    _targetGone = connect(target, &QObject::destroyed, this, [this]() { hide(); });
    // The target and its parents up to the window: a parent that moves (a sidebar collapsing,
    // the layout mirrored for another language) moves the target without telling it.
    for (QWidget* w = target; w && !w->isWindow(); w = w->parentWidget()) {
      w->installEventFilter(this);
      _watched << w;
    }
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
    if (!_target) return false;
    switch (event->type()) {
      case QEvent::Move:
      case QEvent::Resize:
        place();
        break;
      case QEvent::Show:
        if (watched == _target) place();
        break;
      case QEvent::Hide:
        if (watched == _target) hide();
        break;
      default:
        break;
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
  QList<QPointer<QWidget>> _watched;
  QMetaObject::Connection _targetGone;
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
