#pragma once

#include "notes/capture/note_recorder.h"
#include "notes/capture/wav_writer.h"

#include "app_services/media_module.h"

#include <QByteArray>
#include <QPointer>

#include <memory>

class QIODevice;

namespace corvelle::app {

// The system's default microphone through the audio module, written by our own WAV writer at
// 16 kHz mono 16-bit, with the level of every 100 ms of audio and the samples as they come. No gain control, echo
// cancellation or noise suppression is asked for.
class RecordRecorder : public NoteRecorder {
  Q_OBJECT
 public:
  explicit RecordRecorder(QObject* parent = nullptr);
  ~RecordRecorder() override;

  // A desktop has no microphone permission to ask for.
  bool hasPermission() override { return true; }
  void start(const QString& path) override;
  std::optional<QString> stop() override;
  void cancel() override;
  void dispose() override;
  bool isRecording() const override { return _recording; }

  // Sample bytes written so far.
  quint32 recordedBytes() const { return _writer.dataBytes(); }
  // The error that ended the last recording early, if any.
  QString lastError() const override { return _lastError; }

  static WavFormat format() { return {16000, 1, 16}; }

 Q_SIGNALS:
  // The 16-bit samples just written, for a listener that decodes as it goes.
  void samplesRecorded(const QByteArray& bytes);

 private:
  void drain();
  void take(const QByteArray& bytes);
  void release();

  std::unique_ptr<media_module::Microphone> _source;
  QPointer<QIODevice> _input;
  WavWriter _writer;
  QByteArray _window;  // samples of the level window not yet measured
  bool _recording = false;
  bool _failed = false;
  QString _lastError;
};

}  // namespace corvelle::app
