/*
 * Parses WAV bytes or a WAV file into plain header fields that tests can compare. readWavFile
 * loads the whole file and hands it to readWav, which accepts one fixed layout, with the samples
 * starting at byte 44.
 */
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtEndian>

#include <optional>

namespace corvelle::test {

// The header fields of a canonical 44-byte WAV file and the size of its sample data.
struct WavFacts {
  quint32 riffSize = 0;
  quint16 formatTag = 0;
  quint16 channels = 0;
  quint32 sampleRate = 0;
  quint32 byteRate = 0;
  quint16 blockAlign = 0;
  quint16 bits = 0;
  quint32 dataSize = 0;
  QByteArray data;
  qint64 fileSize = 0;

  double seconds() const { return byteRate ? double(dataSize) / byteRate : 0; }
};

inline std::optional<WavFacts> readWav(const QByteArray& bytes) {
  // The length test comes first, so the fixed offsets read below stay inside the buffer.
  if (bytes.size() < 44 || !bytes.startsWith("RIFF") || bytes.mid(8, 8) != "WAVEfmt " || bytes.mid(36, 4) != "data")
    return std::nullopt;
  auto u16 = [&](int at) { return qFromLittleEndian<quint16>(bytes.constData() + at); };
  auto u32 = [&](int at) { return qFromLittleEndian<quint32>(bytes.constData() + at); };
  WavFacts f;
  f.riffSize = u32(4);
  f.formatTag = u16(20);
  f.channels = u16(22);
  f.sampleRate = u32(24);
  f.byteRate = u32(28);
  f.blockAlign = u16(32);
  f.bits = u16(34);
  f.dataSize = u32(40);
  // mid stops at the end of the buffer, so data is shorter than dataSize when the header claims
  // more than is there.
  f.data = bytes.mid(44, f.dataSize);
  f.fileSize = bytes.size();
  return f;
}

inline std::optional<WavFacts> readWavFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return readWav(file.readAll());
}

}  // namespace corvelle::test
