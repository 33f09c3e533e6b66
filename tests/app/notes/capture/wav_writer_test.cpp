/*
 * Drives a WAV writer through open, write and finish in temporary folders and reads the results
 * back with readWav and readWavFile. The cases cover header arithmetic, a part file beside the
 * target, cancelling, replacing, a full disk and the recovery of a part after a crash. Sample data
 * with an odd length recurs, because it needs a pad byte that the RIFF size counts and the data
 * size does not. One further test checks the level calculations of note_recorder.
 */
#include "notes/capture/wav_writer.h"
#include "notes/capture/note_recorder.h"
#include "wav_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <limits>
#include <vector>

namespace corvelle::app {
namespace {

using test::readWav;
using test::readWavFile;

// Hidden files are listed too, so a part file with a leading dot would still be counted.
QStringList filesIn(const QString& dir) { return QDir(dir).entryList(QDir::Files | QDir::Hidden); }

TEST(WavWriter, HeaderFieldsForEachFormatAndSize) {
  struct Case {
    WavFormat format;
    quint32 dataBytes;
    quint32 riffSize;
    quint32 byteRate;
    quint16 blockAlign;
  };
  // The RIFF size is 36 plus the data, rounded up to even: 36 + 5 + 1 = 42. The byte rate is rate
  // x channels x bytes per sample: 44100 x 2 x 2 = 176400, in blocks of 4.
  const Case cases[] = {
      {{16000, 1, 16}, 0, 36, 32000, 2},
      {{16000, 1, 16}, 3200, 3236, 32000, 2},
      {{8000, 1, 8}, 5, 42, 8000, 1},  // odd data: the RIFF size counts the pad byte
      {{44100, 2, 16}, 176400, 176436, 176400, 4},
  };
  for (const Case& c : cases) {
    // The body is added without a pad byte even for 5 bytes; readWav does not check for one, so
    // riffSize is judged from the header alone.
    const auto facts = readWav(WavWriter::header(c.format, c.dataBytes) + QByteArray(c.dataBytes, '\0'));
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->riffSize, c.riffSize) << c.dataBytes;
    EXPECT_EQ(facts->formatTag, 1);
    EXPECT_EQ(facts->channels, c.format.channels);
    EXPECT_EQ(facts->sampleRate, quint32(c.format.sampleRate));
    EXPECT_EQ(facts->byteRate, c.byteRate);
    EXPECT_EQ(facts->blockAlign, c.blockAlign);
    EXPECT_EQ(facts->bits, c.format.bitsPerSample);
    EXPECT_EQ(facts->dataSize, c.dataBytes);
  }
}

TEST(WavWriter, StreamsBesideTheTargetAndPatchesTheSizesOnFinish) {
  QTemporaryDir dir;
  const QString target = dir.filePath(QStringLiteral("audio/note-1.wav"));
  WavWriter writer;
  ASSERT_TRUE(writer.open(target)) << writer.error().toStdString();
  QByteArray written;
  for (int i = 0; i < 7; ++i) {
    // The lengths run from 1000 to 1006 and add up to 7021. Each chunk has its own letter, so a
    // lost or swapped chunk shows in the final data comparison.
    const QByteArray chunk(1000 + i, char('a' + i));
    ASSERT_TRUE(writer.write(chunk));
    written += chunk;
  }
  // Nothing under the final name until the recording is finished.
  EXPECT_FALSE(QFile::exists(target));
  // The single file is the part being written. The audio folder did not exist before, so open has
  // to create it.
  EXPECT_EQ(filesIn(dir.filePath(QStringLiteral("audio"))).size(), 1);

  const auto path = writer.finish();
  ASSERT_TRUE(path) << writer.error().toStdString();
  EXPECT_EQ(*path, target);
  EXPECT_EQ(filesIn(dir.filePath(QStringLiteral("audio"))), QStringList{QStringLiteral("note-1.wav")});
  const auto facts = readWavFile(target);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->dataSize, quint32(written.size()));  // 7021: odd
  EXPECT_EQ(facts->fileSize, 44 + written.size() + 1);  // and padded
  // The RIFF size leaves out the first 8 bytes of the file: 44 + 7021 + 1 = 7066 bytes on disk, so
  // 7058 here.
  EXPECT_EQ(facts->riffSize, quint32(facts->fileSize - 8));
  EXPECT_EQ(facts->data, written);
}

TEST(WavWriter, CancelledOrAbandonedRecordingsLeaveNoFile) {
  QTemporaryDir dir;
  const QString target = dir.filePath(QStringLiteral("note.wav"));
  {
    WavWriter writer;
    ASSERT_TRUE(writer.open(target));
    ASSERT_TRUE(writer.write(QByteArray(3200, '\x01')));
    writer.cancel();
    // Once cancelled, a recording cannot be finished into a file.
    EXPECT_FALSE(writer.finish());
  }
  {
    // This writer leaves its scope with neither finish nor cancel, so its destructor has to remove
    // the part.
    WavWriter abandoned;
    ASSERT_TRUE(abandoned.open(target));
    ASSERT_TRUE(abandoned.write(QByteArray(3200, '\x01')));
  }
  EXPECT_TRUE(filesIn(dir.path()).isEmpty()) << filesIn(dir.path()).join(' ').toStdString();
}

TEST(WavWriter, ReplacesAnOldFileWholeAndReportsAFolderItCannotMake) {
  QTemporaryDir dir;
  const QString target = dir.filePath(QStringLiteral("note.wav"));
  {
    QFile old(target);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    // The old file is far longer than the new one, so bytes left over from it would show in the
    // size check: 108 is expected, not 100000.
    old.write(QByteArray(100000, 'x'));
  }
  WavWriter writer;
  ASSERT_TRUE(writer.open(target));
  ASSERT_TRUE(writer.write(QByteArray(64, '\x02')));
  ASSERT_TRUE(writer.finish());
  EXPECT_EQ(QFileInfo(target).size(), 44 + 64);

  // A file where the folder should be.
  WavWriter blocked;
  // The target is a regular file by now, so no folder of that name can be made and open must fail
  // with an error text.
  EXPECT_FALSE(blocked.open(target + QStringLiteral("/inside.wav")));
  EXPECT_FALSE(blocked.error().isEmpty());
  EXPECT_FALSE(blocked.write(QByteArray(2, '\0')));
}

// A full disk in the middle of a recording, made by a file-size limit on this process.
TEST(WavWriter, AFullDiskKeepsTheSamplesWrittenBeforeIt) {
  QTemporaryDir dir;
  const QString target = dir.filePath(QStringLiteral("note.wav"));
  WavWriter writer;
  ASSERT_TRUE(writer.open(target));
  // Growing a file past the limit raises SIGXFSZ, which ends the process by default. When it is
  // ignored, the write fails with an error the writer can handle.
  const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit previous{};
  ::getrlimit(RLIMIT_FSIZE, &previous);
  rlimit limited = previous;
  // The header and three chunks take 44 + 9600 = 9644 bytes. The 100 spare bytes let a fourth
  // chunk start but not end, so the writer has to cope with a partial write.
  limited.rlim_cur = 44 + 3 * 3200 + 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  int accepted = 0;
  while (accepted < 10 && writer.write(QByteArray(3200, '\x05'))) ++accepted;
  // After one failed write a much smaller one must be refused as well. The result is kept and
  // checked later, so that the limit and the signal handler are restored before the expectations
  // run.
  const bool refusedAfter = !writer.write(QByteArray(2, '\0'));
  ::setrlimit(RLIMIT_FSIZE, &previous);
  ::signal(SIGXFSZ, previousHandler);

  EXPECT_EQ(accepted, 3);
  EXPECT_TRUE(writer.isFull());
  EXPECT_TRUE(refusedAfter);
  EXPECT_FALSE(writer.error().isEmpty());
  const auto path = writer.finish();
  ASSERT_TRUE(path) << writer.error().toStdString();
  const auto facts = readWavFile(*path);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->dataSize, 3u * 3200u);
  // Exactly 9644 bytes: no piece of the refused fourth chunk may remain behind the samples.
  EXPECT_EQ(facts->fileSize, 44 + 3 * 3200);
  EXPECT_EQ(facts->data, QByteArray(3 * 3200, '\x05'));
}

TEST(NoteRecorderLevels, DbfsOfSamplesAndItsShareOfTheBar) {
  const std::vector<qint16> square(1600, 32767);
  std::vector<qint16> sine(1600);
  // Half of full scale is -6.02 dB and the RMS of a sine lies 3.01 dB below its peak, which gives
  // -9.03. The 1600 samples hold 44 whole cycles, so no partial cycle shifts the result.
  for (size_t i = 0; i < sine.size(); ++i)
    sine[i] = qint16(std::lround(16384 * std::sin(2 * M_PI * 440 * i / 16000.0)));
  const std::vector<qint16> silence(1600, 0);
  EXPECT_NEAR(note_recorder::levelDbfs(square.data(), qsizetype(square.size())), 0.0, 0.01);
  EXPECT_NEAR(note_recorder::levelDbfs(sine.data(), qsizetype(sine.size())), -9.03, 0.05);
  EXPECT_EQ(note_recorder::levelDbfs(silence.data(), qsizetype(silence.size())),
            -std::numeric_limits<double>::infinity());
  EXPECT_EQ(note_recorder::levelDbfs(nullptr, 0), -std::numeric_limits<double>::infinity());

  // The bar is linear from -50 to 0 dBFS, so -25 gives 25 / 50 = 0.5, and finite values outside
  // are held at 0 or 1. Positive infinity gives 0, unlike 3, which gives 1.
  const std::pair<double, double> bar[] = {{-60, 0},
                                           {-50, 0},
                                           {-25, 0.5},
                                           {0, 1},
                                           {3, 1},
                                           {std::numeric_limits<double>::quiet_NaN(), 0},
                                           {-std::numeric_limits<double>::infinity(), 0},
                                           {std::numeric_limits<double>::infinity(), 0}};
  for (const auto& [dbfs, level] : bar) EXPECT_DOUBLE_EQ(note_recorder::normaliseDbfs(dbfs), level) << dbfs;
}

// A crash left an 8-bit mono part with an odd number of samples: the completed file keeps every
// sample as it was and ends with the pad byte its RIFF size counts.
TEST(WavWriter, ARecoveredPartWithOddDataKeepsItsSamplesAndGetsItsPad) {
  QTemporaryDir dir;
  const WavFormat format{8000, 1, 8};
  const QByteArray samples("\x11\x22\x33\x44\x55", 5);
  const QString part = dir.filePath(QStringLiteral("note-1.wav.ab12.part"));
  {
    QFile f(part);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The header says 0 data bytes, as in a part whose sizes were never patched. Recovery has to
    // take the size from the file length: 49 - 44 = 5.
    f.write(WavWriter::header(format, 0) + samples);
  }
  const QString target = dir.filePath(QStringLiteral("note-1.wav"));
  const auto data = WavWriter::recoverPart(part, target, nullptr);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, 5u);
  QFile wav(target);
  ASSERT_TRUE(wav.open(QIODevice::ReadOnly));
  const QByteArray bytes = wav.readAll();
  const auto facts = readWav(bytes);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->dataSize, 5u);
  EXPECT_EQ(facts->data, samples) << "the first sample was overwritten by the pad byte";
  // The RIFF size is 36 + 5 + 1 = 42, so the completed file must be 50 bytes long.
  EXPECT_EQ(bytes.size(), qsizetype(8 + facts->riffSize)) << "the RIFF size counts a pad byte the file lacks";
}

}  // namespace
}  // namespace corvelle::app
