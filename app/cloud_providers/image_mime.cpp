/*
 * Recognises image types from leading bytes, from base64 text or from the prefix of a data URI.
 */
#include "cloud_providers/image_mime.h"

#include <QRegularExpression>

namespace corvelle::app {

QString imageMimeTypeFromBytes(const QByteArray& bytes) {
  if (bytes.startsWith("\x89PNG\r\n\x1a\n")) return QStringLiteral("image/png");
  if (bytes.startsWith("\xFF\xD8\xFF")) return QStringLiteral("image/jpeg");
  if (bytes.startsWith("GIF87a") || bytes.startsWith("GIF89a")) return QStringLiteral("image/gif");
  // RIFF is a general container, also used for WAV audio, so the format name at bytes 8 to 11
  // decides.
  if (bytes.size() >= 12 && bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WEBP") return QStringLiteral("image/webp");
  if (bytes.startsWith("BM")) return QStringLiteral("image/bmp");
  // ISO media files begin with a four-byte box size, so "ftyp" stands at offset 4 and the brand
  // after it.
  if (bytes.size() >= 12 && bytes.mid(4, 4) == "ftyp") {
    const QByteArray brand = bytes.mid(8, 4);
    if (brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1") return QStringLiteral("image/heic");
    if (brand == "avif") return QStringLiteral("image/avif");
  }
  return QStringLiteral("image/png");
}

QString imageMimeTypeOfBase64(const QString& base64) {
  // 24 characters are 18 bytes: enough for every signature above.
  return imageMimeTypeFromBytes(QByteArray::fromBase64(base64.left(24).toLatin1()));
}

std::optional<QString> imageMimeTypeFromDataUri(const QString& uri) {
  static const QRegularExpression pattern(QStringLiteral("^data:(image/[A-Za-z0-9.+-]+)[;,]"));
  const auto match = pattern.match(uri);
  if (!match.hasMatch()) return std::nullopt;
  // Lower-cased so that "data:image/JPEG;base64," gives "image/jpeg".
  return match.captured(1).toLower();
}

}  // namespace corvelle::app
