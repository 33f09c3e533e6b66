/*
 * Paints the shell's icons and the app logo as vector shapes at run time, so they take whatever
 * colour and size the caller asks for. An icon request passes through a function that prepares a
 * transparent pixmap and a pen, then through one switch that strokes the shape in logical units.
 * The QIcon form wraps that same path in a callback that receives the device pixel ratio. The logo
 * has its own pixmap set-up and shares only the star outline with the icons.
 */
#include "shell/shell_icons.h"

#include "widgets/drawn_icon.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace corvelle::app {

namespace {

// A four-pointed star made of four curves between the middles of the rectangle's sides. Each
// control point lies only 18% of the half extent away from the centre, which pulls the edges
// inwards. In a 100 by 100 rectangle the first curve runs from (50, 0) to (100, 50) with its
// control point at (59, 41). A larger `k` makes the star fatter.
QPainterPath sparklePath(QRectF r) {
  const QPointF c = r.center();
  const qreal w = r.width() / 2, h = r.height() / 2, k = 0.18;
  QPainterPath path;
  path.moveTo(c.x(), c.y() - h);
  path.quadTo(c.x() + w * k, c.y() - h * k, c.x() + w, c.y());
  path.quadTo(c.x() + w * k, c.y() + h * k, c.x(), c.y() + h);
  path.quadTo(c.x() - w * k, c.y() + h * k, c.x() - w, c.y());
  path.quadTo(c.x() - w * k, c.y() - h * k, c.x(), c.y() - h);
  return path;
}

// Expects a painter whose logical area is `s` by `s`, with the pen already set and no brush, so
// closed shapes stay outlines. Shapes are placed as fractions of `box`, which keeps their
// proportions at any size; for `s` = 100 the box runs from 18 to 82. A ShellIcon value without a
// case here draws nothing and leaves the pixmap transparent.
void draw(QPainter& p, ShellIcon icon, qreal s) {
  const qreal m = s * 0.18;  // margin
  const QRectF box(m, m, s - 2 * m, s - 2 * m);
  switch (icon) {
    case ShellIcon::Menu:
      for (int i = 0; i < 3; ++i) {
        // The three bars sit at 0.2, 0.5 and 0.8 of the box height.
        const qreal y = box.top() + box.height() * (0.2 + 0.3 * i);
        p.drawLine(QPointF(box.left(), y), QPointF(box.right(), y));
      }
      break;
    case ShellIcon::MenuOpen: {
      for (int i = 0; i < 3; ++i) {
        const qreal y = box.top() + box.height() * (0.2 + 0.3 * i);
        p.drawLine(QPointF(box.left(), y), QPointF(box.left() + box.width() * (i == 1 ? 0.5 : 0.65), y));
      }
      // The bars above end at 0.65 of the width at most, which leaves room for this arrowhead; its
      // tip points left at 0.78.
      const qreal cy = box.center().y(), x = box.right();
      p.drawLine(QPointF(x, cy - box.height() * 0.22), QPointF(x - box.width() * 0.22, cy));
      p.drawLine(QPointF(x - box.width() * 0.22, cy), QPointF(x, cy + box.height() * 0.22));
      break;
    }
    case ShellIcon::ChevronDown:
      p.drawPolyline(QPolygonF({QPointF(box.left() + box.width() * 0.15, box.top() + box.height() * 0.35),
                                QPointF(box.center().x(), box.top() + box.height() * 0.7),
                                QPointF(box.right() - box.width() * 0.15, box.top() + box.height() * 0.35)}));
      break;
    case ShellIcon::CloudOff: {
      QPainterPath cloud;
      cloud.addEllipse(QRectF(box.left(), box.top() + box.height() * 0.4, box.width() * 0.45, box.height() * 0.45));
      cloud.addEllipse(QRectF(box.left() + box.width() * 0.25, box.top() + box.height() * 0.15, box.width() * 0.5,
                              box.height() * 0.6));
      cloud.addEllipse(QRectF(box.left() + box.width() * 0.55, box.top() + box.height() * 0.4, box.width() * 0.45,
                              box.height() * 0.45));
      p.drawPath(cloud.simplified());
      p.drawLine(box.topLeft(), box.bottomRight());
      break;
    }
    case ShellIcon::Speed: {
      // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock, so this
      // is the upper half. The rectangle is stretched to 1.4 box heights, which puts its centre at
      // 0.7, the same height as the needle's pivot below.
      p.drawArc(box.adjusted(0, 0, 0, box.height() * 0.4), 0, 180 * 16);
      const QPointF c(box.center().x(), box.top() + box.height() * 0.7);
      p.drawLine(c, QPointF(box.right() - box.width() * 0.2, box.top() + box.height() * 0.25));
      break;
    }
    case ShellIcon::Tag: {
      QPolygonF tag({box.topLeft(), QPointF(box.left() + box.width() * 0.55, box.top()),
                     box.bottomRight() - QPointF(0, box.height() * 0.45),
                     QPointF(box.left() + box.width() * 0.45, box.bottom()),
                     QPointF(box.left(), box.top() + box.height() * 0.55)});
      p.drawPolygon(tag);
      p.drawEllipse(QPointF(box.left() + box.width() * 0.25, box.top() + box.height() * 0.25), s * 0.05, s * 0.05);
      break;
    }
    case ShellIcon::Clock:
      p.drawEllipse(box);
      p.drawLine(box.center(), QPointF(box.center().x(), box.top() + box.height() * 0.2));
      p.drawLine(box.center(), QPointF(box.right() - box.width() * 0.25, box.center().y()));
      break;
    case ShellIcon::Bulb:
      p.drawEllipse(QRectF(box.left() + box.width() * 0.15, box.top(), box.width() * 0.7, box.height() * 0.7));
      p.drawLine(QPointF(box.left() + box.width() * 0.35, box.bottom() - box.height() * 0.15),
                 QPointF(box.right() - box.width() * 0.35, box.bottom() - box.height() * 0.15));
      p.drawLine(QPointF(box.left() + box.width() * 0.4, box.bottom()),
                 QPointF(box.right() - box.width() * 0.4, box.bottom()));
      break;
    case ShellIcon::Sparkle:
      // The one filled icon. The brush stays set on the painter afterwards, which is harmless
      // while each pixmap gets its own painter.
      p.setBrush(p.pen().color());
      p.drawPath(sparklePath(box));
      break;
    case ShellIcon::Check:
      p.drawEllipse(box);
      p.drawPolyline(QPolygonF({QPointF(box.left() + box.width() * 0.28, box.center().y()),
                                QPointF(box.left() + box.width() * 0.45, box.top() + box.height() * 0.68),
                                QPointF(box.right() - box.width() * 0.25, box.top() + box.height() * 0.32)}));
      break;
    case ShellIcon::Minimize:
      p.drawLine(QPointF(box.left(), box.center().y()), QPointF(box.right(), box.center().y()));
      break;
    case ShellIcon::Maximize:
      p.drawRect(box.adjusted(s * 0.05, s * 0.05, -s * 0.05, -s * 0.05));
      break;
    case ShellIcon::Restore: {
      const qreal d = box.width() * 0.22;
      p.drawRect(QRectF(box.left(), box.top() + d, box.width() - d, box.height() - d));
      // The rear window is an open line along its uncovered edges only. The front one is not
      // filled, so a full rectangle would show through it.
      p.drawPolyline(
          QPolygonF({QPointF(box.left() + d, box.top() + d), QPointF(box.left() + d, box.top()), box.topRight(),
                     QPointF(box.right(), box.bottom() - d), QPointF(box.right() - d, box.bottom() - d)}));
      break;
    }
    case ShellIcon::Close:
      p.drawLine(box.topLeft(), box.bottomRight());
      p.drawLine(box.topRight(), box.bottomLeft());
      break;
    case ShellIcon::ArrowBack:
      p.drawLine(QPointF(box.left(), box.center().y()), QPointF(box.right(), box.center().y()));
      p.drawPolyline(QPolygonF({QPointF(box.left() + box.width() * 0.4, box.top() + box.height() * 0.1),
                                QPointF(box.left(), box.center().y()),
                                QPointF(box.left() + box.width() * 0.4, box.bottom() - box.height() * 0.1)}));
      break;
    case ShellIcon::Settings:
      // The inset of 0.3 on each side leaves a hub with a radius of 0.2 of the width. The eight
      // teeth run from 0.3 to 0.5, 45 degrees apart, so a gap of 0.1 separates them from the hub.
      p.drawEllipse(box.adjusted(box.width() * 0.3, box.height() * 0.3, -box.width() * 0.3, -box.height() * 0.3));
      for (int i = 0; i < 8; ++i) {
        const qreal a = i * M_PI / 4;
        const QPointF c = box.center();
        p.drawLine(c + QPointF(std::cos(a), std::sin(a)) * box.width() * 0.3,
                   c + QPointF(std::cos(a), std::sin(a)) * box.width() * 0.5);
      }
      break;
    case ShellIcon::Book:
      // The corner radius of 2 is in logical units and does not scale with the icon, unlike the
      // other measures here.
      p.drawRoundedRect(QRectF(box.left(), box.top() + box.height() * 0.1, box.width() / 2, box.height() * 0.8), 2, 2);
      p.drawRoundedRect(QRectF(box.center().x(), box.top() + box.height() * 0.1, box.width() / 2, box.height() * 0.8),
                        2, 2);
      break;
    case ShellIcon::Search: {
      const QRectF lens(box.left(), box.top(), box.width() * 0.68, box.height() * 0.68);
      p.drawEllipse(lens);
      // 0.7071 is the cosine of 45 degrees: the handle starts on the lens's rim, not at its
      // centre.
      const qreal r = lens.width() / 2, d = r * 0.7071;
      p.drawLine(QPointF(lens.center().x() + d, lens.center().y() + d), box.bottomRight());
      break;
    }
    case ShellIcon::Folder: {
      const qreal tab = box.height() * 0.18;
      p.drawPolygon(QPolygonF({QPointF(box.left(), box.top() + box.height() * 0.1),
                               QPointF(box.left() + box.width() * 0.4, box.top() + box.height() * 0.1),
                               QPointF(box.left() + box.width() * 0.5, box.top() + box.height() * 0.1 + tab),
                               QPointF(box.right(), box.top() + box.height() * 0.1 + tab),
                               QPointF(box.right(), box.bottom() - box.height() * 0.1),
                               QPointF(box.left(), box.bottom() - box.height() * 0.1)}));
      break;
    }
    case ShellIcon::Person:
      p.drawEllipse(QRectF(box.left() + box.width() * 0.3, box.top(), box.width() * 0.4, box.height() * 0.4));
      // The rectangle reaches below the box on purpose: its centre is at 0.52 + 0.48 = 1.0 of the
      // height, so the upper half arc ends exactly on the box's bottom edge.
      p.drawArc(QRectF(box.left() + box.width() * 0.05, box.top() + box.height() * 0.52, box.width() * 0.9,
                       box.height() * 0.96),
                0, 180 * 16);
      break;
    case ShellIcon::Microphone:
      p.drawRoundedRect(QRectF(box.left() + box.width() * 0.32, box.top(), box.width() * 0.36, box.height() * 0.6),
                        box.width() * 0.18, box.width() * 0.18);
      // Starting at 180 degrees and sweeping 180 more gives the lower half. Its lowest point is at
      // 0.2 + 0.6 = 0.8 of the height, where the stem begins.
      p.drawArc(QRectF(box.left() + box.width() * 0.15, box.top() + box.height() * 0.2, box.width() * 0.7,
                       box.height() * 0.6),
                180 * 16, 180 * 16);
      p.drawLine(QPointF(box.center().x(), box.top() + box.height() * 0.8), QPointF(box.center().x(), box.bottom()));
      break;
    case ShellIcon::Page: {
      const qreal fold = box.width() * 0.3;
      const QRectF page = box.adjusted(box.width() * 0.1, 0, -box.width() * 0.1, 0);
      // The top right corner is cut off diagonally by `fold`, 0.3 of the box width.
      p.drawPolygon(QPolygonF({page.topLeft(), QPointF(page.right() - fold, page.top()),
                               QPointF(page.right(), page.top() + fold), page.bottomRight(), page.bottomLeft()}));
      for (int i = 0; i < 3; ++i) {
        const qreal y = page.top() + page.height() * (0.42 + 0.2 * i);
        p.drawLine(QPointF(page.left() + page.width() * 0.2, y), QPointF(page.right() - page.width() * 0.2, y));
      }
      break;
    }
  }
}

}  // namespace

// `size` is in logical pixels; the backing store is rounded up to whole device pixels, so 14 at a
// ratio of 1.25 gives 17.5 and thus 18.
QPixmap shellPixmap(ShellIcon icon, const QColor& color, int size, qreal dpr) {
  QPixmap pixmap(qCeil(size * dpr), qCeil(size * dpr));
  // Must come before the painter is opened: the painter takes its scale from the ratio, and `draw`
  // relies on logical coordinates.
  pixmap.setDevicePixelRatio(dpr);
  // A new QPixmap has undefined content, so it is cleared before anything is drawn.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // The stroke grows with the icon but never falls below 1.2: size 22 gives 2.0, while size 12
  // would give 1.09 and is raised.
  QPen pen(color, std::max(1.2, size / 11.0));
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  draw(p, icon, size);
  return pixmap;
}

QIcon shellIcon(ShellIcon icon, const QColor& color, int size) {
  // The callback captures by value, so it does not depend on the caller's colour staying alive.
  return drawnIcon([icon, color, size](qreal dpr) { return shellPixmap(icon, color, size, dpr); }, size);
}

QPixmap appLogo(int size, const QColor& primary, const QColor& onPrimary, int radius) {
  // The logo is rendered at a fixed ratio of 2 whatever the screen's is: size 24 gives 48 by 48
  // device pixels, still drawn in coordinates from 0 to 24.
  QPixmap pixmap(size * 2, size * 2);
  pixmap.setDevicePixelRatio(2.0);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(primary);
  p.drawRoundedRect(QRectF(0, 0, size, size), radius, radius);
  p.setBrush(onPrimary);
  // A margin of 22% on each side leaves the star 56% of the logo's width.
  const qreal m = size * 0.22;
  p.drawPath(sparklePath(QRectF(m, m, size - 2 * m, size - 2 * m)));
  return pixmap;
}

}  // namespace corvelle::app
