// The engine choice, engine labels, the live-engine registry and the notes settings.

#include "notes/transcription/transcription_choice.h"
#include "notes/transcription/asr_catalog.h"
#include "notes/transcription/engine_labels.h"
#include "notes/transcription/file_transcriber.h"
#include "notes/transcription/transcription_engine.h"

#include "common/await_result.h"
#include "common/temp_home.h"

#include "cloud_services/remote_config_gate.h"
#include "platform/preferences.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::platform::Preferences;

// Checks how a transcription engine is chosen, how engine ids become labels, and how the notes
// settings arrive from remote configuration. The choice runs as a table: each row saves an id, or
// none, and asks for a decision from what the device could offer; the same stored preference then
// feeds FileTranscriber. The engine registry and the notes settings are shared by the whole
// process, so their tests reset them before use and again at the end.
TEST(TranscriptionChoiceTest, TheFirstRuleThatAppliesDecides) {
  corvelle::test::TempHome home;
  const QString chat = QStringLiteral("loaded_chat_model");
  struct Case {
    const char* name;
    // No value means that select is not called and the key stays absent, which is a different case
    // from a saved id whose model is gone.
    std::optional<QString> saved;
    bool audio;
    QStringList downloaded;
    std::optional<QString> expected;
  };
  // The rows fix the order of the rules: a saved id wins while it is usable, then a downloaded
  // model in catalogue order, then the chat model if it takes audio. With nothing saved, audio
  // true and tiny-en listed before base-en, the answer is base-en: the list's own order does not
  // count, and a download beats the chat model.
  const Case cases[] = {
      {"chat model saved and able", chat, true, {"whisper-base"}, chat},
      {"chat model saved but deaf", chat, false, {"whisper-tiny-en"}, QStringLiteral("whisper-tiny-en")},
      {"chat model saved, deaf, nothing downloaded", chat, false, {}, std::nullopt},
      {"saved model downloaded",
       QStringLiteral("whisper-tiny-en"),
       true,
       {"whisper-base", "whisper-tiny-en"},
       QStringLiteral("whisper-tiny-en")},
      {"saved model removed, base there",
       QStringLiteral("whisper-base-en"),
       false,
       {"whisper-base", "whisper-tiny-en"},
       QStringLiteral("whisper-base")},
      {"saved model removed, another there",
       QStringLiteral("whisper-base-en"),
       false,
       {"whisper-tiny-en"},
       QStringLiteral("whisper-tiny-en")},
      {"saved model removed, chat model able", QStringLiteral("whisper-base-en"), true, {}, chat},
      {"saved model removed, nothing", QStringLiteral("whisper-base-en"), false, {}, std::nullopt},
      {"nothing saved: catalogue order",
       std::nullopt,
       true,
       {"whisper-tiny-en", "whisper-base-en"},
       QStringLiteral("whisper-base-en")},
      {"nothing saved, only the chat model", std::nullopt, true, {}, chat},
      {"an unknown saved id",
       QStringLiteral("whisper-large"),
       false,
       {"whisper-base-en"},
       QStringLiteral("whisper-base-en")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one store, so a row that saves nothing would otherwise find the id left by
    // the row before it.
    Preferences::instance().remove(QLatin1String(TranscriptionChoice::kPreferenceKey));
    TranscriptionChoice choice(Preferences::instance());
    if (c.saved) choice.select(*c.saved);
    EXPECT_EQ(choice.selectedId(), c.saved);
    // Audio ability and downloads are passed in as arguments, so no row needs a model on disk.
    EXPECT_EQ(choice.resolve(c.audio, c.downloaded), c.expected);
  }
  // resolveModel reads the saved choice and asks the facade, which has no model here.
  TranscriptionChoice(Preferences::instance()).select(chat);
  EXPECT_FALSE(FileTranscriber::chatModelAcceptsAudio());
  EXPECT_EQ(FileTranscriber::loadedChatModelName(), std::nullopt);
  // The saved chat model cannot take audio here, so the one download passed in wins; with the
  // empty list below nothing is left to choose.
  EXPECT_EQ(FileTranscriber::resolveModel({QStringLiteral("whisper-base-en")}), QStringLiteral("whisper-base-en"));
  EXPECT_EQ(FileTranscriber::resolveModel({}), std::nullopt);
}

TEST(TranscriptionRegistryTest, LabelsAndTheLiveEngine) {
  corvelle::test::TempHome home;
  auto& registry = TranscriptionRegistry::instance();
  // Another test may have registered an engine, and the checks for an empty registry rest on this
  // reset.
  registry.resetForTesting();
  EXPECT_EQ(registry.select(), nullptr);
  EXPECT_TRUE(registry.available().isEmpty());
  // Without a registered engine the id comes back as its own label; once the engine is registered,
  // the table below expects a readable one for the same id.
  EXPECT_EQ(noteEngineLabel(QStringLiteral("platform_stt")), QStringLiteral("platform_stt"));

  registerPlatformSpeechEngine();
  registerPlatformSpeechEngine();  // replaces, never adds a second
  ASSERT_EQ(registry.available().size(), 1);
  ASSERT_NE(registry.select(), nullptr);
  EXPECT_EQ(registry.select()->id(), QStringLiteral("platform_stt"));
  // A Whisper model has a label but is no live engine, so the registry does not know it.
  EXPECT_EQ(registry.byId(QStringLiteral("whisper-base")), nullptr);

  // The last two rows are the fallback: an id that nothing knows, and an empty one, come back
  // unchanged.
  const std::pair<const char*, const char*> labels[] = {
      {"none", "Not transcribed"},
      {"local_audio_model", "Chat model"},
      {"whisper-base", "Whisper base (multilingual)"},
      {"whisper-base-en", "Whisper base (English only)"},
      {"whisper-tiny-en", "Whisper tiny (English only)"},
      {"platform_stt", "Device speech recognition"},
      {"sherpa-onnx-whisper-base", "sherpa-onnx-whisper-base"},
      {"", ""},
  };
  for (const auto& [id, label] : labels) {
    EXPECT_EQ(noteEngineLabel(QString::fromUtf8(id)), QString::fromUtf8(label)) << id;
  }
  registry.resetForTesting();
}

TEST(TranscriptionMessages, TheMissingModelMessageGivesTheRealSize) {
  corvelle::test::TempHome home;
  EXPECT_EQ(noTranscriptionModelMessage(),
            QStringLiteral("No transcription model is available yet, so this recording was saved without a transcript. "
                           "Download a speech model — Whisper base is 197 MB — or load a chat model that accepts "
                           "audio, then transcribe it again."));
}

TEST(NotesFeatureTest, RemoteSettingsAfterTheSharedFetch) {
  struct Case {
    const char* name;
    const char* document;  // nullptr: no override document
    bool enabled;
    int minutes;
  };
  // The last three rows must end at the values that held before the fetch, disabled and 60
  // minutes.
  const Case cases[] = {
      {"remote values", R"({"notes_enabled": true, "notes_max_duration_minutes": 30})", true, 30},
      {"unset", R"({})", false, 60},
      {"a length that is no number keeps the default", R"({"notes_max_duration_minutes": "soon"})", false, 60},
      {"unreadable document", "{not json", false, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    corvelle::test::TempHome home;
    // All three keep state between rows; without the resets a row could pass on the values fetched
    // by the one before.
    RemoteConfigGate::resetForTesting();
    RemoteConfig::instance().resetForTesting();
    NotesFeature::resetForTesting();
    QFile file(home.file(QStringLiteral("remote_config.json")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(c.document);
    // Closing flushes the document to disk, so the fetch below reads it whole.
    file.close();
    RemoteConfig::instance().setSourceUrl(QUrl::fromLocalFile(file.fileName()));
    // The document is already written and its address set, yet the defaults must hold until
    // refresh has run. In the first row that means false and 60 here, then true and 30 after it.
    EXPECT_FALSE(NotesFeature::enabled());
    EXPECT_EQ(NotesFeature::maxDurationMinutes(), 60);
    corvelle::test::finish(NotesFeature::refresh());
    EXPECT_EQ(NotesFeature::enabled(), c.enabled);
    EXPECT_EQ(NotesFeature::maxDurationMinutes(), c.minutes);
  }
  // The last row's settings would otherwise reach whichever test runs next.
  RemoteConfigGate::resetForTesting();
  RemoteConfig::instance().resetForTesting();
  NotesFeature::resetForTesting();
}
