// The router engine's binding over stand-in libraries: where the library is looked for, an
// unusable library, the worker's one-at-a-time order, when binding is sent again, and the
// library's failures as the caller sees them.

#include "tool_routing/snorrel_engine.h"
#include "common/temp_home.h"
#include "tool_routing/live_snorrel_backend.h"

#include <QDir>

#include <gtest/gtest.h>

#include <dlfcn.h>

using namespace corvelle::app;

namespace {

// The hooks of one stand-in library, opened as the worker opens it (the same handle).
class FakeLibrary {
 public:
  // dlopen counts references per path, so this object and the engine's worker see the same library
  // globals: what is set here steers the worker's calls, and what those calls log can be read
  // here.
  explicit FakeLibrary(const char* path) : _path(QString::fromUtf8(path)) {
    _handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!_handle) throw std::runtime_error(dlerror());
    _log = reinterpret_cast<const char* (*)()>(dlsym(_handle, "fake_snorrel_log"));
    _clear = reinterpret_cast<void (*)()>(dlsym(_handle, "fake_snorrel_clear"));
    _answers = reinterpret_cast<AnswersFn>(dlsym(_handle, "fake_snorrel_answers"));
    _hold = reinterpret_cast<void (*)(int)>(dlsym(_handle, "fake_snorrel_hold_probe"));
    // The library can still be loaded from an earlier use, and tests compare the whole log text,
    // so recording has to start from nothing.
    _clear();
  }
  // Gives back only this object's reference. The tests declare the fake before the engine, so the
  // engine is destroyed first, while the library is still open.
  ~FakeLibrary() { dlclose(_handle); }
  QStringList candidates() const { return {_path}; }
  QString log() const { return QString::fromUtf8(_log()); }
  // While held, the library's probe does not return, which freezes the worker in the middle of
  // resolving until false is passed.
  void holdProbe(bool hold) { _hold(hold ? 1 : 0); }
  // Each call replaces the whole set, so arguments left out go back to 0: after a failing code,
  // answers(0, 0, "{}") is enough to make the library succeed again. Mode 0 writes the reply, mode
  // 1 fills the buffer without an end, and mode 2 writes nothing.
  void answers(int32_t initCode, int32_t completeCode, const char* reply, int mode = 0, int delayMs = 0,
               int32_t loadCode = 0) {
    _answers(initCode, completeCode, reply, mode, delayMs, loadCode);
  }

 private:
  using AnswersFn = void (*)(int32_t, int32_t, const char*, int, int, int32_t);
  QString _path;
  void* _handle = nullptr;
  const char* (*_log)() = nullptr;
  void (*_clear)() = nullptr;
  void (*_hold)(int) = nullptr;
  AnswersFn _answers = nullptr;
};

// One operation's error, waited for.
std::optional<QString> waitError(const std::function<void(std::function<void(std::optional<QString>)>)>& start) {
  // A flag apart from the error is needed because an empty error means success, so it cannot also
  // mean that no answer has come yet. Both are plain locals without a lock, which relies on the
  // callback running on the waiting thread.
  bool done = false;
  std::optional<QString> error;
  start([&](std::optional<QString> e) {
    error = std::move(e);
    done = true;
  });
  EXPECT_TRUE(corvelle::test::waitUntil([&] { return done; }));
  return error;
}

// What complete hands back: a response or an error. A reply in which the library reports success
// false still counts as a response, with its error text inside.
struct Completion {
  std::optional<SnorrelResponse> response;
  std::optional<QString> error;
};

// Same waiting as waitError, but keeps both callback values so that a test can check that the
// response is absent when an error is given.
Completion waitComplete(SnorrelEngine& engine, const QString& query) {
  bool done = false;
  Completion out;
  engine.complete(query, [&](std::optional<SnorrelResponse> r, std::optional<QString> e) {
    out = {std::move(r), std::move(e)};
    done = true;
  });
  EXPECT_TRUE(corvelle::test::waitUntil([&] { return done; }));
  return out;
}

// The worker resolves the library in the background; availability turns true once it has.
bool becomesAvailable(SnorrelEngine& engine) {
  // Tests wait here before using the engine, because a query made while the library is still
  // resolving is answered with the unavailable error rather than kept for later.
  return corvelle::test::waitUntil([&] { return engine.isAvailable(); });
}

// Ordered JSON keeps the keys as inserted, so the text sent to the library can be compared
// exactly. The empty braces become null: tools({"a"}) is sent as
// [{"name":"a","description":"d","parameters":null}].
nlohmann::ordered_json tools(std::initializer_list<const char*> names) {
  auto out = nlohmann::ordered_json::array();
  for (const char* name : names) out.push_back({{"name", name}, {"description", "d"}, {"parameters", {}}});
  return out;
}

TEST(SnorrelBindings, CandidatesAreTheEnvironmentThenBesideTheApp) {
  // The environment belongs to the whole process, so the value is put back at the end. An unset
  // variable comes back as an empty one, which gives no candidate either, as the first check
  // shows.
  const QByteArray before = qgetenv("SNORREL_LIB_PATH");
  qputenv("SNORREL_LIB_PATH", "");
  const QStringList plain = SnorrelBindings::candidates();
  ASSERT_EQ(plain.size(), 1);
  EXPECT_TRUE(QDir::isAbsolutePath(plain.first())) << plain.first().toStdString();
  EXPECT_TRUE(plain.first().endsWith(QStringLiteral("/libsnorrel.so")));

  // The path is listed although nothing exists there: candidates() only orders the places, and
  // resolve() finds out which of them opens.
  qputenv("SNORREL_LIB_PATH", "/nowhere/libsnorrel.so");
  EXPECT_EQ(SnorrelBindings::candidates(), QStringList({QStringLiteral("/nowhere/libsnorrel.so"), plain.first()}));
  // A path that does not open leads on to the next candidate.
  FakeLibrary fake(FAKE_SNORREL_OK);
  EXPECT_TRUE(SnorrelBindings::resolve({QStringLiteral("/nowhere/libsnorrel.so"), fake.candidates().first()}, true));
  qputenv("SNORREL_LIB_PATH", before);
}

TEST(SnorrelEngine, UnusableLibrariesLeaveTheEngineUnavailableForGood) {
  for (const char* path : {"/nowhere/libsnorrel.so", FAKE_SNORREL_PROBE0, FAKE_SNORREL_PROBE2, FAKE_SNORREL_NO_RESET}) {
    SCOPED_TRACE(path);
    SnorrelEngine engine({QString::fromUtf8(path)});
    // A false here may only mean that the worker has not finished, so the errors waited for below
    // carry the proof.
    EXPECT_FALSE(engine.isAvailable());
    EXPECT_FALSE(engine.isAvailable());
    EXPECT_EQ(waitError([&](auto done) { engine.init(QStringLiteral("f"), std::nullopt, tools({"a"}), done); }),
              QStringLiteral("Snorrel engine unavailable"));
    const Completion c = waitComplete(engine, QStringLiteral("q"));
    EXPECT_FALSE(c.response);
    EXPECT_EQ(c.error, QStringLiteral("Snorrel engine unavailable"));
  }
  // The probe is asked once for the run, however often availability is.
  FakeLibrary probe0(FAKE_SNORREL_PROBE0);
  SnorrelEngine engine(probe0.candidates());
  EXPECT_FALSE(engine.isAvailable());
  // Resolving happens in the background, so the log has to show the probe before the loop can
  // prove that further asks add no second one.
  ASSERT_TRUE(corvelle::test::waitUntil([&] { return probe0.log() == QStringLiteral("probe;"); }));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(engine.isAvailable());
  EXPECT_EQ(probe0.log(), QStringLiteral("probe;"));
  // Its worker answers what reaches it the same way.
  EXPECT_EQ(waitError([&](auto done) { engine.reset(done); }), QStringLiteral("Snorrel engine unavailable"));
}

TEST(SnorrelEngine, AskingWhileTheModelLoadsAnswersFalseAtOnceInsteadOfWaiting) {
  FakeLibrary fake(FAKE_SNORREL_OK);
  // Held before the engine exists; otherwise the worker could be through the probe before the
  // first ask, and the test would prove nothing.
  fake.holdProbe(true);
  SnorrelEngine engine(fake.candidates());
  // Were the ask to wait for the worker, it would never return while the probe is held.
  EXPECT_FALSE(engine.isAvailable());
  // A query is refused during loading too, not queued until the probe ends.
  EXPECT_EQ(waitComplete(engine, QStringLiteral("q")).error, QStringLiteral("Snorrel engine unavailable"));
  EXPECT_FALSE(engine.isAvailable());
  fake.holdProbe(false);
  ASSERT_TRUE(becomesAvailable(engine));
  // The asks made during loading started no further probe, and the refusal was not final: the same
  // engine answers a query once the probe returns.
  EXPECT_EQ(fake.log(), QStringLiteral("probe;"));
  EXPECT_TRUE(waitComplete(engine, QStringLiteral("q")).response);
}

TEST(SnorrelEngine, QueriesRunOneAfterAnotherInTheOrderAsked) {
  FakeLibrary fake(FAKE_SNORREL_OK);
  SnorrelEngine engine(fake.candidates());
  ASSERT_TRUE(becomesAvailable(engine));
  // The first query takes a while; the second must not enter the library meanwhile.
  fake.answers(2, 1, R"({"function_calls":[{"name":"clock_now","arguments":{}}]})", 0, 80);
  QStringList answered;
  // The three requests are made back to back without waiting, so their order rests on the engine
  // alone. value(0) yields a default call if the list is empty, so a wrong reply shows up as a
  // text difference instead of an index failure.
  engine.complete(QStringLiteral("first"), [&](std::optional<SnorrelResponse> r, std::optional<QString>) {
    answered << (r ? QStringLiteral("first:") + r->calls.value(0).name : QStringLiteral("first:error"));
  });
  engine.reset([&](std::optional<QString>) { answered << QStringLiteral("reset"); });
  engine.complete(QStringLiteral("second"), [&](std::optional<SnorrelResponse> r, std::optional<QString>) {
    answered << (r ? QStringLiteral("second:") + r->calls.value(0).name : QStringLiteral("second:error"));
  });
  ASSERT_TRUE(corvelle::test::waitUntil([&] { return answered.size() == 3; }));
  EXPECT_EQ(answered, QStringList({"first:clock_now", "reset", "second:clock_now"}));
  // Overlap would show as a second begin before end:first. The reset stands between the two pairs,
  // so it keeps its place in the queue as well.
  EXPECT_EQ(fake.log(),
            QStringLiteral("probe;begin:first|256|65536;end:first;reset;begin:second|256|65536;end:second;"));
}

TEST(SnorrelEngine, BindsAgainOnlyWhenTheFactsOrToolsTextChanged) {
  FakeLibrary fake(FAKE_SNORREL_OK);
  SnorrelEngine engine(fake.candidates());
  ASSERT_TRUE(becomesAvailable(engine));
  // Waits for each bind, so the log is complete when the counts are read. The tool index path
  // stays empty, which the library sees as <null>.
  const auto init = [&](const char* facts, const nlohmann::ordered_json& t) {
    return waitError([&](auto done) { engine.init(QString::fromUtf8(facts), std::nullopt, t, done); });
  };
  EXPECT_EQ(init("12:00", tools({"a"})), std::nullopt);
  EXPECT_EQ(init("12:00", tools({"a"})), std::nullopt);
  // The second, identical call succeeds without reaching the library. New facts and then a new
  // tool list add one bind each, which makes three in the next count.
  EXPECT_EQ(fake.log().count(QStringLiteral("init:")), 1);
  EXPECT_EQ(init("12:01", tools({"a"})), std::nullopt);
  EXPECT_EQ(init("12:01", tools({"a", "b"})), std::nullopt);
  EXPECT_EQ(fake.log().count(QStringLiteral("init:")), 3);
  EXPECT_TRUE(fake.log().contains(QStringLiteral(
      R"(init:12:01|[{"name":"a","description":"d","parameters":null},{"name":"b","description":"d","parameters":null}]|<null>;)")))
      << fake.log().toStdString();
  // A failed bind is not remembered: the same tools are sent again next time.
  fake.answers(-3, 0, "{}");
  // This failed bind is the first of the 12:02 entries counted below, and the repeat after it is
  // the second.
  EXPECT_EQ(init("12:02", tools({"a"})), QStringLiteral("snorrel_init failed (-3)"));
  fake.answers(0, 0, "{}");
  EXPECT_EQ(init("12:02", tools({"a"})), std::nullopt);
  EXPECT_EQ(fake.log().count(QStringLiteral("init:12:02")), 2);
  // After a failed bind of other tools the engine may hold none: the earlier ones go again.
  fake.answers(-5, 0, "{}");
  EXPECT_EQ(init("12:02", tools({"a", "b", "c"})), QStringLiteral("snorrel_init failed (-5)"));
  fake.answers(0, 0, "{}");
  // Same facts and tools as the last successful bind, yet it is sent: the failure in between has
  // wiped what the engine remembered. The failed one and this one bring the count from 2 to 4.
  EXPECT_EQ(init("12:02", tools({"a"})), std::nullopt);
  EXPECT_EQ(fake.log().count(QStringLiteral("init:12:02")), 4);
}

TEST(SnorrelEngine, LibraryFailuresReachTheCallerAsErrors) {
  FakeLibrary fake(FAKE_SNORREL_OK);
  SnorrelEngine engine(fake.candidates());
  ASSERT_TRUE(becomesAvailable(engine));
  // One library answer and what the caller should get from it; code is the completion's return
  // value and mode says how the reply is written.
  struct Row {
    int32_t code;
    const char* reply;
    int mode;
    const char* error;  // its start; null: a response
  };
  // The rows go from a failing code through an unended buffer to replies that are the wrong kind,
  // cut off, or wrong in a field's type. The last one is well formed, so its success false arrives
  // as a response and not as an engine error.
  const Row rows[] = {
      {-5, "{}", 0, "snorrel_complete failed (-5)"},
      {0, "", 1, "snorrel_complete filled the reply buffer without ending its reply"},
      {0, "[1,2]", 0, "the Snorrel reply is not a JSON object"},
      {0, "{\"function_calls\":[", 0, "the Snorrel reply cannot be read: "},
      {0, "{\"success\":\"no\"}", 0, "the Snorrel reply cannot be read: "},
      {0, "{\"success\":false,\"error\":\"no plan\"}", 0, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply);
    fake.answers(0, row.code, row.reply, row.mode);
    const Completion c = waitComplete(engine, QStringLiteral("q"));
    if (row.error) {
      EXPECT_FALSE(c.response);
      ASSERT_TRUE(c.error);
      // Only the start is compared, because after the colon the text goes on with details that the
      // table does not fix.
      EXPECT_TRUE(c.error->startsWith(QString::fromUtf8(row.error))) << c.error->toStdString();
    } else {
      ASSERT_TRUE(c.response) << c.error.value_or(QString()).toStdString();
      EXPECT_FALSE(c.response->success);
      EXPECT_EQ(c.response->error, QStringLiteral("no plan"));
    }
  }
  // Nesting no plan has is refused before the reply is read on the caller's thread.
  const std::string deep = R"({"function_calls":[{"name":"a","arguments":{"q":)" + std::string(30000, '[') +
                           std::string(30000, ']') + "}}]}";
  // The 30,000 opening brackets are all closed, so this is valid JSON and the refusal can only
  // come from the depth check, not from a syntax error.
  fake.answers(0, 0, deep.c_str());
  const Completion nested = waitComplete(engine, QStringLiteral("q"));
  EXPECT_FALSE(nested.response);
  EXPECT_TRUE(nested.error && nested.error->startsWith(QStringLiteral("the Snorrel reply is nested deeper than")));
  // A library that answers without writing gives an empty reply, not the one before.
  fake.answers(0, 0, "{\"function_calls\":[{\"name\":\"stale\"}]}");
  // Puts a good reply through first, so that leftovers in a reused buffer would show up as a
  // response in the next query.
  ASSERT_TRUE(waitComplete(engine, QStringLiteral("q")).response);
  fake.answers(0, 0, "", 2);
  const Completion silent = waitComplete(engine, QStringLiteral("q"));
  EXPECT_FALSE(silent.response);
  EXPECT_TRUE(silent.error && silent.error->startsWith(QStringLiteral("the Snorrel reply cannot be read")));

  // Only the load code differs from success. A positive 3 is a failure for load, although complete
  // accepts 1.
  fake.answers(0, 0, "{}", 0, 0, 3);
  EXPECT_EQ(waitError([&](auto done) { engine.load("model", done); }), QStringLiteral("snorrel_load failed (3)"));
  fake.answers(0, 0, "{}", 0, 0, 0);
  EXPECT_EQ(waitError([&](auto done) { engine.load("model", done); }), std::nullopt);
  EXPECT_TRUE(fake.log().contains(QStringLiteral("load:model;")));

  FakeLibrary noLoad(FAKE_SNORREL_NO_LOAD);
  SnorrelEngine withoutLoad(noLoad.candidates());
  // The missing load function does not make the library unusable: the engine becomes available and
  // binds, and only load itself reports an error.
  ASSERT_TRUE(becomesAvailable(withoutLoad));
  EXPECT_EQ(waitError([&](auto done) { withoutLoad.load("model", done); }),
            QStringLiteral("this libsnorrel exports no snorrel_load"));
  EXPECT_EQ(waitError([&](auto done) { withoutLoad.init(QStringLiteral("f"), std::nullopt, tools({"a"}), done); }),
            std::nullopt);
}

TEST(LiveSnorrelBackend, BindsWithTheToolIndexPathOnceItIsKnown) {
  corvelle::test::TempHome home;
  FakeLibrary fake(FAKE_SNORREL_OK);
  SnorrelEngine engine(fake.candidates());
  LiveSnorrelBackend backend(engine);
  ASSERT_TRUE(corvelle::test::waitUntil([&] { return backend.isAvailable(); }));
  const auto bind = [&](const char* facts) {
    return waitError([&](auto done) { backend.bind(QString::fromUtf8(facts), tools({"a"}), done); });
  };
  // Before start-up has worked the path out, binding goes on without one.
  if (!LiveSnorrelBackend::cachedToolIndexPath()) {
    // The cached path belongs to the class, not to this backend, so code run earlier in the same
    // process may have set it; the check without a path is made only if it is still empty.
    EXPECT_EQ(bind("before"), std::nullopt);
    EXPECT_TRUE(fake.log().contains(QStringLiteral("|<null>;")));
  }
  const std::optional<QString> path = LiveSnorrelBackend::toolIndexPath();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->endsWith(QStringLiteral("/snorrel_tool_index.bin")));
  // Asking for the path also stores it, and the binds that follow pick it up from there without
  // being given it.
  EXPECT_EQ(LiveSnorrelBackend::cachedToolIndexPath(), path);
  // The new facts text makes sure that this bind reaches the library instead of being skipped as
  // unchanged.
  EXPECT_EQ(bind("after"), std::nullopt);
  EXPECT_TRUE(fake.log().contains(QStringLiteral("|") + *path + QStringLiteral(";"))) << fake.log().toStdString();

  bool reset = false;
  // The backend's reset reports only that it has ended; unlike the engine's, its callback receives
  // no error.
  backend.reset([&] { reset = true; });
  ASSERT_TRUE(corvelle::test::waitUntil([&] { return reset; }));
  EXPECT_TRUE(fake.log().endsWith(QStringLiteral("reset;")));
}

}  // namespace
