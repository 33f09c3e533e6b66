/*
 * Feeds hand-built WAV bytes to the parser and checks what comes out. One table holds inputs that
 * must parse to an exact rate and exact samples, the other holds inputs that must give no result.
 * Both run through a loop that traces the case's name, so a failure tells which row broke.
 */
#include "asr_support.h"

#include "notes/transcription/wav_reader.h"

#include <gtest/gtest.h>

namespace corvelle::app {
namespace {

using namespace corvelle::test::asr;

TEST(ParseWav, ReadsSixteenBitPcmAndAveragesChannels) {
  struct Case {
    const char* name;
    QByteArray bytes;
    int rate;
    QVector<float> samples;
  };
  const QByteArray monoData = pcm16({0, 16384, -32768, 32767});
  // Samples are divided by 32768, a power of two, so the floats are exact and can be compared with
  // ==. Stereo frames are averaged: 100 and 300 give 200, and -32768 with 0 gives -0.5.
  const QVector<float> mono{0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f};
  // The oversized row declares 65535 bytes but holds 9, which makes four samples and a lone byte
  // that is dropped. Empty data still parses, with no samples.
  const Case cases[] = {
      {"mono", riff(chunk("fmt ", fmtBody(1, 1, 16000, 16)) + chunk("data", monoData)), 16000, mono},
      {"stereo averaged",
       riff(chunk("fmt ", fmtBody(1, 2, 44100, 16)) + chunk("data", pcm16({100, 300, -32768, 0}))),
       44100,
       {200.0f / 32768.0f, -0.5f}},
      {"extensible pcm", riff(chunk("fmt ", fmtBody(0xFFFE, 1, 8000, 16)) + chunk("data", monoData)), 8000, mono},
      {"odd chunk before fmt skipped with its pad byte",
       riff(chunk("LIST", "abc") + chunk("fmt ", fmtBody(1, 1, 16000, 16)) + chunk("data", monoData)), 16000, mono},
      {"data size past the end uses the bytes present (half a frame dropped)",
       riff(chunk("fmt ", fmtBody(1, 1, 16000, 16)) + QByteArray("data\xff\xff\x00\x00", 8) + monoData + "\x01"), 16000,
       mono},
      {"later chunks are not read",
       riff(chunk("fmt ", fmtBody(1, 1, 16000, 16)) + chunk("data", monoData) + chunk("fmt ", QByteArray(2, 'x'))),
       16000, mono},
      {"empty data", riff(chunk("fmt ", fmtBody(1, 1, 16000, 16)) + chunk("data", {})), 16000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto audio = wav_reader::parseWav(c.bytes);
    ASSERT_TRUE(audio.has_value());
    EXPECT_EQ(audio->sampleRate, c.rate);
    EXPECT_EQ(audio->samples, c.samples);
  }
}

TEST(ParseWav, RejectsWhatItCannotRead) {
  const QByteArray data = chunk("data", pcm16({1, 2}));
  QByteArray notRiff = riff(chunk("fmt ", fmtBody(1, 1, 16000, 16)) + data);
  // Tags are replaced by others of equal length, at offset 0 here and at 8 below, so the sizes
  // stay right and the tag alone causes the refusal.
  notRiff.replace(0, 4, "RIFX");
  QByteArray notWave = riff(chunk("fmt ", fmtBody(1, 1, 16000, 16)) + data);
  notWave.replace(8, 4, "AVI ");
  // Cutting the extensible body to 24 bytes removes the sub-format, which starts there; cutting a
  // plain one to 14 removes the bit depth.
  const std::pair<const char*, QByteArray> cases[] = {
      {"empty", {}},
      {"shorter than 12 bytes", QByteArray("RIFF\0\0\0\0WAV", 11)},
      {"not RIFF", notRiff},
      {"not WAVE", notWave},
      {"8-bit", riff(chunk("fmt ", fmtBody(1, 1, 16000, 8)) + data)},
      {"24-bit", riff(chunk("fmt ", fmtBody(1, 1, 16000, 24)) + data)},
      {"32-bit float", riff(chunk("fmt ", fmtBody(3, 1, 16000, 32)) + data)},
      {"extensible float", riff(chunk("fmt ", fmtBody(0xFFFE, 1, 16000, 16, 3)) + data)},
      {"extensible without its extra bytes", riff(chunk("fmt ", fmtBody(0xFFFE, 1, 16000, 16).left(24)) + data)},
      {"fmt shorter than 16", riff(chunk("fmt ", fmtBody(1, 1, 16000, 16).left(14)) + data)},
      {"no channels", riff(chunk("fmt ", fmtBody(1, 0, 16000, 16)) + data)},
      {"no sample rate", riff(chunk("fmt ", fmtBody(1, 1, 0, 16)) + data)},
      {"data before fmt", riff(data + chunk("fmt ", fmtBody(1, 1, 16000, 16)))},
      {"no data chunk", riff(chunk("fmt ", fmtBody(1, 1, 16000, 16)))},
      {"cut inside a chunk header", riff(chunk("fmt ", fmtBody(1, 1, 16000, 16)) + "dat")},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(wav_reader::parseWav(bytes).has_value());
  }
}

}  // namespace
}  // namespace corvelle::app
