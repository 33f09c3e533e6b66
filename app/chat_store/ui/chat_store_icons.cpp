/*
 * Paints two small icons in code on transparent 32 by 32 pixmaps, so the caller picks the colour
 * each time and no image files are needed.
 */
#include "chat_store/ui/chat_store_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace corvelle::app {

QIcon searchFieldIcon(const QColor& color) {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(color, 3.0, Qt::SolidLine, Qt::RoundCap));
  p.drawEllipse(QPointF(13, 13), 8, 8);
  p.drawLine(QPointF(19, 19), QPointF(27, 27));
  return QIcon(pixmap);
}

QIcon sparkleIcon(const QColor& color) {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath star;
  // The four curves share the centre as control point, which pulls the sides inward between tips
  // 13 units from the middle.
  const QPointF c(16, 16);
  star.moveTo(c.x(), 3);
  star.quadTo(c, QPointF(29, c.y()));
  star.quadTo(c, QPointF(c.x(), 29));
  star.quadTo(c, QPointF(3, c.y()));
  star.quadTo(c, QPointF(c.x(), 3));
  p.fillPath(star, color);
  return QIcon(pixmap);
}

}  // namespace corvelle::app
