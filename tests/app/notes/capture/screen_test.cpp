/*
 * Drives the capture screen as a person would, by clicking its buttons, and then reads the saved
 * notes from the documents folder. Shown owns the screen and records when it asks to close and
 * what notices it gives. The services passed in decide how much is real: some tests script the
 * recorder and the transcription, others record from the pipe microphone. Saving and transcribing
 * go on after the click, so tests wait for the screen to close before reading notes. A temporary
 * home has to be set up before the screen or a store is made.
 */
#include "common/temp_home.h"
#include "l10n/localization.h"
#include "notes/capture/record_recorder.h"
#include "notes/capture/ui/screen_note_capture.h"
#include "notes/capture/wav_writer.h"
#include "notes/transcription/asr_catalog.h"
#include "notes/transcription/asr_model_store.h"
#include "notes/transcription/transcription_engine.h"
#include "platform/app_paths.h"
#include "pulse_fixture.h"
#include "scripted_recorder.h"
#include "wav_support.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include "widgets/voice_waveform.h"

#include <gtest/gtest.h>

#include <memory>

namespace corvelle::app {
namespace {

// Opened anew at each call, so a test sees what reached the disk and not what the screen holds in
// memory.
NoteStore documents() { return NoteStore(platform::AppPaths::documentsDir()); }

// The screen with its close and notice hooks recorded.
struct Shown {
  std::unique_ptr<ScreenNoteCapture> screen;
  bool closed = false;
  QList<std::pair<QString, int>> notices;

  // The engine registry is shared by the whole process, so the engine is added only if an earlier
  // test has not done so.
  explicit Shown(CaptureServices services) {
    // The device's recogniser, as the app registers it at start.
    if (!TranscriptionRegistry::instance().byId(QStringLiteral("platform_stt")))
      TranscriptionRegistry::instance().registerEngine(std::make_shared<PlatformSttEngine>());
    screen = std::make_unique<ScreenNoteCapture>(std::move(services));
    screen->closeScreen = [this] { closed = true; };
    screen->notice = [this](const QString& text, int ms) { notices.append({text, ms}); };
    screen->resize(480, 640);
  }
  QPushButton* button(const char* name) const { return screen->findChild<QPushButton*>(QString::fromLatin1(name)); }
  // The label is read straight away, so the name must exist on the page being shown; button()
  // instead gives back null for an unknown name.
  QString label(const char* name) const { return screen->findChild<QLabel*>(QString::fromLatin1(name))->text(); }
};

// The screen owns the recorder and the caller only borrows it. The pointer is filled in when the
// screen calls makeRecorder and is good only while the screen lives. The caller's variable is
// captured by reference, so it must outlive the services.
CaptureServices scripted(test::ScriptedRecorder*& recorder) {
  CaptureServices services;
  services.makeRecorder = [&recorder] {
    auto made = std::make_unique<test::ScriptedRecorder>();
    recorder = made.get();
    return std::unique_ptr<NoteRecorder>(std::move(made));
  };
  return services;
}

TEST(ScreenNoteCaptureSetUp, NoEngineOrABrokenRecorderReplaceTheScreen) {
  test::TempHome home;
  CaptureServices noEngine;
  // An empty choice means that no engine can be used, which is different from leaving the hook
  // unset.
  noEngine.selectEngine = [] { return std::optional<QString>(); };
  CaptureServices broken;
  broken.makeRecorder = []() -> std::unique_ptr<NoteRecorder> { throw std::runtime_error("device busy"); };
  const std::pair<CaptureServices, QString> cases[] = {
      {noEngine,
       QStringLiteral("Speech recognition is unavailable on this device, so a recording would have no transcript.")},
      {broken, QStringLiteral("Could not start the recorder: device busy")},
  };
  for (const auto& [services, text] : cases) {
    Shown shown(services);
    EXPECT_EQ(shown.label("setUpError"), text);
    // Without a working set-up there is no controller, so code using the screen has to allow for
    // null.
    EXPECT_EQ(shown.screen->controller(), nullptr);
  }
}

// A picture of the screen when CORVELLE_SCREENSHOTS names a folder.
void shoot(QWidget& widget, const QString& name) {
  const QString folder = qEnvironmentVariable("CORVELLE_SCREENSHOTS");
  // Without the variable nothing is drawn or written, so ordinary runs leave no pictures.
  if (folder.isEmpty()) return;
  QDir().mkpath(folder);
  widget.grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

// The language belongs to the whole process. Restoring English in the destructor keeps later tests
// in English even when an ASSERT leaves the test early.
struct German {
  German() { Localization::instance().apply(QLocale(QStringLiteral("de"))); }
  ~German() { Localization::instance().apply(QLocale(QStringLiteral("en"))); }
};

// An open screen takes the new language when it changes, its failure page included.
TEST(ScreenNoteCaptureLanguage, OpenScreensRetextWhenTheLanguageChanges) {
  test::TempHome home;
  test::ScriptedRecorder* recorder = nullptr;
  Shown shown(scripted(recorder));
  CaptureServices broken;
  broken.makeRecorder = []() -> std::unique_ptr<NoteRecorder> { throw std::runtime_error("device busy"); };
  Shown failed(broken);
  // A factory that returns null is a failure of its own. Its reason is the app's own text and so
  // is translated, while "device busy" comes from the exception and stays as it was thrown.
  CaptureServices none;
  none.makeRecorder = [] { return std::unique_ptr<NoteRecorder>(); };
  Shown missing(none);
  ASSERT_EQ(missing.label("setUpError"), QStringLiteral("Could not start the recorder: no recorder is available"));
  ASSERT_EQ(shown.button("record")->text(), QStringLiteral("Record"));
  {
    // The scope ends while all three screens are open, so they are also checked on the way back to
    // English.
    German german;
    // The new text is waited for, as it need not be there as soon as the language is applied.
    ASSERT_TRUE(test::waitUntil([&] { return shown.button("record")->text() == QStringLiteral("Aufnehmen"); }));
    EXPECT_EQ(shown.label("title"), QStringLiteral("Notiz aufnehmen"));
    EXPECT_EQ(shown.label("transcript"), QStringLiteral("Tippe auf Aufnehmen, um zu beginnen."));
    EXPECT_EQ(shown.button("discard")->text(), QStringLiteral("Verwerfen"));
    ASSERT_TRUE(test::waitUntil([&] {
      return failed.label("setUpError") == QStringLiteral("Der Rekorder konnte nicht gestartet werden: device busy");
    }));
    EXPECT_EQ(missing.label("setUpError"),
              QStringLiteral("Der Rekorder konnte nicht gestartet werden: es ist kein Rekorder verfügbar"));
    EXPECT_EQ(shown.button("stop")->text(), QStringLiteral("Stoppen und speichern"));
    shown.screen->show();
    shoot(*shown.screen, QStringLiteral("note_capture_de"));
    shown.button("record")->click();
    shoot(*shown.screen, QStringLiteral("note_capture_de_recording"));
    // Ends the recording made for the picture without keeping a note.
    shown.button("discard")->click();
  }
  ASSERT_TRUE(test::waitUntil([&] { return shown.button("record")->text() == QStringLiteral("Record"); }));
  EXPECT_EQ(failed.label("setUpError"), QStringLiteral("Could not start the recorder: device busy"));
  EXPECT_EQ(missing.label("setUpError"), QStringLiteral("Could not start the recorder: no recorder is available"));
}

// What the writer and the store say inside a translated sentence is in the same language.
TEST(ScreenNoteCaptureLanguage, WriterAndStoreFailuresAreTranslated) {
  test::TempHome home;
  German german;
  // A plain file stands where a folder is needed, so creating the folder fails whatever rights the
  // user has.
  QFile blocker(home.file(QStringLiteral("blocked")));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  WavWriter writer;
  EXPECT_FALSE(writer.open(home.file(QStringLiteral("blocked/note.wav"))));
  EXPECT_EQ(writer.error(), QStringLiteral("der Ordner %1 kann nicht erstellt werden").arg(blocker.fileName()));
  // Finishing after a failed open must keep the first reason. A writer that was never opened gives
  // a different one, as the next check shows.
  EXPECT_FALSE(writer.finish());
  EXPECT_EQ(writer.error(), QStringLiteral("der Ordner %1 kann nicht erstellt werden").arg(blocker.fileName()));
  WavWriter idle;
  EXPECT_FALSE(idle.finish());
  EXPECT_EQ(idle.error(), QStringLiteral("es wird nichts aufgenommen"));

  // The store's root is itself a file, so neither the audio folder nor the notes folder can be
  // made, and each has its own message.
  const NoteStore store(blocker.fileName());
  try {
    store.prepareAudioFile(QStringLiteral("n1"));
    ADD_FAILURE() << "no error";
  } catch (const NoteError& e) {
    EXPECT_EQ(e.message(),
              QStringLiteral("Der Ordner für %1 konnte nicht erstellt werden").arg(store.audioFileFor("n1")));
  }
  Note note;
  note.id = QStringLiteral("n1");
  try {
    store.write(note);
    ADD_FAILURE() << "no error";
  } catch (const NoteError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Der Notizenordner %1 konnte nicht erstellt werden").arg(store.notesDir()));
  }
}

TEST(ScreenNoteCaptureFlow, DeniedThenRecordingThenDiscard) {
  test::TempHome home;
  test::ScriptedRecorder* recorder = nullptr;
  Shown shown(scripted(recorder));
  ASSERT_TRUE(recorder);
  // Set after the screen was built, so the click has to ask for permission itself and not rely on
  // an earlier answer.
  recorder->permission = false;
  shown.button("record")->click();
  EXPECT_EQ(shown.screen->controller()->state(), CaptureState::Denied);
  // The screen is never shown here, so isVisible would be false for every widget in it. isHidden
  // tells only whether the widget itself was hidden.
  EXPECT_FALSE(shown.screen->findChild<QLabel*>(QStringLiteral("permission"))->isHidden());

  recorder->permission = true;
  shown.button("record")->click();
  ASSERT_EQ(shown.screen->controller()->state(), CaptureState::Recording);
  EXPECT_TRUE(shown.button("record")->isHidden());
  EXPECT_FALSE(shown.button("stop")->isHidden());
  EXPECT_EQ(shown.label("transcript"), QStringLiteral("Recording. The transcript is made when you stop."));

  shown.button("discard")->click();
  EXPECT_TRUE(shown.closed);
  // A note is written when recording starts, so an empty list means that discarding removed it.
  EXPECT_TRUE(documents().list().isEmpty());
}

TEST(ScreenNoteCaptureFlow, AFileThatStopsTakingSamplesEndsTheRecordingWithAMessage) {
  test::TempHome home;
  test::ScriptedRecorder* recorder = nullptr;
  Shown shown(scripted(recorder));
  shown.button("record")->click();
  ASSERT_EQ(shown.screen->controller()->state(), CaptureState::Recording);
  // A write error has to end the recording much as a stop does: the note is saved with the audio
  // so far, the screen closes and the reason is given in a notice.
  recorder->failWriting(QStringLiteral("No space left on device"));
  ASSERT_TRUE(test::waitUntil([&] { return shown.closed; }));
  ASSERT_EQ(documents().list().size(), 1);
  EXPECT_TRUE(documents().list()[0].audioPath) << "what was recorded is kept";
  ASSERT_FALSE(shown.notices.isEmpty());
  EXPECT_EQ(shown.notices[0].first, QStringLiteral("Could not save the recording: No space left on device"));
}

TEST(ScreenNoteCaptureFlow, TheTimeLimitStopsSavesAndTranscribes) {
  test::TempHome home;
  test::ScriptedRecorder* recorder = nullptr;
  CaptureServices services = scripted(recorder);
  services.maxMinutes = [] { return 0; };  // reached as soon as the recording starts
  services.resolveModel = []() -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("whisper-tiny"); };
  services.transcribe = [](QString) -> QCoro::Task<CaptureTranscript> {
    // Four words in one segment are short enough to become the whole title.
    co_return CaptureTranscript{{{0, QStringLiteral("Buy more coffee filters")}}, QStringLiteral("whisper-tiny")};
  };
  services.logRecorded = [](qint64, const QString&) {};
  Shown shown(services);
  shown.button("record")->click();
  // Nobody presses stop: the limit alone has to end, save and transcribe the recording.
  ASSERT_TRUE(test::waitUntil([&] { return shown.closed; }));
  const QList<Note> notes = documents().list();
  ASSERT_EQ(notes.size(), 1);
  EXPECT_EQ(notes[0].title, QStringLiteral("Buy more coffee filters"));
  EXPECT_EQ(notes[0].engineId, QStringLiteral("whisper-tiny"));
  EXPECT_TRUE(shown.notices.isEmpty());
}

using ScreenNoteCaptureRecording = test::PulseRecordingTest;

TEST_F(ScreenNoteCaptureRecording, TwoSecondsFromTheMicrophoneBecomeANote) {
  test::TempHome home;
  rig->feed(test::sineSamples(440, 0.5, 1.0), /*loop=*/true);
  QStringList logged;
  // Only the logging is replaced, so the screen makes its own recorder, which the cast below
  // relies on.
  CaptureServices services;
  services.logRecorded = [&](qint64, const QString& outcome) { logged << outcome; };
  Shown shown(services);
  shown.button("record")->click();
  ASSERT_EQ(shown.screen->controller()->state(), CaptureState::Recording);
  auto* recorder = qobject_cast<RecordRecorder*>(shown.screen->recorder());
  ASSERT_TRUE(recorder);
  // At 16000 samples a second of two bytes each, 64000 bytes are two seconds.
  ASSERT_TRUE(test::waitUntil([&] { return recorder->recordedBytes() >= 64000; }, 30000));
  // The level may be absent, which counts as 0 and fails. The bound leaves room below the 0.82 or
  // so that this tone gives.
  EXPECT_GT(shown.screen->findChild<VoiceWaveform*>(QStringLiteral("levelBar"))->level().value_or(0), 0.7);

  shown.button("stop")->click();
  ASSERT_TRUE(test::waitUntil([&] { return shown.closed; }));
  const QList<Note> notes = documents().list();
  ASSERT_EQ(notes.size(), 1);
  EXPECT_TRUE(notes[0].title.startsWith(QStringLiteral("Recording ")));
  EXPECT_EQ(notes[0].engineId, QStringLiteral("none"));
  // The duration follows the controller's clock and the WAV length its samples, so the two have
  // separate bounds.
  EXPECT_GE(notes[0].durationMs, 1000);
  ASSERT_TRUE(notes[0].audioPath);
  const auto wav = test::readWavFile(*notes[0].audioPath);
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->sampleRate, 16000u);
  EXPECT_EQ(wav->fileSize, 44 + wav->dataSize);
  EXPECT_GE(wav->seconds(), 2.0);
  EXPECT_LT(wav->seconds(), 4.0);

  // No speech model here: the person is told, for 8 seconds, what to download and its size.
  EXPECT_EQ(logged, QStringList{QStringLiteral("no_speech_model")});
  ASSERT_EQ(shown.notices.size(), 1);
  // The notice time is in milliseconds.
  EXPECT_EQ(shown.notices[0].second, 8000);
  EXPECT_TRUE(shown.notices[0].first.contains(QStringLiteral("Whisper base is 197 MB")))
      << shown.notices[0].first.toStdString();
}

// A downloaded speech model (the tiny random-weight Whisper fixture) transcribes the recording
// after the stop: what it hears is not checked, only that the file reached it.
TEST_F(ScreenNoteCaptureRecording, AfterTheStopTheDownloadedModelTranscribesTheFile) {
  test::TempHome home;
  AsrModelStore models(platform::AppPaths::documentsDir());
  const auto tiny = AsrCatalog::byId(QStringLiteral("whisper-tiny-en"));
  ASSERT_TRUE(tiny);
  ASSERT_TRUE(QDir().mkpath(models.dirFor(*tiny)));
  for (const char* name : {"tiny.en-encoder.int8.onnx", "tiny.en-decoder.int8.onnx", "tiny.en-tokens.txt"})
    ASSERT_TRUE(QFile::copy(QStringLiteral(CORVELLE_WHISPER_FIXTURE_DIR "/") + QLatin1String(name),
                            models.dirFor(*tiny) + QLatin1Char('/') + QLatin1String(name)));
  // Having the files in the right folder under the expected names is enough for a model to count
  // as downloaded.
  ASSERT_EQ(models.downloadedIds(), QStringList{QStringLiteral("whisper-tiny-en")});

  rig->feed(test::sineSamples(440, 0.5, 1.0), /*loop=*/true);
  QStringList logged;
  CaptureServices services;
  services.logRecorded = [&](qint64, const QString& outcome) { logged << outcome; };
  Shown shown(services);
  bool sawTranscribing = false;
  // The status is looked at on every change and again while waiting, as it may be up only briefly.
  QObject::connect(shown.screen->controller(), &CaptureController::changed,
                   [&] { sawTranscribing = sawTranscribing || shown.screen->statusText().has_value(); });
  shown.button("record")->click();
  auto* recorder = qobject_cast<RecordRecorder*>(shown.screen->recorder());
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(test::waitUntil([&] { return recorder->recordedBytes() >= 32000; }, 30000));
  shown.button("stop")->click();
  // The model really runs here, so the wait is far longer than for a scripted transcript.
  ASSERT_TRUE(test::waitUntil(
      [&] {
        sawTranscribing = sawTranscribing || shown.screen->statusText().has_value();
        return shown.closed;
      },
      120000));

  EXPECT_TRUE(sawTranscribing);
  EXPECT_TRUE(shown.notices.isEmpty());
  ASSERT_EQ(logged.size(), 1);
  const QList<Note> notes = documents().list();
  ASSERT_EQ(notes.size(), 1);
  // Random weights may yield words or none, so both outcomes are accepted, each with its matching
  // engine. Any other outcome, such as a missing model, fails in the else branch.
  if (logged[0] == QStringLiteral("transcribed")) {
    EXPECT_EQ(notes[0].engineId, QStringLiteral("whisper-tiny-en"));
    EXPECT_FALSE(notes[0].segments.isEmpty());
  } else {
    EXPECT_EQ(logged[0], QStringLiteral("no_speech"));
    EXPECT_EQ(notes[0].engineId, QStringLiteral("none"));
  }
}

TEST_F(ScreenNoteCaptureRecording, ClosingTheScreenWhileRecordingSavesTheNote) {
  test::TempHome home;
  rig->feed(test::sineSamples(440, 0.5, 1.0), /*loop=*/true);
  Shown shown{CaptureServices{}};
  shown.button("record")->click();
  auto* recorder = qobject_cast<RecordRecorder*>(shown.screen->recorder());
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(test::waitUntil([&] { return recorder->recordedBytes() >= 16000; }, 30000));
  // Destroying the screen must finish the save before it returns, since the notes are read next
  // without waiting. The recorder pointer is no longer valid after this.
  shown.screen.reset();

  const QList<Note> notes = documents().list();
  ASSERT_EQ(notes.size(), 1);
  ASSERT_TRUE(notes[0].audioPath);
  const auto wav = test::readWavFile(*notes[0].audioPath);
  ASSERT_TRUE(wav);
  // The 16000 bytes waited for above are half a second, and none of them may be lost.
  EXPECT_GE(wav->seconds(), 0.5);
  EXPECT_EQ(wav->fileSize, 44 + wav->dataSize);
}

}  // namespace
}  // namespace corvelle::app
