#pragma once

#include <QObject>
#include <QString>

#include <optional>

namespace corvelle::app {

namespace note_recorder {

// The level of 16-bit samples as the RMS in dBFS: 0 for a full-scale square wave, minus
// infinity for silence or no samples.
double levelDbfs(const qint16* samples, qsizetype count);

// A level in dBFS as 0..1 for the level view: −50 dBFS and below give 0, 0 dBFS gives 1,
// anything that is not a finite number gives 0.
double normaliseDbfs(double dbfs);

}  // namespace note_recorder

// A microphone recording into a WAV file, with its input level. UI thread only.
class NoteRecorder : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  // Whether the app may use the microphone.
  virtual bool hasPermission() = 0;
  // Starts writing `path` (16 kHz, mono, 16-bit). Throws std::runtime_error when it cannot.
  virtual void start(const QString& path) = 0;
  // Ends the recording: the path of the finished file, or none when nothing was recording
  // or the file could not be finished.
  virtual std::optional<QString> stop() = 0;
  // Ends the recording and throws its file away; does nothing when not recording.
  virtual void cancel() = 0;
  // Releases the audio device; a running recording is thrown away.
  virtual void dispose() = 0;
  virtual bool isRecording() const = 0;

 Q_SIGNALS:
  // The input level for every 100 ms of audio: 0..1 (normaliseDbfs) and the dBFS it came from.
  void amplitude(double level, double dbfs);
};

}  // namespace corvelle::app
