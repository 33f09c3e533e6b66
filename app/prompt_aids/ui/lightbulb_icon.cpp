/*
 * Paints a bulb outline and the two lines of its base on a transparent pixmap, in fixed pixel
 * coordinates, so other sizes come from scaling the result.
 */
#include "prompt_aids/ui/lightbulb_icon.h"

#include <QPainter>
#include <QPainterPath>

namespace corvelle::app {

QPixmap lightbulbPixmap(const QColor& color) {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(color, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  QPainterPath bulb;
  bulb.moveTo(12, 21);
  bulb.cubicTo(12, 17, 7, 15, 7, 10.5);
  // The arc starts at the left, (7, 11), and its negative sweep runs clockwise over the top to
  // (25, 11), where the right side takes over.
  bulb.arcTo(QRectF(7, 2, 18, 18), 180, -180);
  bulb.cubicTo(25, 15, 20, 17, 20, 21);
  bulb.closeSubpath();
  p.drawPath(bulb);
  p.drawLine(QPointF(12.5, 25), QPointF(19.5, 25));
  p.drawLine(QPointF(14, 29), QPointF(18, 29));
  return pixmap;
}

}  // namespace corvelle::app
