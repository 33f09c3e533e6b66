#pragma once

#include "notes/note.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QVector>

#include <optional>
#include <span>

namespace corvelle::app {

// The files of one downloaded Whisper model.
struct AsrModelFiles {
  QString decoder;
  QString encoder;
  QString tokens;
};

// A piece of a recording: sample indices, end exclusive.
struct AudioWindow {
  qint64 start = 0;
  qint64 end = 0;
  bool operator==(const AudioWindow& other) const = default;
};

// Transcribes a WAV file with a downloaded Whisper model on a short-lived worker, in windows of
// at most 28 seconds cut at quiet moments; each window that yields text becomes one segment
// that starts where the window starts.
class SherpaTranscriber {
 public:
  // No files, a model that fails, an unreadable file or a worker that fails: an empty list
  // (the reason goes to the log).
  static QCoro::Task<QList<NoteSegment>> transcribe(std::optional<AsrModelFiles> files, QString wavPath);

  // The work of one run, on the calling thread (transcribe runs it on its worker). Throws
  // std::runtime_error when the model cannot be loaded or the library fails; a file without
  // audio gives an empty list.
  static QList<NoteSegment> _decode(const QString& decoderPath, const QString& encoderPath, const QString& tokensPath,
                                    const QString& wavPath);

  // Windows that follow each other without gaps and cover all samples: one window up to 28
  // seconds; longer audio is cut at the quietest 20 ms frame between 25 and 28 seconds into
  // each window (at 28 seconds when the quietest frame is the first one).
  static QList<AudioWindow> _chunkBounds(std::span<const float> samples, int sampleRate);
};

}  // namespace corvelle::app
