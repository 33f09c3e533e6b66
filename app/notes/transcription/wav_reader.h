#pragma once

#include <QByteArray>
#include <QVector>

#include <optional>

namespace corvelle::app {

// Mono audio: one float per frame (the channels averaged), full scale ±1.
struct WavAudio {
  int sampleRate = 0;
  QVector<float> samples;
};

namespace wav_reader {

// Reads a RIFF/WAVE file of 16-bit PCM (plain or extensible), any channel count. Everything
// else (8, 24 or 32 bits, floats, a "data" chunk before "fmt ", a damaged header) gives none.
// A "data" chunk that claims more bytes than the file has uses the bytes present.
std::optional<WavAudio> parseWav(const QByteArray& bytes);

}  // namespace wav_reader
}  // namespace corvelle::app
