/*
 * Turns one WAV file into timed text segments. The coroutine hands a blocking job to the
 * OfflineAsr runner; the job loads the model, reads the audio, splits it into windows and decodes
 * them in order. A failed run is logged and thrown again with a localised text. Positions stay
 * sample indices until a window's start becomes milliseconds.
 */
#include "notes/transcription/sherpa_transcriber.h"

#include "l10n/gen/app_localizations.h"

#include "notes/transcription/offline_asr.h"
#include "notes/transcription/wav_reader.h"

#include <QDebug>
#include <QFile>

#include <cmath>
#include <stdexcept>

namespace corvelle::app {

namespace {

constexpr qint64 kAsrWindowMaxSeconds = 28;
constexpr qint64 kAsrCutSearchSeconds = 3;

}  // namespace

// Rounds to the nearest millisecond in integers, halves up: both sides are doubled so that the
// added sampleRate counts as one half. At 16000 Hz sample 8 gives 32000 / 32000 = 1 and sample 7
// gives 30000 / 32000 = 0. The rate must be positive.
qint64 SherpaTranscriber::_startMs(qint64 sample, int sampleRate) {
  return (sample * 2000 + sampleRate) / (2 * qint64(sampleRate));
}

QList<AudioWindow> SherpaTranscriber::_chunkBounds(std::span<const float> samples, int sampleRate) {
  const qint64 n = qint64(samples.size());
  const qint64 rate = sampleRate;
  if (n <= kAsrWindowMaxSeconds * rate) return {AudioWindow{0, n}};

  // 320 samples at 16000 Hz; never below one, or the frame loop would not advance.
  const qint64 frame = std::max<qint64>(1, std::llround(0.02 * double(rate)));
  QList<AudioWindow> windows;
  qint64 s = 0;
  while (s < n) {
    const qint64 e = s + kAsrWindowMaxSeconds * rate;
    if (e >= n) {
      windows.append({s, n});
      break;
    }
    // At 16000 Hz the first window has e = 448000 and a = 400000, so 150 frames are compared.
    const qint64 a = std::max<qint64>(0, e - kAsrCutSearchSeconds * rate);
    qint64 cut = e;
    if (e - a > frame) {
      qint64 quietest = a;
      double quietestEnergy = 0;
      bool first = true;
      for (qint64 f = a; f + frame <= e; f += frame) {
        double energy = 0;
        for (qint64 i = f; i < f + frame; ++i) energy += double(samples[i]) * double(samples[i]);
        // Only a strictly quieter frame replaces the kept one: the earliest of equals wins.
        if (first || energy < quietestEnergy) {
          quietest = f;
          quietestEnergy = energy;
          first = false;
        }
      }
      // The quietest frame opens the next window. Either way the cut lies at least 25 seconds past
      // s, so the outer loop moves on.
      if (quietest > a) cut = quietest;
    }
    windows.append({s, cut});
    s = cut;
  }
  return windows;
}

QList<NoteSegment> SherpaTranscriber::_decode(const QString& decoderPath, const QString& encoderPath,
                                              const QString& tokensPath, const QString& wavPath) {
  QString error;
  const auto asr = OfflineAsr::create({encoderPath, decoderPath, tokensPath}, &error);
  if (!asr) throw std::runtime_error(error.toStdString());

  // The library's reader goes first; the app's own parser gets the file only when that yields no
  // samples.
  std::optional<WavAudio> audio = OfflineAsr::readWave(wavPath);
  if (!audio || audio->samples.isEmpty()) {
    QFile file(wavPath);
    if (file.open(QIODevice::ReadOnly)) {
      if (auto parsed = wav_reader::parseWav(file.readAll())) audio = std::move(parsed);
    }
  }
  if (!audio || audio->samples.isEmpty() || audio->sampleRate <= 0) return {};

  const std::span<const float> samples(audio->samples.constData(), size_t(audio->samples.size()));
  QList<NoteSegment> segments;
  // The span points into audio->samples, which must stay alive and unchanged until the last window
  // is decoded.
  for (const AudioWindow& w : _chunkBounds(samples, audio->sampleRate)) {
    const QString text = asr->decode(samples.subspan(size_t(w.start), size_t(w.end - w.start)), audio->sampleRate);
    if (!text.isEmpty()) segments.append({_startMs(w.start, audio->sampleRate), text});
  }
  return segments;
}

QCoro::Task<QList<NoteSegment>> SherpaTranscriber::transcribe(std::optional<AsrModelFiles> files, QString wavPath) {
  if (!files) co_return QList<NoteSegment>{};
  // g++ 12 destroys temporaries inside a co_await expression twice: the task is named first.
  std::function<QList<NoteSegment>()> work = [files = *files, wavPath] {
    return _decode(files.decoder, files.encoder, files.tokens, wavPath);
  };
  auto task = OfflineAsr::run<QList<NoteSegment>>(std::move(work));
  auto result = co_await std::move(task);
  if (!result.ok()) {
    // A model that does not load is said as such: never taken for a recording without speech.
    qWarning().noquote() << "transcription of" << wavPath << "failed:" << result.error;
    throw std::runtime_error(AppLocalizations::current().notesModelLoadFailed(result.error).toStdString());
  }
  QList<NoteSegment> segments = std::move(*result.value);
  co_return segments;
}

}  // namespace corvelle::app
