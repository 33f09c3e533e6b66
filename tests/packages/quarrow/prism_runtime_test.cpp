// The app side of the prism engine: the library binding (search order, refusals,
// names and the memory rule), the command worker and facade, and PrismRuntime, on
// real prism models and stand-in libraries.

#include "prism_test_files.h"

#include "common/temp_home.h"
#include "local_inference/engines/prism_engine.h"
#include "local_inference/inference_environment.h"
#include "local_inference/runtimes/prism_runtime.h"
#include "local_inference/runtimes/runtime_registry.h"
#include "quarrow/binding/prism_bindings.h"

#include "native/quarrow.h"

#include "gguf.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using corvelle::app::InferenceEnvironment;
using corvelle::app::InferenceError;
using corvelle::app::InferenceParams;
using corvelle::app::ModelFormat;
using corvelle::app::PrismDelta;
using corvelle::app::PrismEngine;
using corvelle::app::PrismException;
using corvelle::app::PrismProbe;
using corvelle::app::PrismRuntime;
using corvelle::app::RuntimeConfig;
using corvelle::app::RuntimeStreamRecord;
using corvelle::quarrow::PrismBindings;
using corvelle::quarrow::prismUnavailableReason;
using corvelle::quarrow::quarrowErrorName;
using corvelle::test::runTask;
using quarrow::tools::ConvertOptions;
using quarrow::tools::WeightType;

namespace {

// Only the weight type differs from the converter's defaults, so repeated calls with one type
// share the file that prismModel has cached.
QString modelFileOf(WeightType type) {
  ConvertOptions o;
  o.weightType = type;
  return QString::fromStdString(corvelle::test::prismModel(o));
}

// Sets QUARROW_LIB_PATH (or clears it, for nullopt) while alive.
class LibPathEnv {
 public:
  explicit LibPathEnv(const std::optional<QByteArray>& value)
      : _had(qEnvironmentVariableIsSet("QUARROW_LIB_PATH")), _old(qgetenv("QUARROW_LIB_PATH")) {
    // An empty array is still a value here: it sets the variable to an empty string, which the
    // search-order cases treat apart from an unset one.
    if (value)
      qputenv("QUARROW_LIB_PATH", *value);
    else
      qunsetenv("QUARROW_LIB_PATH");
  }
  ~LibPathEnv() {
    // A variable that was unset before must be unset again. Writing back the saved empty array
    // would leave it set but empty.
    if (_had)
      qputenv("QUARROW_LIB_PATH", _old);
    else
      qunsetenv("QUARROW_LIB_PATH");
  }

 private:
  // Kept beside the old value because qgetenv returns an empty array both for an unset variable
  // and for an empty one.
  bool _had;
  QByteArray _old;
};

// What one thread saw. When resolveOnFreshThread is given a `between` step, `bound` is the second
// attempt's result while `reason` is still the first attempt's.
struct Resolution {
  bool bound = false;
  std::optional<QString> reason;
};

// resolve() on a thread of its own, so that its per-thread memo starts empty.
Resolution resolveOnFreshThread(const std::function<void()>& between = {}) {
  Resolution r;
  // The lambda writes to `r` by reference without a lock. That works because the caller reads `r`
  // only after join().
  std::thread t([&] {
    r.bound = PrismBindings::resolve() != nullptr;
    r.reason = PrismBindings::unavailableReason();
    // `between` runs on the same thread as both resolve() calls, so the second call meets whatever
    // the first one left in the thread's memo.
    if (between) {
      between();
      r.bound = PrismBindings::resolve() != nullptr;
    }
  });
  t.join();
  return r;
}

int fakeAvailableCalls(const char* library) {
  // RTLD_NOLOAD yields a handle only if the library is already in the process, so asking for the
  // count never loads it. A library that isn't loaded counts as 0 calls, and one without the
  // counter symbol gives -1.
  void* h = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
  if (!h) return 0;
  auto calls = reinterpret_cast<int (*)()>(dlsym(h, "fake_quarrow_available_calls"));
  const int n = calls ? calls() : -1;
  // A successful dlopen takes a reference even with RTLD_NOLOAD, so it has to be given back here.
  dlclose(h);
  return n;
}

template <typename T>
std::optional<T> await(QCoro::Task<T> task, int timeoutMs = 30000) {
  // Runs a task to its end and hands its result or its exception to the calling test. The
  // exception is caught inside the coroutine, carried out as an exception_ptr and rethrown here,
  // so that expectThrow and expectInferenceError can catch it by type. On a normal return the
  // optional is filled, which is why callers may dereference it.
  std::optional<T> out;
  std::exception_ptr error;
  // The lambda captures nothing. Its inputs are parameters, which the coroutine keeps in its own
  // frame across suspensions.
  auto wrapper = [](QCoro::Task<T> t, std::optional<T>* o, std::exception_ptr* e) -> QCoro::Task<> {
    try {
      *o = co_await std::move(t);
    } catch (...) {
      *e = std::current_exception();
    }
  };
  auto running = wrapper(std::move(task), &out, &error);
  // A timeout is a plain std::runtime_error, so expectInferenceError reports it as another
  // exception and doesn't mistake it for an engine error.
  if (!runTask(std::move(running), timeoutMs)) throw std::runtime_error("timed out");
  if (error) std::rethrow_exception(error);
  return out;
}

void awaitVoid(QCoro::Task<> task, int timeoutMs = 30000) {
  // There is no std::optional<void>, so the task is wrapped in one that returns true. That lets
  // await() serve it with the same timeout and exception handling.
  auto wrapper = [](QCoro::Task<> t) -> QCoro::Task<bool> {
    co_await std::move(t);
    co_return true;
  };
  await(wrapper(std::move(task)), timeoutMs);
}

// Collects a stream; `stopAfter` pieces and it stops listening (the generator dies).
template <typename T>
QCoro::Task<std::vector<T>> collect(QCoro::AsyncGenerator<T> stream, int stopAfter = -1) {
  std::vector<T> out;
  auto beginning = stream.begin();
  // The generator's first piece is fetched by awaiting begin(). An empty stream gives end() at
  // once and so an empty vector.
  auto it = co_await std::move(beginning);
  while (it != stream.end()) {
    out.push_back(*it);
    // Tested after the push and before the advance: with stopAfter 1 the vector holds one piece
    // and a second is not requested. The default of -1 turns the limit off.
    if (stopAfter >= 0 && static_cast<int>(out.size()) >= stopAfter) break;
    auto advancing = ++it;
    co_await std::move(advancing);
  }
  co_return out;
}

template <typename E, typename F>
E expectThrow(F&& f) {
  // Catches E alone; an exception of another type passes through to the caller. E must be
  // constructible from a QString and an int, because a placeholder is returned when nothing is
  // thrown.
  try {
    f();
  } catch (const E& e) {
    return e;
  }
  ADD_FAILURE() << "expected an exception";
  return E(QStringLiteral("none"), 0);
}

// Unlike expectThrow, this also catches other standard exceptions and records their text as a
// failure. It then returns an error with an empty message, so the caller's message checks fail too
// and the test goes on.
InferenceError expectInferenceError(const std::function<void()>& f) {
  try {
    f();
  } catch (const InferenceError& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "another exception: " << e.what();
  }
  ADD_FAILURE() << "expected an InferenceError";
  return InferenceError(QString());
}

}  // namespace

// ---- binding

TEST(PrismBinding, SearchOrderAndRefusals) {
  // `reason` is compared only in the refused cases. In a bound case there must be no reason at
  // all.
  struct Case {
    const char* name;
    std::optional<QByteArray> env;
    bool bound;
    QString reason;
  };
  // The cases show two kinds of failure. An override that does not open is passed over and the
  // search goes on to the library beside the app, whereas one that opens but is refused ends the
  // search, although that other library would have bound.
  const Case cases[] = {
      {"no override: the library beside the app library", std::nullopt, true, {}},
      {"an empty override is ignored", QByteArray(""), true, {}},
      {"an override that does not open is skipped", QByteArray("/nonexistent/libquarrow.so"), true, {}},
      {"the override itself", QByteArray(QUARROW_LIB), true, {}},
      {"interface version 2", QByteArray(FAKE_QUARROW_ABI2), false,
       QStringLiteral("ABI mismatch: shim reports 2, expected 1")},
      {"no engine", QByteArray(FAKE_QUARROW_NO_ENGINE), false, QStringLiteral("shim built without the PrismML engine")},
  };
  // The counts are compared as differences from these starting values, since a library that is
  // already in the process may have been asked before.
  const int abi2Calls = fakeAvailableCalls(FAKE_QUARROW_ABI2);
  const int noEngineCalls = fakeAvailableCalls(FAKE_QUARROW_NO_ENGINE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LibPathEnv env(c.env);
    const Resolution r = resolveOnFreshThread();
    EXPECT_EQ(r.bound, c.bound);
    if (c.bound)
      EXPECT_FALSE(r.reason.has_value());
    else
      EXPECT_EQ(r.reason.value_or(QString()), c.reason);
  }
  // the version is checked first: a library of another version is never asked for its engine
  EXPECT_EQ(fakeAvailableCalls(FAKE_QUARROW_ABI2), abi2Calls);
  // The thread calls both resolve() and unavailableReason(), yet the count rises by one: the
  // second call is answered without asking the library again.
  EXPECT_EQ(fakeAvailableCalls(FAKE_QUARROW_NO_ENGINE), noEngineCalls + 1);

  // Kept out of the table because only the start of the message and the symbol's name are checked,
  // not the whole text.
  LibPathEnv missing(QByteArray(FAKE_QUARROW_MISSING_SYMBOL));
  const Resolution r = resolveOnFreshThread();
  EXPECT_FALSE(r.bound);
  EXPECT_TRUE(r.reason.value_or(QString()).startsWith(QStringLiteral("symbol lookup failed: ")))
      << r.reason->toStdString();
  EXPECT_TRUE(r.reason.value_or(QString()).contains(QStringLiteral("quarrow_last_error")));
}

TEST(PrismBinding, AFailedThreadNeverRetries) {
  // The optional lets one guard replace another in turn. emplace() destroys the old guard first,
  // which restores the original variable, so the new guard saves the original value and not the
  // first override.
  std::optional<LibPathEnv> env;
  env.emplace(QByteArray(FAKE_QUARROW_ABI2));
  // QUARROW_LIB binds on a fresh thread, as the search-order cases show. A false result after the
  // switch therefore comes from the remembered failure and not from the library.
  const Resolution r = resolveOnFreshThread([&] { env.emplace(QByteArray(QUARROW_LIB)); });
  EXPECT_FALSE(r.bound);
}

TEST(PrismBinding, NoLibraryAtAll) {
  QString reason;
  // open() takes its candidates as a list, so this case needs no environment variable. When none
  // of them opens, the reason is a general text without the paths tried.
  EXPECT_FALSE(PrismBindings::open({QStringLiteral("/nonexistent/libquarrow.so")}, false, &reason));
  EXPECT_EQ(reason, QStringLiteral("libquarrow not found"));
}

TEST(PrismBinding, ErrorNames) {
  // The last two rows are codes without a name of their own, which fall back to the number itself.
  const std::pair<int, const char*> cases[] = {
      {-1, "engine not present in this build"},
      {-2, "bad argument"},
      {-3, "model load failed"},
      {-4, "no such session"},
      {-5, "decode failed"},
      {-6, "prompt exceeds the context window"},
      {-7, "tokenize failed"},
      {-9, "error -9"},
      {0, "error 0"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(quarrowErrorName(code), QString::fromUtf8(name)) << code;
}

TEST(PrismBinding, MemoryRule) {
  // The rule needs 1.35 times the file size, in MB rounded up. For 1000000000 bytes that is
  // 1287.5, so 1288 MB passes and 1287 does not; for 4500000000 bytes it is 5793.6, so 5794
  // passes. The message shows the rounded figure divided by 1024: 5794 / 1024 gives 5.7 GB, and 2
  // / 1024 gives 0.0.
  struct Case {
    qint64 bytes;
    qint64 memoryMB;
    std::optional<QString> reason;
  };
  const Case cases[] = {
      {1000000000, 1288, std::nullopt},
      {1000000000, 1287, QStringLiteral("Needs about 1.3 GB free to load.")},
      {1000000000, 0, std::nullopt},  // no figure: never blocks
      {1048576, 2, std::nullopt},     // needs 1.35, rounded up to 2 MB
      {1048576, 1, QStringLiteral("Needs about 0.0 GB free to load.")},
      {4500000000, 5793, QStringLiteral("Needs about 5.7 GB free to load.")},
      {4500000000, 5794, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(prismUnavailableReason(c.bytes, c.memoryMB), c.reason) << c.bytes << " " << c.memoryMB;
}

// ---- worker and facade

class PrismEngineTest : public ::testing::Test {
 protected:
  // Declared before the engine, so the temporary home exists before the engine is built and is
  // removed only after the engine is destroyed.
  corvelle::test::TempHome _home;
  PrismEngine _engine;

  bool load(const QString& path, qint64 context = 256) {
    // A file that cannot be loaded gives false here and not an exception, which the tests below
    // rely on.
    return await(_engine.load(path, context, 2, 0, false, std::nullopt)).value_or(false);
  }
  std::vector<PrismDelta> generate(const QString& prompt, qint64 maxTokens, int stopAfter = -1) {
    // The fixed sampling values make replies repeatable, so two runs can be compared piece by
    // piece.
    return *await(collect(_engine.generate(prompt, maxTokens, 0.0, 1.0, 0, 0.0, 1.0, 0.0), stopAfter));
  }
};

TEST_F(PrismEngineTest, ProbeTellsPrismModelsFromOthers) {
  const PrismProbe prism = *await(_engine.probe(modelFileOf(WeightType::PTQ1_0)));
  EXPECT_TRUE(prism.isPrism);
  EXPECT_EQ(prism.arch, QStringLiteral("llama"));
  // Both files report the architecture "llama", so the architecture alone cannot tell a prism
  // model from an ordinary one.
  const PrismProbe plain = *await(_engine.probe(modelFileOf(WeightType::F32)));
  EXPECT_FALSE(plain.isPrism);
  EXPECT_EQ(plain.arch, QStringLiteral("llama"));

  const QString missing = QString::fromStdString(corvelle::test::prismScratchPath("missing.gguf"));
  // prismScratchPath only makes up a path and creates no file, so the probe has nothing to open.
  // Unlike load(), probe() reports this by throwing.
  const PrismException e = expectThrow<PrismException>([&] { await(_engine.probe(missing)); });
  EXPECT_EQ(e.code(), -3);
  EXPECT_EQ(e.message(), QStringLiteral("probe: cannot open ") + missing);
  EXPECT_EQ(e.text(), QStringLiteral("PrismException(-3): probe: cannot open ") + missing);
}

TEST_F(PrismEngineTest, LoadGenerateUnload) {
  ASSERT_TRUE(load(modelFileOf(WeightType::PQ2_0)));
  // Kept so that the library can be asked about this session after the engine has moved on to
  // another one.
  const qint64 first = _engine.handle();
  ASSERT_GT(first, 0);
  const std::vector<PrismDelta> deltas = generate(QStringLiteral("Once upon a time"), 8);
  qint64 last = 0;
  for (const PrismDelta& d : deltas) {
    EXPECT_FALSE(d.text.isEmpty());
    // tokenCount is a running total for the reply, not the size of the piece, so it may stay level
    // but must not fall.
    EXPECT_GE(d.tokenCount, last);
    last = d.tokenCount;
  }
  EXPECT_LE(last, 8);

  // a new load closes the open session first
  ASSERT_TRUE(load(modelFileOf(WeightType::PTQ1_0)));
  EXPECT_NE(_engine.handle(), first);
  // Asks the library directly, past the facade. The answer -4, "no such session", shows that the
  // native session is really closed and not merely forgotten by the engine.
  EXPECT_EQ(quarrow_session_n_ctx(first), -4);

  // a file that does not open leaves no session
  const qint64 second = _engine.handle();
  // The old session is closed even though the new load fails, so a failed load does not fall back
  // to the earlier model.
  EXPECT_FALSE(load(QString::fromStdString(corvelle::test::prismScratchPath("absent.gguf"))));
  EXPECT_EQ(_engine.handle(), -1);
  EXPECT_EQ(quarrow_session_n_ctx(second), -4);

  const PrismException e = expectThrow<PrismException>([&] { generate(QStringLiteral("hi"), 4); });
  EXPECT_EQ(e.code(), -4);
  EXPECT_EQ(e.message(), QStringLiteral("generate with no model loaded"));
}

static QString joined(const std::vector<PrismDelta>& deltas) {
  QString text;
  for (const PrismDelta& d : deltas) text += d.text;
  return text;
}

TEST_F(PrismEngineTest, StoppingToListenCancelsAndTheNextCommandProceeds) {
  ASSERT_TRUE(load(modelFileOf(WeightType::PQ2_0)));
  // Greedy sampling: the same prompt gives the same reply every time.
  const std::vector<PrismDelta> reference = generate(QStringLiteral("The river"), 6);
  // An empty reference would let the comparisons below pass without showing anything.
  ASSERT_FALSE(reference.empty());

  // The consumer goes away after one piece while the worker is busy with the next
  // token; the next generation starts at once. Its reply must be whole: no token of it
  // may go to the stopped generation's loop.
  corvelle::app::PrismEngineWorker::setStepDelayForTesting(40);
  (void)generate(QStringLiteral("The river"), 200, 1);
  const std::vector<PrismDelta> after = generate(QStringLiteral("The river"), 6);
  // The delay is a static setting that would outlast this test. It is cleared before the
  // assertions because a failing ASSERT leaves the test at once.
  corvelle::app::PrismEngineWorker::setStepDelayForTesting(0);
  // A token taken by the stopped generation's loop would leave a gap in the text or shift the
  // counts, so the text, the number of pieces and each running total are compared.
  EXPECT_EQ(joined(after), joined(reference));
  ASSERT_EQ(after.size(), reference.size());
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].tokenCount, reference[i].tokenCount) << i;

  // before its turn: queued behind a running generation and dropped unread; it is never sent
  testing::internal::CaptureStderr();
  {
    auto running = _engine.generate(QStringLiteral("A long story"), 32, 0.0, 1.0, 0, 0.0, 1.0, 0.0);
    { auto dropped = _engine.generate(QStringLiteral("Never sent"), 32, 0.0, 1.0, 0, 0.0, 1.0, 0.0); }
    const std::vector<PrismDelta> first = *await(collect(std::move(running)));
    EXPECT_FALSE(first.empty());
    EXPECT_LE(first.back().tokenCount, 32);
  }
  // Waiting for the unload lets the commands queued before it finish, so a start line from the
  // dropped generation would already be in the captured log.
  awaitVoid(_engine.unload());
  const std::string log = testing::internal::GetCapturedStderr();
  size_t starts = 0;
  // Counts the start lines. Two generations were created but one was dropped before it was read,
  // so there must be exactly one line.
  for (size_t at = log.find("quarrow: start:"); at != std::string::npos; at = log.find("quarrow: start:", at + 1))
    ++starts;
  EXPECT_EQ(starts, 1u) << log;
  EXPECT_EQ(_engine.handle(), -1);
}

TEST(PrismEngineUnbound, EveryCommandGetsTheReason) {
  corvelle::test::TempHome home;
  // Declared outside the block so that the error can still be checked after the engine is gone and
  // the variable is restored.
  std::optional<PrismException> error;
  {
    LibPathEnv env(QByteArray(FAKE_QUARROW_ABI2));
    PrismEngine engine;  // its worker binds on its own thread, with the override set
    error = expectThrow<PrismException>([&] { await(engine.probe(modelFileOf(WeightType::PQ2_0))); });
    // The fallback is true, so a missing result fails the check just as a successful load would.
    EXPECT_FALSE(await(engine.load(modelFileOf(WeightType::PQ2_0), 256, 2, 0, false, std::nullopt)).value_or(true));
  }
  // The code is the general "engine not present" one, while the message is the binding's own
  // reason and not the name that goes with the code.
  EXPECT_EQ(error->code(), -1);
  EXPECT_EQ(error->message(), QStringLiteral("ABI mismatch: shim reports 2, expected 1"));
}

// ---- runtime

class PrismRuntimeTest : public ::testing::Test {
 protected:
  // Also runs after a failed ASSERT. The environment is shared by the whole process, so the device
  // profile that MemoryGate installs has to be dropped before the next test.
  void TearDown() override {
    awaitVoid(_runtime.unloadModel());
    InferenceEnvironment::instance().reset();
  }
  bool load(const QString& path, qint64 context = 256) {
    RuntimeConfig config;
    config.contextSize = context;
    config.threads = 2;
    config.options.insert(QStringLiteral("flashAttn"), false);
    // A refused model surfaces here as an InferenceError that await() rethrows, so tests that
    // expect a refusal wrap this call in expectInferenceError.
    return await(_runtime.loadModel(path, config)).value_or(false);
  }
  static InferenceParams greedy(qint64 maxTokens) {
    InferenceParams p;
    p.maxTokens = maxTokens;
    // Temperature 0 makes the choice of tokens repeatable, which CompleteJoinsTheStream needs to
    // compare two separate runs.
    p.temperature = 0.0;
    return p;
  }

  corvelle::test::TempHome _home;
  PrismRuntime _runtime;
};

TEST_F(PrismRuntimeTest, IdentityAndCapabilities) {
  EXPECT_EQ(_runtime.runtimeId(), QStringLiteral("prism"));
  EXPECT_EQ(_runtime.displayName(), QStringLiteral("PrismML"));
  EXPECT_EQ(_runtime.supportedFormats(), QList<ModelFormat>{ModelFormat::Prism});
  EXPECT_TRUE(_runtime.isAvailableOnCurrentPlatform());
  const auto caps = _runtime.capabilities();
  EXPECT_FALSE(caps.visionInput);
  EXPECT_FALSE(caps.backgroundWork);
  EXPECT_EQ(caps.constraintMode, corvelle::app::ConstraintMode::None);
  EXPECT_EQ(caps.extras.value(QStringLiteral("engineVersion")).toString(), QStringLiteral("prism-b10709-9a9394a"));
  EXPECT_EQ(caps.extras.value(QStringLiteral("rotatedBasis")).toBool(), true);

  auto& registry = corvelle::app::RuntimeRegistry::instance();
  // The registry is shared by the process. Clearing it first makes the order depend on
  // registerDefaultRuntimes alone, and clearing it afterwards leaves no runtimes behind for other
  // tests.
  registry.clearForTesting();
  corvelle::app::registerDefaultRuntimes(registry);
  // Must be an ASSERT, because last() may not be called on an empty list.
  ASSERT_FALSE(registry.runtimes().isEmpty());
  EXPECT_EQ(registry.runtimes().last()->runtimeId(), QStringLiteral("prism"));
  registry.clearForTesting();
}

TEST_F(PrismRuntimeTest, LoadingTheLoadedPathAgainDoesNotProbe) {
  const QString copy = QString::fromStdString(corvelle::test::prismScratchPath("copy.gguf"));
  // Works on a copy because the file is deleted below. prismModel remembers its paths and would go
  // on handing out the deleted one to later tests.
  ASSERT_TRUE(QFile::copy(modelFileOf(WeightType::PQ2_0), copy));
  ASSERT_TRUE(load(copy));
  ASSERT_TRUE(QFile::remove(copy));  // a probe of it would fail now
  EXPECT_TRUE(load(copy));
  EXPECT_EQ(_runtime.loadedPath(), copy);
}

TEST_F(PrismRuntimeTest, AnOrdinaryGgufIsRefusedAndNothingStaysLoaded) {
  // A good model is loaded first so that the refusal has something to displace; loadedPath() must
  // be empty afterwards, not back at this model.
  ASSERT_TRUE(load(modelFileOf(WeightType::PQ2_0)));
  const QString plain = modelFileOf(WeightType::F32);
  const InferenceError e = expectInferenceError([&] { load(plain); });
  EXPECT_EQ(e.message(),
            QStringLiteral("Not a PrismML model: ") + plain +
                QStringLiteral(" (arch \"llama\"). Loading it here would produce plausible-looking nonsense "
                               "rather than an error — route it to the GGUF runtime instead."));
  EXPECT_FALSE(_runtime.loadedPath().has_value());
  const InferenceError none =
      expectInferenceError([&] { await(collect(_runtime.inferStream(QStringLiteral("hi"), greedy(2)))); });
  EXPECT_EQ(none.message(), QStringLiteral("PrismRuntime.inferStream called with no model loaded"));
}

TEST_F(PrismRuntimeTest, MemoryGate) {
  // over 1 MB: the float model labelled as a prism file type
  const std::string file = corvelle::test::prismScratchPath("big-prism.gguf");
  // Only the label changes. The tensors stay in F32, which keeps the file large enough for the
  // memory rule to refuse it at 1 MB.
  corvelle::test::rewriteGguf(corvelle::test::prismSourceModel(), file,
                              [](lm_gguf_context* g) { lm_gguf_set_val_u32(g, "general.file_type", 141); });
  const QString path = QString::fromStdString(file);
  const qint64 bytes = QFileInfo(path).size();
  ASSERT_GT(bytes, 1048576);
  InferenceEnvironment::instance().deviceProfile = [] {
    corvelle::app::DeviceProfile p;
    p.totalMemoryMB = 0;  // no figure
    return p;
  };
  EXPECT_TRUE(load(path));
  // Without this the second load would name the path that is already loaded, which succeeds
  // without probing the file.
  awaitVoid(_runtime.unloadModel());

  InferenceEnvironment::instance().deviceProfile = [] {
    corvelle::app::DeviceProfile p;
    p.totalMemoryMB = 1;
    return p;
  };
  const InferenceError e = expectInferenceError([&] { load(path); });
  // The expected text comes from the rule itself, given the real file size. A file of over 1 MB
  // needs at least 2 MB, so with 1 MB the rule returns a reason and the dereference is valid.
  EXPECT_EQ(e.message(), *prismUnavailableReason(bytes, 1));
  EXPECT_FALSE(_runtime.loadedPath().has_value());
}

TEST_F(PrismRuntimeTest, StreamsRecordsAndOverflowsWithTheLibraryText) {
  ASSERT_TRUE(load(modelFileOf(WeightType::PQ2_0)));
  const std::vector<RuntimeStreamRecord> records =
      *await(collect(_runtime.inferStream(QStringLiteral("Hello"), greedy(6))));
  QString joined;
  for (const auto& r : records) {
    EXPECT_FALSE(r.content.isEmpty());
    joined += r.content;
  }

  // stopping after the first piece cancels; the next stream on the session starts normally
  (void)*await(collect(_runtime.inferStream(QStringLiteral("Hello"), greedy(100)), 1));
  (void)*await(collect(_runtime.inferStream(QStringLiteral("Hello there"), greedy(3))));

  QString longPrompt;
  // 400 letters against a context of 256. The checks below leave out the token count in the
  // message, since it depends on how the tokenizer splits the text.
  for (int i = 0; i < 400; ++i) longPrompt += QStringLiteral("q");
  const InferenceError e = expectInferenceError([&] { await(collect(_runtime.inferStream(longPrompt, greedy(2)))); });
  EXPECT_TRUE(e.message().startsWith(QStringLiteral("Prism context overflow: start: prompt (")));
  EXPECT_TRUE(e.message().endsWith(QStringLiteral(" tokens) exceeds context 256"))) << e.message().toStdString();
}

// complete() is the stream's pieces joined: on a freshly loaded model both compute the same greedy reply.
TEST_F(PrismRuntimeTest, CompleteJoinsTheStream) {
  const QString path = modelFileOf(WeightType::PTQ1_0);
  ASSERT_TRUE(load(path));
  QString streamed;
  const std::vector<RuntimeStreamRecord> records =
      *await(collect(_runtime.inferStream(QStringLiteral("Tell me"), greedy(8))));
  for (const auto& r : records) streamed += r.content;
  // The unload is what makes the next load a fresh one, since loading the loaded path again is
  // answered early. Both replies then start from the same empty state.
  awaitVoid(_runtime.unloadModel());
  ASSERT_TRUE(load(path));
  EXPECT_EQ(await(_runtime.complete(QStringLiteral("Tell me"), greedy(8)))->text, streamed);
}
