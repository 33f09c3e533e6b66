/*
 * Moves microphone audio into a WAV file as the device reports it. A readyRead signal pulls the
 * pending bytes through drain() into take(), which writes them first and then hands them to
 * listeners and to the level windows. stop() keeps the file and cancel() deletes it, and both do
 * nothing unless _recording is set. After a failed write _failed blocks further samples while
 * _recording stays true, so stop() can still finish the file.
 */
#include "notes/capture/record_recorder.h"

#include "l10n/gen/app_localizations.h"

#include <stdexcept>

namespace corvelle::app {

namespace {

constexpr int windowBytes = 16000 / 10 * 2;  // 100 ms of 16 kHz 16-bit mono

}  // namespace

RecordRecorder::RecordRecorder(QObject* parent) : NoteRecorder(parent) {}

RecordRecorder::~RecordRecorder() { dispose(); }

void RecordRecorder::start(const QString& path) {
  const auto& l = AppLocalizations::current();
  if (_recording) throw std::runtime_error(l.polishRecorderAlreadyRecording().toStdString());
  QString unavailable;
  const auto* media = media_module::source(&unavailable);
  if (!media) throw std::runtime_error(unavailable.toStdString());
  auto outcome = media_module::MicrophoneOutcome::Ready;
  std::unique_ptr<media_module::Microphone> microphone(
      media->openMicrophone(format().sampleRate, format().channels, &outcome));
  if (outcome == media_module::MicrophoneOutcome::NoDevice)
    throw std::runtime_error(l.polishRecorderNoMicrophone().toStdString());
  if (!microphone) throw std::runtime_error(l.polishRecorderFormatUnsupported().toStdString());
  // Opened after the microphone was obtained, so a missing device leaves no part file behind.
  if (!_writer.open(path, format())) throw std::runtime_error(_writer.error().toStdString());

  _source = std::move(microphone);
  _window.clear();
  _failed = false;
  _lastError.clear();
  _input = _source->start();
  if (!_input) {
    _writer.cancel();
    _source.reset();
    throw std::runtime_error(l.polishRecorderMicrophoneNotOpened().toStdString());
  }
  connect(_input.data(), &QIODevice::readyRead, this, &RecordRecorder::drain);
  _recording = true;
}

void RecordRecorder::drain() {
  if (!_input) return;
  const QByteArray bytes = _input->readAll();
  if (!bytes.isEmpty()) take(bytes);
}

void RecordRecorder::take(const QByteArray& bytes) {
  if (_failed) return;
  if (!_writer.write(bytes)) {
    // A full disk or an over-long recording: stop listening; stop() keeps what was written.
    _failed = true;
    _lastError = _writer.error();
    if (_source) _source->stop();
    Q_EMIT failed(_lastError);
    return;
  }
  Q_EMIT samplesRecorded(bytes);
  _window.append(bytes);
  // One read may hold several windows or part of one: 5000 bytes give one level from 3200 bytes
  // and leave 1800 for the next read.
  while (_window.size() >= windowBytes) {
    const auto* samples = reinterpret_cast<const qint16*>(_window.constData());
    const double dbfs = note_recorder::levelDbfs(samples, windowBytes / 2);
    _window.remove(0, windowBytes);
    Q_EMIT amplitude(note_recorder::normaliseDbfs(dbfs), dbfs);
  }
}

std::optional<QString> RecordRecorder::stop() {
  if (!_recording) return std::nullopt;
  // Cleared before the last drain(), whose failed signal may lead a listener back into stop();
  // that inner call then returns none. drain() has to run before release(), which drops the device
  // with its unread samples.
  _recording = false;
  drain();
  release();
  auto path = _writer.finish();
  if (!path) _lastError = _writer.error();
  return path;
}

void RecordRecorder::cancel() {
  if (!_recording) return;
  _recording = false;
  release();
  _writer.cancel();
}

void RecordRecorder::dispose() {
  cancel();
  release();
}

void RecordRecorder::release() {
  if (_input) disconnect(_input.data(), nullptr, this, nullptr);
  _input = nullptr;
  if (_source) {
    _source->stop();
    _source.reset();
  }
  _window.clear();
}

}  // namespace corvelle::app
