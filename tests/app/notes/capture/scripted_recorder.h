#pragma once

#include "notes/capture/note_recorder.h"
#include "notes/capture/wav_writer.h"

#include <QByteArray>

namespace corvelle::test {

// A recorder without a microphone: it writes a short silent WAV through the app's own
// writer, and its permission and stop can be made to fail.
class ScriptedRecorder : public app::NoteRecorder {
 public:
  bool permission = true;
  bool failStop = false;
  int starts = 0;

  bool hasPermission() override { return permission; }
  void start(const QString& path) override {
    if (!_writer.open(path)) throw std::runtime_error(_writer.error().toStdString());
    _writer.write(QByteArray(3200, '\0'));
    _recording = true;
    ++starts;
  }
  std::optional<QString> stop() override {
    if (!_recording) return std::nullopt;
    _recording = false;
    if (failStop) {
      _writer.cancel();
      return std::nullopt;
    }
    return _writer.finish();
  }
  void cancel() override {
    _recording = false;
    _writer.cancel();
  }
  void dispose() override { cancel(); }
  bool isRecording() const override { return _recording; }

 private:
  app::WavWriter _writer;
  bool _recording = false;
};

}  // namespace corvelle::test
