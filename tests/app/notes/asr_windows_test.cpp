#include "asr_support.h"

#include "notes/transcription/sherpa_transcriber.h"

#include <gtest/gtest.h>

namespace corvelle::app {
namespace {

using namespace corvelle::test::asr;

QList<AudioWindow> windowsOf(const QVector<float>& samples, int rate) {
  return SherpaTranscriber::_chunkBounds(std::span<const float>(samples.constData(), size_t(samples.size())), rate);
}

// Silence over [from, to): the tiny model and the window search both see it as quiet.
void silence(QVector<float>& samples, qint64 from, qint64 to) {
  for (qint64 i = from; i < to; ++i) samples[i] = 0.0f;
}

constexpr int kRate = 16000;
constexpr qint64 kSecond = kRate;

TEST(ChunkBounds, TwentyEightSecondsIsOneWindowAndOneSampleMoreIsTwo) {
  QVector<float> samples(28 * kSecond);
  fillNoise(samples, 0, samples.size());
  EXPECT_EQ(windowsOf(samples, kRate), (QList<AudioWindow>{{0, 28 * kSecond}}));

  samples.append(0.1f);
  const auto windows = windowsOf(samples, kRate);
  ASSERT_EQ(windows.size(), 2);
  EXPECT_EQ(windows[0].start, 0);
  EXPECT_EQ(windows[1].end, 28 * kSecond + 1);
  EXPECT_EQ(windows[0].end, windows[1].start);
  EXPECT_GT(windows[0].end, 25 * kSecond);
}

TEST(ChunkBounds, CutsAtTheQuietestFrameAndKeepsTwentyEightSecondsWhenThatFrameComesFirst) {
  // 70 s of noise, one quiet 20 ms frame at 26.5 s, then the second window's search range
  // (51.5–54.5 s) starts in a quiet stretch: its quietest frame is the first one.
  QVector<float> samples(70 * kSecond);
  fillNoise(samples, 0, samples.size());
  const qint64 quiet = 26 * kSecond + kSecond / 2;
  silence(samples, quiet, quiet + kSecond / 50);
  silence(samples, 51 * kSecond, 52 * kSecond);
  EXPECT_EQ(windowsOf(samples, kRate),
            (QList<AudioWindow>{{0, quiet}, {quiet, quiet + 28 * kSecond}, {quiet + 28 * kSecond, 70 * kSecond}}));
}

TEST(ChunkBounds, EarliestOfEquallyQuietFramesWins) {
  QVector<float> samples(40 * kSecond);
  fillNoise(samples, 0, samples.size());
  silence(samples, 26 * kSecond, 26 * kSecond + 320);
  silence(samples, 27 * kSecond, 27 * kSecond + 320);
  EXPECT_EQ(windowsOf(samples, kRate).first().end, 26 * kSecond);
}

TEST(ChunkBounds, WindowsCoverEverythingWithinTheirLimitsAtAnyRate) {
  for (int rate : {8000, 11025, 16000, 22050, 44100, 48000}) {
    SCOPED_TRACE(rate);
    QVector<float> samples(qint64(rate) * 130 + 17);
    fillNoise(samples, 0, samples.size(), uint32_t(rate));
    // A few quiet spots, some inside search ranges, some not.
    for (double at : {10.0, 26.01, 53.3, 80.0, 104.9})
      silence(samples, qint64(at * rate), qint64(at * rate) + rate / 40);
    const auto windows = windowsOf(samples, rate);
    ASSERT_FALSE(windows.isEmpty());
    EXPECT_EQ(windows.first().start, 0);
    EXPECT_EQ(windows.last().end, samples.size());
    for (int i = 0; i < windows.size(); ++i) {
      const qint64 length = windows[i].end - windows[i].start;
      EXPECT_LE(length, 28 * qint64(rate));
      if (i + 1 < windows.size()) {
        EXPECT_EQ(windows[i].end, windows[i + 1].start);
        EXPECT_GT(length, 25 * qint64(rate));
      }
    }
  }
}

TEST(ChunkBounds, TinyRatesStillMakeProgress) {
  // 0.02 × 10 Hz rounds to no sample at all: the frame is still one sample long.
  QVector<float> samples(10 * 100, 0.5f);
  const auto windows = windowsOf(samples, 10);
  ASSERT_EQ(windows.size(), 4);
  EXPECT_EQ(windows.last().end, samples.size());
}

}  // namespace
}  // namespace corvelle::app
