#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace corvelle::app {

// The image type by its first bytes: PNG, JPEG, GIF, WebP, BMP, HEIC; "image/png" when none
// of these matches.
QString imageMimeTypeFromBytes(const QByteArray& bytes);
// The same for base64 text (only its head is decoded).
QString imageMimeTypeOfBase64(const QString& base64);
// The type a "data:image/…;base64," address names, none for any other text.
std::optional<QString> imageMimeTypeFromDataUri(const QString& uri);

}  // namespace corvelle::app
