/*
 * Walks the chunks of a WAV image in memory, takes the channel count and rate from "fmt " and
 * turns "data" into mono floats. It is one forward pass that ends at the first "data" chunk;
 * chunks with other ids are stepped over. Numbers are put together byte by byte in little-endian
 * order, so neither the host's byte order nor alignment matters.
 */
#include "notes/transcription/wav_reader.h"

#include <cstdint>
#include <cstring>

namespace corvelle::app::wav_reader {

namespace {

uint16_t wavU16(const char* p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | (static_cast<uint8_t>(p[1]) << 8));
}

uint32_t wavU32(const char* p) {
  return static_cast<uint32_t>(wavU16(p)) | (static_cast<uint32_t>(wavU16(p + 2)) << 16);
}

constexpr uint16_t kWavFormatPcm = 1;
constexpr uint16_t kWavFormatExtensible = 0xFFFE;

}  // namespace

std::optional<WavAudio> parseWav(const QByteArray& bytes) {
  const qint64 length = bytes.size();
  const char* data = bytes.constData();
  if (length < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }

  int channels = 0;
  int sampleRate = 0;
  bool haveFormat = false;
  qint64 offset = 12;
  // Room for a whole chunk header is required, which also keeps length - body from going negative
  // below.
  while (offset + 8 <= length) {
    const char* id = data + offset;
    const qint64 body = offset + 8;
    // A size past the end of the file is cut to what is there.
    const qint64 size = std::min<qint64>(wavU32(data + offset + 4), length - body);

    if (std::memcmp(id, "fmt ", 4) == 0) {
      // The size is already cut to the file, so this check also bounds the reads up to fmt + 15;
      // the extensible tag at fmt + 24 needs its own check.
      if (size < 16) return std::nullopt;
      const char* fmt = data + body;
      const uint16_t tag = wavU16(fmt);
      const bool pcm =
          tag == kWavFormatPcm || (tag == kWavFormatExtensible && size >= 40 && wavU16(fmt + 24) == kWavFormatPcm);
      if (!pcm || wavU16(fmt + 14) != 16) return std::nullopt;
      channels = wavU16(fmt + 2);
      const uint32_t rate = wavU32(fmt + 4);
      // Rates beyond int's range are not audio anyone recorded.
      if (channels == 0 || rate == 0 || rate > 0x7FFFFFFFu) return std::nullopt;
      sampleRate = static_cast<int>(rate);
      haveFormat = true;
    } else if (std::memcmp(id, "data", 4) == 0) {
      if (!haveFormat) return std::nullopt;
      const qint64 frameBytes = qint64(channels) * 2;
      // Only whole frames count: 10 bytes of stereo give 2 frames and the last 2 bytes are
      // dropped.
      const qint64 frames = size / frameBytes;
      WavAudio audio;
      audio.sampleRate = sampleRate;
      audio.samples.resize(frames);
      const char* p = data + body;
      // Averages and normalises in one factor: stereo samples 16384 and 0 give 16384 / 65536 =
      // 0.25.
      const double scale = 1.0 / (double(channels) * 32768.0);
      for (qint64 f = 0; f < frames; ++f) {
        int64_t sum = 0;
        for (int c = 0; c < channels; ++c, p += 2) sum += static_cast<int16_t>(wavU16(p));
        audio.samples[f] = static_cast<float>(double(sum) * scale);
      }
      return audio;
    }

    // RIFF pads odd chunks with a byte that the size leaves out: body 20 with size 5 puts the next
    // header at 26.
    offset = body + size + (size & 1);
  }
  return std::nullopt;
}

}  // namespace corvelle::app::wav_reader
