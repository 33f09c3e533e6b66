/*
 * Draws the conversation icons as vector strokes in a chosen colour, so no image files are needed.
 * conversationPixmap() paints one icon at a given size and pixel ratio, on a grid of 24 by 24
 * units that is scaled to fit. conversationIcon() wraps that drawing in a callback for
 * drawnIcon(), which supplies the pixel ratio.
 */
#include "conversation/ui/conversation_icons.h"

#include "widgets/drawn_icon.h"

#include <QPainter>
#include <QPainterPath>

namespace corvelle::app {

QPixmap conversationPixmap(ConversationIcon icon, const QColor& color, int size, qreal dpr) {
  // Size is in logical pixels and the pixmap holds size times dpr real ones: 11 at a ratio of 2
  // gives 22 by 22. The ratio must be set before the painter opens, so that drawing goes on in
  // logical pixels.
  QPixmap pixmap(QSize(size, size) * dpr);
  pixmap.setDevicePixelRatio(dpr);
  // A new pixmap has undefined contents, so without this the icon could stand on garbage.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // From here on all coordinates are grid units, and the pen scales with them: its width of 2 is 2
  // px at size 24 but about 0.9 px at size 11.
  p.scale(size / 24.0, size / 24.0);
  QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // There is no default case: an icon without its own case would come out as a transparent pixmap.
  switch (icon) {
    case ConversationIcon::Plus:
      p.drawLine(QPointF(12, 5), QPointF(12, 19));
      p.drawLine(QPointF(5, 12), QPointF(19, 12));
      break;
    case ConversationIcon::AddPhoto:
      p.drawRoundedRect(QRectF(3, 6, 15, 13), 2, 2);
      p.drawEllipse(QPointF(10.5, 12.5), 3, 3);
      p.drawLine(QPointF(20, 2), QPointF(20, 8));
      p.drawLine(QPointF(17, 5), QPointF(23, 5));
      break;
    case ConversationIcon::Headphones:
      // Arc angles are in 1/16 degrees, counter-clockwise from three o'clock, so this is the upper
      // half. It ends at y 12, where the two side pieces begin.
      p.drawArc(QRectF(4, 4, 16, 16), 0, 180 * 16);
      p.drawRoundedRect(QRectF(4, 12, 4, 7), 1.5, 1.5);
      p.drawRoundedRect(QRectF(16, 12, 4, 7), 1.5, 1.5);
      break;
    case ConversationIcon::ArrowUp:
      p.drawLine(QPointF(12, 19), QPointF(12, 5));
      p.drawPolyline(QPolygonF({QPointF(6, 11), QPointF(12, 5), QPointF(18, 11)}));
      break;
    case ConversationIcon::ArrowDown:
      p.drawLine(QPointF(12, 5), QPointF(12, 19));
      p.drawPolyline(QPolygonF({QPointF(6, 13), QPointF(12, 19), QPointF(18, 13)}));
      break;
    case ConversationIcon::Stop:
      // Filled as well as outlined; the outline adds one unit on each side, so the 10 unit square
      // looks 12 wide.
      p.setBrush(color);
      p.drawRoundedRect(QRectF(7, 7, 10, 10), 1.5, 1.5);
      break;
    case ConversationIcon::Mic:
      p.drawRoundedRect(QRectF(9, 3, 6, 11), 3, 3);
      // Starting at 180 degrees gives the lower half. Its lowest point is y 18, where the stem
      // takes over.
      p.drawArc(QRectF(5, 6, 14, 12), 180 * 16, 180 * 16);
      p.drawLine(QPointF(12, 18), QPointF(12, 21));
      break;
    case ConversationIcon::Tune:
      for (int i = 0; i < 3; ++i) {
        // The three lines lie at y 6, 12 and 18, with the knob at x 15 on the middle one and at x
        // 9 on the others.
        const double y = 6 + i * 6;
        p.drawLine(QPointF(4, y), QPointF(20, y));
        p.setBrush(color);
        p.drawEllipse(QPointF(i == 1 ? 15 : 9, y), 1.8, 1.8);
        p.setBrush(Qt::NoBrush);
      }
      break;
    case ConversationIcon::Think:
      p.drawEllipse(QRectF(5, 3, 14, 13));
      p.drawLine(QPointF(9, 19), QPointF(15, 19));
      p.drawLine(QPointF(10, 22), QPointF(14, 22));
      // The posts run from the bottom of the ellipse at y 16 to the bar at y 19.
      p.drawLine(QPointF(10, 16), QPointF(10, 19));
      p.drawLine(QPointF(14, 16), QPointF(14, 19));
      break;
    case ConversationIcon::Close:
      p.drawLine(QPointF(6, 6), QPointF(18, 18));
      p.drawLine(QPointF(18, 6), QPointF(6, 18));
      break;
    // The braces are needed because the path is a local object, and later case labels may not jump
    // past its construction.
    case ConversationIcon::Attach: {
      QPainterPath path;
      path.moveTo(16, 7);
      path.lineTo(9, 14);
      // Unlike drawArc(), arcTo() takes whole degrees, and it first draws a line from the current
      // point to the start of the arc. Both arcs turn by a half circle, so the strokes between
      // them run as slanted, nearly parallel lines.
      path.arcTo(QRectF(7, 12, 4, 4), 225, 180);
      path.lineTo(17, 8);
      path.arcTo(QRectF(13, 4, 8, 8), 45, 180);
      path.lineTo(6, 17);
      p.drawPath(path);
      break;
    }
    case ConversationIcon::Note:
    case ConversationIcon::Document:
      p.drawRoundedRect(QRectF(5, 3, 14, 18), 2, 2);
      p.drawLine(QPointF(8, 9), QPointF(16, 9));
      p.drawLine(QPointF(8, 13), QPointF(16, 13));
      p.drawLine(QPointF(8, 17), QPointF(13, 17));
      break;
    case ConversationIcon::Edit:
      p.drawLine(QPointF(5, 19), QPointF(17, 7));
      p.drawLine(QPointF(15, 5), QPointF(19, 9));
      p.drawLine(QPointF(4, 20), QPointF(8, 20));
      break;
    case ConversationIcon::Send:
      // The last point, at x 6, makes the notch in the back edge; drawPolygon() closes the shape
      // by itself.
      p.drawPolygon(QPolygonF({QPointF(3, 4), QPointF(21, 12), QPointF(3, 20), QPointF(6, 12)}));
      break;
    case ConversationIcon::Insights:
      p.drawPolyline(QPolygonF({QPointF(3, 18), QPointF(9, 11), QPointF(13, 15), QPointF(21, 6)}));
      break;
    case ConversationIcon::ChevronRight:
      p.drawPolyline(QPolygonF({QPointF(9, 5), QPointF(16, 12), QPointF(9, 19)}));
      break;
    case ConversationIcon::Globe:
      p.drawEllipse(QRectF(3, 3, 18, 18));
      p.drawEllipse(QRectF(8, 3, 8, 18));
      p.drawLine(QPointF(3, 12), QPointF(21, 12));
      break;
    case ConversationIcon::Play:
      p.drawEllipse(QRectF(3, 3, 18, 18));
      // Set after the circle is drawn, so the circle stays an outline and the triangle is solid.
      p.setBrush(color);
      p.drawPolygon(QPolygonF({QPointF(10, 8), QPointF(16, 12), QPointF(10, 16)}));
      break;
    case ConversationIcon::Image:
      p.drawRoundedRect(QRectF(3, 4, 18, 16), 2, 2);
      p.drawPolyline(QPolygonF({QPointF(4, 18), QPointF(10, 12), QPointF(14, 16), QPointF(17, 13), QPointF(20, 16)}));
      break;
    case ConversationIcon::AudioFile:
      p.drawRoundedRect(QRectF(5, 3, 14, 18), 2, 2);
      p.drawEllipse(QPointF(11, 16), 2, 2);
      // The stem stands at x 13, the right edge of the round head, whose centre is at 11 with a
      // radius of 2.
      p.drawLine(QPointF(13, 16), QPointF(13, 8));
      p.drawLine(QPointF(13, 8), QPointF(16, 9));
      break;
    case ConversationIcon::Paste:
      p.drawRoundedRect(QRectF(5, 5, 14, 16), 2, 2);
      p.drawRoundedRect(QRectF(9, 3, 6, 4), 1, 1);
      break;
    case ConversationIcon::Back:
      p.drawLine(QPointF(19, 12), QPointF(5, 12));
      p.drawPolyline(QPolygonF({QPointF(11, 6), QPointF(5, 12), QPointF(11, 18)}));
      break;
  }
  return pixmap;
}

QIcon conversationIcon(ConversationIcon icon, const QColor& color, int size) {
  // The values are captured by copy, so the callback stays valid after this call returns and can
  // draw again for another pixel ratio.
  return drawnIcon([icon, color, size](qreal dpr) { return conversationPixmap(icon, color, size, dpr); }, size);
}

}  // namespace corvelle::app
