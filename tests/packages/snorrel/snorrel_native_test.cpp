// libsnorrel on tiny models: the probe, binding the tools, replies that are whole JSON
// objects inside the buffer and within the grammar, and the index file.

#include "snorrel.h"
#include "tiny_gguf.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A model that answers every request with one call of clock_now: its script is the three
// pieces of that reply, which the grammar lets through only when clock_now is bound.
struct RouterModels {
  QTemporaryDir dir;
  std::string scripted;
  std::string noise;
  std::string eager;  // plans seven calls
  RouterModels() {
    corvelle::test::TinyGgufOptions options;
    options.contextLength = 4096;
    options.extraPieces = {"{\"function_calls\":[", "{\"name\":\"clock_now\",\"arguments\":{}}", "]}"};
    const int first = corvelle::test::tinyGgufVocabSize();
    std::string error;
    {
      // Seven distinct calls, each but the first with its comma in front.
      corvelle::test::TinyGgufOptions seven = options;
      seven.script = {first};
      for (int n = 1; n <= 7; ++n) {
        seven.extraPieces.push_back(std::string(n > 1 ? "," : "") +
                                    "{\"name\":\"set_mode\",\"arguments\":{\"level\":" + std::to_string(n) + "}}");
        seven.script.push_back(first + 2 + n);
      }
      seven.script.push_back(first + 2);
      eager = dir.filePath(QStringLiteral("eager.gguf")).toStdString();
      if (!corvelle::test::writeTinyGguf(eager, seven, &error)) throw std::runtime_error(error);
    }
    options.script = {first, first + 1, first + 2};
    scripted = dir.filePath(QStringLiteral("scripted.gguf")).toStdString();
    if (!corvelle::test::writeTinyGguf(scripted, options, &error)) throw std::runtime_error(error);
    options.script.clear();
    options.seed = 6;  // a model that, for the request below, plans one call
    noise = dir.filePath(QStringLiteral("noise.gguf")).toStdString();
    if (!corvelle::test::writeTinyGguf(noise, options, &error)) throw std::runtime_error(error);
  }
};

RouterModels& models() {
  static RouterModels* m = new RouterModels;
  return *m;
}

std::vector<uint8_t> bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void useModel(const std::string& path) {
  const std::vector<uint8_t> bytes = bytesOf(path);
  ASSERT_EQ(snorrel_load(bytes.data(), bytes.size()), 0);
}

const char* kTools = R"([
  {"name":"clock_now","description":"The time now","parameters":{"type":"object","properties":{},"required":[]}},
  {"name":"set_mode","description":"Switch the look","parameters":{"type":"object","properties":{
    "mode":{"type":"string","enum":["dark","light"]},"level":{"type":"integer"}},"required":["mode"]}}])";
const char* kToolsWithoutClock = R"([
  {"name":"set_mode","description":"Switch the look","parameters":{"type":"object","properties":{
    "mode":{"type":"string","enum":["dark","light"]},"level":{"type":"integer"}},"required":["mode"]}}])";

// The reply of one query, checked to be one NUL-terminated JSON object in the buffer.
nlohmann::json plan(const char* query, int32_t maxTokens = 256, int32_t size = 65536, int32_t* result = nullptr) {
  std::vector<char> out(size_t(size) + 16, '#');
  snorrel_reset();
  const int32_t code = snorrel_complete(query, maxTokens, out.data(), size);
  if (result) *result = code;
  EXPECT_GE(code, 0);
  const size_t length = strnlen(out.data(), size_t(size));
  EXPECT_LT(length, size_t(size));
  EXPECT_EQ(out[size_t(size)], '#');  // nothing written past the buffer
  const auto json = nlohmann::json::parse(std::string(out.data(), length), nullptr, false);
  EXPECT_TRUE(json.is_object()) << out.data();
  EXPECT_TRUE(json.contains("function_calls") && json["function_calls"].is_array()) << out.data();
  return json;
}

TEST(SnorrelNative, ProbeIsOneOnlyWithALoadedModel) {
  ::unsetenv("SNORREL_MODEL_PATH");
  EXPECT_EQ(snorrel_probe(), 0);
  char out[128];
  EXPECT_EQ(snorrel_init("facts", kTools, nullptr), -3);
  EXPECT_EQ(snorrel_complete("what time is it", 256, out, sizeof out), -3);
  EXPECT_STREQ(out, "");
  snorrel_reset();

  QTemporaryDir dir;
  const std::string garbage = dir.filePath(QStringLiteral("garbage.gguf")).toStdString();
  std::ofstream(garbage) << "GGUF but not really";
  for (const std::string& path : {std::string("/nowhere/router.gguf"), garbage, dir.path().toStdString()}) {
    ::setenv("SNORREL_MODEL_PATH", path.c_str(), 1);
    EXPECT_EQ(snorrel_probe(), 0) << path;
  }
  const std::vector<uint8_t> bad(garbage.begin(), garbage.end());
  EXPECT_NE(snorrel_load(bad.data(), bad.size()), 0);
  EXPECT_NE(snorrel_load(nullptr, 10), 0);
  EXPECT_EQ(snorrel_probe(), 0);

  ::setenv("SNORREL_MODEL_PATH", models().scripted.c_str(), 1);
  EXPECT_EQ(snorrel_probe(), 1);
  // Nothing bound yet.
  EXPECT_EQ(snorrel_complete("what time is it", 256, out, sizeof out), -6);
  // A model that fails to load keeps the one loaded.
  EXPECT_NE(snorrel_load(bad.data(), bad.size()), 0);
  EXPECT_EQ(snorrel_probe(), 1);
}

TEST(SnorrelNative, BindingRefusesToolsItCannotRead) {
  useModel(models().scripted);
  const std::string longName(200, 'a');
  const std::string tooMany = [] {
    nlohmann::json tools = nlohmann::json::array();
    for (int i = 0; i < 200; ++i) tools.push_back({{"name", "t" + std::to_string(i)}});
    return tools.dump();
  }();
  for (const std::string& tools : {std::string("not json"), std::string("{\"name\":\"a\"}"), std::string("[1]"),
                                   std::string("[{\"description\":\"no name\"}]"), std::string("[{\"name\":\"\"}]"),
                                   "[{\"name\":\"" + longName + "\"}]", tooMany})
    EXPECT_EQ(snorrel_init("facts", tools.c_str(), nullptr), -2) << tools.substr(0, 60);
  EXPECT_EQ(snorrel_init(nullptr, kTools, nullptr), -2);
  EXPECT_EQ(snorrel_init(std::string(20000, 'f').c_str(), kTools, nullptr), -2);
  // Tools that fill the context leave no room for a request.
  nlohmann::json wide = nlohmann::json::array();
  for (int i = 0; i < 60; ++i)
    wide.push_back({{"name", "tool_" + std::to_string(i)}, {"description", std::string(80, 'd')}});
  EXPECT_EQ(snorrel_init("facts", wide.dump().c_str(), nullptr), -5);
  EXPECT_EQ(snorrel_init("facts", kTools, nullptr), 2);
  // A refused bind takes the tools before it away too.
  EXPECT_EQ(snorrel_init("facts", "[1]", nullptr), -2);
  std::vector<char> out(65536);
  EXPECT_EQ(snorrel_complete("what time is it", 256, out.data(), 65536), -6);
  EXPECT_EQ(snorrel_init("facts", kTools, nullptr), 2);
  // Nesting far deeper than a schema has is refused before anything walks it.
  const std::string deep = R"([{"name":"deep","parameters":{"type":"object","properties":{},"x":)" +
                           std::string(200000, '[') + std::string(200000, ']') + "}}]";
  EXPECT_EQ(snorrel_init("facts", deep.c_str(), nullptr), -2);
  EXPECT_EQ(snorrel_init("facts", "[]", nullptr), 0);
  // No tools: the only answer is an empty plan.
  EXPECT_EQ(plan("what time is it")["function_calls"].size(), 0u);
}

TEST(SnorrelNative, PlansOnlyCallsOfTheBoundTools) {
  useModel(models().scripted);
  ASSERT_EQ(snorrel_init("Time: 12:00", kTools, nullptr), 2);
  int32_t calls = -1;
  const auto reply = plan("what time is it", 256, 65536, &calls);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(reply.value("success", false), true);
  EXPECT_EQ(reply["function_calls"].dump(), R"([{"arguments":{},"name":"clock_now"}])");
  // The same again after a reset: the last query leaves nothing behind.
  EXPECT_EQ(plan("what time is it")["function_calls"], reply["function_calls"]);

  // Without clock_now the scripted call is out of the grammar: whatever the model writes,
  // each call names a bound tool with its own keys and choices.
  for (const std::string& path : {models().scripted, models().noise}) {
    useModel(path);
    ASSERT_EQ(snorrel_init("Time: 12:00", kToolsWithoutClock, nullptr), 1);
    for (const char* query : {"what time is it", "make it dark", "x"}) {
      const auto r = plan(query);
      SCOPED_TRACE(r.dump());
      for (const auto& call : r["function_calls"]) {
        EXPECT_EQ(call["name"], "set_mode");
        for (const auto& [key, value] : call["arguments"].items()) {
          if (key == "mode") {
            EXPECT_TRUE(value == "dark" || value == "light");
          } else if (key == "level") {
            EXPECT_TRUE(value.is_number_integer());
          } else {
            ADD_FAILURE() << key;
          }
        }
      }
    }
  }
}

TEST(SnorrelNative, APlanHoldsNoMoreCallsThanATurnRuns) {
  // A turn runs six calls; a longer plan would be cut short with its later steps untold.
  useModel(models().eager);
  ASSERT_EQ(snorrel_init("Time: 12:00", kTools, nullptr), 2);
  int32_t calls = -1;
  const auto reply = plan("what time is it", 256, 65536, &calls);
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(reply["function_calls"].size(), 6u);
}

TEST(SnorrelNative, RepliesAlwaysFitTheBufferAndTheTokenLimit) {
  useModel(models().scripted);
  ASSERT_EQ(snorrel_init("Time: 12:00", kTools, nullptr), 2);
  // A plan cut off by the token limit is no plan.
  const auto cut = plan("what time is it", 1);
  EXPECT_EQ(cut["function_calls"].size(), 0u);
  EXPECT_EQ(cut.value("success", true), false);
  EXPECT_EQ(cut.value("error_code", ""), "incomplete");
  // Limits beyond 256 are held to it; below 1 raised to it.
  EXPECT_EQ(plan("what time is it", 100000)["function_calls"].size(), 1u);
  EXPECT_EQ(plan("what time is it", 0)["function_calls"].size(), 0u);
  // A buffer too small for the plan gets a whole object without it.
  int32_t calls = -1;
  const auto small = plan("what time is it", 256, 64, &calls);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(small["function_calls"].size(), 0u);
  char tiny[16] = "unchanged";
  EXPECT_EQ(snorrel_complete("q", 256, tiny, sizeof tiny), -7);
  EXPECT_STREQ(tiny, "");
  EXPECT_EQ(snorrel_complete(std::string(20000, 'q').c_str(), 256, tiny, 0), -7);
  std::vector<char> out(65536);
  EXPECT_EQ(snorrel_complete(std::string(20000, 'q').c_str(), 256, out.data(), 65536), -5);
  EXPECT_EQ(snorrel_complete(nullptr, 256, out.data(), 65536), -2);
}

// The tools part kept in the context across new facts, and read back from the index file,
// plan as a fresh evaluation does (on a model whose answer depends on what it read).
TEST(SnorrelNative, AKeptOrCachedToolPromptPlansAsAFreshOne) {
  QTemporaryDir dir;
  const std::string index = dir.filePath(QStringLiteral("snorrel_tool_index.bin")).toStdString();
  useModel(models().noise);
  ASSERT_EQ(snorrel_init("Time: 12:00", kToolsWithoutClock, nullptr), 1);
  const auto planned = [] {
    const auto r = plan("make it dark");
    return r["function_calls"].dump() + (r.value("success", false) ? " ok" : " failed");
  };
  const std::string fresh = planned();
  ASSERT_EQ(fresh, R"([{"arguments":{"mode":"dark"},"name":"set_mode"}] ok)");
  ASSERT_EQ(snorrel_init("Time: 12:01", kToolsWithoutClock, index.c_str()), 1);
  ASSERT_EQ(snorrel_init("Time: 12:00", kToolsWithoutClock, nullptr), 1);
  EXPECT_EQ(planned(), fresh);
  useModel(models().noise);  // nothing evaluated
  ASSERT_EQ(snorrel_init("Time: 12:00", kToolsWithoutClock, index.c_str()), 1);
  EXPECT_EQ(planned(), fresh);
}

TEST(SnorrelNative, TheIndexFileIsWrittenWholeAndABadOneIgnored) {
  QTemporaryDir dir;
  const std::string index = dir.filePath(QStringLiteral("snorrel_tool_index.bin")).toStdString();
  useModel(models().scripted);
  ASSERT_EQ(snorrel_init("Time: 12:00", kTools, index.c_str()), 2);
  const std::vector<uint8_t> written = bytesOf(index);
  ASSERT_GT(written.size(), 8u);
  EXPECT_EQ(std::string(written.begin(), written.begin() + 8), "SNRLIDX2");
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("snorrel_tool_index.bin")});

  // Another tool set, then the first again: read back from the file.
  ASSERT_EQ(snorrel_init("Time: 12:00", kToolsWithoutClock, nullptr), 1);
  ASSERT_EQ(snorrel_init("Time: 12:00", kTools, index.c_str()), 2);
  EXPECT_EQ(plan("what time is it")["function_calls"].size(), 1u);

  // Damaged, cut short, or written for other tools: ignored, and written anew.
  const std::vector<std::vector<uint8_t>> bad = {
      {'n', 'o', 'p', 'e'},
      std::vector<uint8_t>(written.begin(), written.begin() + written.size() / 2),
      [&] {
        auto flipped = written;
        flipped[20] ^= 0xFF;
        return flipped;
      }(),
      [&] {
        auto longer = written;
        longer.push_back(0);
        return longer;
      }(),
      [&] {
        // Damage inside the evaluated state, which the context would read back as it stands.
        auto damaged = written;
        damaged[damaged.size() - 100] ^= 0x5A;
        return damaged;
      }()};
  for (const auto& content : bad) {
    ASSERT_EQ(snorrel_init("Time: 12:00", kToolsWithoutClock, nullptr), 1);
    std::ofstream(index, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
    ASSERT_EQ(snorrel_init("Time: 12:00", kTools, index.c_str()), 2);
    EXPECT_EQ(plan("what time is it")["function_calls"].size(), 1u);
    EXPECT_EQ(bytesOf(index), written);
  }
  // The file holds the tools part alone: a new minute in the facts leaves it as it is.
  ASSERT_EQ(snorrel_init("Time: 12:01", kTools, index.c_str()), 2);
  EXPECT_EQ(bytesOf(index), written);
  EXPECT_EQ(plan("what time is it")["function_calls"].size(), 1u);
  ASSERT_EQ(snorrel_init("Time: 12:01", kToolsWithoutClock, index.c_str()), 1);
  EXPECT_NE(bytesOf(index), written);
  // A folder that cannot be written to costs the cache, not the binding.
  EXPECT_EQ(snorrel_init("Time: 12:02", kTools, "/nowhere/at/all/index.bin"), 2);
}

}  // namespace
