/*
 * Builds prompts that carry media inline, as a tag whose data URL holds the Base64 bytes, followed
 * by the unchanged prompt text.
 */
#include "tamsel_media.h"

namespace corvelle::tamsel {

QString buildTamselVisionInput(const QString& prompt, const QByteArray& imageBytes) {
  return QStringLiteral("<img src=\"data:image/jpeg;base64,") + QString::fromLatin1(imageBytes.toBase64()) +
         QStringLiteral("\">") + prompt;
}

// Empty audioBytes still give a tag, with nothing after the comma.
QString buildTamselAudioInput(const QString& prompt, const QByteArray& audioBytes) {
  return QStringLiteral("<audio src=\"data:audio/") + QStringLiteral("wav") + QStringLiteral(";base64,") +
         QString::fromLatin1(audioBytes.toBase64()) + QStringLiteral("\">") + prompt;
}

}  // namespace corvelle::tamsel
