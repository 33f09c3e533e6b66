/*
 * Decodes character pictures and draws them as round avatars, with two caches shared by the whole
 * process. characterAvatar() looks for a finished pixmap first and otherwise calls
 * drawCharacterAvatar(), which gets its picture from CharacterImages::load() and falls back to an
 * initial on a filled circle. load() keeps its own cache of decoded images, and clearCache()
 * empties both.
 */
#include "characters/ui/character_avatar.h"

#include "characters/character_manager.h"

#include <QCache>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>

namespace corvelle::app {

namespace {

QString resolved(const QString& path) {
  return CharacterManager::isAssetPath(path) ? CharacterManager::assetResource(path) : path;
}

QCache<QString, QImage>& imageCache() {
  static QCache<QString, QImage> cache(64);
  return cache;
}

// Drawn avatars by look: rows repaint often, and scaling an image for each paint costs more
// than the paint. An avatar file's name changes with its picture, so the path is the key.
QCache<QString, QPixmap>& avatarCache() {
  static QCache<QString, QPixmap> cache(256);
  return cache;
}

}  // namespace

bool CharacterImages::exists(const QString& path) { return !path.isEmpty() && QFileInfo(resolved(path)).isFile(); }

QImage CharacterImages::load(const QString& path) {
  if (!exists(path)) return QImage();
  const QString file = resolved(path);
  // The modification time is part of the key, so a file rewritten under the same name is decoded
  // again.
  const QString key = file + QLatin1Char('|') + QString::number(QFileInfo(file).lastModified().toMSecsSinceEpoch());
  if (auto* cached = imageCache().object(key)) return *cached;
  QImageReader reader(file);
  reader.setAutoTransform(true);
  const QSize size = reader.size();
  // The size comes from the header, before any pixels are decoded. The product is taken in 64 bits
  // so that it cannot overflow: 4096 x 4096 is exactly the limit and still passes.
  if (!size.isValid() || qint64(size.width()) * size.height() > kMaxPixels) return QImage();
  // The limit is in megabytes: 16 Mi pixels at 4 bytes are 64, plus one to spare. Qt holds it as
  // one setting for all image readers.
  reader.setAllocationLimit(int(kMaxPixels * 4 / (1024 * 1024)) + 1);
  QImage image = reader.read();
  if (image.isNull()) return image;
  if (image.width() > kMaxSide || image.height() > kMaxSide)
    image = image.scaled(kMaxSide, kMaxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  // The cache owns the copy. With the default cost of one per entry, it holds up to 64 images.
  imageCache().insert(key, new QImage(image));
  return image;
}

void CharacterImages::clearCache() {
  imageCache().clear();
  avatarCache().clear();
}

QString characterInitial(const QString& name) {
  if (name.isEmpty()) return QStringLiteral("?");
  // A first character outside the basic plane takes two UTF-16 units, and half of it would not
  // draw.
  const qsizetype length = name.at(0).isHighSurrogate() && name.size() > 1 ? 2 : 1;
  return name.left(length).toUpper();
}

QPixmap characterAvatar(const CharacterCard& card, int radius, qreal dpr, const QColor& fill, const QColor& ink) {
  // Everything that changes the drawing belongs in this key; without the initial, cards with no
  // picture would share one avatar.
  const QString key = (card.avatarPath ? *card.avatarPath : QString()) + u'|' + characterInitial(card.name) + u'|' +
                      QString::number(radius) + u'|' + QString::number(dpr) + u'|' + QString::number(fill.rgba()) +
                      u'|' + QString::number(ink.rgba());
  if (const QPixmap* cached = avatarCache().object(key)) return *cached;
  QPixmap drawn = drawCharacterAvatar(card, radius, dpr, fill, ink);
  avatarCache().insert(key, new QPixmap(drawn));
  return drawn;
}

QPixmap drawCharacterAvatar(const CharacterCard& card, int radius, qreal dpr, const QColor& fill, const QColor& ink) {
  const int side = radius * 2;
  // Radius 40 at ratio 2 gives 160 device pixels a side, while painting below stays in 80 logical
  // units.
  QPixmap pixmap(QSize(side, side) * dpr);
  pixmap.setDevicePixelRatio(dpr);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
  QPainterPath circle;
  circle.addEllipse(QRectF(0, 0, side, side));
  const QImage image = card.avatarPath ? CharacterImages::load(*card.avatarPath) : QImage();
  if (!image.isNull()) {
    p.setClipPath(circle);
    // Covers the square and crops the overhang evenly: a 512 x 256 picture for a 160 pixel side
    // becomes 320 x 160, and the source starts at x = 80.
    const QSize target = image.size().scaled(QSize(side, side) * dpr, Qt::KeepAspectRatioByExpanding);
    const QImage scaled = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QRectF source((scaled.width() - side * dpr) / 2, (scaled.height() - side * dpr) / 2, side * dpr, side * dpr);
    p.drawImage(QRectF(0, 0, side, side), scaled, source);
    return pixmap;
  }
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawPath(circle);
  QFont font = p.font();
  font.setPixelSize(qMax(1, int(radius * 0.8)));
  font.setBold(true);
  p.setFont(font);
  p.setPen(ink);
  p.drawText(QRectF(0, 0, side, side), Qt::AlignCenter, characterInitial(card.name));
  return pixmap;
}

}  // namespace corvelle::app
