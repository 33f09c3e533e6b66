/*
 * Draws a model family's mark centred on a rounded, coloured square. The background colour is
 * settled once at construction, while the mark is rendered afresh at each paint. renderMark()
 * picks one of three drawings: the robot when the family has no mark, else its letter, else its
 * SVG.
 */
#include "model_library/ui/family_tile.h"

#include "model_library/model_family_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

namespace corvelle::app {

FamilyTile::FamilyTile(const QString& family, int size, int markSize, QWidget* parent)
    : QWidget(parent), _family(family), _markSize(markSize) {
  setFixedSize(size, size);
  setObjectName(QStringLiteral("familyTile"));
  _background = ModelFamilyIcons::bgColorFor(family, palette().color(QPalette::Mid));
  setToolTip(family);
}

QImage FamilyTile::renderMark(const QString& family, int size) {
  QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
  // New image memory is uninitialised; clearing it keeps the area around the mark see-through.
  img.fill(Qt::transparent);
  const auto mark = ModelFamilyIcons::markFor(family);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  if (!mark) {
    // The fallback robot: a head with two eyes and an antenna.
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(size * 0.18, size * 0.3, size * 0.64, size * 0.5), size * 0.12, size * 0.12);
    p.drawRect(QRectF(size * 0.47, size * 0.12, size * 0.06, size * 0.18));
    p.setBrush(QColor(0x44, 0x44, 0x55));
    p.drawEllipse(QPointF(size * 0.38, size * 0.52), size * 0.07, size * 0.07);
    p.drawEllipse(QPointF(size * 0.62, size * 0.52), size * 0.07, size * 0.07);
    return img;
  }
  if (!mark->letter.isEmpty()) {
    QFont f = p.font();
    f.setBold(true);
    // At size 32 this gives 20 pixels; at size 8 the product, cut to 5, is raised to 6.
    f.setPixelSize(qMax(6, int(size * 0.65)));
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRect(0, 0, size, size), Qt::AlignCenter, mark->letter);
    return img;
  }
  QSvgRenderer svg(mark->svgResource);
  // A resource that does not load leaves the image transparent, so the tile shows its background
  // alone.
  if (!svg.isValid()) return img;
  svg.render(&p, QRectF(0, 0, size, size));
  if (mark->tintWhite) {
    // SourceIn keeps the alpha already drawn and replaces the colour, so the shape turns white and
    // the area around it stays clear.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(img.rect(), Qt::white);
  }
  return img;
}

void FamilyTile::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(rect(), 10, 10);
  p.fillPath(path, _background);
  const QImage mark = renderMark(_family, _markSize);
  p.drawImage(QPoint((width() - _markSize) / 2, (height() - _markSize) / 2), mark);
}

}  // namespace corvelle::app
