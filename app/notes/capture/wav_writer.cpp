/*
 * Writes samples to a uniquely named part file beside the target and moves it into place once it
 * is complete. open() writes a header with a data size of 0, write() appends and counts, and
 * finish() goes back to put in the real size before the swap. An unfinished part is deleted by
 * cancel(), which the destructor also calls. A part left by a crash can be turned into a finished
 * file by recoverPart(), which leaves alone those this process still has open.
 */
#include "notes/capture/wav_writer.h"

#include "l10n/gen/app_localizations.h"
#include "platform/atomic_file.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryFile>
#include <QtEndian>

#include <algorithm>

namespace corvelle::app {

namespace {

void put32(QByteArray& out, quint32 value) {
  char bytes[4];
  qToLittleEndian(value, bytes);
  out.append(bytes, 4);
}

void put16(QByteArray& out, quint16 value) {
  char bytes[2];
  qToLittleEndian(value, bytes);
  out.append(bytes, 2);
}

// Shared by all writers of the process and keyed by absolute path, so a lookup has to build its
// key in the same way.
QSet<QString>& writing() {
  static QSet<QString> paths;
  return paths;
}

}  // namespace

WavWriter::~WavWriter() { cancel(); }

bool WavWriter::isWriting(const QString& partPath) {
  return writing().contains(QFileInfo(partPath).absoluteFilePath());
}

std::optional<quint32> WavWriter::recoverPart(const QString& partPath, const QString& target, WavFormat* format) {
  // An existing target is not overwritten. exists() follows links and is false for a dangling one,
  // hence the separate link test.
  if (isWriting(partPath) || QFileInfo::exists(target) || QFileInfo(target).isSymLink()) return std::nullopt;
  QFile file(partPath);
  if (!file.open(QIODevice::ReadWrite)) return std::nullopt;
  const QByteArray head = file.read(44);
  // Only the header open() writes: RIFF, WAVE, a 16-byte linear PCM "fmt " and "data".
  if (head.size() != 44 || !head.startsWith("RIFF") || head.mid(8, 8) != "WAVEfmt " || head.mid(36, 4) != "data" ||
      qFromLittleEndian<quint32>(head.constData() + 16) != 16 || qFromLittleEndian<quint16>(head.constData() + 20) != 1)
    return std::nullopt;
  WavFormat read;
  read.channels = qFromLittleEndian<quint16>(head.constData() + 22);
  read.sampleRate = int(qFromLittleEndian<quint32>(head.constData() + 24));
  read.bitsPerSample = qFromLittleEndian<quint16>(head.constData() + 34);
  if (read.channels < 1 || read.channels > 8 || read.sampleRate < 1000 || read.sampleRate > 384000 ||
      (read.bitsPerSample != 8 && read.bitsPerSample != 16 && read.bitsPerSample != 32))
    return std::nullopt;
  // Whole sample frames only: the last one may have been cut by the crash.
  const qint64 held = std::min<qint64>(file.size() - 44, maxDataBytes);
  // The length is taken from the file, since the header says 0 until finish(): 3201 bytes of
  // 16-bit mono become 3200.
  const quint32 data = quint32(held - held % read.blockAlign());
  if (!file.resize(44 + qint64(data))) return std::nullopt;
  // The pad byte goes after the samples, not over the first one.
  if ((data & 1u) && (!file.seek(44 + qint64(data)) || file.write("\0", 1) != 1)) return std::nullopt;
  const QByteArray patched = header(read, data);
  if (!file.seek(0) || file.write(patched) != patched.size() || !file.flush()) return std::nullopt;
  file.close();
  QString why;
  if (!platform::replaceFileAtomically(partPath, target, &why)) return std::nullopt;
  if (format) *format = read;
  return data;
}

QByteArray WavWriter::header(const WavFormat& format, quint32 dataBytes) {
  // A chunk of odd size is followed by a pad byte, which the RIFF size counts.
  const quint32 padded = dataBytes + (dataBytes & 1u);
  QByteArray out;
  out.reserve(44);
  out.append("RIFF", 4);
  // The RIFF size leaves out the first 8 bytes: 5 data bytes give 36 + 6 = 42 in a file of 50.
  put32(out, 36u + padded);
  out.append("WAVE", 4);
  out.append("fmt ", 4);
  put32(out, 16);
  put16(out, 1);  // linear PCM
  put16(out, quint16(format.channels));
  put32(out, quint32(format.sampleRate));
  put32(out, quint32(format.byteRate()));
  put16(out, quint16(format.blockAlign()));
  put16(out, quint16(format.bitsPerSample));
  out.append("data", 4);
  put32(out, dataBytes);
  return out;
}

bool WavWriter::open(const QString& path, const WavFormat& format) {
  // Drops a recording still open in this writer, before its name and counters are replaced.
  cancel();
  _error.clear();
  _path = path;
  _format = format;
  _dataBytes = 0;
  _full = false;
  const QFileInfo target(path);
  if (!QDir().mkpath(target.absolutePath()))
    return fail(AppLocalizations::current().polishRecorderFolderNotCreated(target.absolutePath()));
  // A unique name: a second recording, or one left over from a crash, is never appended to.
  QTemporaryFile reserve(target.absoluteFilePath() + QStringLiteral(".XXXXXX.part"));
  // The object only reserves the name; the file has to outlive it, because _file opens it again
  // below.
  reserve.setAutoRemove(false);
  if (!reserve.open()) return fail(reserve.errorString());
  const QString tempName = reserve.fileName();
  reserve.close();
  _file.setFileName(tempName);
  if (!_file.open(QIODevice::ReadWrite | QIODevice::Truncate)) {
    QFile::remove(tempName);
    return fail(_file.errorString());
  }
  const QByteArray head = header(format, 0);
  if (_file.write(head) != head.size() || !_file.flush()) return fail(_file.errorString());
  writing().insert(QFileInfo(tempName).absoluteFilePath());
  return true;
}

bool WavWriter::write(const char* data, qint64 size) {
  if (!_file.isOpen()) return false;
  if (size <= 0) return true;
  if (_full) return false;
  // Added in 64 bits, as the sum could wrap in the 32-bit counter and pass the test.
  if (quint64(_dataBytes) + quint64(size) > maxDataBytes) {
    _full = true;
    _error = AppLocalizations::current().polishRecorderTooLong();
    return false;
  }
  // Flushed on each call, so that samples are in the file for recoverPart() if the process dies.
  // fail() is not used here because it would delete the recording.
  if (_file.write(data, size) != size || !_file.flush()) {
    // A full disk: what was written before stays, finish() can still close the file on it.
    _full = true;
    _error =
        _file.errorString().isEmpty() ? AppLocalizations::current().polishRecorderWriteFailed() : _file.errorString();
    return false;
  }
  _dataBytes += quint32(size);
  return true;
}

std::optional<QString> WavWriter::finish() {
  if (!_file.isOpen()) {
    if (_error.isEmpty()) _error = AppLocalizations::current().polishRecorderNothingRecorded();
    return std::nullopt;
  }
  // A chunk cut short by a failed write is left out.
  if (_full && !_file.resize(44 + qint64(_dataBytes))) {
    fail(_file.errorString());
    return std::nullopt;
  }
  // Has to come before the seek to 0, which moves the position away from the end. The pad byte is
  // not counted in _dataBytes.
  if (_dataBytes & 1u) {
    if (_file.write("\0", 1) != 1) {
      fail(_file.errorString());
      return std::nullopt;
    }
  }
  const QByteArray head = header(_format, _dataBytes);
  if (!_file.seek(0) || _file.write(head) != head.size() || !_file.flush()) {
    fail(_file.errorString());
    return std::nullopt;
  }
  const QString temp = _file.fileName();
  _file.close();
  writing().remove(QFileInfo(temp).absoluteFilePath());
  if (_file.error() != QFileDevice::NoError) {
    fail(_file.errorString());
    return std::nullopt;
  }
  QString why;
  if (!platform::replaceFileAtomically(temp, _path, &why)) {
    // The file is closed by now, so cancel() would return early and the part has to be removed
    // here.
    QFile::remove(temp);
    _error = why;
    return std::nullopt;
  }
  return _path;
}

void WavWriter::cancel() {
  // After finish() the file is closed, so a later cancel(), or the destructor, leaves the finished
  // recording alone.
  if (!_file.isOpen()) return;
  const QString temp = _file.fileName();
  _file.close();
  writing().remove(QFileInfo(temp).absoluteFilePath());
  QFile::remove(temp);
}

// Deletes the open part as well as storing the message, and returns false so that callers can
// return its result directly.
bool WavWriter::fail(const QString& message) {
  _error = message.isEmpty() ? AppLocalizations::current().polishRecorderWriteFailed() : message;
  cancel();
  return false;
}

}  // namespace corvelle::app
