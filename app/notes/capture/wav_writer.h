#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <optional>

namespace corvelle::app {

// Linear PCM layout of a WAV file.
struct WavFormat {
  int sampleRate = 16000;
  int channels = 1;
  int bitsPerSample = 16;

  int blockAlign() const { return channels * bitsPerSample / 8; }
  int byteRate() const { return sampleRate * blockAlign(); }
};

// Streams PCM into a RIFF/WAV file. The bytes go to a temporary file beside the target; the
// header's sizes are patched in by finish(), which then renames it over the target. Until
// then nothing exists under the target's name, so a failed or cancelled recording leaves no
// half file behind, and an unfinished writer removes its temporary file when destroyed.
class WavWriter {
 public:
  WavWriter() = default;
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // The 44-byte header of a file holding `dataBytes` bytes of samples.
  static QByteArray header(const WavFormat& format, quint32 dataBytes);
  // The most sample bytes one file can describe (the RIFF size is 32 bits).
  static constexpr quint32 maxDataBytes = 0xFFFFFFFFu - 36u - 1u;

  bool open(const QString& path, const WavFormat& format = {});
  // Appends sample bytes; false (and error()) when the file cannot take them. After such a
  // failure (a full disk, the 4 GiB limit) nothing more is taken, and finish() keeps the
  // samples written before it.
  bool write(const char* data, qint64 size);
  bool write(const QByteArray& bytes) { return write(bytes.constData(), bytes.size()); }
  // Pads an odd data chunk, writes the real sizes, syncs and renames into place. The path of
  // the finished file, or none with error() set (the temporary file is then removed).
  std::optional<QString> finish();
  // Drops everything written so far.
  void cancel();

  bool isOpen() const { return _file.isOpen(); }
  quint32 dataBytes() const { return _dataBytes; }
  QString path() const { return _path; }
  QString error() const { return _error; }
  // A write failed: the file holds what came before.
  bool isFull() const { return _full; }

  // The temporary file of a recording under way in this process, which recovery leaves alone.
  static bool isWriting(const QString& partPath);
  // Completes the temporary file of a recording that never finished (the app ended while
  // recording): its header gets the sizes of the whole samples it holds and it is renamed
  // to `target`. The sample bytes it holds, or none (the file is then left as it is) when it
  // is not a recording this writer began or `target` exists.
  static std::optional<quint32> recoverPart(const QString& partPath, const QString& target, WavFormat* format);

 private:
  bool fail(const QString& message);

  QFile _file;
  QString _path;
  WavFormat _format;
  quint32 _dataBytes = 0;
  bool _full = false;
  QString _error;
};

}  // namespace corvelle::app
