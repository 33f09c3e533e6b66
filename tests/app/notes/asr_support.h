/*
 * Makes the inputs for the speech tests: paths to the model fixture, WAV files built byte by byte,
 * and repeatable noise. Samples become bytes in pcm16, chunk puts a header before them, and riff
 * wraps the joined chunks. The steps are separate so that a test can combine wrong or unusual
 * parts.
 */
#pragma once

#include "notes/transcription/sherpa_transcriber.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QVector>

#include <cstdint>
#include <random>

namespace corvelle::test::asr {

inline app::AsrModelFiles fixtureModel(bool int8 = false) {
  const QString dir = QStringLiteral(CORVELLE_WHISPER_FIXTURE_DIR);
  const QString kind = int8 ? QStringLiteral(".int8") : QString();
  return {dir + "/tiny.en-decoder" + kind + ".onnx", dir + "/tiny.en-encoder" + kind + ".onnx",
          dir + "/tiny.en-tokens.txt"};
}

inline void putU16(QByteArray& out, uint16_t v) {
  out.append(char(v & 0xFF));
  out.append(char(v >> 8));
}

inline void putU32(QByteArray& out, uint32_t v) {
  putU16(out, uint16_t(v & 0xFFFF));
  putU16(out, uint16_t(v >> 16));
}

inline QByteArray chunk(const char* id, const QByteArray& body, bool pad = true) {
  QByteArray out(id, 4);
  putU32(out, uint32_t(body.size()));
  out += body;
  // Chunks start at even offsets, but the size field leaves the pad byte out: a body of 3 bytes
  // records 3 and takes up 12 with its header.
  if (pad && (body.size() & 1)) out.append('\0');
  return out;
}

// A "fmt " body: tag, channels, rate, bits; the extensible form carries the sub-format's first
// word at body + 24.
inline QByteArray fmtBody(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, uint16_t subFormat = 1) {
  QByteArray b;
  putU16(b, tag);
  putU16(b, channels);
  putU32(b, rate);
  // Bytes per second, then bytes per frame: 44100 Hz stereo at 16 bits gives 176400 and 4.
  putU32(b, rate * channels * (bits / 8));
  putU16(b, uint16_t(channels * (bits / 8)));
  putU16(b, bits);
  if (tag == 0xFFFE) {
    putU16(b, 22);    // extra bytes
    putU16(b, bits);  // valid bits
    putU32(b, 0);     // channel mask
    putU16(b, subFormat);
    b.append(QByteArray(14, '\x11'));  // rest of the GUID
  }
  return b;
}

inline QByteArray riff(const QByteArray& chunks) {
  QByteArray out("RIFF");
  // The size counts the "WAVE" tag, hence the 4, but not the first 8 bytes.
  putU32(out, uint32_t(4 + chunks.size()));
  out += "WAVE";
  out += chunks;
  return out;
}

inline QByteArray pcm16(const QVector<int16_t>& samples) {
  QByteArray b;
  for (int16_t s : samples) putU16(b, uint16_t(s));
  return b;
}

// A mono 16-bit WAV file of float samples in [-1, 1].
inline QByteArray monoWav(const QVector<float>& samples, uint32_t rate) {
  QVector<int16_t> q;
  q.reserve(samples.size());
  // The upper limit is just below 1 because 1.0 × 32768 does not fit into int16_t.
  for (float s : samples) q.append(int16_t(std::clamp(s, -1.0f, 32767.0f / 32768.0f) * 32768.0f));
  return riff(chunk("fmt ", fmtBody(1, 1, rate, 16)) + chunk("data", pcm16(q)));
}

inline bool writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Loud noise (the tiny model answers text) from a fixed seed.
inline void fillNoise(QVector<float>& samples, qint64 from, qint64 to, uint32_t seed = 7) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
  // The same seed and range give the same noise on each run; `to` must not exceed the vector's
  // size.
  for (qint64 i = from; i < to; ++i) samples[i] = dist(gen);
}

}  // namespace corvelle::test::asr
