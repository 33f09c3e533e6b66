#include "common/temp_home.h"
#include "notes/capture/record_recorder.h"
#include "notes/capture/ui/screen_note_capture.h"
#include "platform/app_paths.h"
#include "pulse_fixture.h"
#include "scripted_recorder.h"
#include "wav_support.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>

namespace corvelle::app {
namespace {

NoteStore documents() { return NoteStore(platform::AppPaths::documentsDir()); }

// The screen with its close and notice hooks recorded.
struct Shown {
  std::unique_ptr<ScreenNoteCapture> screen;
  bool closed = false;
  QList<std::pair<QString, int>> notices;

  explicit Shown(CaptureServices services) : screen(std::make_unique<ScreenNoteCapture>(std::move(services))) {
    screen->closeScreen = [this] { closed = true; };
    screen->notice = [this](const QString& text, int ms) { notices.append({text, ms}); };
    screen->resize(480, 640);
  }
  QPushButton* button(const char* name) const { return screen->findChild<QPushButton*>(QString::fromLatin1(name)); }
  QString label(const char* name) const { return screen->findChild<QLabel*>(QString::fromLatin1(name))->text(); }
};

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
    EXPECT_EQ(shown.screen->controller(), nullptr);
  }
}

TEST(ScreenNoteCaptureFlow, DeniedThenRecordingThenDiscard) {
  test::TempHome home;
  test::ScriptedRecorder* recorder = nullptr;
  Shown shown(scripted(recorder));
  ASSERT_TRUE(recorder);
  recorder->permission = false;
  shown.button("record")->click();
  EXPECT_EQ(shown.screen->controller()->state(), CaptureState::Denied);
  EXPECT_FALSE(shown.screen->findChild<QLabel*>(QStringLiteral("permission"))->isHidden());

  recorder->permission = true;
  shown.button("record")->click();
  ASSERT_EQ(shown.screen->controller()->state(), CaptureState::Recording);
  EXPECT_TRUE(shown.button("record")->isHidden());
  EXPECT_FALSE(shown.button("stop")->isHidden());
  EXPECT_EQ(shown.label("transcript"), QStringLiteral("Recording. The transcript is made when you stop."));

  shown.button("discard")->click();
  EXPECT_TRUE(shown.closed);
  EXPECT_TRUE(documents().list().isEmpty());
}

TEST(ScreenNoteCaptureFlow, TheTimeLimitStopsSavesAndTranscribes) {
  test::TempHome home;
  test::ScriptedRecorder* recorder = nullptr;
  CaptureServices services = scripted(recorder);
  services.maxMinutes = [] { return 0; };  // reached as soon as the recording starts
  services.resolveModel = []() -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("whisper-tiny"); };
  services.transcribe = [](QString) -> QCoro::Task<CaptureTranscript> {
    co_return CaptureTranscript{{{0, QStringLiteral("Buy more coffee filters")}}, QStringLiteral("whisper-tiny")};
  };
  services.logRecorded = [](qint64, const QString&) {};
  Shown shown(services);
  shown.button("record")->click();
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
  CaptureServices services;
  services.logRecorded = [&](qint64, const QString& outcome) { logged << outcome; };
  Shown shown(services);
  shown.button("record")->click();
  ASSERT_EQ(shown.screen->controller()->state(), CaptureState::Recording);
  auto* recorder = qobject_cast<RecordRecorder*>(shown.screen->recorder());
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(test::waitUntil([&] { return recorder->recordedBytes() >= 64000; }, 30000));
  EXPECT_GT(shown.screen->findChild<QProgressBar*>(QStringLiteral("levelBar"))->value(), 700);

  shown.button("stop")->click();
  ASSERT_TRUE(test::waitUntil([&] { return shown.closed; }));
  const QList<Note> notes = documents().list();
  ASSERT_EQ(notes.size(), 1);
  EXPECT_TRUE(notes[0].title.startsWith(QStringLiteral("Recording ")));
  EXPECT_EQ(notes[0].engineId, QStringLiteral("none"));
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
  EXPECT_EQ(shown.notices[0].second, 8000);
  EXPECT_TRUE(shown.notices[0].first.contains(QStringLiteral("Whisper base is 197 MB")))
      << shown.notices[0].first.toStdString();
}

TEST_F(ScreenNoteCaptureRecording, ClosingTheScreenWhileRecordingSavesTheNote) {
  test::TempHome home;
  rig->feed(test::sineSamples(440, 0.5, 1.0), /*loop=*/true);
  Shown shown{CaptureServices{}};
  shown.button("record")->click();
  auto* recorder = qobject_cast<RecordRecorder*>(shown.screen->recorder());
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(test::waitUntil([&] { return recorder->recordedBytes() >= 16000; }, 30000));
  shown.screen.reset();

  const QList<Note> notes = documents().list();
  ASSERT_EQ(notes.size(), 1);
  ASSERT_TRUE(notes[0].audioPath);
  const auto wav = test::readWavFile(*notes[0].audioPath);
  ASSERT_TRUE(wav);
  EXPECT_GE(wav->seconds(), 0.5);
  EXPECT_EQ(wav->fileSize, 44 + wav->dataSize);
}

}  // namespace
}  // namespace corvelle::app
