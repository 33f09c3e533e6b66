// The MLX plug-in over its real channels, with a scripted MLX layer and tokenizer library.

#include "brisca_plugin.h"
#include "common/await_result.h"
#include "local_inference/runtimes/mlx_runtime.h"
#include "packages/plugin_channel_client.h"
#include "scripted_mlx.h"
#include "stop_cutter.h"
#include "tokenizer_bridge.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextBoundaryFinder>

#include <gtest/gtest.h>

using namespace corvelle;
using namespace corvelle::test;
using brisca::BriscaPlugin;
using platform::MethodResponse;

namespace {

// Calls and their answers travel on this channel, while the text and end marker of a stream arrive
// on the one below.
constexpr const char* kMethods = brisca::kMethodsChannel;
constexpr const char* kStream = brisca::kStreamChannel;

// Each test gets a new temporary model folder holding a minimal config.json, and a plug-in whose
// engine is wired to the script, the tokenizer and the hardware name kept here. The engine's
// lambdas capture this and the layer refers to script, so plugin is declared last: members are
// destroyed in reverse order, and the plug-in goes while what it uses still exists.
class Brisca : public ::testing::Test {
 protected:
  Brisca() {
    _folder = _dir.filePath(QStringLiteral("model"));
    QDir().mkpath(_folder);
    QFile config(QDir(_folder).filePath(QStringLiteral("config.json")));
    EXPECT_TRUE(config.open(QIODevice::WriteOnly));
    config.write("{}");
    upstream = std::make_shared<ScriptedUpstream>();
    upstream->ownTemplate = QStringLiteral("own");
    brisca::BriscaEngine engine;
    engine.layer = std::make_shared<ScriptedLayer>(script);
    // A load must ask for local files and strict checking. The folder is ignored and the shared
    // upstream handed back, so a test can change ownTemplate without building a new plug-in.
    engine.loadTokenizer = [this](const QString&, const brisca::UpstreamLoadOptions& options) {
      EXPECT_TRUE(options.localOnly && options.strict);
      return upstream;
    };
    // The member is read at the time of the call, so assigning hardware changes the machine for a
    // plug-in that already exists.
    engine.hardwareName = [this] { return hardware; };
    plugin = std::make_unique<BriscaPlugin>(std::move(engine));
  }

  MethodResponse load() { return call(kMethods, "initialize", QVariantMap{{"modelDir", _folder}}); }
  // The list is replaced without taking the script's lock, so call this while no generation is
  // reading it.
  void setItems(const QStringList& pieces) {
    script.items.clear();
    for (const QString& p : pieces) script.items.append(text(p));
  }
  // Everything one stream sends, to its end marker or error.
  QStringList stream(StreamListener& listener, const QVariantMap& arguments) {
    // Clearing first makes the result belong to this stream alone. The startStream call has to
    // describe as an empty string, that is, succeed without a value; the text itself comes over
    // the event channel.
    listener.clear();
    EXPECT_EQ(describe(call(kMethods, "startStream", arguments)), QString());
    EXPECT_TRUE(listener.waitForEnd());
    return listener.events();
  }

  QTemporaryDir _dir;
  QString _folder;
  MlxScript script;
  std::shared_ptr<ScriptedUpstream> upstream;
  QString hardware = QStringLiteral("arm64");
  std::unique_ptr<BriscaPlugin> plugin;
};

TEST_F(Brisca, InitializeTestsArgumentsThenMachineThenFolder) {
  // The expected message below repeats this path with its trailing slash, so the plug-in has to
  // echo the folder as it was given, not a tidied form.
  const QString noConfig = _dir.filePath(QStringLiteral("empty")) + QLatin1Char('/');
  QDir().mkpath(noConfig);
  // The first row has two faults, no arguments and an Intel machine, and the argument error must
  // win. The second passes a number as modelDir, which counts as missing and is not turned into
  // text. In the fourth, aarch64 is refused like x86_64, although it names the same processor
  // family as arm64.
  struct Case {
    QVariant arguments;
    const char* hardware;
    QString answer;
  } cases[] = {
      {QVariant(), "x86_64", "ERR INVALID_ARGS: modelDir is required"},
      {QVariantMap{{"modelDir", 5}}, "arm64", "ERR INVALID_ARGS: modelDir is required"},
      {QVariantMap{{"modelDir", _folder}}, "x86_64",
       "ERR UNSUPPORTED_HARDWARE: MLX inference requires Apple Silicon. Intel Macs are not supported."},
      {QVariantMap{{"modelDir", _folder}}, "aarch64",
       "ERR UNSUPPORTED_HARDWARE: MLX inference requires Apple Silicon. Intel Macs are not supported."},
      {QVariantMap{{"modelDir", noConfig}}, "arm64",
       "ERR MODEL_NOT_FOUND: config.json not found in model directory: " + noConfig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.arguments.toMap().value("modelDir").toString() + c.hardware).toStdString());
    // One plug-in serves all the rows, so the machine has to be asked for again at each
    // initialize; an answer remembered from the first row would fail the last one.
    hardware = QString::fromLatin1(c.hardware);
    EXPECT_EQ(describe(call(kMethods, "initialize", c.arguments)), c.answer);
  }
  // -1 is the script's starting value, which setCacheLimit overwrites.
  EXPECT_EQ(script.cacheLimit, -1) << "nothing was loaded, so no cache limit was set";

  // The last row left hardware at arm64, so the loads below get past the machine test. A row with
  // another machine at the end of the table would break them.
  script.loadFailure = QStringLiteral("no weights");
  const MethodResponse failed = load();
  EXPECT_EQ(describe(failed), "ERR MODEL_LOAD_FAILED: Failed to load MLX model: no weights");
  // The message goes into the error text, and the second argument the scripted layer gives to
  // MlxError comes back as the details.
  EXPECT_EQ(failed.errorDetails.toString(), "MlxError(no weights)");
  script.loadFailure.clear();
  EXPECT_TRUE(load().result.toBool());
  // The limit is in bytes: 512 x 1024 x 1024 = 536870912.
  EXPECT_EQ(script.cacheLimit, 536870912);
  EXPECT_EQ(script.loadedFolder, _folder);
}

TEST_F(Brisca, AnswersBeforeALoadAfterItAndAfterClose) {
  StreamListener listener(kStream);
  listener.listen();
  EXPECT_FALSE(call(kMethods, "isReady").result.toBool());
  // These calls carry no arguments either, so the missing model is reported ahead of the missing
  // prompt. An unknown method is answered as not implemented even with no model loaded.
  EXPECT_EQ(describe(call(kMethods, "sendMessage")), "ERR NOT_INITIALIZED: Model is not loaded");
  EXPECT_EQ(describe(call(kMethods, "startStream")), "ERR NOT_INITIALIZED: Model is not loaded");
  EXPECT_EQ(describe(call(kMethods, "loadAdapter")), "NOT_IMPLEMENTED");

  ASSERT_TRUE(load().result.toBool());
  EXPECT_TRUE(call(kMethods, "isReady").result.toBool());
  for (const char* method : {"sendMessage", "startStream"}) {
    SCOPED_TRACE(method);
    // A list is not a map, which gives a different error from a map whose prompt is not text.
    EXPECT_EQ(describe(call(kMethods, method, QVariantList{})), "ERR INVALID_ARGS: arguments map is required");
    EXPECT_EQ(describe(call(kMethods, method, QVariantMap{{"prompt", 3}})), "ERR INVALID_ARGS: prompt is required");
  }
  // Waiting gives a wrongly sent event time to arrive; without it the empty list would prove
  // little.
  settle();
  EXPECT_TRUE(listener.events().isEmpty()) << "a refused stream sends nothing";

  // "message" stands in for a missing or non-text "prompt"; "prompt" wins over it.
  setItems({"ok"});
  (void)call(kMethods, "sendMessage", QVariantMap{{"message", "m1"}});
  (void)call(kMethods, "sendMessage", QVariantMap{{"prompt", 7}, {"message", "m2"}});
  (void)call(kMethods, "sendMessage", QVariantMap{{"prompt", "p3"}, {"message", "m3"}, {"temperature", "hot"}});
  // The scripted tokenizer puts its template and a bar before the prompt, so "own|m2" shows that
  // the number 7 was passed over in favour of "message".
  EXPECT_EQ(script.prompts, (QStringList{"own|m1", "own|m2", "own|p3"}));
  // "hot" is not a number, so the default of 0.7 applies. If no temperature had reached the layer,
  // value_or(0) would make the comparison fail.
  EXPECT_FLOAT_EQ(script.lastTemperature.value_or(0), 0.7f);

  // A failed second load keeps the first model.
  script.loadFailure = QStringLiteral("broken");
  // The failure text stays set from here on, yet the stream below works, because it acts on
  // loading and not on generating.
  EXPECT_TRUE(load().isError());
  EXPECT_TRUE(call(kMethods, "isReady").result.toBool());
  EXPECT_EQ(stream(listener, {{"prompt", "hi"}}), (QStringList{"ok", "END"}));

  EXPECT_TRUE(call(kMethods, "close").isSuccess());
  EXPECT_FALSE(call(kMethods, "isReady").result.toBool());
}

// Runs the same pieces through a stream and a one-shot reply, since both have to cut at the same
// place. A new generation starts again at the first item, so the script needs no refill between
// the two.
TEST_F(Brisca, RepliesAreCutAtTheFirstStopString) {
  ASSERT_TRUE(load().result.toBool());
  StreamListener listener(kStream);
  listener.listen();
  // Text is held back because a stop string may still be arriving. "Hi" and " there" make 8
  // characters, fewer than the 13 held, so they come out as one event at the end and not as two.
  // With "<EOT>rest" nothing is left before the stop string, so the stream sends its end marker
  // and no empty text event.
  struct Case {
    QStringList pieces;
    QStringList events;
    QString answer;
  } cases[] = {
      // Split over two pieces, with text after it.
      {{"Hello <|im_", "end|> never"}, {"Hello ", "END"}, "Hello "},
      {{"<EOT>rest"}, {"END"}, ""},
      {{"Hi", " there"}, {"Hi there", "END"}, "Hi there"},
      // The list's order decides, not the position.
      {{"a<|end|>b<end_of_turn>c"}, {"a<|end|>b", "END"}, "a<|end|>b"},
      // Only the last 13 characters wait.
      {{"abcdefghijklmnopqrstuvwxyz"}, {"abcdefghijklm", "nopqrstuvwxyz", "END"}, "abcdefghijklmnopqrstuvwxyz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pieces.join('+').toStdString());
    setItems(c.pieces);
    EXPECT_EQ(stream(listener, {{"prompt", "q"}}), c.events);
    EXPECT_EQ(call(kMethods, "sendMessage", QVariantMap{{"prompt", "q"}}).result.toString(), c.answer);
  }
}

TEST_F(Brisca, AnEmojiIsHeldBackWhole) {
  ASSERT_TRUE(load().result.toBool());
  StreamListener listener(kStream);
  listener.listen();
  // A family emoji arriving one code point at a time, then twelve flags: fourteen characters
  // after the "x", far more than thirteen code units.
  QStringList pieces{"x"};
  // Three people joined by two zero-width joiners: five code points and eight UTF-16 units, but
  // one character. No single piece holds the whole emoji, so a cut after any of them but the last
  // would split it.
  for (const char32_t cp : {U'\U0001F468', U'\u200D', U'\U0001F469', U'\u200D', U'\U0001F467'})
    pieces.append(QString::fromUcs4(&cp, 1));
  // A flag is two regional indicators, four UTF-16 units. Twelve flags are 48 units but 12
  // characters, which tells a count of characters from a count of units.
  for (int i = 0; i < 12; ++i) pieces.append(QString::fromUtf8("\U0001F1EB\U0001F1F7"));
  pieces.append(QStringLiteral("y"));
  setItems(pieces);
  const QStringList events = stream(listener, {{"prompt", "q"}});
  ASSERT_GE(events.size(), 3);
  // Once the last flag is in, x, the family and twelve flags make 14 characters; 14 - 13 leaves
  // one to send, the x. The y then frees the family as a whole.
  EXPECT_EQ(events.first(), "x") << "the emoji waited whole with the flags";
  EXPECT_EQ(events.last(), "END");
  const QString whole = pieces.join(QString());
  // Joined without the end marker, the pieces must give back the whole reply, so no text was lost
  // or sent twice.
  EXPECT_EQ(events.mid(0, events.size() - 1).join(QString()), whole);
  // Every piece sent ends between two characters of the whole reply.
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, whole);
  // Counts UTF-16 units, the unit in which the boundary finder takes positions. The finder looks
  // at the whole reply, because a piece by itself would not show that its last character goes on
  // in the next one.
  qsizetype at = 0;
  for (const QString& e : events.mid(0, events.size() - 1)) {
    at += e.size();
    finder.setPosition(at);
    EXPECT_TRUE(finder.isAtBoundary()) << "a piece ends inside a character at " << at;
  }
  EXPECT_EQ(BriscaPlugin::holdBackLength(), 13);
  EXPECT_EQ(brisca::graphemeCount(QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467")), 1);
}

TEST_F(Brisca, TheItemLimitCountsEveryItem) {
  ASSERT_TRUE(load().result.toBool());
  StreamListener listener(kStream);
  listener.listen();
  // The info item comes first and has no text, so a limit that counted text pieces alone would
  // give other results in the table below.
  script.items = {info(), text("a"), text("b"), text("c")};
  // A limit of 3 reads info, a and b, which gives "ab". Limits of 0 and -5 still read one item, so
  // the count is compared after an item has been taken. Without a limit all four are read, and the
  // end of the items is not counted as a read.
  struct Case {
    QVariant maxTokens;
    int itemsRead;
    QStringList events;
  } cases[] = {
      {0, 1, {"END"}}, {-5, 1, {"END"}}, {1, 1, {"END"}}, {3, 3, {"ab", "END"}}, {QVariant(), 4, {"abc", "END"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxTokens.toString().toStdString());
    QVariantMap arguments{{"prompt", "q"}};
    // An invalid variant stands for leaving the key out, which is not the same as sending 0.
    if (c.maxTokens.isValid()) arguments.insert("maxTokens", c.maxTokens);
    // The counter runs on over generations, so it goes back to zero before the stream and again
    // before the one-shot reply.
    script.itemsRead = 0;
    EXPECT_EQ(stream(listener, arguments), c.events);
    EXPECT_EQ(script.itemsRead, c.itemsRead);
    script.itemsRead = 0;
    // The one-shot text has to equal the stream's events joined, without the end marker.
    EXPECT_EQ(call(kMethods, "sendMessage", arguments).result.toString(),
              c.events.mid(0, c.events.size() - 1).join(""));
    EXPECT_EQ(script.itemsRead, c.itemsRead);
  }
}

TEST_F(Brisca, EventsWaitForTheNextListenerAndAQuickResubscribeKeepsTheSink) {
  ASSERT_TRUE(load().result.toBool());
  setItems({"Hel", "lo"});
  StreamListener listener(kStream);
  EXPECT_TRUE(call(kMethods, "startStream", QVariantMap{{"prompt", "q"}}).isSuccess());
  // Two events are expected for two pieces: "Hel" and "lo" stay under the 13 characters held back
  // and leave as one "Hello", followed by the end marker.
  ASSERT_TRUE(waitUntil([&] { return plugin->waitingEventCount() == 2; }));
  EXPECT_TRUE(listener.events().isEmpty());
  listener.listen();
  EXPECT_TRUE(listener.waitForEnd());
  EXPECT_EQ(listener.events(), (QStringList{"Hello", "END"}));

  // Cancel then listen at once: the delayed removal of the cancel leaves the new sink.
  listener.cancel();
  listener.listen();
  // The wait has to outlast the delayed removal. If that removal took the new sink with it, the
  // next stream would send nothing and fail here.
  settle(120);
  EXPECT_EQ(stream(listener, {{"prompt", "q"}}), (QStringList{"Hello", "END"}));

  // Cancel alone: the sink goes after the delay and later events wait.
  listener.cancel();
  settle(120);
  // Empties the list so that the final check sees events sent after the cancel and none from
  // before it.
  listener.clear();
  EXPECT_TRUE(call(kMethods, "startStream", QVariantMap{{"prompt", "q"}}).isSuccess());
  ASSERT_TRUE(waitUntil([&] { return plugin->waitingEventCount() == 2; }));
  EXPECT_TRUE(listener.events().isEmpty());
}

TEST_F(Brisca, AReplacedStreamSendsNothingMore) {
  ASSERT_TRUE(load().result.toBool());
  StreamListener listener(kStream);
  listener.listen();
  setItems({"the first stream's long opening", " and its tail"});
  // Item 0 passes and the generation stops before item 1, so the first stream is certain to be
  // unfinished when the second one starts.
  script.gateAt = 1;
  EXPECT_TRUE(call(kMethods, "startStream", QVariantMap{{"prompt", "one"}}).isSuccess());
  ASSERT_TRUE(listener.waitForEvents(1));
  // The first item has 31 characters; 31 - 13 = 18 may go, which is exactly "the first stream's".
  const QStringList first = listener.events();
  EXPECT_TRUE(call(kMethods, "startStream", QVariantMap{{"prompt", "two"}}).isSuccess());
  // The gate stays open from here, so the second stream also gets past item 1.
  script.openGate();
  ASSERT_TRUE(listener.waitForEnd());
  settle();
  // The first stream's held-back text and end marker never come; the second stream's do.
  EXPECT_EQ(first, QStringList{"the first stream's"});
  // The second stream repeats the 18 characters. Its second item brings the total to 44, so 44 -
  // 13 = 31 may be out and " long opening" follows; the last 13 come at the end.
  EXPECT_EQ(listener.events(),
            (QStringList{"the first stream's", "the first stream's", " long opening", " and its tail", "END"}));
  // A peak of one means the first generation was gone before the second was created.
  EXPECT_EQ(script.mostActive, 1);
}

TEST_F(Brisca, CloseDuringAStreamDropsWhatWaitsAndEndsItSilently) {
  ASSERT_TRUE(load().result.toBool());
  setItems({"the first stream's long opening", " and its tail"});
  script.gateAt = 1;
  StreamListener listener(kStream);
  EXPECT_TRUE(call(kMethods, "startStream", QVariantMap{{"prompt", "q"}}).isSuccess());
  // With no listener, the 18 characters that may go wait in the plug-in, while the generation
  // stands at the gate.
  ASSERT_TRUE(waitUntil([&] { return plugin->waitingEventCount() == 1; }));
  EXPECT_TRUE(call(kMethods, "close").isSuccess());
  EXPECT_EQ(plugin->waitingEventCount(), 0);
  EXPECT_FALSE(call(kMethods, "isReady").result.toBool());
  // The generation ends on its own time after close, so its count is polled, under the script's
  // lock. The listener joins after that, when anything still kept or sent late would reach it.
  ASSERT_TRUE(waitUntil([&] { return script.with([&] { return script.active == 0; }); }));
  listener.listen();
  settle();
  EXPECT_TRUE(listener.events().isEmpty());
}

TEST_F(Brisca, AOneShotReplyDuringAStreamWaitsItsTurn) {
  ASSERT_TRUE(load().result.toBool());
  StreamListener listener(kStream);
  listener.listen();
  // The first piece has 25 characters, more than the 13 held back, so an event arrives while the
  // gate is shut. A piece of 13 or fewer would leave waitForEvents below with nothing to see.
  setItems({"streamed text long enough", " to send"});
  script.gateAt = 1;
  EXPECT_TRUE(call(kMethods, "startStream", QVariantMap{{"prompt", "q"}}).isSuccess());
  ASSERT_TRUE(listener.waitForEvents(1));
  PendingCall oneShot(kMethods, "sendMessage", QVariantMap{{"prompt", "q"}});
  // The stream is still held at the gate, so an answer within this time would mean the one-shot
  // reply did not wait.
  settle(100);
  EXPECT_FALSE(oneShot.answered());
  script.openGate();
  EXPECT_EQ(oneShot.wait().result.toString(), "streamed text long enough to send");
  ASSERT_TRUE(listener.waitForEnd());
  // Joining the events leaves open how the text was divided, and shows that the one-shot reply put
  // nothing on the stream.
  EXPECT_EQ(listener.events().join(""), "streamed text long enough to sendEND");
  EXPECT_EQ(script.mostActive, 1) << "two generations ran at once on one handle";
}

TEST_F(Brisca, APrepareFailureGivesOneErrorAndNoEndMarker) {
  ASSERT_TRUE(load().result.toBool());
  StreamListener listener(kStream);
  listener.listen();
  // prepare() throws before a generation exists, so the stream fails without having sent any text.
  script.prepareFailure = QStringLiteral("bad input");
  EXPECT_EQ(stream(listener, {{"prompt", "q"}}),
            (QStringList{"ERR INFERENCE_ERROR: Streaming inference failed: bad input"}));
  // Leaves time for an end marker that should not come after the error.
  settle();
  EXPECT_EQ(listener.events().size(), 1);
  const MethodResponse oneShot = call(kMethods, "sendMessage", QVariantMap{{"prompt", "q"}});
  EXPECT_EQ(describe(oneShot), "ERR INFERENCE_ERROR: Inference failed: bad input");
  EXPECT_EQ(oneShot.errorDetails.toString(), "full text");
}

TEST_F(Brisca, DestroyingThePluginEndsItsStreamAndClosesItsChannels) {
  ASSERT_TRUE(load().result.toBool());
  setItems({"a long enough opening piece", "tail"});
  script.gateAt = 1;
  EXPECT_TRUE(call(kMethods, "startStream", QVariantMap{{"prompt", "q"}}).isSuccess());
  // Makes sure a generation is alive before the plug-in goes, so the destructor really has one to
  // end.
  ASSERT_TRUE(waitUntil([&] { return script.with([&] { return script.active == 1; }); }));
  plugin.reset();
  // Nothing opens the gate in this test, so a generation waiting there ends through cancel(). The
  // count must be 0 as soon as reset() returns, so the destructor has to wait for the generation
  // to be gone.
  EXPECT_EQ(script.active, 0);
  EXPECT_FALSE(platform::BinaryMessenger::instance().hasHandler(kMethods));
  EXPECT_FALSE(platform::BinaryMessenger::instance().hasHandler(kStream));
}

// Which template renders the prompt: the tokenizer's own, else the folder's file, else
// the built-in ChatML, byte for byte.
TEST_F(Brisca, ThePromptTemplateFallsBackFromTokenizerToFolderToChatMl) {
  const QString chatMl = QStringLiteral("<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n");
  // The first row has both sources and the tokenizer's own wins. In the last, the file starts with
  // the bytes FF FE, which are not valid UTF-8, so it counts as no template. The "jinja:" prefix
  // comes from the tokenizer overload that takes a template text, which shows which way the prompt
  // was rendered.
  struct Case {
    std::optional<QString> own;
    std::optional<QByteArray> file;
    QString prompt;
  } cases[] = {
      {QStringLiteral("own"), QByteArray("{{ folder }}"), "own|Hi"},
      {std::nullopt, QByteArray("{{ folder }}"), "jinja:{{ folder }}|Hi"},
      {std::nullopt, std::nullopt, chatMl},
      {std::nullopt, QByteArray("\xff\xfe{{ bad }}"), chatMl},
  };
  setItems({"ok"});
  const QString templateFile = QDir(_folder).filePath(QStringLiteral("chat_template.jinja"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt.toStdString());
    upstream->ownTemplate = c.own;
    // Removes the file of the row before, which would otherwise serve the row that has none.
    QFile::remove(templateFile);
    if (c.file) {
      QFile f(templateFile);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(*c.file);
    }
    ASSERT_TRUE(load().result.toBool());
    (void)call(kMethods, "sendMessage", QVariantMap{{"prompt", "Hi"}});
    // Prompts pile up over the rows, so the last one belongs to this row. value() gives an empty
    // string if none was recorded, which fails the check without reading out of range.
    EXPECT_EQ(script.prompts.value(script.prompts.size() - 1), c.prompt);
  }
  EXPECT_EQ(QString::fromLatin1(brisca::kBuiltInChatTemplate).size(), 199);
  EXPECT_EQ(
      brisca::renderBuiltInChatTemplate({{{"role", "system"}, {"content", "S"}}, {{"role", "user"}, {"content", "U"}}}),
      "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n");
  // Content that is not text throws and is not written out as "5".
  EXPECT_THROW(brisca::renderBuiltInChatTemplate({{{"role", "user"}, {"content", 5}}}), brisca::MlxError);
}

// The app's runtime on this plug-in: streams and replies through the real channels.
TEST_F(Brisca, TheAppsRuntimeLoadsStreamsAndReplies) {
  TempHome home;
  app::MlxRuntime runtime;
  ASSERT_TRUE(resultOf(runtime.loadModel(_folder, app::RuntimeConfig{})));
  // The stop string sits inside the second piece, so the app has to receive the text before it and
  // nothing of "ignored".
  setItems({"Hello", " from MLX<|im_end|>ignored"});
  app::InferenceParams params;
  // Well above the two scripted items, so the stop string ends the reply and not the limit.
  params.maxTokens = 64;
  // The lambda captures nothing and takes the parameters by value: a coroutine keeps its arguments
  // in its own frame, while captures live in the lambda object. The runtime is passed by reference
  // and outlives the awaited task.
  auto collect = [](app::MlxRuntime& r, app::InferenceParams p) -> QCoro::Task<QString> {
    QString out;
    auto gen = r.inferStream(QStringLiteral("Hi"), p);
    auto it = co_await gen.begin();
    for (; it != gen.end(); co_await ++it) out += (*it).content;
    co_return out;
  };
  EXPECT_EQ(resultOf(collect(runtime, params)), "Hello from MLX");
  EXPECT_EQ(resultOf(runtime.complete(QStringLiteral("Hi"), params)).text, "Hello from MLX");
  finish(runtime.unloadModel());
  EXPECT_FALSE(call(kMethods, "isReady").result.toBool());
}

// This platform's form: the machine is not Apple silicon, which the app's runtime passes on.
TEST(BriscaOnThisPlatform, InitializeAnswersUnsupportedHardware) {
  TempHome home;
  QTemporaryDir dir;
  // An empty config.json is enough to make the folder pass as a model folder, so the refusal below
  // comes from the machine.
  QFile config(dir.filePath(QStringLiteral("config.json")));
  ASSERT_TRUE(config.open(QIODevice::WriteOnly));
  config.close();
  // Built without a scripted engine, so the plug-in asks about the real machine.
  BriscaPlugin plugin;
  EXPECT_EQ(describe(call(kMethods, "initialize", QVariantMap{{"modelDir", dir.path()}})),
            "ERR UNSUPPORTED_HARDWARE: MLX inference requires Apple Silicon. Intel Macs are not supported.");
  app::MlxRuntime runtime;
  EXPECT_FALSE(runtime.isAvailableOnCurrentPlatform());
  // Stays empty if loadModel does not throw, and the comparison at the end then fails. The runtime
  // passes on the message without the error code before it.
  QString error;
  try {
    (void)resultOf(runtime.loadModel(dir.path(), app::RuntimeConfig{}));
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  }
  EXPECT_EQ(error, "MLX inference requires Apple Silicon. Intel Macs are not supported.");
}

}  // namespace
