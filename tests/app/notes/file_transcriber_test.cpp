// The file transcriber: the speech-model path on the tiny Whisper fixture, the hand-over to the
// chat model, and the chat-model path through the facade on a LiteRT plug-in played by the test.

#include "notes/transcription/file_transcriber.h"
#include "notes/transcription/asr_catalog.h"
#include "notes/transcription/asr_model_store.h"
#include "notes/transcription/transcription_choice.h"

#include "asr_support.h"
#include "common/await_result.h"
#include "common/temp_home.h"
#include "tiny_model_facade.h"

#include "local_inference/local_inference.h"
#include "local_inference/runtimes/lorrik_lm.h"
#include "platform/event_channel.h"
#include "platform/method_channel.h"
#include "platform/preferences.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace corvelle::app;
using namespace corvelle::test::asr;
using corvelle::platform::EventChannel;
using corvelle::platform::EventSink;
using corvelle::platform::MethodCall;
using corvelle::platform::MethodChannel;
using corvelle::platform::MethodResponse;
using corvelle::platform::MethodResult;
using corvelle::platform::StreamHandler;
using corvelle::test::resultOf;

namespace {

// The LiteRT-LM plug-in as the test scripts it: it loads anything and streams `pieces`.
struct ScriptedLorrik {
  // The channels carry the names that LorrikLm defines, so its calls and its stream subscription
  // arrive at this object.
  MethodChannel methods{QString::fromLatin1(LorrikLm::kMethods)};
  EventChannel stream{QString::fromLatin1(LorrikLm::kStream)};
  QStringList pieces{QStringLiteral(" hello "), QStringLiteral("world ")};
  QList<QVariantMap> streams;  // the arguments of every startStream

  // Both handlers capture this, so the object must stay in place while they are set, and the
  // destructor clears them.
  ScriptedLorrik() {
    methods.setMethodCallHandler([this](const MethodCall& call, MethodResult result) {
      // Only the arguments are recorded here. The call itself gets an empty success below, and the
      // reply text comes from the stream handler.
      if (call.method == QLatin1String("startStream")) streams.append(call.arguments.toMap());
      if (call.method == QLatin1String("initialize")) return result.success(true);
      result.success();
    });
    stream.setStreamHandler(
        StreamHandler{[this](const QVariant&, const EventSink& sink) -> std::optional<MethodResponse> {
                        // The pieces and the end of the stream are sent before the listen call
                        // returns. They are read at that moment, so a test can change pieces
                        // between two requests.
                        for (const QString& p : pieces) sink.success(p);
                        sink.endOfStream();
                        return std::nullopt;
                      },
                      [](const QVariant&) {}});
  }
  ~ScriptedLorrik() {
    methods.setMethodCallHandler({});
    stream.setStreamHandler({});
  }
};

// Gives each test its own home and documents folder. The loaded model and the last engine are
// reached through static calls and would outlast a test, so SetUp resets both.
struct Transcriber : ::testing::Test {
  corvelle::test::TempHome home;
  QString documents;
  void SetUp() override {
    documents = home.file(QStringLiteral("documents"));
    corvelle::test::resetLocalInference();
    FileTranscriber::resetForTesting();
  }
  void TearDown() override {
    // A ScriptedLorrik local to the test body is already destroyed here, so this unload runs
    // without its handlers.
    corvelle::test::runTask(LocalInference::instance().unloadModel(), 60000);
    corvelle::test::resetLocalInference();
  }
  AsrModelStore store() const { return AsrModelStore(documents); }

  // The fixture model as the store keeps a downloaded one (8-bit files only).
  void installFixture(const AsrModel& model) {
    const QString dir = store().dirFor(model);
    QDir().mkpath(dir);
    const QString fixture = QStringLiteral(CORVELLE_WHISPER_FIXTURE_DIR);
    // A failed assertion leaves this helper but not the calling test. QFile::copy does not
    // overwrite, so a model can be installed once per home.
    for (const char* name : {"tiny.en-encoder.int8.onnx", "tiny.en-decoder.int8.onnx", "tiny.en-tokens.txt"}) {
      ASSERT_TRUE(
          QFile::copy(fixture + QLatin1Char('/') + QLatin1String(name), dir + QLatin1Char('/') + QLatin1String(name)));
    }
  }
  QString noiseWav(double seconds) {
    // At 16000 samples a second, 3 seconds make 48000 samples and 0.5 seconds make 8000. Noise is
    // used because the speech model returns segments for it, while silence gives none.
    QVector<float> samples(qint64(seconds * 16000));
    fillNoise(samples, 0, samples.size());
    const QString path = home.file(QStringLiteral("note.wav"));
    EXPECT_TRUE(writeFile(path, monoWav(samples, 16000)));
    return path;
  }
  // A LiteRT model whose name says it hears audio, loaded through the facade.
  void loadAudioChatModel() {
    // The file holds filler and no real model, so a ScriptedLorrik must already exist to answer
    // the load.
    const QString path = home.file(QStringLiteral("gemma-4n-e2b-notes.litertlm"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(1100000, 'm'));
    // Closing flushes the buffered bytes, so the loader sees the file at its full size.
    f.close();
    ASSERT_EQ(corvelle::test::loadIntoFacade(path, corvelle::test::tinyModelConfig(), 60000), std::nullopt);
    ASSERT_TRUE(FileTranscriber::chatModelAcceptsAudio());
  }
};

}  // namespace

TEST_F(Transcriber, ADownloadedSpeechModelTranscribesAndNamesItself) {
  const AsrModel tiny = *AsrCatalog::byId(QStringLiteral("whisper-tiny-en"));
  installFixture(tiny);
  // The store knows the model from the copied files alone; nothing was downloaded or registered.
  ASSERT_EQ(store().downloadedIds(), QStringList{tiny.id});
  const QString wav = noiseWav(3);
  const QList<NoteSegment> segments = resultOf(FileTranscriber::transcribeWith(store(), wav), 120000);
  ASSERT_FALSE(segments.isEmpty());
  // Noise has no predictable words, so the test checks that there are segments and where the first
  // starts, not their text.
  EXPECT_EQ(segments.first().startMs, 0);
  EXPECT_EQ(FileTranscriber::lastEngineId(), QStringLiteral("whisper-tiny-en"));
}

TEST_F(Transcriber, WithNoEngineNothingRunsAndTheLastEngineStays) {
  const QString wav = noiseWav(1);
  EXPECT_TRUE(resultOf(FileTranscriber::transcribeWith(store(), wav)).isEmpty());
  // With no speech model installed, the last engine reads as the id of the chat model.
  EXPECT_EQ(FileTranscriber::lastEngineId(), QStringLiteral("local_audio_model"));
  // A speech model that hears nothing in silence: the run goes on to the chat model, which is
  // not there either, so nothing comes back and the chat model is named as the last engine.
  const AsrModel tiny = *AsrCatalog::byId(QStringLiteral("whisper-tiny-en"));
  installFixture(tiny);
  const QString silent = home.file(QStringLiteral("silent.wav"));
  ASSERT_TRUE(writeFile(silent, monoWav(QVector<float>(3 * 16000, 0.0f), 16000)));
  // The noise run comes first and moves the last engine to whisper-tiny-en. The return to
  // local_audio_model below can then come only from the silent run.
  EXPECT_FALSE(resultOf(FileTranscriber::transcribeWith(store(), wav), 120000).isEmpty());
  EXPECT_EQ(FileTranscriber::lastEngineId(), QStringLiteral("whisper-tiny-en"));
  EXPECT_TRUE(resultOf(FileTranscriber::transcribeWith(store(), silent), 120000).isEmpty());
  EXPECT_EQ(FileTranscriber::lastEngineId(), QStringLiteral("local_audio_model"));
}

TEST_F(Transcriber, TheChatModelHearsTheFileAndAnswersOneSegment) {
  // Declared before the load, because the facade needs the plug-in's answers to load the filler
  // file.
  ScriptedLorrik plugin;
  loadAudioChatModel();
  EXPECT_EQ(FileTranscriber::loadedChatModelName(), QStringLiteral("gemma-4n-e2b-notes"));
  // The saved choice is called loaded_chat_model, while the engine reported after the run is
  // local_audio_model; the two ids are not interchangeable.
  TranscriptionChoice(corvelle::platform::Preferences::instance()).select(QStringLiteral("loaded_chat_model"));
  const QString wav = noiseWav(0.5);
  QFile f(wav);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray bytes = f.readAll();

  const QList<NoteSegment> segments = resultOf(FileTranscriber::transcribeWith(store(), wav));
  ASSERT_EQ(segments.size(), 1);
  EXPECT_EQ(segments[0].startMs, 0);
  // The pieces " hello " and "world " are joined first and then trimmed at both ends; the space
  // between the words comes from the first piece.
  EXPECT_EQ(segments[0].text, QStringLiteral("hello world"));
  EXPECT_EQ(FileTranscriber::lastEngineId(), QStringLiteral("local_audio_model"));
  ASSERT_FALSE(plugin.streams.isEmpty());
  // The model receives the whole file, header included, and not just the samples.
  EXPECT_EQ(plugin.streams.last().value(QStringLiteral("audio")).toByteArray(), bytes);
  EXPECT_TRUE(plugin.streams.last()
                  .value(QStringLiteral("prompt"))
                  .toString()
                  .contains(QStringLiteral(
                      "Transcribe this audio verbatim. Write only the words spoken, with no commentary, no summary and "
                      "no speaker labels. If there is no speech, reply with nothing at all.")));

  // A bare header, a missing file and a blank reply give nothing.
  const qsizetype asked = plugin.streams.size();
  const QString header = home.file(QStringLiteral("header.wav"));
  ASSERT_TRUE(writeFile(header, monoWav({}, 16000)));
  // 44 bytes is a header with no samples behind it.
  ASSERT_EQ(QFileInfo(header).size(), 44);
  EXPECT_TRUE(resultOf(FileTranscriber::transcribe(header)).isEmpty());
  EXPECT_TRUE(resultOf(FileTranscriber::transcribe(home.file(QStringLiteral("gone.wav")))).isEmpty());
  // The empty and the missing file are turned away before the model is asked, so the number of
  // streams has not moved.
  EXPECT_EQ(plugin.streams.size(), asked);
  // This case does reach the model, but the joined reply is blank after trimming and must not
  // become an empty segment.
  plugin.pieces = {QStringLiteral("  "), QStringLiteral("\n")};
  EXPECT_TRUE(resultOf(FileTranscriber::transcribe(wav)).isEmpty());
}
