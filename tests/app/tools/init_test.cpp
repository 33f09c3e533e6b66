/*
 * Checks what start-up registers and switches on, and how the memory tools depend on a stored API
 * key. The tests separate two things: a tool's switch, which is a saved choice, and whether the
 * tool is offered to a model, which for memory tools also needs a key. Wrapper keychains are
 * installed before the code under test runs, so that they can count reads or note the thread they
 * come from. One test adds a local HTTP server, so that memory tools can be called all the way
 * through.
 */
#include "tool_test_support.h"

#include "common/http_peer.h"
#include "platform/app_paths.h"
#include "platform/keychain.h"
#include "tools/builtin/mem0.h"
#include "tools/local_tools_bridge.h"
#include "tools/tools_init.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>

#include <atomic>

namespace corvelle::test {
namespace {

using app::ToolRegistry;

class InitTest : public ToolTest {
 protected:
  void TearDown() override {
    // The starter set by a test may capture that test's locals by reference, so it is cleared
    // before anything could call it again.
    app::setMcpStarter({});
    ToolTest::TearDown();
  }
};

// Cuts a fixed number of characters off the front without checking them: "ToolCategory.utility"
// becomes "utility", the form the golden file uses.
QString categoryName(app::ToolCategory c) {
  return app::toolCategoryText(c).mid(QStringLiteral("ToolCategory.").size());
}

TEST_F(InitTest, BuiltInListMatchesTheGoldenText) {
  QFile file(QStringLiteral(TOOLS_GOLDEN_DIR "/builtin_tools.json"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // The ordered type keeps keys in file order. The last check of the loop compares dumped text,
  // where a different key order would count as a mismatch.
  const auto golden = nlohmann::ordered_json::parse(file.readAll().toStdString());
  const auto tools = app::builtinTools();
  // Stops the test on a length mismatch, since the loop indexes both lists by the same position.
  // Comparing by position also pins the order of the tools.
  ASSERT_EQ(tools.size(), golden.size());
  for (qsizetype i = 0; i < tools.size(); ++i) {
    const auto& expected = golden[size_t(i)];
    const auto& tool = *tools[i];
    SCOPED_TRACE(tool.name.toStdString());
    EXPECT_EQ(tool.name.toStdString(), expected["name"].get<std::string>());
    EXPECT_EQ(categoryName(tool.category).toStdString(), expected["category"].get<std::string>());
    EXPECT_EQ(tool.requiresConfirmation, expected["requiresConfirmation"].get<bool>());
    EXPECT_EQ(tool.requiresNetwork, expected["requiresNetwork"].get<bool>());
    EXPECT_EQ(tool.iconOrDefault().toStdString(), expected["icon"].get<std::string>());
    EXPECT_EQ(tool.toOllamaFormat().dump(), expected["ollama"].dump());
  }
}

TEST_F(InitTest, FirstRunRegistersFifteenAndKeepsMemoryOffWithoutAKey) {
  bool mcpStarted = false;
  // The starter fails on purpose: the counts below show that a server that cannot start does not
  // keep the built-in tools from being registered. The unreachable co_return makes the lambda a
  // coroutine, so the exception is carried by its task.
  app::setMcpStarter([&mcpStarted]() -> QCoro::Task<> {
    mcpStarted = true;
    throw std::runtime_error("server down");
    co_return;
  });
  finish(app::initializeTools());
  auto& reg = ToolRegistry::instance();
  EXPECT_TRUE(mcpStarted);
  EXPECT_EQ(reg.getAllTools().size(), 15);
  // The four memory tools are registered but left off, so 15 - 4 = 11. The saved list must agree
  // with the registry.
  EXPECT_EQ(reg.enabledToolCount(), 11);
  EXPECT_FALSE(reg.isToolEnabled("mem0_add_memory"));
  EXPECT_EQ(prefs().getStringList("enabled_tools")->size(), 11);
  // A memory tool called anyway answers with its configuration message.
  const auto r = runTool("mem0_list_memories");
  EXPECT_FALSE(r.success);
}

TEST_F(InitTest, FirstRunWithAKeyEnablesAllFifteen) {
  // Stored before initialization, because the first run decides from the key whether the memory
  // tools start switched on.
  finish(app::Mem0Config::setApiKey("k"));
  finish(app::initializeTools());
  EXPECT_EQ(ToolRegistry::instance().enabledToolCount(), 15);
  EXPECT_EQ(prefs().getStringList("enabled_tools").value(),
            QStringList({"calculator", "advanced_calculator", "get_current_datetime", "calculate_date", "web_search",
                         "wikipedia_search", "get_weather", "get_weather_forecast", "get_air_quality",
                         "currency_convert", "convert_units", "mem0_add_memory", "mem0_search_memory",
                         "mem0_list_memories", "mem0_delete_memory"}));
}

// Counts reads of the store behind it.
class CountingKeychain : public platform::Keychain {
 public:
  explicit CountingKeychain(int* reads)
      : _file(platform::AppPaths::dataFile(QStringLiteral("keychain.json"))), _reads(reads) {}
  std::optional<QByteArray> read(const QString& key, QString* error) override {
    // Counted before the call is forwarded, so reads that find nothing or fail are counted too.
    ++*_reads;
    return _file.read(key, error);
  }
  bool write(const QString& key, const QByteArray& value, QString* error) override {
    return _file.write(key, value, error);
  }
  bool remove(const QString& key, QString* error) override { return _file.remove(key, error); }

 private:
  platform::FileKeychain _file;
  // Borrowed from the test, which reads the total while the keychain itself is owned by the global
  // instance.
  int* _reads;
};

// Names of the tools a turn would offer. This can be shorter than enabledToolCount, which counts
// switches and ignores a missing key.
QStringList offeredNames() {
  QStringList names;
  for (const auto& tool : ToolRegistry::instance().getEnabledTools()) names << tool->name;
  return names;
}

// Without a key the memory tools could only say so: a turn does not offer them, in any of
// the forms a turn lists tools in. Asking again each turn does not read the keychain.
TEST_F(InitTest, MemoryToolsAreOfferedOnlyWithAKey) {
  int reads = 0;
  platform::Keychain::setInstance(std::make_unique<CountingKeychain>(&reads));
  prefs().setBool("tools_globally_enabled", true);
  finish(app::initializeTools());
  auto& reg = ToolRegistry::instance();
  // The first run without a key left these off. Switching them on leaves the missing key as the
  // only reason for not offering them.
  for (const char* name : {"mem0_add_memory", "mem0_search_memory", "mem0_list_memories", "mem0_delete_memory"})
    finish(reg.setToolEnabled(QString::fromLatin1(name), true));
  // Taken after the setup, so that only reads caused by the turns are counted. Twenty turns with
  // three listings each may cost one read in total.
  const int readsBefore = reads;
  for (int turn = 0; turn < 20; ++turn) {
    EXPECT_FALSE(offeredNames().join(' ').contains("mem0")) << offeredNames().join(' ').toStdString();
    EXPECT_EQ(reg.toOllamaFormat().dump().find("mem0"), std::string::npos);
    EXPECT_FALSE(app::LocalToolsBridge::generateToolSystemPrompt("qwen2.5-7b").contains("mem0"));
  }
  EXPECT_LE(reads - readsBefore, 1) << "the keychain is asked once, not every turn";
  EXPECT_EQ(reg.enabledToolCount(), 15) << "the switches stay as the person set them";

  // Both changes must show at once, so a remembered answer about the key has to be dropped when
  // the key is set and again when it is cleared.
  finish(app::Mem0Config::setApiKey("k"));
  EXPECT_EQ(offeredNames().filter("mem0").size(), 4);
  EXPECT_TRUE(app::LocalToolsBridge::generateToolSystemPrompt("qwen2.5-7b").contains("mem0_add_memory"));
  finish(app::Mem0Config::clearApiKey());
  EXPECT_TRUE(offeredNames().filter("mem0").isEmpty());

  // Only memory tools switched on and no key: no tools at all are offered.
  for (const auto& tool : reg.getAllTools())
    if (!tool->name.startsWith("mem0")) finish(reg.setToolEnabled(tool->name, false));
  EXPECT_FALSE(app::toolsOfferedToModels());
  EXPECT_TRUE(app::LocalToolsBridge::generateToolSystemPrompt("qwen2.5-7b").isEmpty());
}

// Tells reads made on the UI thread (which would wait for the keyring) from the others.
class ThreadNotingKeychain : public platform::Keychain {
 public:
  ThreadNotingKeychain(std::atomic<int>* onUiThread, std::atomic<int>* elsewhere)
      : _file(platform::AppPaths::dataFile(QStringLiteral("keychain.json"))),
        _onUiThread(onUiThread),
        _elsewhere(elsewhere) {}
  std::optional<QByteArray> read(const QString& key, QString* error) override {
    // The application object lives on the UI thread, so its thread is the one to compare with. The
    // chosen counter goes up before the read is forwarded.
    ++*(QThread::currentThread() == QCoreApplication::instance()->thread() ? _onUiThread : _elsewhere);
    return _file.read(key, error);
  }
  bool write(const QString& key, const QByteArray& value, QString* error) override {
    return _file.write(key, value, error);
  }
  bool remove(const QString& key, QString* error) override { return _file.remove(key, error); }

 private:
  platform::FileKeychain _file;
  // Atomic because reads can come from other threads while the test looks at the totals.
  std::atomic<int>* _onUiThread;
  std::atomic<int>* _elsewhere;
};

// The keyring can take long to answer: a turn's tool listing and a memory tool's call never
// read it on the UI thread, after start and after the keychain changes alike.
TEST_F(InitTest, TheMemoryKeyIsNeverReadOnTheUiThread) {
  HttpPeer peer;
  // The two routes answer in different shapes, an object with a "memories" array here and a bare
  // array for the search, and the tools must accept both.
  peer.server.Get("/v1/memories/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"memories":[{"memory":"Likes tea","id":"m1"}]})", "application/json");
  });
  peer.server.Post("/v1/memories/search/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"([{"memory":"Likes tea","id":"m1"}])", "application/json");
  });
  peer.start();
  // The address is known only once the server has started, and it must be stored before a memory
  // tool is called.
  prefs().setString(QStringLiteral("tools.mem0_base_url"), peer.url());
  prefs().setBool("tools_globally_enabled", true);
  // Written straight to the file behind the wrapper rather than through Mem0Config, so the
  // application has to find the key by reading the keychain.
  ASSERT_TRUE(platform::FileKeychain(platform::AppPaths::dataFile(QStringLiteral("keychain.json")))
                  .write(QStringLiteral("mem0_api_key"), "k"));

  const app::ToolConfirmation allow = [](QString, app::ToolArgs) -> QCoro::Task<bool> { co_return true; };
  std::atomic<int> onUiThread = 0;
  std::atomic<int> elsewhere = 0;
  // The first round covers start-up. The second only swaps the keychain instance and keeps the
  // registered tools, so the key has to be read again from the new one.
  for (int keychain = 0; keychain < 2; ++keychain) {
    SCOPED_TRACE(keychain == 0 ? "after start" : "after a keychain change");
    platform::Keychain::setInstance(std::make_unique<ThreadNotingKeychain>(&onUiThread, &elsewhere));
    // The counters run on through both rounds, so each round needs its own starting point to prove
    // that a fresh read took place.
    const int readsBefore = elsewhere.load();
    if (keychain == 0) {
      finish(app::initializeTools());
      for (const auto& tool : ToolRegistry::instance().getAllTools())
        finish(ToolRegistry::instance().setToolEnabled(tool->name, true));
    }
    // Turns list their tools; the memory tools come once the keychain has answered.
    EXPECT_TRUE(waitUntil([]() {
      return offeredNames().filter("mem0").size() == 4 &&
             app::LocalToolsBridge::generateToolSystemPrompt("qwen2.5-7b").contains("mem0_add_memory");
    }));
    EXPECT_GT(elsewhere.load(), readsBefore);
    // A call of the same tool would wait for the executor's spacing: each round calls another.
    const auto called = keychain == 0 ? runTool("mem0_list_memories", app::ToolArgs::object(), allow)
                                      : runTool("mem0_search_memory", {{"query", "tea"}}, allow);
    EXPECT_TRUE(called.success) << called.error.value_or(QString()).toStdString();
    // Checked after both the listing and the call. As the counter is never reset, the second round
    // covers the first as well.
    EXPECT_EQ(onUiThread.load(), 0);
  }
}

}  // namespace
}  // namespace corvelle::test
