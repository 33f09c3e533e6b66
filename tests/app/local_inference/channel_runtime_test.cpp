// The plug-in runtimes against a plug-in the test plays on the real channels.

#include "common/await_result.h"
#include "common/temp_home.h"
#include "local_inference/runtimes/litert_runtime.h"
#include "local_inference/runtimes/lorrik_lm.h"
#include "platform/event_channel.h"
#include "platform/method_channel.h"

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::platform::EventChannel;
using corvelle::platform::EventSink;
using corvelle::platform::MethodCall;
using corvelle::platform::MethodChannel;
using corvelle::platform::MethodResponse;
using corvelle::platform::MethodResult;
using corvelle::platform::StreamHandler;
using corvelle::test::finish;
using corvelle::test::resultOf;

namespace {

// The LiteRT-LM plug-in as the test scripts it: what "initialize" answers, the events a
// stream sends (a text, or an error code after the texts), and every call it got.
struct ScriptedLorrik {
  // The channels carry the names the runtime's own wrapper uses, so its calls land in the handlers
  // set below. Method calls and stream events travel on separate channels.
  MethodChannel methods{QString::fromLatin1(LorrikLm::kMethods)};
  EventChannel stream{QString::fromLatin1(LorrikLm::kStream)};
  QList<MethodCall> calls;
  QString initializeError;
  QStringList pieces{QStringLiteral("Hel"), QStringLiteral("lo")};
  QString streamError;
  bool holdOpen = false;  // the stream never ends by itself
  int cancels = 0;

  // Each call is recorded before it is answered, so last() also finds calls that failed.
  // "initialize" and "sendMessage" have scripted answers. Anything else, "startStream" included,
  // succeeds with no value, and the text of a stream comes over the event channel instead.
  ScriptedLorrik() {
    methods.setMethodCallHandler([this](const MethodCall& call, MethodResult result) {
      calls.append(call);
      if (call.method == QLatin1String("initialize")) {
        if (!initializeError.isEmpty()) return result.error(initializeError, QString());
        return result.success(true);
      }
      if (call.method == QLatin1String("sendMessage")) {
        if (!streamError.isEmpty()) return result.error(streamError, QStringLiteral("engine gone"));
        // The one-piece reply is the stream's pieces joined, "Hel" and "lo" giving "Hello", so
        // both ways of asking can be checked against the same script.
        return result.success(pieces.join(QString()));
      }
      result.success();
    });
    stream.setStreamHandler(
        StreamHandler{[this](const QVariant&, const EventSink& sink) -> std::optional<MethodResponse> {
                        // All pieces are sent while the listener is being attached, before the
                        // stream ends or fails. An error wins over holdOpen; with holdOpen alone
                        // nothing follows the pieces, and only a cancel can finish the stream.
                        for (const QString& p : pieces) sink.success(p);
                        if (!streamError.isEmpty())
                          sink.error(streamError, QStringLiteral("engine gone"));
                        else if (!holdOpen)
                          sink.endOfStream();
                        return std::nullopt;
                      },
                      [this](const QVariant&) { ++cancels; }});
  }
  // Both handlers capture this object, so they are taken off before it goes; a later call on
  // either channel would otherwise reach a dead plug-in.
  ~ScriptedLorrik() {
    methods.setMethodCallHandler({});
    stream.setStreamHandler({});
  }
  // Searches from the newest call backwards, so a test can stream several times and look at the
  // latest arguments. A method that was never called gives an empty map, the same as a call
  // without arguments, so a check that a key is missing proves something only next to one that
  // finds a value.
  QVariantMap last(const char* method) const {
    for (auto it = calls.crbegin(); it != calls.crend(); ++it) {
      if (it->method == QLatin1String(method)) return it->arguments.toMap();
    }
    return {};
  }
};

// Runs one stream to its end and returns the pieces that arrived. An InferenceError does not
// escape: its message goes to error, if given, and the pieces received before it are kept.
QStringList contents(LiteRTRuntime& runtime, const InferenceParams& params, const GenerationInputs& inputs,
                     QString* error = nullptr) {
  // Everything comes in as parameters because those are stored in the coroutine's frame, while
  // captures would stay in the closure object. The pointers refer to locals of the caller, which
  // waits in finish() until the coroutine is done.
  auto run = [](QCoro::AsyncGenerator<RuntimeStreamRecord> gen, QStringList* out, QString* error) -> QCoro::Task<> {
    try {
      qint64 expected = 0;
      auto it = co_await gen.begin();
      for (; it != gen.end(); co_await ++it) {
        // The running count must grow by one with each piece: 1 for "Hel", 2 for "lo".
        EXPECT_EQ((*it).cumulativeTokenCount, ++expected);
        out->append((*it).content);
      }
    } catch (const InferenceError& e) {
      if (error) *error = e.message();
    }
  };
  QStringList out;
  finish(run(runtime.inferStream(QStringLiteral("Hi"), params, inputs), &out, error));
  return out;
}

}  // namespace

TEST(LiteRTRuntime, LoadsWithItsOptionsAndPassesOnOnlyTheAllBackendsFailure) {
  corvelle::test::TempHome home;
  ScriptedLorrik plugin;
  LiteRTRuntime runtime;
  EXPECT_TRUE(runtime.isAvailableOnCurrentPlatform());
  EXPECT_TRUE(resultOf(runtime.loadModel(QStringLiteral("/m/gemma.litertlm"),
                                         RuntimeConfig{4096, 4, 0, {{QStringLiteral("supportsVision"), true}}})));
  // The whole map is compared, so an added key fails the test too. The one option given arrives as
  // true, the two not given are sent as false, and the three numbers of the config are not passed
  // on here.
  EXPECT_EQ(plugin.last("initialize"), (QVariantMap{{"modelPath", "/m/gemma.litertlm"},
                                                    {"backend", "gpu"},
                                                    {"supportsVision", true},
                                                    {"supportsAudio", false},
                                                    {"enableSpeculativeDecoding", false}}));

  plugin.initializeError = QStringLiteral("MODEL_NOT_FOUND");
  // This error code comes back as a plain false, while ALL_BACKENDS_FAILED below is thrown. The
  // earlier load had succeeded, so a failed load also leaves the runtime without a loaded model.
  EXPECT_FALSE(resultOf(runtime.loadModel(QStringLiteral("/m/x.litertlm"), RuntimeConfig{})));
  EXPECT_FALSE(runtime.isLoaded());
  plugin.initializeError = QStringLiteral("ALL_BACKENDS_FAILED");
  // Stays empty if nothing is thrown, and then the comparison below fails.
  QString error;
  try {
    (void)resultOf(runtime.loadModel(QStringLiteral("/m/x.litertlm"), RuntimeConfig{}));
  } catch (const InferenceError& e) {
    error = e.message();
  }
  // The plug-in gave no message: the runtime's own.
  EXPECT_EQ(error, QStringLiteral("LiteRT model failed to load on all backends"));
}

TEST(LiteRTRuntime, StreamsChunksWithOneKindOfMedia) {
  corvelle::test::TempHome home;
  ScriptedLorrik plugin;
  LiteRTRuntime runtime;
  ASSERT_TRUE(resultOf(runtime.loadModel(QStringLiteral("/m/gemma.litertlm"), RuntimeConfig{})));
  InferenceParams params;
  params.maxTokens = 32;
  params.topK = 7;

  EXPECT_EQ(contents(runtime, params, {}), (QStringList{"Hel", "lo"}));
  QVariantMap sent = plugin.last("startStream");
  EXPECT_EQ(sent.value("maxTokens").toLongLong(), 32);
  EXPECT_EQ(sent.value("topK").toLongLong(), 7);
  EXPECT_FALSE(sent.contains("images"));
  EXPECT_FALSE(sent.contains("audio"));

  GenerationInputs media;
  media.images = {QByteArray("png-1"), QByteArray("png-2")};
  (void)contents(runtime, params, media);
  EXPECT_EQ(plugin.last("startStream").value("images").toList().size(), 2);
  // The images are still set here. With both kinds present the audio is sent and the images are
  // left out.
  media.audio = {QByteArray("wav")};
  (void)contents(runtime, params, media);
  sent = plugin.last("startStream");
  EXPECT_EQ(sent.value("audio").toByteArray(), QByteArray("wav"));
  EXPECT_FALSE(sent.contains("images"));

  // This goes through "sendMessage" and not through the event stream.
  EXPECT_EQ(resultOf(runtime.complete(QStringLiteral("Hi"), params)).text, QStringLiteral("Hello"));
}

TEST(LiteRTRuntime, ALostEngineEndsTheStreamAndUnloads) {
  corvelle::test::TempHome home;
  ScriptedLorrik plugin;
  LiteRTRuntime runtime;
  ASSERT_TRUE(resultOf(runtime.loadModel(QStringLiteral("/m/gemma.litertlm"), RuntimeConfig{})));
  plugin.streamError = QStringLiteral("NOT_INITIALIZED");
  QString error;
  // The pieces before the failure arrive; the failure ends the stream as an error.
  EXPECT_EQ(contents(runtime, InferenceParams{}, {}, &error), (QStringList{"Hel", "lo"}));
  EXPECT_EQ(error, QStringLiteral("engine gone"));
  // Losing the engine also clears the loaded state, so the next stream fails with the runtime's
  // own message instead of the plug-in's "engine gone".
  EXPECT_FALSE(runtime.isLoaded());
  error.clear();
  (void)contents(runtime, InferenceParams{}, {}, &error);
  EXPECT_EQ(error, QStringLiteral("No model loaded in LiteRTRuntime"));
}

TEST(LiteRTRuntime, StopEndsTheStreamAndStopsListening) {
  corvelle::test::TempHome home;
  ScriptedLorrik plugin;
  plugin.holdOpen = true;
  LiteRTRuntime runtime;
  ASSERT_TRUE(resultOf(runtime.loadModel(QStringLiteral("/m/gemma.litertlm"), RuntimeConfig{})));
  // Stops from inside the loop, while the generator is still being read, which is how a caller
  // reacting to a piece would do it.
  auto firstThenStop = [](LiteRTRuntime& r) -> QCoro::Task<QStringList> {
    QStringList out;
    auto gen = r.inferStream(QStringLiteral("Hi"), InferenceParams{});
    auto it = co_await gen.begin();
    for (; it != gen.end(); co_await ++it) {
      out.append((*it).content);
      if (out.size() == 1) r.stop();
    }
    co_return out;
  };
  // Without the stop the stream would never end: the plug-in holds it open.
  const QStringList got = resultOf(firstThenStop(runtime), 10000);
  // The plug-in sends both pieces at once, so whether "lo" still gets through after the stop is
  // left open.
  EXPECT_FALSE(got.isEmpty());
  // The cancel may reach the plug-in after the stream has ended for the reader, so it is waited
  // for.
  EXPECT_TRUE(corvelle::test::waitUntil([&] { return plugin.cancels == 1; }));
}
