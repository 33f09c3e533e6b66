// The app's synthesiser and recogniser on real engines: flite speaking into the private
// PulseAudio's null sink, and the recogniser hearing the pipe microphone through the tiny
// fixture Whisper model.
#include "app_services/lazy_library.h"
#include "app_services/media.h"
#include "characters/ui/screen_character_editor.h"
#include "conversation/voice_entry.h"
#include "notes/capture/wav_writer.h"
#include "notes/transcription/sherpa_library.h"
#include "startup/voice_wiring.h"
#include "voice/speech/local_speech_recognizer.h"
#include "voice/ui/tts_voice_picker_sheet.h"
#include "voice/voice_services.h"
#include "voice/worker/tts_voice_apply.h"
#include "voice/worker/tts_voice_quality.h"

#include "common/temp_home.h"
#include "platform/preferences.h"
#include "pulse_rig.h"

#include <QApplication>
#include <QFileInfo>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace corvelle::app {
namespace {

// The struct is filled by position: decoder, encoder, tokens. All three are plain strings, so a
// swapped pair would compile and only show when the model is loaded.
AsrModelFiles fixtureModel() {
  const QString dir = QStringLiteral(CORVELLE_WHISPER_FIXTURE_DIR);
  return {dir + "/tiny.en-decoder.int8.onnx", dir + "/tiny.en-encoder.int8.onnx", dir + "/tiny.en-tokens.txt"};
}

// Starts from the installed sources and replaces only the model lookup, so the library and the
// microphone path stay the real ones.
LocalSpeechRecognizer::Sources fixtureSources() {
  LocalSpeechRecognizer::Sources sources = LocalSpeechRecognizer::installed();
  sources.modelFiles = []() -> std::optional<AsrModelFiles> { return fixtureModel(); };
  return sources;
}

// Base for the tests that need sound. The rig is shared between them, so whatever a test plays
// into the microphone has to be stopped before the next one listens.
class WithPulse : public ::testing::Test {
 protected:
  // Skipping here keeps the test body from running, so the bodies may use rig without checking it.
  // TearDown still runs after a skip, which is why that one tests the pointer.
  void SetUp() override {
    std::string why;
    rig = test::PulseRig::shared(&why);
    if (!rig) GTEST_SKIP() << "no private PulseAudio: " << why;
  }
  void TearDown() override {
    if (rig) rig->stopFeeding();
  }
  // Borrowed from shared() and not deleted here.
  test::PulseRig* rig = nullptr;
};

// The rate follows 2x - 1 and is capped at 1, so 0.3 gives -0.4 and 2.0 gives 1. The pitch has two
// slopes around its neutral 1.0: below it 2x - 2 with a floor of -1, above it x - 1. So 0.75 gives
// -0.5 and 1.5 gives 0.5. A value that is not a number becomes the neutral 0 in both.
TEST(VoiceScales, RateAndPitchMapOntoQtsRange) {
  const struct {
    double in, rate, pitch;
  } cases[] = {{0.5, 0.0, -1.0}, {1.0, 1.0, 0.0},   {0.0, -1.0, -1.0}, {0.3, -0.4, -1.0},
               {2.0, 1.0, 1.0},  {0.75, 0.5, -0.5}, {1.5, 1.0, 0.5},   {NAN, 0.0, 0.0}};
  for (const auto& c : cases) {
    EXPECT_NEAR(MediaSpeech::qtRate(c.in), c.rate, 1e-9) << c.in;
    EXPECT_NEAR(MediaSpeech::qtPitch(c.in), c.pitch, 1e-9) << c.in;
  }
}

TEST_F(WithPulse, FliteSpeaksAcceptedTextAndReportsItsEnd) {
  test::TempHome home;
  MediaSpeech speech;
  ASSERT_TRUE(speech.available()) << speech.error().toStdString();
  const QVariantList maps = platformVoiceMaps(speech);
  ASSERT_FALSE(maps.isEmpty());
  for (const auto& v : parseVoices(maps)) EXPECT_EQ(v.tier, VoiceTier::standard) << v.name.toStdString();

  QList<MediaSpeech::State> states;
  QList<bool> ends;
  // Connected before the first speak, so that no state change or end can be missed.
  QObject::connect(&speech, &MediaSpeech::stateChanged, [&](MediaSpeech::State s) { states << s; });
  QObject::connect(&speech, &MediaSpeech::utteranceEnded, [&](bool spoken) { ends << spoken; });
  // Blank text is refused with 0 and must not report an end either, since no utterance was
  // started.
  EXPECT_EQ(speech.speak(QStringLiteral("   ")), 0);
  EXPECT_TRUE(ends.isEmpty());

  // The saved voice, rate, pitch and volume go on before speaking.
  auto& prefs = platform::Preferences::instance();
  const auto first = parseVoices(maps).first();
  prefs.setString(QStringLiteral("ttsVoiceName"), first.name);
  prefs.setString(QStringLiteral("ttsVoiceLocale"), first.locale);
  prefs.setDouble(QStringLiteral("ttsSpeechRate"), 0.9);
  applyPreferredVoice(speech, prefs);

  EXPECT_EQ(speech.speak(QStringLiteral("Hello.")), 1);
  ASSERT_TRUE(test::waitUntil([&] { return !ends.isEmpty(); }, 20000));
  EXPECT_EQ(ends, QList<bool>{true});
  EXPECT_TRUE(states.contains(MediaSpeech::State::Speaking));
  EXPECT_EQ(states.last(), MediaSpeech::State::Ready);
}

// Runs without the audio rig, as initialising does not need the microphone. The model and the
// library are taken away in turn, and only then is the real pair tried.
TEST(SpeechRecognizer, InitialisesOnlyWithTheLibraryAndAModel) {
  LocalSpeechRecognizer::Sources none = fixtureSources();
  none.modelFiles = []() -> std::optional<AsrModelFiles> { return std::nullopt; };
  EXPECT_FALSE(LocalSpeechRecognizer(none).initialize());
  LocalSpeechRecognizer::Sources noLibrary = fixtureSources();
  noLibrary.libraryPresent = []() { return false; };
  LocalSpeechRecognizer without(noLibrary);
  EXPECT_FALSE(without.initialize());
  // Listening has to refuse as well when initialising failed, rather than accept a callback that
  // would never be called.
  EXPECT_FALSE(without.listen({}, [](const QString&, bool) {}));

  // The rest needs the real library beside the app. Checking for the file first separates a
  // missing file from a failure to initialise.
  ASSERT_TRUE(QFileInfo::exists(lazy_library::appFolder() + "/" + sherpa_library::kFileName));
  int asked = 0;
  LocalSpeechRecognizer::Sources counted = fixtureSources();
  // Counts how often the model is looked up. A second initialize must succeed without asking
  // again, so the count stays at 1.
  counted.modelFiles = [&asked]() -> std::optional<AsrModelFiles> {
    ++asked;
    return fixtureModel();
  };
  LocalSpeechRecognizer ready(counted);
  EXPECT_TRUE(ready.initialize());
  EXPECT_TRUE(ready.initialize());
  EXPECT_EQ(asked, 1);
}

// Collects what the callbacks deliver. The optional keeps "no final result yet" apart from a final
// result with no words, which a pure tone may well give.
struct Heard {
  QList<double> levels;
  QStringList partials;
  std::optional<QString> final;
  // The test later allows at most 45 levels. At one per 100 ms that is 4.5 s, which leaves room
  // above the expected 2.8 s but stays well below the 8 s fed.
  qint64 finalAtLevel = -1;  // how many levels had come when the final came
};

TEST_F(WithPulse, RecogniserHearsTheMicrophoneAndEndsWhenSpeechEnds) {
  LocalSpeechRecognizer recognizer(fixtureSources());
  ASSERT_TRUE(recognizer.initialize());
  Heard heard;
  SpeechRecognizer::Options options;
  options.pauseForMs = 800;
  options.onSoundLevel = [&heard](double db) { heard.levels << db; };
  // A recording of two seconds of tone, then silence, played into the microphone.
  std::vector<std::int16_t> samples = test::sineSamples(220, 0.3, 2.0);
  // Appends 6 s of zeros at 16,000 samples a second, far more than the 800 ms pause, so the end
  // has to come from the silence and not from the recording running out.
  samples.resize(samples.size() + 16000 * 6, 0);
  QTemporaryDir dir;
  WavWriter wav;
  ASSERT_TRUE(wav.open(dir.filePath("fed.wav")));
  // The size is given in bytes, two for each 16-bit sample.
  ASSERT_TRUE(wav.write(reinterpret_cast<const char*>(samples.data()), qint64(samples.size() * 2)));
  const auto fed = wav.finish();
  ASSERT_TRUE(fed);
  ASSERT_TRUE(recognizer.listen(options, [&heard](const QString& words, bool final) {
    if (!final) return heard.partials.append(words);
    heard.final = words;
    heard.finalAtLevel = heard.levels.size();
  }));
  EXPECT_TRUE(recognizer.isListening());
  EXPECT_FALSE(recognizer.listen(options, [](const QString&, bool) {}));  // one at a time
  // Fed only after listen has succeeded, so the start of the tone is not played before anyone
  // hears it.
  ASSERT_TRUE(rig->feedWav(fed->toStdString(), false));
  ASSERT_TRUE(test::waitUntil([&] { return heard.final.has_value(); }, 30000));
  EXPECT_FALSE(recognizer.isListening());
  // A level every 100 ms: loud during the tone, silent after it.
  ASSERT_GE(heard.levels.size(), 25);
  EXPECT_TRUE(std::any_of(heard.levels.cbegin(), heard.levels.cend(), [](double db) { return db > -20.0; }));
  EXPECT_LT(heard.levels.last(), LocalSpeechRecognizer::kSpeechDbfs);
  for (double db : heard.levels) EXPECT_LE(db, 0.0);
  // It ended on the pause: about 2 s of tone and 0.8 s of quiet, not the 8 s fed.
  EXPECT_LE(heard.finalAtLevel, 45);
  const qsizetype count = heard.levels.size();
  // The condition never holds, so this is simply a wait of 500 ms, time enough for about five more
  // levels if the recogniser were still running.
  test::waitUntil([] { return false; }, 500);
  EXPECT_EQ(heard.levels.size(), count);  // nothing after the end
}

TEST_F(WithPulse, StopDeliversTheFinalResultAndListeningCanStartAgain) {
  LocalSpeechRecognizer recognizer(fixtureSources());
  int finals = 0;
  // No initialize call comes before this; listen has to take care of it by itself.
  ASSERT_TRUE(recognizer.listen({}, [&finals](const QString&, bool final) { finals += final ? 1 : 0; }));
  rig->feed(test::sineSamples(330, 0.3, 3.0), true);
  test::waitUntil([] { return false; }, 600);
  // Stopping ends the listening state at once, but the final result arrives later through the
  // callback, so the test has to wait for it.
  recognizer.stop();
  EXPECT_FALSE(recognizer.isListening());
  ASSERT_TRUE(test::waitUntil([&] { return finals == 1; }, 30000));
  int again = 0;
  ASSERT_TRUE(recognizer.listen({}, [&again](const QString&, bool final) { again += final ? 1 : 0; }));
  // Stopped straight after starting, with hardly any sound heard. Even so one final result must
  // come, and the first callback must not be called again.
  recognizer.stop();
  ASSERT_TRUE(test::waitUntil([&] { return again == 1; }, 30000));
  EXPECT_EQ(finals, 1);
}

TEST_F(WithPulse, StartUpWithoutASpeechModelSwitchesVoiceModeOff) {
  test::TempHome home;
  auto& prefs = platform::Preferences::instance();
  prefs.setBool(QStringLiteral("voiceModeEnabled"), true);
  // Static so that the lambda below can count without capturing anything, and set to 0 separately
  // because a static keeps its value if the test is repeated in one process.
  static int opened = 0;
  opened = 0;
  // Wraps the normal source, so the module still opens as usual while each opening is counted.
  media_module::source = [](QString* error) {
    ++opened;
    return media_module::shared(error);
  };
  voiceServices().voice = nullptr;  // as in a new process
  wireVoice();
  EXPECT_EQ(prefs.getBool(QStringLiteral("voiceModeEnabled")), false);
  ASSERT_NE(voiceServices().speech, nullptr);
  EXPECT_TRUE(bool(ScreenCharacterEditor::voicePicker()));
  // The audio module and the voice choice wait for the first use of the synthesiser.
  EXPECT_EQ(voiceServices().voice, nullptr);
  EXPECT_EQ(opened, 0);
  EXPECT_TRUE(bool(conversationVoiceHooks().beforeReadAloud));  // read-aloud speaks with the saved voice
  EXPECT_EQ(prefs.getBool(QStringLiteral("ttsVoiceAutoSelected")), std::nullopt);
  // The first request opens the module and makes the voice choice. The second one below must
  // return the same object, with the count still at 1.
  MediaSpeech* speech = voiceSynth();
  // Put back before the next ASSERT, which could leave the test early and hand the counting source
  // on to later tests.
  media_module::source = media_module::shared;
  ASSERT_NE(speech, nullptr);
  EXPECT_EQ(voiceSynth(), speech);
  EXPECT_EQ(opened, 1);
  // flite's voices are all standard: the one automatic choice ran and saved nothing.
  EXPECT_EQ(prefs.getBool(QStringLiteral("ttsVoiceAutoSelected")), true);
  EXPECT_EQ(prefs.getString(QStringLiteral("ttsVoiceName")), std::nullopt);
}

// Each engine voice speaks a reply of several sentences as one utterance, and is stopped in the
// middle of a long one after the voice was changed; the process lives and the engine speaks again.
TEST_F(WithPulse, EveryFliteVoiceSpeaksRepliesThroughAndStopsMidSentence) {
  test::TempHome home;
  MediaSpeech speech;
  ASSERT_TRUE(speech.available()) << speech.error().toStdString();
  QList<bool> ends;
  bool speaking = false;
  QObject::connect(&speech, &MediaSpeech::utteranceEnded, [&](bool spoken) { ends << spoken; });
  QObject::connect(&speech, &MediaSpeech::stateChanged,
                   [&](MediaSpeech::State s) { speaking = s == MediaSpeech::State::Speaking; });
  const QString reply = QStringLiteral("Hi there. How are you today? I am fine, thank you.");
  const QString longer =
      QStringLiteral("This sentence runs long enough to be stopped in the middle of it. ").repeated(4);
  // The same object serves every voice, so each round also shows that the engine survived a change
  // of voice after the stop in the round before.
  for (const auto& voice : speech.availableVoices()) {
    const std::string name = voice.name.toStdString();
    speech.setVoice(voice.name, voice.locale.name());
    speech.setSpeechRate(0.6);
    ends.clear();
    ASSERT_EQ(speech.speak(reply), 1) << name;
    ASSERT_TRUE(test::waitUntil([&] { return !ends.isEmpty(); }, 30000)) << name;
    // A little longer than the first end, so that a second end, as from sentences spoken
    // separately, would still be counted.
    test::waitUntil([] { return false; }, 200);
    EXPECT_EQ(ends.size(), 1) << name;  // the sentences are one utterance

    ends.clear();
    // Cleared so that the wait below can only be met by the new utterance.
    speaking = false;
    ASSERT_EQ(speech.speak(longer), 1) << name;
    ASSERT_TRUE(test::waitUntil([&] { return speaking; }, 20000)) << name;
    // Lets some sound play first, so that the stop falls inside the long text and not at its
    // start.
    test::waitUntil([] { return false; }, 400);
    speech.stop();
    test::waitUntil([] { return false; }, 400);
    // A stopped utterance also reports its end exactly once and with true, so that value does not
    // mean the text was spoken to its last word.
    EXPECT_EQ(ends, QList<bool>{true}) << name;
  }
  ends.clear();
  ASSERT_EQ(speech.speak(QStringLiteral("Hello again.")), 1);
  ASSERT_TRUE(test::waitUntil([&] { return !ends.isEmpty(); }, 20000));
  EXPECT_EQ(ends, QList<bool>{true});
}

// Searches all widgets because the editor does not hand out its sheet. Hidden ones are passed
// over, since a closed sheet may still exist for a while. The pointer is fetched anew for each use
// and is null when no picker is open.
TtsVoicePickerSheet* openPicker() {
  for (QWidget* w : QApplication::allWidgets())
    if (auto* sheet = qobject_cast<TtsVoicePickerSheet*>(w); sheet && sheet->isVisible()) return sheet;
  return nullptr;
}

TEST_F(WithPulse, TheCharacterEditorPicksWithTheVoicePicker) {
  test::TempHome home;
  // Has to come before the click, as this call sets the picker that the editor's button opens.
  wireVoice();
  const auto installed = parseVoices(platformVoiceMaps(*voiceSynth()));
  ASSERT_FALSE(installed.isEmpty());
  ScreenCharacterEditor editor(std::nullopt);
  editor.resize(600, 800);
  editor.show();
  editor.findChild<QPushButton*>(QStringLiteral("characterEditorVoice"))->click();
  ASSERT_TRUE(test::waitUntil([] { return openPicker() != nullptr; }));
  openPicker()->select(installed.first());
  // Waits for the sheet to go as well as for the voice to arrive. Otherwise the next search could
  // find the old sheet instead of the one opened by the second click.
  ASSERT_TRUE(test::waitUntil([&] { return editor.voice().has_value() && !openPicker(); }));
  EXPECT_EQ(editor.voice()->name, installed.first().name);
  EXPECT_EQ(editor.voice()->locale, installed.first().locale);
  EXPECT_EQ(editor.voice()->pitch, 1.0);
  // The character's choice is its own: the app's saved voice stays as it was.
  EXPECT_EQ(platform::Preferences::instance().getString(QStringLiteral("ttsVoiceName")), std::nullopt);
  // "Automatic" takes the voice away again.
  editor.findChild<QPushButton*>(QStringLiteral("characterEditorVoice"))->click();
  ASSERT_TRUE(test::waitUntil([] { return openPicker() != nullptr; }));
  openPicker()->select(std::nullopt);
  ASSERT_TRUE(test::waitUntil([&] { return !editor.voice().has_value() && !openPicker(); }));
}

}  // namespace
}  // namespace corvelle::app
