#include "asr_support.h"

#include "common/await_result.h"
#include "notes/transcription/sherpa_transcriber.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

namespace corvelle::app {
namespace {

using namespace corvelle::test::asr;

class SherpaTranscriberTest : public ::testing::Test {
 protected:
  QString wav(const QString& name, const QByteArray& bytes) {
    const QString path = _dir.filePath(name);
    EXPECT_TRUE(writeFile(path, bytes));
    return path;
  }

  // 70 s at `rate`: noise, one quiet frame at 26.5 s, silence from there to 52 s, noise to
  // the end. Windows: [0, 26.5 s) loud, [26.5 s, 54.5 s) mostly silent, [54.5 s, 70 s) loud.
  QString seventySeconds(int rate) {
    QVector<float> samples(70 * qint64(rate));
    fillNoise(samples, 0, samples.size());
    for (qint64 i = qint64(26.5 * rate); i < 52 * qint64(rate); ++i) samples[i] = 0.0f;
    return wav(QStringLiteral("seventy-%1.wav").arg(rate), monoWav(samples, uint32_t(rate)));
  }

  QTemporaryDir _dir;
};

TEST_F(SherpaTranscriberTest, DecodesEachLoudWindowIntoASegmentAtItsStart) {
  // The blank middle window adds nothing; the last keeps its own start. At 8 kHz the
  // library resamples, but the times still count the file's own samples.
  for (int rate : {16000, 8000}) {
    SCOPED_TRACE(rate);
    const auto files = fixtureModel();
    const auto segments = SherpaTranscriber::_decode(files.decoder, files.encoder, files.tokens, seventySeconds(rate));
    ASSERT_EQ(segments.size(), 2);
    EXPECT_EQ(segments[0].startMs, 0);
    EXPECT_EQ(segments[1].startMs, 54500);
    for (const auto& s : segments) {
      EXPECT_FALSE(s.text.isEmpty());
      EXPECT_EQ(s.text, s.text.trimmed());
    }
  }
}

TEST_F(SherpaTranscriberTest, TranscribeRunsTheDecodeOnAWorker) {
  const QString path = seventySeconds(16000);
  const auto files = fixtureModel(/*int8=*/true);
  const auto segments = test::resultOf(SherpaTranscriber::transcribe(files, path));
  EXPECT_EQ(segments, SherpaTranscriber::_decode(files.decoder, files.encoder, files.tokens, path));
  ASSERT_EQ(segments.size(), 2);
  EXPECT_LT(segments[0].startMs, segments[1].startMs);
}

TEST_F(SherpaTranscriberTest, AModelThatDoesNotLoadSaysSoOtherFailuresGiveAnEmptyList) {
  const auto files = fixtureModel();
  QVector<float> loud(5 * 16000);
  fillNoise(loud, 0, loud.size());
  const QString good = wav("good.wav", monoWav(loud, 16000));

  // A model that cannot load: a clear error inside the worker, and outside one that says the
  // model did not load (never an empty list, which reads as a recording without speech).
  try {
    SherpaTranscriber::_decode(files.decoder, _dir.filePath("missing-encoder.onnx"), files.tokens, good);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(QString::fromUtf8(e.what()).contains("missing-encoder.onnx")) << e.what();
  }
  AsrModelFiles broken = files;
  broken.encoder = _dir.filePath("missing-encoder.onnx");
  try {
    test::resultOf(SherpaTranscriber::transcribe(broken, good));
    ADD_FAILURE() << "a model that does not load gave a transcript";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith("The transcription model could not be loaded: ")) << e.what();
    EXPECT_TRUE(QString::fromUtf8(e.what()).contains("missing-encoder.onnx")) << e.what();
  }
  EXPECT_TRUE(test::resultOf(SherpaTranscriber::transcribe(std::nullopt, good)).isEmpty());

  // Files without audio the model could hear.
  const std::pair<const char*, QByteArray> unreadable[] = {
      {"not a wav", QByteArray("hello, not audio at all")},
      {"header only", riff(chunk("fmt ", fmtBody(1, 1, 16000, 16)) + chunk("data", {}))},
      {"float samples", riff(chunk("fmt ", fmtBody(3, 1, 16000, 32)) + chunk("data", QByteArray(64000, '\x10')))},
      // Headers that lie, read first by the library's reader: the process must live on.
      {"no channels", riff(chunk("fmt ", fmtBody(1, 0, 16000, 16)) + chunk("data", QByteArray(64000, '\x10')))},
      {"0 Hz", riff(chunk("fmt ", fmtBody(1, 1, 0, 16)) + chunk("data", QByteArray(64000, '\x10')))},
  };
  for (const auto& [name, bytes] : unreadable) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(SherpaTranscriber::_decode(files.decoder, files.encoder, files.tokens, wav("x.wav", bytes)).isEmpty());
  }
  EXPECT_TRUE(
      SherpaTranscriber::_decode(files.decoder, files.encoder, files.tokens, _dir.filePath("absent.wav")).isEmpty());

  // A data size of 1 GB or past the end: the samples present are read, nothing more.
  const QByteArray lying = monoWav(loud, 16000);
  for (const quint32 declared : {quint32(1) << 30, quint32(0xFFFFFFFF), quint32(loud.size() * 2 + 2)}) {
    SCOPED_TRACE(declared);
    QByteArray bytes = lying;
    const int at = bytes.indexOf("data") + 4;
    for (int i = 0; i < 4; ++i) bytes[at + i] = char((declared >> (8 * i)) & 0xFF);
    EXPECT_LE(SherpaTranscriber::_decode(files.decoder, files.encoder, files.tokens, wav("lying.wav", bytes)).size(),
              1);
  }
}

TEST_F(SherpaTranscriberTest, ReadsWhatOnlyOurParserReads) {
  // The library's reader refuses a chunk before "fmt "; the file is read again with ours.
  QVector<int16_t> frames;
  std::mt19937 gen(3);
  std::uniform_int_distribution<int> dist(-9000, 9000);
  for (int i = 0; i < 2 * 4 * 16000; ++i) frames.append(int16_t(dist(gen)));
  const QString path = wav("stereo.wav", riff(chunk("LIST", "odd") + chunk("fmt ", fmtBody(0xFFFE, 2, 16000, 16)) +
                                              chunk("data", pcm16(frames))));
  const auto files = fixtureModel();
  const auto segments = SherpaTranscriber::_decode(files.decoder, files.encoder, files.tokens, path);
  ASSERT_EQ(segments.size(), 1);
  EXPECT_EQ(segments[0].startMs, 0);
}

}  // namespace
}  // namespace corvelle::app
