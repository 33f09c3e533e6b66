// The local inference facade end to end on a real tiny GGUF through libtamsel: load,
// stream, cancel, stops, grammar, log-probabilities, tokenize, embeddings, engine state
// per chat, failures; and the expert-streaming runtime.

#include "local_inference/local_inference.h"
#include "common/await_result.h"
#include "common/temp_home.h"
#include "l10n/localization.h"
#include "local_inference/decision/logprob_parser.h"
#include "local_inference/inference_manager.h"
#include "local_inference/runtimes/haldrin_runtime.h"
#include "local_inference/runtimes/runtime_registry.h"
#include "local_inference/runtimes/tamsel_runtime.h"
#include "platform/preferences.h"
#include "tamsel/binding/io/tamsel_io_embedding.h"
#include "tamsel/binding/io/tamsel_io_tokenize.h"
#include "tiny_model_facade.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::platform::Preferences;
using corvelle::test::finish;
using corvelle::test::resultOf;
using corvelle::test::runTask;
using corvelle::test::TempHome;

namespace {

// Given to the waits that load or generate; waits without it use the helper's own default.
constexpr int kTimeout = 60000;

// The file name matters: the facade's model id is expected to be this name without its extension.
QString modelPath() { return corvelle::test::tinyChatModel(QStringLiteral("corvelle-tiny-chat.gguf")); }

InferenceConfig tinyConfig() { return corvelle::test::tinyModelConfig(); }

// The model's weights are random, so its replies are random bytes, and a reply whose
// first byte is no UTF-8 decodes to nothing. This picks, once, a prompt whose greedy reply
// from the tiny model starts with enough valid text.
QString livelyPrompt();

// The facade, the registry and the preferences are process-wide, so each test starts from a reset
// and ends with the model unloaded. Tests call load() themselves, as some need a facade with no
// model.
class Facade : public ::testing::Test {
 protected:
  void SetUp() override {
    Preferences::setPrefix(QStringLiteral("ollama."));
    corvelle::test::resetLocalInference();
  }
  void TearDown() override {
    // Unloading comes before the registry is cleared, while the runtime that holds the model is
    // still registered.
    finish(LocalInference::instance().unloadModel());
    RuntimeRegistry::instance().clearForTesting();
  }

  // FAIL() only leaves this helper, so after a failed load the test body goes on and its own
  // checks fail as well. `states` has to outlive the call, which it does because finish() waits
  // for the load.
  void load(const InferenceConfig& config = tinyConfig(), QList<ModelLoadingState>* states = nullptr) {
    LoadModelOptions options;
    if (states) options.onProgress = [states](ModelLoadingState s, const QString&) { states->append(s); };
    try {
      finish(LocalInference::instance().loadModel(modelPath(), config, options), kTimeout);
    } catch (const InferenceError& e) {
      FAIL() << e.message().toStdString();
    }
  }

  // Streams and collects; stops after `stopAfter` records when given.
  QList<LocalStreamRecord> stream(const QString& prompt, qint64 maxTokens, int stopAfter = -1,
                                  std::optional<QString>* error = nullptr) {
    // The coroutine takes all it needs as parameters and captures nothing. Parameters live in the
    // coroutine frame across suspensions, while captures would live in the lambda object. The
    // references stay valid because runTask() waits for the end.
    auto run = [](QCoro::AsyncGenerator<LocalStreamRecord> gen, QList<LocalStreamRecord>& records, int stopAfter,
                  std::optional<QString>* error) -> QCoro::Task<> {
      try {
        auto it = co_await gen.begin();
        for (; it != gen.end(); co_await ++it) {
          records.append(*it);
          // Leaving the loop ends the coroutine and destroys the generator, which is how a test
          // drops a stream half way. The count is checked after the append, so the record that
          // reaches the limit is kept; -1 reads to the end.
          if (stopAfter >= 0 && records.size() >= stopAfter) break;
        }
      } catch (const InferenceError& e) {
        // An error ends the stream but keeps the records that came before it. A caller that passes
        // no `error` sees only those records.
        if (error) *error = e.message();
      }
    };
    QList<LocalStreamRecord> records;
    EXPECT_TRUE(runTask(
        run(LocalInference::instance().completeStream(prompt, maxTokens, 0.0), records, stopAfter, error), kTimeout));
    return records;
  }

  // The comparison cannot tell an untouched temperature from one set to the default value; both
  // become greedy. Greedy replies are repeatable, which the comparisons between runs depend on.
  QString complete(const QString& prompt, CompleteOptions options, qint64 maxTokens = 16) {
    // Greedy unless the case asks for another temperature.
    if (options.temperature == CompleteOptions().temperature) options.temperature = 0.0;
    return resultOf(LocalInference::instance().complete(prompt, maxTokens, options), kTimeout);
  }

  // Members are built before SetUp() runs, so the temporary home is in place before the first
  // preference is touched.
  TempHome home;
};

// Reads a runtime's own stream to its end, without the facade. Unlike stream() above it catches
// nothing, so an InferenceError reaches the caller, and the failure tests rely on that.
QList<RuntimeStreamRecord> collectRecords(QCoro::AsyncGenerator<RuntimeStreamRecord> gen) {
  auto run = [](QCoro::AsyncGenerator<RuntimeStreamRecord> g) -> QCoro::Task<QList<RuntimeStreamRecord>> {
    QList<RuntimeStreamRecord> out;
    auto it = co_await g.begin();
    for (; it != g.end(); co_await ++it) out.append(*it);
    co_return out;
  };
  return resultOf(run(std::move(gen)));
}

// Needs a model loaded in the facade, so call it after load(). The choice is kept for the whole
// process, and later tests skip the search.
QString livelyPrompt() {
  static QString chosen;
  if (!chosen.isEmpty()) return chosen;
  const QStringList candidates = {
      "Once upon a time", "Hello", "Tell me a story", "abc", "The state of things", "Why?", "x", "12345",
      "Good morning",     "Zebra"};
  CompleteOptions greedy;
  greedy.temperature = 0.0;
  for (const QString& prompt : candidates) {
    const QString text = resultOf(LocalInference::instance().complete(prompt, 24, greedy));
    // Eight characters leave room for the stop-sequence test, which cuts two characters out of the
    // reply at position 4.
    if (text.size() >= 8) return chosen = prompt;
  }
  // The test is marked as failed but still gets a prompt to go on with. Nothing is cached on this
  // path, so the next call searches again.
  ADD_FAILURE() << "no prompt gives the tiny model a readable reply";
  return candidates.first();
}

QString joined(const QList<LocalStreamRecord>& records) {
  QString text;
  for (const auto& r : records) text += r.content;
  return text;
}

TEST_F(Facade, LoadsReportsProgressAndCapturesBackends) {
  QList<ModelLoadingState> states;
  load(tinyConfig(), &states);
  auto& facade = LocalInference::instance();
  EXPECT_TRUE(facade.isModelLoaded());
  EXPECT_EQ(facade.loadedModelId(), "corvelle-tiny-chat");
  EXPECT_EQ(facade.activeRuntime()->runtimeId(), "tamsel");
  EXPECT_EQ(facade.formatLabel(), "GGUF");
  EXPECT_EQ(facade.loadedContextSize(), 512);
  EXPECT_TRUE(InferenceManager::instance().localModelLoaded);
  // The exact list also proves that no state is reported twice and that Ready comes last.
  EXPECT_EQ(states, (QList{ModelLoadingState::Validating, ModelLoadingState::Loading, ModelLoadingState::WarmingUp,
                           ModelLoadingState::Ready}));
  EXPECT_FALSE(LocalInference::backendInfo().registeredBackends.isEmpty());
  EXPECT_TRUE(LocalInference::backendInfo().perfSummary.has_value());
  EXPECT_EQ(Preferences::instance().getStringList(QStringLiteral("tamsel_registered_backends")),
            LocalInference::backendInfo().registeredBackends);
  // The key must be gone once a load has ended; the failure test below checks the same after loads
  // that fail.
  EXPECT_FALSE(Preferences::instance().containsKey(QStringLiteral("inference_in_progress")));
}

TEST_F(Facade, StreamsPiecesThatJoinToTheCompletion) {
  load();
  const QString prompt = livelyPrompt();
  const auto records = stream(prompt, 24);
  ASSERT_FALSE(records.isEmpty());
  // Each piece counts the engine's tokens: one, or more when it completes a character.
  qint64 tokens = 0;
  // A piece can stand for several tokens, since the bytes of one character may be spread over
  // them. The sum of the counts, not the number of pieces, is therefore held against the limit of
  // 24.
  for (const auto& r : records) {
    EXPECT_FALSE(r.content.isEmpty());
    EXPECT_GE(r.tokenCount, 1);
    EXPECT_GT(r.promptTokens.value_or(0), 0);
    tokens += r.tokenCount;
  }
  EXPECT_LE(tokens, 24);
  // Both runs are greedy on the same prompt, so any difference would come from the streaming path,
  // such as a lost or repeated piece.
  EXPECT_EQ(joined(records), complete(prompt, {}, 24));

  // A prompt that opens a thinking block gets the marker once, first, counted as 0.
  const auto thinking = stream(prompt + QStringLiteral("<think>\n"), 4);
  ASSERT_GE(thinking.size(), 1);
  EXPECT_EQ(thinking[0].content, "<think>");
  EXPECT_EQ(thinking[0].tokenCount, 0);
  // A count of 0 marks the inserted marker alone, so exactly one such record also shows that the
  // marker is not repeated.
  EXPECT_EQ(std::count_if(thinking.begin(), thinking.end(), [](const auto& r) { return r.tokenCount == 0; }), 1);
}

TEST_F(Facade, MediaGoToTheEngineOnlyWithAProjector) {
  load();
  auto& facade = LocalInference::instance();
  const auto run = [&facade](CompleteStreamOptions options, std::optional<QString>* error) {
    QList<LocalStreamRecord> records;
    auto collectAll = [](QCoro::AsyncGenerator<LocalStreamRecord> gen, QList<LocalStreamRecord>& out,
                         std::optional<QString>* e) -> QCoro::Task<> {
      try {
        auto it = co_await gen.begin();
        for (; it != gen.end(); co_await ++it) out.append(*it);
      } catch (const InferenceError& err) {
        *e = err.message();
      }
    };
    EXPECT_TRUE(runTask(collectAll(facade.completeStream(livelyPrompt(), 6, 0.0, options), records, error), kTimeout));
    return records;
  };
  CompleteStreamOptions withImage;
  // These bytes are no image, so a normal reply shows that they were held back from the engine.
  withImage.images = {QByteArray("not really an image")};
  std::optional<QString> error;
  EXPECT_FALSE(run(withImage, &error).isEmpty()) << "without a projector the text alone is sent";
  EXPECT_FALSE(error);

  // A projector path attached later: the image now travels with the prompt, and the
  // engine's failure to open the projector ends the stream as an error.
  EXPECT_FALSE(facade.setLoadedMmprojPath(QStringLiteral("another-model"), QStringLiteral("/none/mmproj.gguf")));
  LocalInference::onMmprojDownloaded(*facade.loadedModelId(), QStringLiteral("/none/mmproj.gguf"));
  EXPECT_EQ(facade.loadedConfig()->mmprojPath, "/none/mmproj.gguf");
  EXPECT_TRUE(facade.activeRuntime()->capabilities().visionInput);
  CompleteStreamOptions both = withImage;
  both.audio = {QByteArray("RIFF")};
  error.reset();
  // The projector is opened before any text is made, so the stream holds no record, only the
  // error.
  EXPECT_TRUE(run(both, &error).isEmpty());
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->contains(QLatin1String("Failed to load projector"))) << error->toStdString();
}

// The first stream may run to 400 tokens but is dropped after two records. If the dropped run left
// its text in the engine's state, the second greedy reply would not begin with the same
// characters.
TEST_F(Facade, DroppingTheStreamCancelsAndTheEngineServesTheNext) {
  load();
  const auto partial = stream(livelyPrompt(), 400, 2);
  EXPECT_EQ(partial.size(), 2);
  const auto full = stream(livelyPrompt(), 6);
  EXPECT_FALSE(full.isEmpty());
  EXPECT_TRUE(joined(full).startsWith(joined(partial))) << "greedy text restarts from the same prompt";
}

TEST_F(Facade, StopSequencesGrammarAndLogprobs) {
  load();
  const QString prompt = livelyPrompt();
  const QString text = complete(prompt, {}, 24);
  ASSERT_GE(text.size(), 6);
  CompleteOptions stops;
  // The stop text is cut from the reply itself, so it is sure to occur. Random text may hold the
  // same two characters before position 4, so the expected reply comes from truncateAtStop() and
  // not from a fixed length.
  stops.stopSequences = QStringList{text.mid(4, 2)};
  EXPECT_EQ(complete(prompt, stops, 24), LocalInference::truncateAtStop(text, stops.stopSequences));

  CompleteOptions grammar;
  // The grammar ends after one letter, so the reply is a single character although 4 tokens are
  // allowed.
  grammar.grammar = QStringLiteral("root ::= \"T\" | \"N\"");
  grammar.temperature = 0.9;
  const QString letter = complete(prompt, grammar, 4);
  EXPECT_TRUE(letter == "T" || letter == "N") << letter.toStdString();

  CompleteOptions probs;
  probs.nProbs = 2;
  probs.probsCandidates = QStringLiteral("T,N");
  QString json;
  probs.onResponseJson = [&json](const QString& j) { json = j; };
  complete(prompt, probs, 1);
  const auto parsed = parseDecisionLogprobs(json);
  ASSERT_TRUE(parsed) << json.toStdString();
  EXPECT_TRUE(parsed->valueOf(QStringLiteral("T")) && parsed->valueOf(QStringLiteral("N")));
  ASSERT_TRUE(parsed->logZ);
  // The log of a total is greater than the log of any one part. With candidates at -1 and -2, for
  // example, the total is ln(0.368 + 0.135), about -0.69, which is above -1.
  EXPECT_GT(*parsed->logZ, *parsed->valueOf(QStringLiteral("T")));
}

// These workers open the model by its path, so the test never loads the facade.
TEST_F(Facade, TokenizeAndEmbedThroughTheirWorkers) {
  using corvelle::tamsel::tamselEmbedding;
  using corvelle::tamsel::tamselTokenize;
  const qint64 empty = resultOf(tamselTokenize({QString(), modelPath()}));
  const qint64 abc = resultOf(tamselTokenize({QStringLiteral("abc"), modelPath()}));
  const qint64 missing = resultOf(tamselTokenize({QStringLiteral("abc"), QStringLiteral("/nope.gguf")}));
  const auto vector = resultOf(tamselEmbedding(modelPath(), QStringLiteral("hello")));
  // The count for empty text is what the engine adds by itself. Taking it away leaves the tokens
  // of the text, here one for each of the three letters.
  EXPECT_EQ(abc - empty, 3);
  // A model that cannot be opened gives a negative count instead of an exception, while the
  // embedding call below gives an empty optional.
  EXPECT_LT(missing, 0);
  ASSERT_TRUE(vector);
  EXPECT_EQ(vector->size(), 128);
  corvelle::tamsel::tamselEmbeddingFree();
  EXPECT_FALSE(resultOf(tamselEmbedding(QStringLiteral("/nope.gguf"), QStringLiteral("x"))));
}

TEST_F(Facade, EngineStateIsSavedPerChatAndRestoredAfterTheNextLoad) {
  load();
  const QString prompt = livelyPrompt();
  const QString first = complete(prompt, {}, 8);
  finish(LocalInference::instance().saveKvSessionToDisk(QStringLiteral("chat-1")));
  const QString file = QDir(home.path()).filePath(QStringLiteral("llm_kv_sessions/chat-1.llmstate"));
  EXPECT_TRUE(QFileInfo::exists(file));
  // The entry joins the context size and the model path with a bar. A saved state belongs to that
  // pair, which is what the second half of the test changes.
  EXPECT_EQ(Preferences::instance().getString(QStringLiteral("llm_kv_meta_v1_chat-1")),
            QStringLiteral("512|") + modelPath());

  // The request has to be made before the load that is to serve it; that load then clears it.
  LocalInference::instance().setKvRestoreChatIdAfterLoad(QStringLiteral("chat-1"));
  load();
  EXPECT_FALSE(LocalInference::instance().kvRestoreChatId()) << "each request serves one load";
  // A restored state must not change the reply: the same greedy prompt gives the same text as
  // before the save.
  EXPECT_EQ(complete(prompt, {}, 8), first);

  // Another context size: the meta no longer matches, the load still succeeds.
  LocalInference::instance().setKvRestoreChatIdAfterLoad(QStringLiteral("chat-1"));
  InferenceConfig other = tinyConfig();
  // The state was saved at 512, so the stored pair no longer fits this load.
  other.contextSize = 256;
  load(other);
  EXPECT_EQ(complete(prompt, {}, 8), first);
}

TEST_F(Facade, FailuresLeaveNothingLoaded) {
  QTemporaryDir dir;
  const QString small = dir.filePath(QStringLiteral("small.gguf"));
  QFile f(small);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // One byte under 1048576 is refused by the size check, although the message rounds it to 1.0MB.
  // The second file has exactly 1048576 bytes, passes that check and fails only in the engine.
  f.write(QByteArray(1048575, 'x'));
  f.close();
  const QString big = dir.filePath(QStringLiteral("garbage.gguf"));
  QFile g(big);
  ASSERT_TRUE(g.open(QIODevice::WriteOnly));
  g.write(QByteArray(1048576, 'x'));
  g.close();
  struct Case {
    QString path;
    const char* message;
  } cases[] = {
      {dir.filePath(QStringLiteral("missing.gguf")), "Model file not found at: "},
      {small, "Model file is too small (1.0MB) - likely corrupted or incomplete"},
      {big, "Model loading failed during warmup: Error: Failed to load model"},
      {dir.path(), "Model file not found at: "},
  };
  for (const auto& c : cases) {
    QList<std::pair<ModelLoadingState, QString>> reports;
    LoadModelOptions options;
    options.onProgress = [&reports](ModelLoadingState s, const QString& t) { reports.append({s, t}); };
    QString error;
    try {
      finish(LocalInference::instance().loadModel(c.path, tinyConfig(), options), kTimeout);
    } catch (const InferenceError& e) {
      error = e.text();
    }
    // Only a part is compared, because the not-found message goes on with the path.
    EXPECT_TRUE(error.contains(QLatin1String(c.message))) << error.toStdString();
    EXPECT_FALSE(LocalInference::instance().isModelLoaded());
    EXPECT_FALSE(LocalInference::instance().loadedModelPath());
    EXPECT_EQ(LocalInference::instance().loadingState(), ModelLoadingState::Error);
    ASSERT_FALSE(reports.isEmpty());
    // The last report carries the same text as the exception, so the progress display and the
    // caller learn the same reason.
    EXPECT_EQ(reports.last().second, QStringLiteral("Error: ") + error);
    EXPECT_FALSE(Preferences::instance().containsKey(QStringLiteral("inference_in_progress")));
  }

  // The progress and the facade's own load errors speak the person's language.
  {
    // The destructor puts English back even when an ASSERT leaves the test early; the messages
    // checked later are English.
    struct English {
      ~English() { Localization::instance().apply(QLocale(QStringLiteral("en"))); }
    } english;
    Localization::instance().apply(QLocale(QStringLiteral("de")));
    QList<std::pair<ModelLoadingState, QString>> reports;
    LoadModelOptions options;
    options.onProgress = [&reports](ModelLoadingState s, const QString& t) { reports.append({s, t}); };
    const QString missing = dir.filePath(QStringLiteral("missing.gguf"));
    QString message;
    try {
      finish(LocalInference::instance().loadModel(missing, tinyConfig(), options), kTimeout);
    } catch (const InferenceError& e) {
      message = e.message();
    }
    EXPECT_EQ(message, QStringLiteral("Modelldatei nicht gefunden unter: ") + missing);
    // A missing file is found while validating, so there are just two reports: the check and the
    // error.
    ASSERT_EQ(reports.size(), 2);
    EXPECT_EQ(reports[0].second, QStringLiteral("Modelldatei wird gepr\u00fcft..."));
    EXPECT_EQ(reports[1].second, QStringLiteral("Fehler: Exception: ") + message);
  }

  std::optional<QString> error;
  // After the failed loads no model is left, and streaming reports that as an error of the stream
  // rather than starting a load.
  stream(QStringLiteral("x"), 4, -1, &error);
  EXPECT_EQ(error, "No model loaded. Call loadModel() first.");
}

TEST_F(Facade, ReloadsAfterAnEngineSettingChanged) {
  load();
  auto& facade = LocalInference::instance();
  InferenceConfig changed = tinyConfig();
  changed.temperature = 0.1;
  // Temperature alone does not touch the loaded engine, so the model can stay as it is.
  facade.onConfigChanged(tinyConfig(), changed);
  EXPECT_FALSE(facade.needsReload());
  // The manager's first load has to be finished before its config is read and changed, or the copy
  // would not be the stored one.
  finish(InferenceManager::instance().initialize());
  changed = InferenceManager::instance().config();
  changed.contextSize = 384;
  changed.threads = 4;
  changed.kvCacheCompression = QStringLiteral("tq4");
  // Nothing calls onConfigChanged() here: saving through the manager is enough for the facade to
  // learn of the change. The reload itself waits for the next request.
  finish(InferenceManager::instance().saveConfig(changed));
  EXPECT_TRUE(facade.needsReload());
  // The compressed cache changes the random model's reply; what counts is that the
  // generation ran after a reload with the new settings.
  complete(QStringLiteral("Hi"), {}, 4);
  EXPECT_FALSE(facade.needsReload());
  // complete() did the reload on its own; 384 is the saved context size in place of the 512 from
  // load().
  EXPECT_EQ(facade.loadedContextSize(), 384);
}

TEST_F(Facade, ExpertStreamingRuntimeStreamsPieces) {
  const auto probe = HaldrinRuntime::probe(modelPath());
  // The tiny model has no experts, so the runtime is tested here on a plain llama model.
  EXPECT_LT(probe.expertCount, 1);
  EXPECT_EQ(probe.architecture, "llama");
  HaldrinRuntime runtime;
  ASSERT_TRUE(resultOf(runtime.loadModel(modelPath(), {256, 2, 0, {}})));
  const int handle = runtime.sessionHandle();
  ASSERT_TRUE(resultOf(runtime.loadModel(modelPath(), {256, 2, 0, {}})));
  EXPECT_EQ(runtime.sessionHandle(), handle) << "the same path keeps its session";
  InferenceParams params;
  params.maxTokens = 8;
  params.temperature = 0.0;
  const auto records = collectRecords(runtime.inferStream(QStringLiteral("Hello"), params));
  const QString completed = resultOf(runtime.complete(QStringLiteral("Hello"), params)).text;
  ASSERT_FALSE(records.isEmpty());
  QString text;
  for (qsizetype i = 0; i < records.size(); ++i) {
    // In this runtime each record is one token, so the running count is the index plus one.
    EXPECT_EQ(records[i].cumulativeTokenCount, i + 1);
    text += records[i].content;
  }
  EXPECT_EQ(completed, text);
  finish(runtime.unloadModel());
  try {
    collectRecords(runtime.inferStream(QStringLiteral("Hello"), params));
    // Reached only when no exception was thrown, so a stream that ends quietly without a model
    // fails the test.
    ADD_FAILURE() << "no error";
  } catch (const InferenceError& e) {
    EXPECT_EQ(e.message(), "HaldrinRuntime.inferStream called with no model loaded");
  }
}

}  // namespace

namespace {

// The process's resident memory and how many of `files` it has mapped, from /proc.
struct MemoryUse {
  qint64 residentKiB = 0;
  int mappedFiles = 0;
};

// When the /proc files cannot be opened both values stay 0, and the check for one mapped file then
// fails instead of passing unnoticed.
MemoryUse memoryUse(const QStringList& files) {
  MemoryUse use;
  QFile status(QStringLiteral("/proc/self/status"));
  if (status.open(QIODevice::ReadOnly)) {
    for (const QByteArray& line : status.readAll().split('\n')) {
      // For a line such as "VmRSS:   20480 kB", mid(6) drops the label, trimming drops the blanks,
      // and the first word gives 20480.
      if (line.startsWith("VmRSS:")) use.residentKiB = line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
  }
  QFile maps(QStringLiteral("/proc/self/maps"));
  if (maps.open(QIODevice::ReadOnly)) {
    const QByteArray text = maps.readAll();
    for (const QString& file : files) {
      // The path is searched in the whole text, so a file counts once however many mappings it
      // has.
      if (text.contains(file.toUtf8())) ++use.mappedFiles;
    }
  }
  return use;
}

}  // namespace

TEST_F(Facade, LoadsFreeWhatTheEngineHeldBefore) {
  // A model of some 17 MB under several names (each load is a new file), and a file the
  // engine cannot load.
  QTemporaryDir dir;
  corvelle::test::TinyGgufOptions opts;
  opts.layers = 4;
  opts.embeddingWidth = 256;
  opts.feedForwardWidth = 1024;
  const QString source = dir.filePath(QStringLiteral("weighty.gguf"));
  std::string error;
  ASSERT_TRUE(corvelle::test::writeTinyGguf(source.toStdString(), opts, &error)) << error;
  QStringList copies;
  // Each copy has its own path, so a load cannot be answered by a model already held, and the
  // mappings show which file is still in use.
  for (int i = 0; i < 5; ++i) {
    copies << dir.filePath(QStringLiteral("weighty-%1.gguf").arg(i));
    ASSERT_TRUE(QFile::copy(source, copies.last()));
  }
  const QString garbage = dir.filePath(QStringLiteral("garbage.gguf"));
  QFile g(garbage);
  ASSERT_TRUE(g.open(QIODevice::WriteOnly));
  g.write(QByteArray(1048576, 'x'));
  g.close();

  TamselRuntime runtime;
  const RuntimeConfig config{512, 2, 0, {}};
  std::optional<MemoryUse> afterFirst;
  for (const QString& copy : copies) {
    EXPECT_TRUE(resultOf(runtime.loadModel(copy, config), kTimeout));
    // Exactly one mapping: the new model is there, and no earlier copy is left behind.
    EXPECT_EQ(memoryUse(copies).mappedFiles, 1);
    // A load that fails frees the model held before it and keeps nothing of its own.
    QString failure;
    try {
      (void)resultOf(runtime.loadModel(garbage, config), kTimeout);
    } catch (const InferenceError& e) {
      failure = e.message();
    }
    EXPECT_TRUE(failure.startsWith(QStringLiteral("Model loading failed during warmup: Error:")))
        << failure.toStdString();
    // The failed load must not fall back to the earlier model: flag, path and mapping are all
    // gone.
    EXPECT_FALSE(runtime.isLoaded());
    EXPECT_TRUE(runtime.loadedPath().isEmpty());
    EXPECT_EQ(memoryUse(copies).mappedFiles, 0) << copy.toStdString();
    // The baseline is taken after the first full round, so memory the engine sets up once is not
    // counted as growth.
    if (!afterFirst) afterFirst = memoryUse(copies);
  }
  // Four more 17 MB models came and went: resident memory stays within a few MB.
  const MemoryUse end = memoryUse(copies);
  // The limit of 8 MiB is under half of one model.
  EXPECT_LT(end.residentKiB - afterFirst->residentKiB, 8 * 1024)
      << afterFirst->residentKiB << " -> " << end.residentKiB;
}

TEST_F(Facade, TokenizesThroughTheLoadedRuntime) {
  auto& facade = LocalInference::instance();
  QString error;
  try {
    (void)resultOf(facade.tokenize(QStringLiteral("T")));
  } catch (const InferenceError& e) {
    error = e.message();
  }
  EXPECT_EQ(error, QStringLiteral("No model loaded. Call loadModel() first."));
  load();
  const QString text = QStringLiteral("Tell me a story");
  const QList<int> ids = resultOf(facade.tokenize(text));
  EXPECT_GT(ids.size(), 1);
  // The facade's tokenizer leaves the beginning token out, so the worker's count below is higher
  // by exactly one.
  EXPECT_FALSE(ids.contains(corvelle::test::kTinyBosToken));
  // The engine's own count includes the beginning-of-text token.
  const qint64 counted = resultOf(corvelle::tamsel::tamselTokenize({text, modelPath()}));
  EXPECT_EQ(ids.size() + 1, counted);
}

// Text counts as a failure only in the final record, when it starts with the engine's error form
// and does not continue what was streamed before. "Error: as the model wrote it" continues "Error:
// as the model", so it is the reply. An empty previous text does not count as being continued.
TEST(EngineFailures, AFailureAfterSomeTextIsNoPartOfTheReply) {
  struct Case {
    const char* text;
    bool done;
    const char* previous;
    bool failure;
  } cases[] = {
      {"Error: decoding failed (status 1)", true, "Hello wor", true},  // after some text
      {"Error: Failed to load model", true, "", true},                 // before any text
      {"Hello world", true, "Hello wor", false},                       // the reply, repeated on done
      {"Error: as the model wrote it", true, "Error: as the model", false},
      {"Error: still running", false, "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TamselRuntime::isEngineFailure(c.text, c.done, c.previous), c.failure) << c.text;
  }
}

TEST_F(Facade, ExpertStreamingFailsAsAnErrorAndStopsWhenDropped) {
  HaldrinRuntime runtime;
  // A small context of 64, so that the 400 letters below cannot fit.
  ASSERT_TRUE(resultOf(runtime.loadModel(modelPath(), RuntimeConfig{64, 2, 0, {}}), kTimeout));
  InferenceParams params;
  params.maxTokens = 64;
  params.temperature = 0.0;
  // A prompt longer than the context: the engine's failure ends the stream as an error.
  QString error;
  try {
    (void)collectRecords(runtime.inferStream(QString(400, QLatin1Char('a')), params));
  } catch (const InferenceError& e) {
    error = e.message();
  }
  EXPECT_TRUE(error.startsWith(QStringLiteral("Error: the prompt"))) << error.toStdString();
  error.clear();
  // The same prompt without streaming must fail with the same kind of error and not return the
  // message as reply text.
  try {
    (void)resultOf(runtime.complete(QString(400, QLatin1Char('a')), params), kTimeout);
  } catch (const InferenceError& e) {
    error = e.message();
  }
  EXPECT_TRUE(error.startsWith(QStringLiteral("Error: the prompt"))) << error.toStdString();

  // Dropped after its first piece, the generation stops; the next one runs whole.
  load();  // the prompt is picked on the facade's engine
  const QString prompt = livelyPrompt();
  // Taken before the drop, as the measure for the run after it.
  const QString reference = resultOf(runtime.complete(prompt, params), kTimeout).text;
  {
    // The generator is a by-value parameter, so it is destroyed with the coroutine once the first
    // piece is returned. The result is a QString of its own and outlives it.
    auto first = [](QCoro::AsyncGenerator<RuntimeStreamRecord> gen) -> QCoro::Task<QString> {
      auto it = co_await gen.begin();
      co_return it != gen.end() ? (*it).content : QString();
    };
    EXPECT_FALSE(resultOf(first(runtime.inferStream(prompt, params)), kTimeout).isEmpty());
  }
  // The full reply must match the reference, so nothing of the dropped run may remain in the
  // session.
  EXPECT_EQ(resultOf(runtime.complete(prompt, params), kTimeout).text, reference);
  // This runtime is local to the test, and TearDown() unloads only the facade's model.
  finish(runtime.unloadModel());
}
