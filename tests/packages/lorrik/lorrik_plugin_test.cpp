// The LiteRT-LM plug-in over its real channels, with a scripted library.

#include "lorrik_plugin.h"
#include "common/await_result.h"
#include "local_inference/runtimes/litert_runtime.h"
#include "packages/plugin_channel_client.h"
#include "scripted_litert.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace corvelle;
using namespace corvelle::test;
using lorrik::LorrikPlugin;
using platform::MethodResponse;

namespace {

constexpr const char* kMethods = lorrik::kMethodsChannel;
constexpr const char* kStream = lorrik::kStreamChannel;

// The plug-in's log lines, from any thread.
struct LogCapture {
  // Both are static because the handler below is a lambda turned into a plain function pointer, so
  // it can capture nothing and must reach its state without an object.
  static inline std::mutex lock;
  static inline QStringList lines;
  QtMessageHandler previous;
  LogCapture() {
    // Held until the new handler is in place and `previous` is set, so a message logged meanwhile
    // on another thread waits and lands in the emptied list.
    std::lock_guard g(lock);
    lines.clear();
    previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& message) {
      std::lock_guard g(lock);
      // Only lines with the plug-in's prefix are kept. Other messages are dropped, not passed to
      // the previous handler, for as long as a capture is alive.
      if (message.startsWith(QLatin1String("[Lorrik] "))) lines.append(message);
    });
  }
  // Puts back the handler that was found, so captures that overlap must end in reverse order. The
  // collected lines stay until the next capture clears them.
  ~LogCapture() { qInstallMessageHandler(previous); }
  static QStringList taken() {
    std::lock_guard g(lock);
    // Takes the lines and leaves an empty list in one step under the lock, so each line is
    // returned once and a second call shows only what was logged since.
    return std::exchange(lines, {});
  }
};

// Gives each test its own plug-in over a scripted library, with a model file that exists on disk,
// and talks to the plug-in through its channels. Nothing is loaded at the start: a test that needs
// an engine calls load() first. The test keeps its own share of the library, so it can read the
// library's counters even after the plug-in is gone.
class Lorrik : public ::testing::Test {
 protected:
  Lorrik() {
    modelPath = dir.filePath(QStringLiteral("gemma.litertlm"));
    QFile model(modelPath);
    // EXPECT, because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(model.open(QIODevice::WriteOnly));
    model.write("litertlm");
    lib = std::make_shared<ScriptedLiteRt>();
    plugin = std::make_unique<LorrikPlugin>(lib);
  }
  MethodResponse load(QVariantMap extra = {}) {
    // Inserted last, so it replaces any modelPath in the caller's arguments. The map is a copy,
    // and the caller's own stays as it was.
    extra.insert("modelPath", modelPath);
    return call(kMethods, "initialize", extra);
  }
  // Runs one stream to its end and returns its events. The listener must already be listening. It
  // is cleared first, so events of an earlier stream don't count. A stream that closes with an
  // error event passes the wait as well, which the error cases rely on.
  QStringList stream(StreamListener& listener, const QVariantMap& arguments) {
    listener.clear();
    EXPECT_TRUE(call(kMethods, "startStream", arguments).isSuccess());
    EXPECT_TRUE(listener.waitForEnd());
    return listener.events();
  }
  // The content of the last message the library got.
  QJsonValue lastContent() {
    // Needs at least one message sent, since back() on an empty list is undefined. The content is
    // a plain string for text alone and an array of parts when an image goes with it.
    const std::string message = lib->with([&] { return lib->sent.back().second; });
    return QJsonDocument::fromJson(QByteArray::fromStdString(message)).object().value("content");
  }

  // Members are destroyed in reverse order: the plug-in goes first, while the library, the model's
  // directory and the log handler are still there.
  LogCapture logs;
  QTemporaryDir dir;
  QString modelPath;
  std::shared_ptr<ScriptedLiteRt> lib;
  std::unique_ptr<LorrikPlugin> plugin;
};

TEST_F(Lorrik, AnswersItsMethodTable) {
  StreamListener listener(kStream);
  listener.listen();
  EXPECT_EQ(describe(call(kMethods, "getVersion")), "1.0.0");
  EXPECT_TRUE(call(kMethods, "isVisionSupported").result.toBool());
  EXPECT_FALSE(call(kMethods, "isReady").result.toBool());
  EXPECT_EQ(describe(call(kMethods, "summarize")), "NOT_IMPLEMENTED");
  for (const char* method :
       {"initializeWithTools", "sendMessageWithToolsStream", "addToolResult", "continueConversation"}) {
    const MethodResponse r = call(kMethods, method, QVariantMap{{"toolName", "x"}});
    EXPECT_EQ(r.errorCode, "LITERT_NOT_AVAILABLE") << method;
    EXPECT_FALSE(r.errorMessage.isEmpty());
  }
  // A list in place of a map is answered like a missing modelPath. Below, a prompt that is a
  // number is likewise answered as missing.
  EXPECT_EQ(describe(call(kMethods, "initialize", QVariantList{})), "ERR INVALID_ARGS: modelPath is required");
  const QString missing = dir.filePath("gone.litertlm");
  EXPECT_EQ(describe(call(kMethods, "initialize", QVariantMap{{"modelPath", missing}})),
            "ERR MODEL_NOT_FOUND: Model file not found (stale path after reinstall?): " + missing);
  EXPECT_EQ(describe(call(kMethods, "sendMessage", QVariantMap{{"prompt", 1}})),
            "ERR INVALID_ARGS: prompt is required");
  EXPECT_EQ(describe(call(kMethods, "startStream")), "ERR INVALID_ARGS: prompt is required");
  EXPECT_EQ(describe(call(kMethods, "sendMessage", QVariantMap{{"prompt", "hi"}})),
            "ERR NOT_INITIALIZED: Engine not initialized");
  // Without an engine startStream itself still succeeds, as stream() checks. The error arrives as
  // an event on the stream channel instead.
  EXPECT_EQ(stream(listener, {{"prompt", "hi"}}), QStringList{"ERR NOT_INITIALIZED: Engine not initialized"});
  // The answer follows the model file alone here: false without arguments or with a path that
  // doesn't exist, true for the file on disk, although no engine has been loaded yet.
  for (const auto& [arguments, answer] :
       std::vector<std::pair<QVariant, bool>>{{QVariant(), false},
                                              {QVariantMap{{"modelPath", missing}}, false},
                                              {QVariantMap{{"modelPath", modelPath}}, true}})
    EXPECT_EQ(call(kMethods, "hasSpeculativeDecodingSupport", arguments).result.toBool(), answer);

  ASSERT_TRUE(load().result.toBool());
  EXPECT_TRUE(call(kMethods, "isReady").result.toBool());
  // A missing file is refused before anything is torn down.
  EXPECT_TRUE(call(kMethods, "initialize", QVariantMap{{"modelPath", missing}}).isError());
  EXPECT_TRUE(call(kMethods, "isReady").result.toBool());
  EXPECT_TRUE(call(kMethods, "close").isSuccess());
  EXPECT_FALSE(call(kMethods, "isReady").result.toBool());
  // Closing must release the conversation as well as the engine, so both counts return to zero.
  EXPECT_EQ(lib->liveEngines, 0);
  EXPECT_EQ(lib->liveConversations, 0);
}

TEST_F(Lorrik, InitializeTriesTheBackendThenTheCpu) {
  using Attempts = std::vector<std::tuple<std::string, std::string, bool>>;
  // `failing` names the backends whose engine can't be made, and `failConversations` is how many
  // conversations fail first. Each attempt is the backend, the vision backend and the speculative
  // flag, in the order tried. A request for "npu" or a backend of the wrong type starts on the
  // GPU, and a request for the CPU has nothing to fall back on. Vision runs on the CPU whichever
  // backend is tried, and "yes" doesn't turn it on because it is not a boolean.
  struct Case {
    QVariantMap arguments;
    std::set<std::string> failing;
    int failConversations;
    Attempts attempts;
    bool loaded;
    QStringList logs;
  } cases[] = {
      {{{"backend", "cpu"}}, {"cpu"}, 0, {{"cpu", "", false}}, false, {"[Lorrik] init failed on cpu: no cpu"}},
      {{{"backend", "npu"}},
       {"gpu"},
       0,
       {{"gpu", "", false}, {"cpu", "", false}},
       true,
       {"[Lorrik] init failed on gpu: no gpu"}},
      {{{"backend", 5}, {"supportsVision", "yes"}}, {}, 0, {{"gpu", "", false}}, true, {}},
      {{{"supportsVision", true}, {"enableSpeculativeDecoding", true}},
       {"gpu"},
       0,
       {{"gpu", "cpu", true}, {"cpu", "cpu", true}},
       true,
       {"[Lorrik] init failed on gpu: no gpu"}},
      // The engine was made but its first conversation was not: undone, then the CPU.
      {{},
       {},
       1,
       {{"gpu", "", false}, {"cpu", "", false}},
       true,
       {"[Lorrik] init failed on gpu: no memory for a conversation"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(QJsonDocument(QJsonObject::fromVariantMap(c.arguments)).toJson().toStdString());
    // All cases share one plug-in and library, so the record of attempts and the planned failures
    // are set afresh. The engine of the case before is left loaded on purpose.
    lib->with([&] {
      lib->attempts.clear();
      lib->failingBackends = c.failing;
      lib->failConversations = c.failConversations;
      return 0;
    });
    (void)LogCapture::taken();
    const MethodResponse r = load(c.arguments);
    Attempts attempts;
    for (const auto& a : lib->attempts) {
      attempts.emplace_back(a.backend, a.vision, a.speculative);
      EXPECT_EQ(QString::fromStdString(a.cacheDir), LorrikPlugin::currentCacheDir());
    }
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(LogCapture::taken(), c.logs);
    if (c.loaded) {
      EXPECT_TRUE(r.result.toBool());
      // One engine, not two: the engine left by the previous case, and in the last case the GPU
      // engine whose conversation failed, must both have been released.
      EXPECT_EQ(lib->liveEngines, 1);
      // No case passes sampler values, so each successful load must end with these defaults.
      EXPECT_EQ(plugin->currentSampler(), (lorrik::SamplerValues{40, 0.95, 0.7}));
    } else {
      EXPECT_EQ(describe(r),
                "ERR ALL_BACKENDS_FAILED: This model couldn't be loaded on your device. The GPU may not support all "
                "operations this model requires, and CPU fallback also failed. Try a smaller model built for mobile.");
      EXPECT_EQ(lib->liveEngines, 0);
      EXPECT_FALSE(call(kMethods, "isReady").result.toBool());
      EXPECT_EQ(describe(call(kMethods, "sendMessage", QVariantMap{{"prompt", "hi"}})),
                "ERR NOT_INITIALIZED: Engine not initialized");
    }
  }
}

TEST_F(Lorrik, ConversationsFollowTheRequestsSampler) {
  ASSERT_TRUE(load().result.toBool());
  const auto send = [](QVariantMap arguments) {
    arguments.insert("prompt", "hi");
    return describe(call(kMethods, "sendMessage", arguments));
  };
  // The number of the conversation that the last message went to. Conversations count from 1, and
  // load() makes the first.
  const auto lastConversation = [&] { return lib->with([&] { return lib->sent.back().first; }); };
  // Each reply leaves a fresh conversation with the same values behind it.
  EXPECT_EQ(send({}), "Hello there");
  // The first reply uses conversation 1 and leaves 2 behind it, and the second uses 2 and leaves
  // 3. With topK 20 the waiting 3 has the wrong values, so 4 is made and used, and 5 is left. The
  // next request has the same values and takes 5 directly.
  EXPECT_EQ(lastConversation(), 1);
  EXPECT_EQ(send({}), "Hello there");
  EXPECT_EQ(lastConversation(), 2);
  EXPECT_EQ(send({{"topK", 20}}), "Hello there");
  EXPECT_EQ(lastConversation(), 4);
  EXPECT_EQ(send({{"topK", 20}}), "Hello there");
  EXPECT_EQ(lastConversation(), 5);
  // Index 4 is the fifth conversation, the one made after a reply and not for a request. It must
  // carry the topK of that request and keep the default topP.
  EXPECT_EQ(lib->made[4].topK, 20);
  EXPECT_FLOAT_EQ(lib->made[4].topP, 0.95f);
  EXPECT_EQ(lib->made[4].seed, 0);

  // Values out of range make no conversation; the next request with the last values made
  // gets one again.
  (void)LogCapture::taken();
  EXPECT_EQ(send({{"topK", 0}}), "ERR NOT_INITIALIZED: Engine not initialized");
  ASSERT_EQ(LogCapture::taken().size(), 1);
  // The sampler still shows the last values that did give a conversation, not the refused 0. The
  // old conversation is gone all the same, so the plug-in is not ready.
  EXPECT_EQ(plugin->currentSampler()->topK, 20);
  EXPECT_FALSE(call(kMethods, "isReady").result.toBool());
  EXPECT_EQ(send({{"topK", 20}}), "Hello there");
  EXPECT_TRUE(call(kMethods, "isReady").result.toBool());

  // Only the first image goes with the prompt; no images leaves the text alone.
  (void)send({{"images", QVariantList{QByteArray("png1"), QByteArray("png2"), QByteArray("png3")}}});
  const QJsonArray parts = lastContent().toArray();
  // Three images were given but there are two parts: the first image as base64, then the text. The
  // order matters, as the checks below read the parts by position.
  ASSERT_EQ(parts.size(), 2);
  EXPECT_EQ(parts[0].toObject().value("blob").toString(), QString::fromLatin1(QByteArray("png1").toBase64()));
  EXPECT_EQ(parts[1].toObject().value("text").toString(), "hi");
  (void)send({{"images", QVariantList{}}});
  EXPECT_EQ(lastContent().toString(), "hi");
  (void)send({{"images", "png"}});
  // An `images` value that is not a list is ignored, and the prompt goes out as plain text.
  EXPECT_EQ(lastContent().toString(), "hi");
}

TEST_F(Lorrik, StreamsSendOnlyWhatIsNew) {
  ASSERT_TRUE(load().result.toBool());
  StreamListener listener(kStream);
  listener.listen();
  // A library may send the whole text so far in each chunk or only the new piece, and the listener
  // must see the same events for both. After "Hi", the chunk "Hi!" begins with the text before it,
  // so only "!" is sent; " you" does not, so it is sent whole.
  struct Case {
    QStringList chunks;
    std::string error;
    QStringList events;
  } cases[] = {
      {{"He", "Hello", "Hello there"}, "", {"He", "llo", " there", "END"}},
      {{"He", "llo", " there"}, "", {"He", "llo", " there", "END"}},
      // A chunk that repeats the one before sends nothing; one that merely begins with it is cut.
      {{"Hi", "Hi", "Hi!", " you"}, "", {"Hi", "!", " you", "END"}},
      {{"Hi"}, "gpu lost", {"Hi", "ERR STREAM_ERROR: gpu lost"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunks.join('|').toStdString());
    // Counted before the stream starts, so that the check at the end sees only the conversations
    // this stream caused.
    const size_t before = lib->with([&] {
      lib->chunks = c.chunks;
      lib->streamError = c.error;
      return lib->made.size();
    });
    EXPECT_EQ(stream(listener, {{"prompt", "q"}}), c.events);
    // Leaves time for a late event to arrive; without the pause, the size check would run too
    // early to notice one.
    settle();
    EXPECT_EQ(listener.events().size(), c.events.size()) << "nothing follows an end or an error";
    // A finished stream leaves a fresh conversation; a failed one keeps its own.
    EXPECT_EQ(lib->with([&] { return lib->made.size(); }), before + (c.error.empty() ? 1 : 0));
  }
}

TEST_F(Lorrik, AReplacedStreamSendsNothingMore) {
  ASSERT_TRUE(load().result.toBool());
  StreamListener listener(kStream);
  listener.listen();
  lib->chunks = {"one", "one two"};
  // Holds the reply before its second chunk, so stream "a" is known to be still running when "b"
  // is started.
  lib->gateAt = 1;
  EXPECT_TRUE(call(kMethods, "startStream", QVariantMap{{"prompt", "a"}}).isSuccess());
  ASSERT_TRUE(listener.waitForEvents(1));
  EXPECT_TRUE(call(kMethods, "startStream", QVariantMap{{"prompt", "b"}}).isSuccess());
  // Opened only after the second startStream has been answered, so "a" is already replaced when
  // its next chunk could come.
  lib->openGate();
  ASSERT_TRUE(listener.waitForEnd());
  settle();
  // The first "one" is from "a"; the rest is the whole of "b". Neither " two" nor "END" of the
  // replaced stream may show.
  EXPECT_EQ(listener.events(), (QStringList{"one", "one", " two", "END"}));
  EXPECT_EQ(lib->mostActive, 1);
}

TEST_F(Lorrik, CloseWaitsForTheStreamAndEmptiesWaitingEvents) {
  ASSERT_TRUE(load().result.toBool());
  lib->chunks = {"one", "one two"};
  lib->gateAt = 1;
  EXPECT_TRUE(call(kMethods, "startStream", QVariantMap{{"prompt", "a"}}).isSuccess());
  // No listener is attached in this test, so the first chunk is kept as a waiting event. The count
  // also shows that the stream has reached the gate.
  ASSERT_TRUE(waitUntil([&] { return plugin->waitingEventCount() == 1; }));
  // The gate is not opened here, so close has to end the held stream itself before it can answer.
  PendingCall close(kMethods, "close");
  EXPECT_TRUE(close.wait().isSuccess());
  // Read straight after the answer and before settle(), since a pause would hide a close that
  // answers too early.
  EXPECT_EQ(lib->with([&] { return lib->active; }), 0) << "close answered while the stream still ran";
  settle();
  EXPECT_EQ(plugin->waitingEventCount(), 0);
  EXPECT_EQ(lib->liveEngines, 0);
  EXPECT_EQ(lib->liveConversations, 0);
}

TEST_F(Lorrik, InitializeEndsARunningStreamBeforeItMakesAnEngine) {
  ASSERT_TRUE(load().result.toBool());
  StreamListener listener(kStream);
  listener.listen();
  lib->chunks = {"one", "one two"};
  lib->gateAt = 1;
  EXPECT_TRUE(call(kMethods, "startStream", QVariantMap{{"prompt", "a"}}).isSuccess());
  ASSERT_TRUE(listener.waitForEvents(1));
  ASSERT_TRUE(load().result.toBool());
  const QStringList log = lib->with([&] { return lib->log; });
  // The first entry is from the load at the top. The order of the rest is the rule: the stream
  // uses a conversation of the old engine, so it must end before that engine is deleted, and the
  // old engine goes before the new one is made.
  EXPECT_EQ(log, (QStringList{"create engine gpu", "stream ended", "delete engine", "create engine gpu"}));
  EXPECT_TRUE(call(kMethods, "isReady").result.toBool());
}

TEST_F(Lorrik, OneReplyAtATimeOnTheConversation) {
  ASSERT_TRUE(load().result.toBool());
  StreamListener listener(kStream);
  listener.listen();
  lib->gateAt = 1;
  // A one-shot reply first: a stream started meanwhile waits for it and does not cancel it.
  PendingCall oneShot(kMethods, "sendMessage", QVariantMap{{"prompt", "a"}});
  // Waits until the one-shot reply is running in the library; otherwise the stream could get there
  // first and the test would check another order.
  ASSERT_TRUE(waitUntil([&] { return lib->with([&] { return lib->active == 1; }); }));
  EXPECT_TRUE(call(kMethods, "startStream", QVariantMap{{"prompt", "b"}}).isSuccess());
  PendingCall second(kMethods, "sendMessage", QVariantMap{{"prompt", "c"}});
  // Time for a wrong cancel or an overlapping reply to show while the first reply is still held at
  // the gate.
  settle(100);
  EXPECT_FALSE(oneShot.answered());
  lib->openGate();
  EXPECT_EQ(describe(oneShot.wait()), "Hello there");
  EXPECT_EQ(describe(second.wait()), "Hello there");
  ASSERT_TRUE(listener.waitForEnd());
  EXPECT_EQ(listener.events(), (QStringList{"Hello", " there", "END"}));
  EXPECT_EQ(lib->mostActive, 1) << "two replies ran at once on one conversation";
  // Each reply had a conversation of its own.
  std::set<int> conversations;
  for (const auto& s : lib->sent) conversations.insert(s.first);
  EXPECT_EQ(conversations.size(), 3u);
}

TEST_F(Lorrik, DestroyingThePluginEndsItsStreamAndReleasesTheLibrary) {
  ASSERT_TRUE(load().result.toBool());
  lib->chunks = {"one", "one two"};
  lib->gateAt = 1;
  EXPECT_TRUE(call(kMethods, "startStream", QVariantMap{{"prompt", "a"}}).isSuccess());
  // The stream must be inside the library when the plug-in is destroyed, or the test would not
  // reach the case it is for.
  ASSERT_TRUE(waitUntil([&] { return lib->with([&] { return lib->active == 1; }); }));
  plugin.reset();
  // Destruction must have waited for the stream, so nothing is running as soon as reset() returns.
  // The channel must also have lost its handler, or a later call would reach a destroyed plug-in.
  EXPECT_EQ(lib->active, 0);
  EXPECT_EQ(lib->liveEngines, 0);
  EXPECT_EQ(lib->liveConversations, 0);
  EXPECT_FALSE(platform::BinaryMessenger::instance().hasHandler(kMethods));
}

// The app's runtime on this plug-in: a load, a stream with an image, a reply.
TEST_F(Lorrik, TheAppsRuntimeLoadsStreamsAndReplies) {
  TempHome home;
  app::LiteRTRuntime runtime;
  ASSERT_TRUE(resultOf(runtime.loadModel(modelPath, app::RuntimeConfig{})));
  app::InferenceParams params;
  params.maxTokens = 64;
  app::GenerationInputs inputs;
  inputs.images = {QByteArray("png")};
  // The lambda captures nothing, and the parameters and inputs are passed by value so that they
  // live in the coroutine's frame across its suspensions. The runtime is a reference and must
  // outlive the task, which it does because resultOf waits for the result here.
  auto collect = [](app::LiteRTRuntime& r, app::InferenceParams p, app::GenerationInputs i) -> QCoro::Task<QString> {
    QString out;
    auto gen = r.inferStream(QStringLiteral("Hi"), p, i);
    auto it = co_await gen.begin();
    // Both begin() and the increment are awaited, since each may have to wait for the next piece.
    // The pieces are joined, so text sent twice or left out would change the result.
    for (; it != gen.end(); co_await ++it) out += (*it).content;
    co_return out;
  };
  EXPECT_EQ(resultOf(collect(runtime, params, inputs)), "Hello there");
  EXPECT_EQ(lastContent().toArray().size(), 2);
  EXPECT_EQ(resultOf(runtime.complete(QStringLiteral("Hi"), params)).text, "Hello there");
}

// This platform's form: no engine can be made, so every backend fails, and the app's
// runtime passes the message on.
TEST(LorrikOnThisPlatform, InitializeAnswersAllBackendsFailed) {
  TempHome home;
  LogCapture logs;
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("m.litertlm"));
  QFile model(path);
  ASSERT_TRUE(model.open(QIODevice::WriteOnly));
  // An empty file is enough: the path only has to exist, so that the load gets past the
  // missing-file check and as far as the backends.
  model.close();
  // Made without a scripted library, so it uses the platform's own form.
  LorrikPlugin plugin;
  // The file exists, yet the answer is false, unlike with the scripted library: support depends on
  // the library as well as on the file.
  EXPECT_FALSE(call(kMethods, "hasSpeculativeDecodingSupport", QVariantMap{{"modelPath", path}}).result.toBool());
  app::LiteRTRuntime runtime;
  // Stays empty if loadModel doesn't throw, and the check on its beginning then fails, so a load
  // that wrongly succeeds is noticed too.
  QString error;
  try {
    (void)resultOf(runtime.loadModel(path, app::RuntimeConfig{}));
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  }
  EXPECT_TRUE(error.startsWith("This model couldn't be loaded on your device.")) << error.toStdString();
  // The runtime's default configuration tries the GPU first and then the CPU, with one line logged
  // for each.
  EXPECT_EQ(LogCapture::taken(),
            (QStringList{"[Lorrik] init failed on gpu: LiteRT-LM engine creation is not available on this platform",
                         "[Lorrik] init failed on cpu: LiteRT-LM engine creation is not available on this platform"}));
  EXPECT_EQ(describe(call(kMethods, "sendMessage", QVariantMap{{"prompt", "hi"}})),
            "ERR NOT_INITIALIZED: Engine not initialized");
}

}  // namespace
