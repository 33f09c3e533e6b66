#pragma once

#include <QByteArray>
#include <QString>

namespace corvelle::tamsel {

// The prompt led by the image as a data tag. The media type always reads jpeg; the
// engine recognises the actual format from the bytes.
QString buildTamselVisionInput(const QString& prompt, const QByteArray& imageBytes);
// The prompt led by the audio clip as a data tag (audio/wav).
QString buildTamselAudioInput(const QString& prompt, const QByteArray& audioBytes);

}  // namespace corvelle::tamsel
