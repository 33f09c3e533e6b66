// Inference settings, runtime selection, per-model switches and engine-state files:
// the parts of the core that need no engine.

#include "common/await_result.h"
#include "common/temp_home.h"
#include "l10n/localization.h"
#include "local_inference/inference_environment.h"
#include "local_inference/inference_manager.h"
#include "local_inference/local_inference.h"
#include "local_inference/local_llm_kv_cache.h"
#include "local_inference/runtimes/local_model_prefs.h"
#include "local_inference/runtimes/runtime_registry.h"
#include "platform/app_paths.h"
#include "platform/preferences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::platform::Preferences;
using corvelle::test::finish;
using corvelle::test::resultOf;
using corvelle::test::TempHome;

namespace {

// The managers and the environment are singletons shared by the whole test process, so each test
// starts and ends by resetting them. The temporary home is a member: it exists before SetUp and
// outlasts TearDown, so settings and state files have a place of their own throughout. Tests write
// preference keys without the prefix set here.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    Preferences::setPrefix(QStringLiteral("ollama."));
    InferenceEnvironment::instance().reset();
    InferenceManager::instance().resetForTesting();
    LocalInference::instance().resetForTesting();
  }
  // Tests hang lambdas on the environment, one of them holding a reference to a local variable, so
  // these must not be left for the next test.
  void TearDown() override {
    InferenceEnvironment::instance().reset();
    InferenceManager::instance().resetForTesting();
  }
  // The hook runs later than this call, so both numbers are captured by value. Available memory is
  // seven tenths of the total in whole megabytes, multiplied before dividing to lose less: 16384 *
  // 7 / 10 is 11468.
  void deviceWith(qint64 totalMb, qint64 cores) {
    InferenceEnvironment::instance().deviceProfile = [totalMb, cores] {
      DeviceProfile p;
      p.totalMemoryMB = totalMb;
      p.availableMemoryMB = totalMb * 7 / 10;
      p.cpuCores = cores;
      return p;
    };
  }
  TempHome home;
};

TEST_F(Settings, ConfigCopyJsonAndCeiling) {
  InferenceConfigChanges changes;
  changes.mmprojPath = QStringLiteral("/p.gguf");
  // A path and the flag to clear it are set together; the flag wins.
  changes.clearMmprojPath = true;
  changes.temperature = 0.2;
  const InferenceConfig copy = InferenceConfig().copyWith(changes);
  EXPECT_FALSE(copy.mmprojPath);
  EXPECT_EQ(copy.temperature, 0.2);

  const auto json = InferenceConfig().toJson();
  EXPECT_EQ(json["mode"], "InferenceMode.online");
  // Optional fields without a value are left out, not written as null.
  EXPECT_FALSE(json.contains("flashAttn"));
  EXPECT_FALSE(json.contains("mmprojPath"));
  // The keys keep the order in which they were written. A sorted object would put
  // "cloudStopSequences" ahead of "mode".
  EXPECT_EQ(json.begin().key(), "mode");
  EXPECT_EQ((--json.end()).key(), "cloudStopSequences");

  // The values fit three quarters of the context, rounded down to a multiple of 256 and held
  // between 4096 and 16384. 6000 gives 4500 and then 17 * 256 = 4352, and 8192 gives 6144 exactly.
  // 2048 would give 1536 and is raised to the lower bound, while 32768 would give 24576 and is cut
  // to the upper one.
  const std::pair<qint64, qint64> ceilings[] = {{2048, 4096}, {6000, 4352}, {8192, 6144}, {32768, 16384}};
  for (const auto& [context, ceiling] : ceilings) EXPECT_EQ(InferenceConfig::maxTokensCeiling(context), ceiling);
}

// The first start picks values for the device and records that in two flags. The second start
// finds the flags, so the smaller context written in between stays at 2048 instead of going back
// to 8192.
TEST_F(Settings, FirstStartMigratesAndLaterStartsKeepTheUsersChoice) {
  deviceWith(16384, 12);
  finish(InferenceManager::instance().initialize());
  auto& prefs = Preferences::instance();
  EXPECT_EQ(prefs.getInt(QStringLiteral("inference_context_size")), 8192);
  EXPECT_EQ(prefs.getInt(QStringLiteral("inference_threads")), 8);
  EXPECT_TRUE(prefs.getBool(QStringLiteral("inference_macos_perf_v1"), false));
  EXPECT_TRUE(prefs.getBool(QStringLiteral("inference_desktop_perf_v2"), false));
  EXPECT_EQ(InferenceManager::instance().config().maxTokens, 4096);
  EXPECT_EQ(InferenceManager::instance().config().gpuLayers, 0) << "no GPU acceleration";

  prefs.setInt(QStringLiteral("inference_context_size"), 2048);
  prefs.setInt(QStringLiteral("inference_threads"), 2);
  prefs.setInt(QStringLiteral("inference_mode"), 9);
  prefs.setString(QStringLiteral("cloud_active_provider"), QStringLiteral("openai"));
  // The advanced cloud settings are stored per provider, so these keys count only because "openai"
  // is made the active one above.
  prefs.setString(QStringLiteral("cloud.advanced.openai.stop_sequences"), QStringLiteral("[\"a\",2]"));
  prefs.setDouble(QStringLiteral("cloud.advanced.openai.top_p"), 0.5);
  // Drops the configuration held in memory, so the next initialize() has to read the preferences
  // just written, as after a restart.
  InferenceManager::instance().resetForTesting();
  finish(InferenceManager::instance().initialize());
  const auto& config = InferenceManager::instance().config();
  EXPECT_EQ(config.contextSize, 2048);
  // Keeping the user's choice has a limit: 2 threads are raised to 4, and the raised value is
  // written back to the preferences.
  EXPECT_EQ(config.threads, 4);
  EXPECT_EQ(prefs.getInt(QStringLiteral("inference_threads")), 4);
  // The stored 9 belongs to no mode, so the mode falls back to online.
  EXPECT_EQ(config.mode, InferenceMode::Online);
  EXPECT_FALSE(config.cloudStopSequences) << "a list with a number is not a list of strings";
  EXPECT_EQ(config.cloudTopP, 0.5);

  // Saving applies the same minimum as loading, so 1 becomes 4 both in memory and in the
  // preferences.
  InferenceConfig low = config;
  low.threads = 1;
  finish(InferenceManager::instance().saveConfig(low));
  EXPECT_EQ(InferenceManager::instance().config().threads, 4);
  EXPECT_EQ(prefs.getInt(QStringLiteral("inference_threads")), 4);
}

// Online takes both a connection and a host. If either is missing, a loaded local model makes it
// offline. With no connection, no host and no local model the answer is still online.
TEST_F(Settings, AutoModeResolvesPerRequest) {
  struct Case {
    bool connected;
    const char* host;
    bool localLoaded;
    InferenceMode expected;
  } cases[] = {
      {false, "", false, InferenceMode::Online},
      {false, "", true, InferenceMode::Offline},
      {true, "http://127.0.0.1:11434", true, InferenceMode::Online},
      {true, "", true, InferenceMode::Offline},
  };
  auto& manager = InferenceManager::instance();
  manager.setModeSync(InferenceMode::Auto);
  for (const auto& c : cases) {
    // The case is captured by value, so the hook does not depend on the loop variable.
    InferenceEnvironment::instance().isConnected = [c] { return c.connected; };
    InferenceEnvironment::instance().ollamaHost = [c] { return QString::fromUtf8(c.host); };
    manager.localModelLoaded = c.localLoaded;
    EXPECT_EQ(resultOf(manager.getActiveMode()), c.expected) << c.connected << c.host << c.localLoaded;
  }
  // A connection check that throws counts as not connected; the exception does not reach the
  // caller.
  InferenceEnvironment::instance().isConnected = []() -> bool { throw std::runtime_error("no network stack"); };
  manager.localModelLoaded = true;
  EXPECT_FALSE(resultOf(manager.isConnected()));
}

TEST_F(Settings, OnboardingSwitchesToTheManagedProvider) {
  QString activated;
  InferenceEnvironment::instance().setActiveCloudProvider = [&](const QString& id) { activated = id; };
  finish(InferenceManager::instance().enterFreeOnboardingMode());
  EXPECT_EQ(activated, "managed");
  // The mode is stored as a number, so giving the modes other numbers would change what saved
  // settings mean.
  EXPECT_EQ(Preferences::instance().getInt(QStringLiteral("inference_mode")), 3);
  EXPECT_EQ(InferenceManager::instance().config().mode, InferenceMode::Cloud);
}

// A runtime that only answers the selection questions.
class FakeRuntime : public InferenceRuntime {
 public:
  FakeRuntime(QString id, QList<ModelFormat> formats, bool available)
      : _id(std::move(id)), _formats(std::move(formats)), _available(available) {}
  QString runtimeId() const override { return _id; }
  QString displayName() const override { return _id; }
  QList<ModelFormat> supportedFormats() const override { return _formats; }
  bool isAvailableOnCurrentPlatform() override { return _available; }
  RuntimeCapabilities capabilities() const override { return {}; }
  QCoro::Task<bool> loadModel(QString, RuntimeConfig) override { co_return true; }
  // The co_return is what makes this body a coroutine; the result is a stream that ends without a
  // single record.
  QCoro::AsyncGenerator<RuntimeStreamRecord> inferStream(QString, InferenceParams, GenerationInputs) override {
    co_return;
  }
  QCoro::Task<Completion> complete(QString, InferenceParams, GenerationInputs) override { co_return Completion{}; }
  QCoro::Task<> unloadModel() override { co_return; }

 private:
  QString _id;
  QList<ModelFormat> _formats;
  bool _available;
};

// A runtime's first format is its primary one. "multi" is registered first and also handles Gguf,
// but only as its second format, so "gguf" is chosen. "gguf2" has the same primary format and
// loses by coming later. For Mlx "multi" is the only match.
TEST(RuntimeRegistry, SelectsPrimaryFormatFirstAmongAvailable) {
  RuntimeRegistry registry;
  registry.registerRuntime(std::make_shared<FakeRuntime>("multi", QList{ModelFormat::Mlx, ModelFormat::Gguf}, true));
  registry.registerRuntime(std::make_shared<FakeRuntime>("gguf", QList{ModelFormat::Gguf}, true));
  registry.registerRuntime(std::make_shared<FakeRuntime>("prism", QList{ModelFormat::Prism}, false));
  registry.registerRuntime(std::make_shared<FakeRuntime>("gguf2", QList{ModelFormat::Gguf}, true));
  EXPECT_EQ(registry.selectRuntime(ModelFormat::Gguf)->runtimeId(), "gguf");
  EXPECT_EQ(registry.selectRuntime(ModelFormat::Mlx)->runtimeId(), "multi");
  EXPECT_EQ(registry.selectRuntime(ModelFormat::Prism), nullptr) << "unavailable even as the only one";
  EXPECT_EQ(registry.selectRuntime(ModelFormat::Tflite), nullptr);
  registry.registerRuntime(std::make_shared<FakeRuntime>("gguf", QList{ModelFormat::Gguf}, true));
  // An id is held once: the second "gguf" leaves the count at 4.
  EXPECT_EQ(registry.runtimes().size(), 4);
  EXPECT_EQ(registry.runtimes()[1]->runtimeId(), "gguf") << "a second registration keeps the first position";
  EXPECT_EQ(registry.getRuntime(QStringLiteral("nope")), nullptr);
}

// The order matters for selection, since earlier registrations win among equals. The runtimes are
// listed even if they cannot run here; availability is asked only when one is selected.
TEST(RuntimeRegistry, DefaultOrderWithoutPlugins) {
  RuntimeRegistry registry;
  registerDefaultRuntimes(registry);
  QStringList ids;
  for (const auto& r : registry.runtimes()) ids << r->runtimeId();
  EXPECT_EQ(ids, (QStringList{"tamsel", "litert", "mlx", "haldrin", "prism"}));
  EXPECT_EQ(registry.selectRuntime(ModelFormat::Gguf)->runtimeId(), "tamsel");
  // No plug-in answers their channels in a test process.
  EXPECT_EQ(registry.selectRuntime(ModelFormat::Mlx), nullptr);
  EXPECT_EQ(registry.selectRuntime(ModelFormat::Litertlm), nullptr);
}

// In automatic mode the file must be larger than seven tenths of the available memory: 10485760000
// * 0.7 is 7340032000, so one byte more streams and the exact value does not. Available memory of
// 0 never streams in this mode. Switched on, the sizes no longer count, but the architecture still
// does: "llama" or none at all is refused.
TEST(RuntimeRegistry, ExpertStreamingGate) {
  const QString qwen = QStringLiteral("qwen3moe");
  struct Case {
    qint64 available;
    MoeStreamMode mode;
    std::optional<QString> arch;
    qint64 file;
    bool expected;
  } cases[] = {
      {0, MoeStreamMode::On, QStringLiteral("llama"), 1, false},
      {0, MoeStreamMode::On, QStringLiteral("gpt-oss"), 0, true},
      {10485760000, MoeStreamMode::Auto, qwen, 7340032001, true},
      {10485760000, MoeStreamMode::Auto, qwen, 7340032000, false},
      {0, MoeStreamMode::Auto, qwen, 7340032001, false},
      {10485760000, MoeStreamMode::Off, qwen, 99999999999, false},
      {10485760000, MoeStreamMode::On, std::nullopt, 99999999999, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldStreamExperts(c.available, c.mode, c.arch, c.file), c.expected) << c.file;
  }
}

TEST_F(Settings, PerModelSwitchesAndDraftPairs) {
  auto& prefs = Preferences::instance();
  EXPECT_EQ(LocalModelPrefs::resolveHaldrinMode(prefs, "m"), MoeStreamMode::Auto);
  LocalModelPrefs::setHaldrinMode("m", MoeStreamMode::Off);
  EXPECT_EQ(LocalModelPrefs::resolveHaldrinMode(prefs, "m"), MoeStreamMode::Off);
  // "ON" in capitals is not a stored word the reader knows, so the mode falls back to automatic
  // instead of on.
  prefs.setString(QStringLiteral("haldrin_mode_m"), QStringLiteral("ON"));
  EXPECT_EQ(LocalModelPrefs::resolveHaldrinMode(prefs, "m"), MoeStreamMode::Auto);
  // With nothing stored the defaults differ: this switch is on, the next two are off.
  EXPECT_TRUE(LocalModelPrefs::resolveMtpEnabled(prefs, "m"));
  EXPECT_FALSE(LocalModelPrefs::resolveSpecDecEnabled(prefs, "m"));
  EXPECT_FALSE(LocalModelPrefs::resolveFastLoad(prefs, "m"));
  LocalModelPrefs::setFastLoad("m", true);
  EXPECT_TRUE(prefs.getBool(QStringLiteral("model_load_fast_m"), false));

  EXPECT_EQ(SpecDecodePairs::forTarget("llama-3.1-8b-q4")->draftModelId, "llama-3.2-1b-q4");
  EXPECT_EQ(SpecDecodePairs::forTarget("llama-3.2-3b-q4")->draftSizeBytes, 847249408);
  // This model serves as the draft for a larger one above and has no draft of its own.
  EXPECT_FALSE(SpecDecodePairs::forTarget("llama-3.2-1b-q4"));
}

TEST_F(Settings, EngineStateFilesMetaAndPruning) {
  // Letters, digits, "-" and "_" stay in this name, and each other character becomes one "_". The
  // é counts as one character though it takes two bytes in UTF-8, so it and the "_" after it give
  // two underscores.
  EXPECT_EQ(LocalLlmKvCache::fileNameFor(QStringLiteral("a/b c-é_1")), "a_b_c-__1.llmstate");
  const QString path = resultOf(LocalLlmKvCache::stateFilePath("a/b c"));
  EXPECT_EQ(QFileInfo(path).fileName(), "a_b_c.llmstate");
  // Asking for the path also creates the folder, so a caller can write there at once.
  EXPECT_TRUE(QFileInfo(path).dir().exists());

  LocalLlmKvCache::writeMeta("a/b c", "/m/x.gguf", 4096);
  // The preference key holds the id as given, with slash and space; only the file name is cleaned.
  // The value is the context size, a bar and the model path.
  EXPECT_EQ(Preferences::instance().getString(QStringLiteral("llm_kv_meta_v1_a/b c")), "4096|/m/x.gguf");
  // Both halves must match and neither may be empty. A context that is no number reads as -1, so
  // "abc" matches only a caller that asks for -1.
  struct Case {
    const char* meta;
    qint64 context;
    bool matches;
  } cases[] = {{"4096|/m/x.gguf", 4096, true}, {"4096|/m/x.gguf", 8192, false}, {"|/m/x.gguf", 4096, false},
               {"4096|", 4096, false},         {"abc|/m/x.gguf", -1, true},     {"4096|/m/y.gguf", 4096, false}};
  for (const auto& c : cases) {
    Preferences::instance().setString(QStringLiteral("llm_kv_meta_v1_k"), QString::fromUtf8(c.meta));
    EXPECT_EQ(resultOf(LocalLlmKvCache::metaMatches("k", "/m/x.gguf", c.context)), c.matches)
        << c.meta << " at " << c.context;
  }

  // Five files of different ages: the two oldest go, with their meta keys.
  const QDir dir(LocalLlmKvCache::folderPath());
  // Clears the path used above, so that exactly the five files below are counted.
  QFile(path).remove();
  for (int i = 0; i < 5; ++i) {
    const QString name = QStringLiteral("chat%1").arg(i);
    QFile file(dir.filePath(name + ".llmstate"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
    // The byte has to reach the file before its time is set. Left in the buffer it would be
    // written by close(), which would make the file new again.
    file.flush();
    // The ages run from 500 seconds for chat0 down to 100 for chat4, so the order does not depend
    // on how fast the loop runs.
    file.setFileTime(QDateTime::currentDateTime().addSecs(-100 * (5 - i)), QFileDevice::FileModificationTime);
    file.close();
    LocalLlmKvCache::writeMeta(name, "/m", 1);
  }
  // A file with another ending is neither counted nor removed.
  QFile(dir.filePath("other.txt")).open(QIODevice::WriteOnly);
  EXPECT_EQ(resultOf(LocalLlmKvCache::prune()), 2);
  EXPECT_FALSE(dir.exists("chat0.llmstate"));
  EXPECT_FALSE(dir.exists("chat1.llmstate"));
  EXPECT_TRUE(dir.exists("chat2.llmstate") && dir.exists("chat4.llmstate") && dir.exists("other.txt"));
  EXPECT_FALSE(Preferences::instance().containsKey(QStringLiteral("llm_kv_meta_v1_chat0")));
  EXPECT_TRUE(Preferences::instance().containsKey(QStringLiteral("llm_kv_meta_v1_chat2")));
  // Three state files are left, which is as many as are kept, so a second run finds nothing to do.
  EXPECT_EQ(resultOf(LocalLlmKvCache::prune()), 0);
}

TEST(LocalInferenceText, StopsIdsAndCounts) {
  // The empty stop must be ignored: it would match at the very start and cut away the whole text.
  const std::optional<QStringList> stops = QStringList{"<|im_end|>", "<|im_start|>user", ""};
  EXPECT_EQ(LocalInference::truncateAtStop("A \n<|im_end|>rest", stops), "A");
  // The stop that comes first in the text decides, not the first in the list. Spaces before a cut
  // are removed, while text without a stop keeps its trailing ones.
  EXPECT_EQ(LocalInference::truncateAtStop("x<|im_start|>user y <|im_end|>", stops), "x");
  EXPECT_EQ(LocalInference::truncateAtStop("plain  ", stops), "plain  ");
  EXPECT_EQ(LocalInference::truncateAtStop("keep ", std::nullopt), "keep ");

  // Only the last suffix is removed, so ".Q4" stays. A leading dot does not begin a suffix, and a
  // trailing slash is dropped before the last part of the path is taken.
  const std::pair<const char*, const char*> ids[] = {{"/m/qwen3-4b.Q4.gguf", "qwen3-4b.Q4"},
                                                     {"/m/noext", "noext"},
                                                     {"/m/.hidden", ".hidden"},
                                                     {"/m/mlx/Model-4bit/", "Model-4bit"}};
  for (const auto& [path, id] : ids) EXPECT_EQ(LocalInference::modelIdForPath(path), id) << path;

  // The counts fit a quarter of the length, rounded up and at least 1: 6 characters give 1.5 and
  // so 2, 10 give 2.5 and so 3. An empty piece still counts as one token.
  const std::pair<const char*, qint64> counts[] = {{"ab", 1}, {"abcdef", 2}, {"", 1}, {"abcdefghij", 3}};
  for (const auto& [piece, n] : counts) EXPECT_EQ(LocalInference::estimatedTokenCount(piece), n) << piece;

  // "tillow" in the name overrules the "ostrel" that would otherwise match. Names are matched
  // anywhere and in any letter case.
  EXPECT_FALSE(LocalInference::isReasoningModel("ostrel-tillow-4b"));
  EXPECT_TRUE(LocalInference::isReasoningModel("ostrel-4b"));
  EXPECT_TRUE(LocalInference::isReasoningModel("my-QWEN3-model"));
  EXPECT_FALSE(LocalInference::isReasoningModel(""));

  // The raw text is searched for fragments, not whole words, so "zoom failed" counts as a memory
  // error because it contains "oom". Text that matches nothing gets the general message.
  const std::pair<const char*, const char*> errors[] = {
      {"error: unknown model architecture 'x'", "architecture"},
      {"quant type unsupported", "quantization"},
      {"n_ctx too large", "context size"},
      {"zoom failed", "memory"},
      {"gguf: invalid magic", "corrupted"},
      {"something else", "couldn't be loaded"},
  };
  for (const auto& [raw, word] : errors) {
    EXPECT_TRUE(LocalInference::friendlyModelLoadError(raw).contains(QLatin1String(word))) << raw;
  }
  {
    // The language is global to the process. The destructor sets it back to English at the end of
    // the block, even if something in between throws; otherwise later tests would get German
    // messages.
    struct English {
      ~English() { Localization::instance().apply(QLocale(QStringLiteral("en"))); }
    } english;
    Localization::instance().apply(QLocale(QStringLiteral("de")));
    EXPECT_EQ(LocalInference::friendlyModelLoadError("gguf: invalid magic"),
              QStringLiteral("Diese Datei scheint besch\u00e4digt oder unvollst\u00e4ndig zu sein. Laden Sie die "
                             "GGUF-Datei erneut herunter und versuchen Sie es noch einmal."));
  }

  // The model name and the runtime both count: "litert" accepts the gemma name but not "x", and a
  // voxtral name accepted on "tamsel" is refused on "mlx".
  EXPECT_TRUE(LocalInference::audioInputAvailable("voxtral-mini", false, "tamsel"));
  EXPECT_TRUE(LocalInference::audioInputAvailable("x", false, "litert") == false);
  EXPECT_TRUE(LocalInference::audioInputAvailable("gemma-4-e2b", false, "litert"));
  EXPECT_FALSE(LocalInference::audioInputAvailable("voxtral", true, "mlx"));
}

}  // namespace
