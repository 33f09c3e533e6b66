#pragma once

#include "notes/transcription/wav_reader.h"
#include "platform/worker_thread.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QThread>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>

struct SherpaOnnxOfflineRecognizer;

namespace corvelle::app {

// The files of one Whisper model as sherpa-onnx runs it.
struct OfflineAsrModel {
  QString encoder;
  QString decoder;
  QString tokens;
};

// One offline Whisper recogniser of the sherpa-onnx library. Creating and decoding block, so
// they belong on a worker (run() starts a short-lived one); an instance is used by one thread
// at a time. Every native object it makes (recogniser, streams, result texts, waves) is
// released on every path, errors included.
class OfflineAsr {
 public:
  // The recogniser settings: 16 kHz, 80 features, two threads, greedy search, the library's
  // configuration printout on, everything else empty or off.
  static std::unique_ptr<OfflineAsr> create(const OfflineAsrModel& model, QString* error = nullptr);
  ~OfflineAsr();

  OfflineAsr(const OfflineAsr&) = delete;
  OfflineAsr& operator=(const OfflineAsr&) = delete;

  // Decodes one window of mono samples in a stream of its own and returns the trimmed text
  // ("" when the model heard nothing). Throws std::runtime_error when the library gives no
  // stream or no result.
  QString decode(std::span<const float> samples, int sampleRate) const;

  // The library's WAV reader (16-bit PCM); none when it cannot read the file.
  static std::optional<WavAudio> readWave(const QString& path);

  // The version the loaded library reports.
  static QString libraryVersion();

  // Runs `fn` on a thread of its own and resumes the caller on the application's thread with
  // the value or the text of what `fn` threw. A caller that is gone by then hears nothing; the
  // thread still ends on its own.
  template <typename R>
  static QCoro::Task<platform::WorkerResult<R>> run(std::function<R()> fn);

 private:
  explicit OfflineAsr(const SherpaOnnxOfflineRecognizer* recognizer) : _recognizer(recognizer) {}

  const SherpaOnnxOfflineRecognizer* _recognizer;
};

template <typename R>
QCoro::Task<platform::WorkerResult<R>> OfflineAsr::run(std::function<R()> fn) {
  using Result = platform::WorkerResult<R>;
  // g++ 12 destroys a closure that is a temporary inside co_await twice: keep it named.
  auto awaiter = platform::awaitCallback<Result>([fn = std::move(fn)](std::function<void(Result)> done) mutable {
    QThread* thread = QThread::create([fn = std::move(fn), done = std::move(done)]() mutable {
      Result result;
      try {
        result.value.emplace(fn());
      } catch (const std::exception& e) {
        result.error = QString::fromUtf8(e.what());
      } catch (...) {
        result.error = QStringLiteral("unknown failure in the speech recogniser");
      }
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); },
          Qt::QueuedConnection);
    });
    thread->setObjectName(QStringLiteral("speech recogniser"));
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
  });
  co_return co_await awaiter;
}

}  // namespace corvelle::app
