/*
 * Decides from a message's fields alone whether it holds audio and names the subtype for an audio
 * path, without opening any file.
 */
#include "chat_turns/audio_attachment.h"

namespace corvelle::app::audio_attachment {

bool isAudioAttachmentJson(const QVariantMap& message) {
  const QVariant mime = message.value(QStringLiteral("mimeType"));
  // This test is case-sensitive: "Audio/wav" falls through to the uri's ending, which is
  // lowercased first.
  if (mime.typeId() == QMetaType::QString && mime.toString().startsWith(QLatin1String("audio/"))) return true;
  const QVariant uriValue = message.value(QStringLiteral("uri"));
  if (uriValue.typeId() != QMetaType::QString) return false;
  const QString uri = uriValue.toString().toLower();
  if (uri.startsWith(QLatin1String("data:"))) return false;
  return uri.endsWith(QLatin1String(".wav")) || uri.endsWith(QLatin1String(".mp3"));
}

QString audioMimeSubtypeForPath(const QString& path) {
  return path.toLower().endsWith(QLatin1String(".mp3")) ? QStringLiteral("mp3") : QStringLiteral("wav");
}

}  // namespace corvelle::app::audio_attachment
