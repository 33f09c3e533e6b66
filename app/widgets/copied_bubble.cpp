#include "widgets/copied_bubble.h"

#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <algorithm>

namespace corvelle::app {

namespace {

// The bubble over `target` (a rectangle of `window`), below it when there is no room above,
// kept inside `bounds` (a rectangle of `window` too).
QLabel* placeBubble(QWidget* window, const QRect& target, const QRect& bounds, const QString& text, int durationMs) {
  const QString name = QStringLiteral("copiedBubble");
  for (QLabel* old : window->findChildren<QLabel*>(name, Qt::FindDirectChildrenOnly)) delete old;
  auto* bubble = new QLabel(text, window);
  bubble->setTextFormat(Qt::PlainText);
  bubble->setObjectName(name);
  bubble->setAttribute(Qt::WA_TransparentForMouseEvents);
  // The page's text colour as the background stands out in light and dark themes alike.
  const QPalette palette = window->palette();
  bubble->setStyleSheet(
      QStringLiteral("QLabel#copiedBubble{background:%1;color:%2;border-radius:6px;padding:4px 10px;}")
          .arg(palette.color(QPalette::WindowText).name(), palette.color(QPalette::Window).name()));
  bubble->adjustSize();
  const int margin = 4;
  const int left = bounds.left() + margin;
  const int x = std::clamp(target.center().x() - bubble->width() / 2, left,
                           std::max(left, bounds.right() + 1 - bubble->width() - margin));
  int y = target.top() - bubble->height() - margin;
  if (y < bounds.top() + margin) y = target.bottom() + 1 + margin;
  bubble->move(x, y);
  bubble->raise();
  bubble->show();
  QTimer::singleShot(std::max(durationMs, 1), bubble, &QObject::deleteLater);
  return bubble;
}

}  // namespace

QLabel* showCopiedBubble(QWidget* anchor, const QString& text, int durationMs) {
  if (!anchor) return nullptr;
  QWidget* shown = anchor;
  QRect rect = anchor->rect();
  for (QWidget* w = anchor; w; w = w->parentWidget()) {
    if (const auto* elsewhere = dynamic_cast<const DrawnElsewhere*>(w)) {
      QRect inW(anchor->mapTo(w, QPoint(0, 0)), anchor->size());
      if (QWidget* drawn = elsewhere->drawnIn(&inW)) {
        shown = drawn;
        rect = inW;
      }
      break;
    }
  }
  QWidget* window = shown->window();
  // A button drawn into a list keeps its bubble over the list.
  const QRect bounds = shown == anchor ? window->rect() : QRect(shown->mapTo(window, QPoint(0, 0)), shown->size());
  return placeBubble(window, QRect(shown->mapTo(window, rect.topLeft()), rect.size()), bounds, text, durationMs);
}

QLabel* showCopiedBubbleAt(QWidget* context, QPoint globalPos, const QString& text, int durationMs) {
  if (!context) return nullptr;
  QWidget* window = context->window();
  return placeBubble(window, QRect(window->mapFromGlobal(globalPos), QSize(1, 1)), window->rect(), text, durationMs);
}

}  // namespace corvelle::app
