#pragma once

#include "characters/character_card.h"

#include <QImage>
#include <QPixmap>
#include <QString>

#include <optional>

namespace corvelle::app {

// Images of characters: an "assets/..." path is a shipped resource, anything else a file.
// Decoding refuses images above kMaxPixels, so a hostile avatar cannot take the memory.
class CharacterImages {
 public:
  static constexpr qint64 kMaxPixels = 16LL * 1024 * 1024;
  // Loaded images are kept at most this many pixels on a side: nothing draws them larger,
  // and the cache and every repaint then stay small.
  static constexpr int kMaxSide = 512;
  // The decoded image (cached by path and modification time), or a null image.
  static QImage load(const QString& path);
  static bool exists(const QString& path);
  static void clearCache();
};

// The circular avatar of a card: its picture, or its initial in upper case ("?" without a name).
QPixmap characterAvatar(const CharacterCard& card, int radius, qreal dpr, const QColor& fill, const QColor& ink);
// characterAvatar() without its cache of drawn avatars.
QPixmap drawCharacterAvatar(const CharacterCard& card, int radius, qreal dpr, const QColor& fill, const QColor& ink);
QString characterInitial(const QString& name);

}  // namespace corvelle::app
