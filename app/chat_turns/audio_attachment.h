#pragma once

#include <QString>
#include <QVariantMap>

namespace corvelle::app::audio_attachment {

// A message in its JSON form is audio by "mimeType" ("audio/…") or by a file path ending in
// ".wav" or ".mp3" (any capitals); a "data:" URI is never audio by its ending.
bool isAudioAttachmentJson(const QVariantMap& message);
// "mp3" for a path ending in ".mp3" (any capitals), else "wav".
QString audioMimeSubtypeForPath(const QString& path);

}  // namespace corvelle::app::audio_attachment
