/*
 * Checks how a recording becomes a stored note, from the title and clock helpers to what finishing
 * does with each transcription answer. The fixture joins a scripted recorder, a store in a
 * temporary home and a controller whose time is a plain variable, so ids, titles and durations are
 * exact. Starting writes a note, stopping completes it, and finishCapture then works on the note
 * that stop returned. The crash test goes round the controller: it puts unfinished files on disk
 * by hand and lets a second store recover them.
 */
#include "common/await_result.h"
#include "common/temp_home.h"
#include "notes/capture/capture_controller.h"
#include "notes/capture/capture_finish.h"
#include "scripted_recorder.h"
#include "wav_support.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace corvelle::app {
namespace {

QDateTime at(const char* text) { return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs); }

TEST(CaptureTitle, TimestampOrFirstSixWordsCutOnACodePoint) {
  // The seconds are there to be dropped: 10:22:33 has to show as 10:22 in the fallback title.
  const QDateTime start = at("2026-09-01T10:22:33");
  const QString twelve = QStringLiteral("abcdefghijkl");
  const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");  // one code point, two UTF-16 units
  struct Case {
    QString text;
    QString title;
  };
  // A title holds at most 60 UTF-16 units, and a longer one keeps up to 57 plus three dots. Six
  // twelve-letter words with five spaces make 77 units, so they are cut. With 56 letters before
  // the emoji, a cut at 57 would split its pair, so the cut moves back to 56; with 55 letters the
  // pair ends exactly at 57 and stays.
  const Case cases[] = {
      {QString(), QStringLiteral("Recording 2026-09-01T10:22")},
      {QStringLiteral(" \t\n "), QStringLiteral("Recording 2026-09-01T10:22")},
      {QStringLiteral("  one   two three four five six seven  "), QStringLiteral("one two three four five six")},
      {QStringList(6, twelve).join(' '), QStringList(6, twelve).join(' ').left(57) + QStringLiteral("...")},
      // 60 characters stay whole.
      {QString(60, 'x'), QString(60, 'x')},
      // The emoji takes the 57th and 58th units: it is dropped whole, not halved.
      {QString(56, 'a') + emoji + QStringLiteral("bbbb"), QString(56, 'a') + QStringLiteral("...")},
      {QString(55, 'a') + emoji + QStringLiteral("bbbb"), QString(55, 'a') + emoji + QStringLiteral("...")},
  };
  for (const Case& c : cases) {
    const QString title = CaptureController::titleFrom(c.text, start);
    EXPECT_EQ(title, c.title) << c.text.toStdString();
    // Qt encodes an unpaired surrogate as U+FFFD, whose UTF-8 bytes are these three, so finding
    // them would mean the cut went through a pair.
    EXPECT_FALSE(title.toUtf8().contains("\xEF\xBF\xBD")) << "a lone surrogate";
  }
}

TEST(CaptureTitle, ClockShowsWholeMinutesAndSeconds) {
  // Part seconds are dropped, not rounded: 59'999 ms is still 00:59. Minutes do not roll over into
  // hours, so 4505 seconds read 75:05 and 6000 seconds read 100:00.
  const std::pair<qint64, const char*> cases[] = {
      {0, "00:00"}, {59'999, "00:59"}, {(75 * 60 + 5) * 1000, "75:05"}, {(100 * 60) * 1000, "100:00"}};
  for (const auto& [ms, text] : cases) EXPECT_EQ(CaptureController::clockText(ms), QString::fromLatin1(text));
}

// Members are built in the order they are declared: the home must exist before the store takes its
// path, and the recorder and store before the controller that is given them.
class CaptureControllerTest : public ::testing::Test {
 protected:
  test::TempHome home;
  test::ScriptedRecorder recorder;
  NoteStore store{home.path()};
  QDateTime now = at("2026-09-01T10:22:33.250");
  CaptureController controller{&recorder, QStringLiteral("platform_stt"), store};
  int changes = 0;

  void SetUp() override {
    // The lambda reads the member at each call, so a test moves the controller's time just by
    // assigning now.
    controller.setClock([this] { return now; });
    QObject::connect(&controller, &CaptureController::changed, [this] { ++changes; });
  }
};

TEST_F(CaptureControllerTest, StopWritesAnUntranscribedNoteWithItsAudioOnce) {
  controller.start();
  ASSERT_EQ(controller.state(), CaptureState::Recording);
  // The id is the start time in milliseconds, so it has to be worked out before the clock is moved
  // below.
  const QString id = QStringLiteral("note_") + QString::number(now.toMSecsSinceEpoch());
  EXPECT_EQ(controller.noteId(), id);
  controller.start();  // already recording: nothing
  EXPECT_EQ(recorder.starts, 1);

  now = now.addMSecs(90'500);
  EXPECT_EQ(controller.elapsedMs(), 90'500);
  const auto note = controller.stop();
  ASSERT_TRUE(note);
  EXPECT_EQ(controller.state(), CaptureState::Saved);
  EXPECT_FALSE(controller.noteId());
  EXPECT_EQ(controller.elapsedMs(), 0);

  const auto stored = store.read(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->durationMs, 90'500);
  // Stopping only saves. The engine stays "none" and the segments stay empty until finishCapture
  // has a transcript.
  EXPECT_EQ(stored->engineId, QStringLiteral("none"));
  EXPECT_TRUE(stored->segments.isEmpty());
  EXPECT_EQ(stored->title, QStringLiteral("Recording 2026-09-01T10:22"));
  EXPECT_EQ(stored->titleSource, TitleSource::Auto);
  EXPECT_EQ(stored->audioPath, store.audioFileFor(id));
  EXPECT_TRUE(QFile::exists(store.audioFileFor(id)));

  // A second stop (leaving the app after Stop) finds nothing to save.
  EXPECT_FALSE(controller.stop());
  // Going to the background saves a running recording, so after a stop it must not add a second
  // note.
  controller.onBackgrounded();
  EXPECT_EQ(store.list().size(), 1);
}

TEST_F(CaptureControllerTest, RefusedPermissionThenGrantedAndARecorderThatFailsToStop) {
  recorder.permission = false;
  // A refusal ends before the recorder is started, and it is not final: the next start asks again
  // and can record.
  controller.start();
  EXPECT_EQ(controller.state(), CaptureState::Denied);
  EXPECT_EQ(recorder.starts, 0);

  recorder.permission = true;
  // The scripted recorder now drops its file and returns no path from stop. The note must survive
  // that, only without audio.
  recorder.failStop = true;
  controller.start();
  ASSERT_EQ(controller.state(), CaptureState::Recording);
  const auto note = controller.stop();
  ASSERT_TRUE(note);
  EXPECT_FALSE(note->audioPath) << "saved without audio";
  EXPECT_TRUE(store.read(note->id));
}

TEST_F(CaptureControllerTest, DiscardWritesNothingAndBackgroundingSaves) {
  controller.start();
  controller.cancel();
  EXPECT_EQ(controller.state(), CaptureState::Idle);
  EXPECT_TRUE(store.list().isEmpty());
  // Hidden entries are listed as well, so a leftover file under a dotted name would also fail the
  // test.
  EXPECT_TRUE(QDir(home.path() + QStringLiteral("/notes/audio")).entryList(QDir::Files | QDir::Hidden).isEmpty());

  // Ids come from the start time, so moving the clock gives the second recording an id of its own.
  now = now.addSecs(5);
  controller.start();
  controller.onBackgrounded();
  EXPECT_EQ(controller.state(), CaptureState::Saved);
  EXPECT_EQ(store.list().size(), 1);

  controller.dispose();
  // Counted after dispose, so only a signal sent by the later cancel could change it.
  const int before = changes;
  controller.cancel();
  EXPECT_EQ(changes, before) << "no listener after dispose";
}

// The app ends while recording: the note written at start and the unfinished part are all that
// is left. The next open of the list completes the part (whole frames, real sizes) and lists
// the note with its audio; a part without a note gets one, an empty part goes, and the
// recording under way is left alone.
TEST_F(CaptureControllerTest, ARecordingCutByACrashIsListedWithItsAudio) {
  controller.start();
  const QString id = *controller.noteId();
  ASSERT_TRUE(store.read(id)) << "the note exists from the start";
  const QDir audio(home.path() + QStringLiteral("/notes/audio"));
  // The unfinished file carries a suffix the test cannot predict, so it is found by its ending.
  const QStringList parts = audio.entryList({QStringLiteral("*.part")}, QDir::Files | QDir::Hidden);
  ASSERT_EQ(parts.size(), 1);
  const QString part = audio.filePath(parts[0]);
  QByteArray left;
  {
    QFile f(part);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The file is read while the writer still has it open, so this also needs the samples to be on
    // disk already. It holds a 44-byte header, 3200 bytes of samples and now one odd byte, which
    // recovery has to drop.
    left = f.readAll() + QByteArray(1, '\x7f');  // a sample cut in half by the crash
  }
  // What a killed process leaves: the writer's own clean-up never runs.
  recorder.cancel();
  // A failed ASSERT in here leaves only the lambda; the test itself goes on.
  const auto put = [](const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  };
  put(part, left);
  // File names use a hyphen where note ids use an underscore, so this part belongs to note_5000,
  // which has no note yet. Its 32'000 bytes of samples last 1000 ms.
  put(audio.filePath(QStringLiteral("note-5000.wav.x1y2z3.part")), left.left(44) + QByteArray(32'000, '\1'));
  // Only a header and no samples: this is the empty part, and the note for it is written next.
  put(audio.filePath(QStringLiteral("note-6000.wav.q9.part")), left.left(44));
  Note silent;
  silent.id = QStringLiteral("note_6000");
  silent.title = QStringLiteral("Recording");
  silent.audioPath = store.audioFileFor(silent.id);
  store.write(silent);

  // A recording under way now in this process.
  test::ScriptedRecorder other;
  // The fixed clock makes this recording note_7000000, a name the checks below can rely on.
  CaptureController running{&other, QStringLiteral("platform_stt"), store};
  running.setClock([] { return QDateTime::fromMSecsSinceEpoch(7'000'000); });
  running.start();

  // A new store on the same folder stands for the next launch, while the second recording is still
  // running in this process.
  NoteStore restarted(home.path());
  const QList<Note> back = restarted.recoverRecordings();
  // Two of the parts held samples: the one cut short and the one without a note.
  EXPECT_EQ(back.size(), 2);
  const auto note = restarted.read(id);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->audioPath, restarted.audioFileFor(id));
  EXPECT_EQ(note->durationMs, 100);  // 3200 bytes at 32000 a second
  QFile wav(restarted.audioFileFor(id));
  ASSERT_TRUE(wav.open(QIODevice::ReadOnly));
  const auto facts = test::readWav(wav.readAll());
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->dataSize, 3200u);
  // The RIFF size leaves out the first 8 bytes of the file, so a 44-byte header adds 36.
  EXPECT_EQ(facts->riffSize, 36u + 3200u);

  const auto orphan = restarted.read(QStringLiteral("note_5000"));
  ASSERT_TRUE(orphan);
  EXPECT_EQ(orphan->durationMs, 1000);
  EXPECT_TRUE(QFile::exists(restarted.audioFileFor(QStringLiteral("note_5000"))));
  const auto silentBack = restarted.read(QStringLiteral("note_6000"));
  ASSERT_TRUE(silentBack) << "a note written at start stays";
  EXPECT_FALSE(silentBack->audioPath) << "but names no audio that never came";

  const QStringList still = audio.entryList({QStringLiteral("*.part")}, QDir::Files | QDir::Hidden);
  ASSERT_EQ(still.size(), 1) << "only the recording under way keeps its part";
  EXPECT_TRUE(still[0].startsWith(QStringLiteral("note-7000000.wav.")));
  // The cut recording, the orphan, the silent note and the one still running.
  EXPECT_EQ(restarted.list().size(), 4);
  running.cancel();
  EXPECT_EQ(restarted.list().size(), 3) << "a discarded recording takes its note with it";
}

// What follows a stop, for each answer of the transcription services.
TEST_F(CaptureControllerTest, FinishTranscribesRetitlesOrLeavesTheNoteAsSaved) {
  struct Case {
    const char* name;
    bool model;
    QList<NoteSegment> segments;
    TitleSource titleSource;
    CaptureOutcome outcome;
    QString title;
    QString engine;
  };
  const QString stamp;  // the title of the first save stays
  // Joined with a space, the two segments give five words and 27 characters, short enough to
  // become the title uncut.
  const QList<NoteSegment> speech = {{0, QStringLiteral("Ship the release")}, {4000, QStringLiteral("on Friday.")}};
  const Case cases[] = {
      {"no model", false, speech, TitleSource::Auto, CaptureOutcome::NoSpeechModel, stamp, QStringLiteral("none")},
      {"silence", true, {}, TitleSource::Auto, CaptureOutcome::NoSpeech, stamp, QStringLiteral("none")},
      {"speech", true, speech, TitleSource::Auto, CaptureOutcome::Transcribed,
       QStringLiteral("Ship the release on Friday."), QStringLiteral("whisper-tiny")},
      {"typed title", true, speech, TitleSource::User, CaptureOutcome::Transcribed, stamp,
       QStringLiteral("whisper-tiny")},
  };
  for (const Case& c : cases) {
    // Each round needs its own start time, or its note would take the id of the round before.
    now = now.addSecs(60);
    controller.start();
    auto saved = controller.stop();
    ASSERT_TRUE(saved);
    // Only the source of the title changes, not its text, so the stored title shows whether
    // finishing left it alone.
    if (c.titleSource == TitleSource::User) {
      NoteChanges typed;
      typed.titleSource = TitleSource::User;
      saved = store.write(saved->copyWith(typed));
    }
    QStringList logged;
    QString transcribedPath;
    bool announced = false;
    CaptureServices services;
    // A lambda coroutine finds its captures through the lambda object, so the services must stay
    // alive until the finishing is done. Waiting for the result inside the same expression sees to
    // that.
    services.resolveModel = [&c]() -> QCoro::Task<std::optional<QString>> {
      co_return c.model ? std::optional<QString>(QStringLiteral("whisper-tiny")) : std::nullopt;
    };
    services.transcribe = [&](QString path) -> QCoro::Task<CaptureTranscript> {
      transcribedPath = path;
      co_return CaptureTranscript{c.segments, QStringLiteral("whisper-tiny")};
    };
    services.logRecorded = [&](qint64 seconds, const QString& outcome) {
      logged << QString::number(seconds) + QLatin1Char(' ') + outcome;
    };
    // The app's own retitler.
    const CaptureOutcome outcome =
        test::resultOf(finishCapture(*saved, withAppServices(services), store, [&] { announced = true; }));
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(logged.size(), 1) << c.name;
    // The callback depends on a model being found, not on speech: the silent case announces too.
    EXPECT_EQ(announced, c.model) << c.name;
    if (c.model) {
      EXPECT_EQ(transcribedPath, *saved->audioPath) << c.name;
    }
    const auto stored = store.read(saved->id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->title, c.title.isEmpty() ? saved->title : c.title) << c.name;
    // An empty expected title stands for the time-based one, which is the only kind here that
    // begins with "Recording ".
    EXPECT_TRUE(c.title.isEmpty() == stored->title.startsWith(QStringLiteral("Recording "))) << c.name;
    EXPECT_EQ(stored->engineId, c.outcome == CaptureOutcome::Transcribed ? c.engine : QStringLiteral("none")) << c.name;
    EXPECT_EQ(stored->segments.size(), c.outcome == CaptureOutcome::Transcribed ? c.segments.size() : 0) << c.name;
  }
}

}  // namespace
}  // namespace corvelle::app
