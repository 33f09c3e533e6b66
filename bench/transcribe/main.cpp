// Prints how many seconds of audio per second a 70 s WAV file is transcribed at through the
// app's path (FileTranscriber::transcribeWith: the engine choice over the preferences and the
// model store, then the worker, recogniser, the library's WAV reader, windows, one stream per
// window, result JSON) and through a bare loop over the sherpa-onnx C functions on the same windows
// with the same recogniser settings, in alternating rounds of one run. The model is the tiny
// test model, so the figures weigh everything around the model: loading, features, windows.
// Last line: "ratio=<app over bare C API>".

#include "bench_support.h"
#include "notes/transcription/asr_catalog.h"
#include "notes/transcription/asr_model_store.h"
#include "notes/transcription/file_transcriber.h"
#include "notes/transcription/sherpa_c_api.h"
#include "notes/transcription/sherpa_transcriber.h"
#include "notes/transcription/wav_reader.h"
#include "platform/app_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace corvelle::app;
using corvelle::bench::median;

namespace {

constexpr int kRate = 16000;
constexpr int kSeconds = 70;
constexpr int kRounds = 9;

void putU16(QByteArray& out, uint16_t v) {
  out.append(char(v & 0xFF));
  out.append(char(v >> 8));
}
void putU32(QByteArray& out, uint32_t v) {
  putU16(out, uint16_t(v & 0xFFFF));
  putU16(out, uint16_t(v >> 16));
}

// Noise with a quiet stretch now and then, so the windows are cut at quiet frames.
QByteArray recording() {
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
  QByteArray data;
  const qint64 n = qint64(kSeconds) * kRate;
  for (qint64 i = 0; i < n; ++i) {
    const double t = double(i) / kRate;
    const bool quiet = (t > 26.2 && t < 26.4) || (t > 40.0 && t < 45.0);
    putU16(data, uint16_t(int16_t(quiet ? 0.0f : dist(gen) * 32767.0f)));
  }
  QByteArray out("RIFF");
  putU32(out, uint32_t(36 + data.size()));
  out += "WAVEfmt ";
  putU32(out, 16);
  putU16(out, 1);
  putU16(out, 1);
  putU32(out, kRate);
  putU32(out, kRate * 2);
  putU16(out, 2);
  putU16(out, 16);
  out += "data";
  putU32(out, uint32_t(data.size()));
  return out + data;
}

double appRun(const AsrModelStore& store, const QString& wav, int* segments) {
  QElapsedTimer timer;
  timer.start();
  bool done = false;
  auto run = [](AsrModelStore st, QString path, int* count, bool* flag) -> QCoro::Task<> {
    auto task = FileTranscriber::transcribeWith(st, path);
    const QList<NoteSegment> result = co_await std::move(task);
    *count = int(result.size());
    *flag = true;
  };
  auto task = run(store, wav, segments, &done);
  QEventLoop loop;
  while (!done) loop.processEvents(QEventLoop::WaitForMoreEvents);
  return double(timer.nsecsElapsed()) / 1e9;
}

// The same settings as the app's recogniser, filled in directly.
double bareRun(const AsrModelFiles& files, const QString& wav, const QList<AudioWindow>& windows, int* segments) {
  QElapsedTimer timer;
  timer.start();
  const QByteArray enc = QFile::encodeName(files.encoder), dec = QFile::encodeName(files.decoder),
                   tok = QFile::encodeName(files.tokens), path = QFile::encodeName(wav);
  SherpaOnnxOfflineRecognizerConfig c;
  std::memset(&c, 0, sizeof c);
  c.feat_config = {16000, 80};
  c.model_config.whisper = {enc.constData(), dec.constData(), "", "", -1, 0, 0};
  c.model_config.tokens = tok.constData();
  c.model_config.num_threads = 2;
  c.model_config.debug = 1;
  c.model_config.provider = "cpu";
  c.model_config.model_type = "whisper";
  c.lm_config = {"", 1.0f};
  c.decoding_method = "greedy_search";
  c.max_active_paths = 4;
  c.hotwords_score = 1.5f;
  const SherpaOnnxOfflineRecognizer* recognizer = SherpaOnnxCreateOfflineRecognizer(&c);
  const SherpaOnnxWave* wave = SherpaOnnxReadWave(path.constData());
  int count = 0;
  for (const AudioWindow& w : windows) {
    const SherpaOnnxOfflineStream* stream = SherpaOnnxCreateOfflineStream(recognizer);
    SherpaOnnxAcceptWaveformOffline(stream, wave->sample_rate, wave->samples + w.start, int32_t(w.end - w.start));
    SherpaOnnxDecodeOfflineStream(recognizer, stream);
    const char* json = SherpaOnnxGetOfflineStreamResultAsJson(stream);
    // Only whether the text is empty, as the app's path asks.
    if (!std::strstr(json, "\"text\": \"\"")) ++count;
    SherpaOnnxDestroyOfflineStreamResultJson(json);
    SherpaOnnxDestroyOfflineStream(stream);
  }
  SherpaOnnxFreeWave(wave);
  SherpaOnnxDestroyOfflineRecognizer(recognizer);
  *segments = count;
  return double(timer.nsecsElapsed()) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  // A home of its own: the preferences and the documents folder with one downloaded model.
  QTemporaryDir home;
  qputenv("CORVELLE_HOME", home.path().toUtf8());
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  const QString wav = dir.filePath("seventy.wav");
  {
    QFile out(wav);
    if (!out.open(QIODevice::WriteOnly) || out.write(recording()) < 0) return 1;
  }
  const AsrModelStore store(corvelle::platform::AppPaths::documentsDir());
  const auto model = AsrCatalog::byId(QStringLiteral("whisper-base"));
  if (!model) return 1;
  const QString fixture = QStringLiteral(CORVELLE_WHISPER_FIXTURE_DIR);
  QDir().mkpath(store.dirFor(*model));
  for (const char* name : {"tiny.en-decoder.int8.onnx", "tiny.en-encoder.int8.onnx", "tiny.en-tokens.txt"}) {
    if (!QFile::copy(fixture + "/" + name, store.dirFor(*model) + "/" + name)) return 1;
  }
  const auto found = store.filesFor(*model);
  if (!found) return 1;
  const AsrModelFiles files = *found;

  QFile f(wav);
  if (!f.open(QIODevice::ReadOnly)) return 1;
  const auto audio = wav_reader::parseWav(f.readAll());
  if (!audio) return 1;
  const auto windows = SherpaTranscriber::_chunkBounds(
      std::span<const float>(audio->samples.constData(), size_t(audio->samples.size())), audio->sampleRate);

  // The recogniser's configuration printout (debug on in both) goes nowhere.
  std::fflush(stderr);
  const int savedErr = dup(STDERR_FILENO);
  const int devNull = open("/dev/null", O_WRONLY);
  dup2(devNull, STDERR_FILENO);

  int appSegments = 0, bareSegments = 0;
  appRun(store, wav, &appSegments);  // warm-up: page cache, allocator
  bareRun(files, wav, windows, &bareSegments);
  std::vector<double> appTimes, bareTimes;
  // Which goes first alternates too, so neither always runs on the other's warm caches.
  for (int round = 0; round < kRounds; ++round) {
    if (round % 2 == 0) {
      appTimes.push_back(appRun(store, wav, &appSegments));
      bareTimes.push_back(bareRun(files, wav, windows, &bareSegments));
    } else {
      bareTimes.push_back(bareRun(files, wav, windows, &bareSegments));
      appTimes.push_back(appRun(store, wav, &appSegments));
    }
  }

  std::fflush(stderr);
  dup2(savedErr, STDERR_FILENO);
  close(devNull);
  close(savedErr);

  const double appSpeed = kSeconds / median(appTimes);
  const double bareSpeed = kSeconds / median(bareTimes);
  std::printf("windows=%lld segments app=%d bare=%d\n", static_cast<long long>(windows.size()), appSegments,
              bareSegments);
  std::printf("engine=%s\n", qPrintable(FileTranscriber::lastEngineId()));
  std::printf("app (FileTranscriber::transcribeWith): %.1f audio s/s (median of %d, %.3f s a run)\n", appSpeed, kRounds,
              median(appTimes));
  std::printf("bare C API loop:                       %.1f audio s/s (median of %d, %.3f s a run)\n", bareSpeed,
              kRounds, median(bareTimes));
  std::printf("ratio=%.3f\n", appSpeed / bareSpeed);
  return appSegments == bareSegments && FileTranscriber::lastEngineId() == model->id ? 0 : 2;
}
