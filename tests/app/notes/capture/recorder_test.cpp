/*
 * Runs the real recorder against a tone fed into a pipe microphone and checks the files it leaves.
 * Progress is measured in recorded bytes, so a slow machine only makes the tests take longer.
 * Stopping must give one complete WAV, while cancelling or disposing must leave nothing.
 */
#include "common/temp_home.h"
#include "notes/capture/record_recorder.h"
#include "pulse_fixture.h"
#include "wav_support.h"

#include <QAudioDevice>
#include <QDir>
#include <QMediaDevices>
#include <QTemporaryDir>

#include <cmath>

namespace corvelle::app {
namespace {

using RecordRecorderTest = test::PulseRecordingTest;

TEST_F(RecordRecorderTest, RecordsThePipeMicrophoneAt16kMonoWithItsLevel) {
  ASSERT_FALSE(QMediaDevices::defaultAudioInput().isNull()) << "Qt Multimedia does not see the pipe source";
  QTemporaryDir dir;
  rig->feed(test::sineSamples(440, 0.5, 1.0), /*loop=*/true);
  RecordRecorder recorder;
  QList<double> levels;
  QObject::connect(&recorder, &NoteRecorder::amplitude, [&](double level, double dbfs) {
    // A sine with a peak of 0.5 has an effective value of 0.5/√2, about 0.354, which is −9.03
    // dBFS. Only levels measured near that are kept, so silence before the tone does not count.
    if (std::abs(dbfs + 9.03) < 1.5) levels << level;
  });
  const QString target = dir.filePath(QStringLiteral("notes/audio/note-1.wav"));
  recorder.start(target);
  ASSERT_TRUE(recorder.isRecording());
  // Two seconds of audio, counted in samples rather than wall-clock time.
  ASSERT_TRUE(test::waitUntil([&] { return recorder.recordedBytes() >= 64000; }, 30000));
  const auto path = recorder.stop();
  ASSERT_TRUE(path) << recorder.lastError().toStdString();
  EXPECT_EQ(*path, target);
  EXPECT_FALSE(recorder.isRecording());
  EXPECT_FALSE(recorder.stop()) << "a second stop has nothing to finish";

  const auto wav = test::readWavFile(*path);
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->sampleRate, 16000u);
  EXPECT_EQ(wav->channels, 1);
  EXPECT_EQ(wav->bits, 16);
  // The size in the header must match the file: a 44-byte header, then only samples.
  EXPECT_EQ(wav->fileSize, 44 + wav->dataSize);
  EXPECT_GE(wav->seconds(), 2.0);
  EXPECT_LT(wav->seconds(), 4.0);
  // The tone fed into the pipe is what was written: about a second of it at −9 dBFS, and
  // the level bar shows it at about 0.82.
  EXPECT_GE(levels.size(), 10);
  if (!levels.isEmpty()) {
    EXPECT_NEAR(levels.last(), 0.82, 0.03);
  }
  EXPECT_EQ(QDir(dir.filePath(QStringLiteral("notes/audio"))).entryList(QDir::Files).size(), 1);
}

TEST_F(RecordRecorderTest, CancelAndDisposeLeaveNoFile) {
  QTemporaryDir dir;
  rig->feed(test::sineSamples(440, 0.5, 1.0), /*loop=*/true);
  for (bool viaDispose : {false, true}) {
    RecordRecorder recorder;
    recorder.start(dir.filePath(QStringLiteral("rec.wav")));
    // At 32000 bytes a second this is a tenth of a second, enough for there to be samples to throw
    // away.
    ASSERT_TRUE(test::waitUntil([&] { return recorder.recordedBytes() >= 3200; }, 30000));
    if (viaDispose)
      recorder.dispose();
    else
      recorder.cancel();
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_FALSE(recorder.stop());
    // Hidden files count too, so no unfinished recording can be left unnoticed.
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty()) << viaDispose;
  }
}

}  // namespace
}  // namespace corvelle::app
