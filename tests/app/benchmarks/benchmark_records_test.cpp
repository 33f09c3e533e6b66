// The benchmark records, their JSON form and the result store, against a real preferences
// file in a temporary home.
#include "benchmarks/benchmark_config.h"
#include "benchmarks/benchmark_result.h"
#include "benchmarks/benchmark_results_manager.h"
#include "common/temp_home.h"
#include "platform/atomic_file.h"
#include "platform/preferences.h"

#include <QFile>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace corvelle::test {
namespace {

using namespace corvelle::app;
using corvelle::platform::Preferences;
using json = nlohmann::ordered_json;

// Gives most fields a value that differs from the reader's default, so a field lost on the way to
// JSON and back shows up as a difference. Only the id varies, because the store tests tell results
// apart by it.
BenchmarkResult sample(const QString& id) {
  BenchmarkResult r;
  r.modelId = QStringLiteral("/models/tiny.gguf");
  r.modelName = QStringLiteral("Tiny «test» model");
  r.modelSize = QStringLiteral("1.2 GB");
  r.modelParams = QStringLiteral("1B");
  r.promptTokens = 512;
  r.generationTokens = 128;
  r.repetitions = 2;
  r.contextSize = 4096;
  r.batchSize = 512;
  r.ubatchSize = 256;
  r.cpuThreads = 6;
  r.gpuLayers = 0;
  r.flashAttention = true;
  r.promptProcessingSpeed = 123.25;
  r.tokenGenerationSpeed = 17.5;
  r.totalTimeMs = 4321;
  r.peakMemoryMB = 812;
  r.totalMemoryMB = 16000;
  r.deviceModel = QStringLiteral("Desktop PC");
  r.cpuCores = 8;
  r.architecture = QStringLiteral("x86_64");
  // The 250 milliseconds are there on purpose: the JSON form has to keep them, as 09:15:30.250.
  r.timestamp = QDateTime(QDate(2026, 3, 2), QTime(9, 15, 30, 250));
  r.id = id;
  r.runtimeType = BenchmarkRuntimeType::ollama;
  r.ttftMs = 523;
  r.promptSpeedStdDev = 1.5;
  r.genSpeedStdDev = 0.25;
  r.isStandard = true;
  r.qualityScore = 0.62;
  r.providerName = QStringLiteral("Home server");
  r.chipset = QStringLiteral("Ryzen");
  r.gpuName = QStringLiteral("CPU");
  r.osVersion = QStringLiteral("Debian 12");
  r.quantization = QStringLiteral("Q4_K_M");
  r.modelFileSizeMB = 700;
  r.backend = QStringLiteral("gpu");
  r.speculativeDecoding = true;
  r.kvCacheType = QStringLiteral("q8_0");
  r.isDebugBuild = true;
  r.thermalAtStart = QStringLiteral("nominal");
  return r;
}

// Compares through the JSON text, so a field that toJson() leaves out would go unnoticed here; the
// key list in the first JSON test covers that. The timestamps are also compared as values.
void expectSame(const BenchmarkResult& a, const BenchmarkResult& b) {
  EXPECT_EQ(a.toJson().dump(), b.toJson().dump());
  EXPECT_EQ(a.timestamp, b.timestamp);
}

class BenchmarkStoreTest : public ::testing::Test {
 protected:
  // The temporary home has to exist before the preferences are reset, so that the next use of them
  // opens a file in there and not in the real home.
  void SetUp() override {
    _home = std::make_unique<TempHome>();
    Preferences::resetForTesting();
  }
  // The write limit outlives a single test, so it is lifted here too: a failed ASSERT leaves a
  // test early, and every later save would then fail. The preferences are dropped before the
  // directory they belong to goes away.
  void TearDown() override {
    platform::setAtomicWriteLimitForTesting(-1);
    Preferences::resetForTesting();
    _home.reset();
  }
  // The next run of the app: the store is read again from its file.
  static void restart() { Preferences::resetForTesting(); }
  // Reads the raw stored value past the results manager, so tests can see entries that
  // getResults() skips. An absent key gives a JSON null.
  static json stored() {
    return Preferences::instance().getJson(QString::fromLatin1(BenchmarkResultsManager::kStoreKey)).value_or(json());
  }
  // Writes a list past the manager, which lets a test plant entries that saveResult() would not
  // produce. A failed ASSERT ends only this helper, not the test that called it.
  static void store(const json& list) {
    ASSERT_TRUE(Preferences::instance().setJson(QString::fromLatin1(BenchmarkResultsManager::kStoreKey), list));
  }
  // Keeps the order of getResults(), so comparing with a list checks both which results are there
  // and their sequence.
  static QStringList ids() {
    QStringList out;
    for (const auto& r : BenchmarkResultsManager::getResults()) out << r.id;
    return out;
  }

 private:
  std::unique_ptr<TempHome> _home;
};

TEST(BenchmarkResultJson, WritesEveryKeyInFieldOrderAndReadsItBack) {
  const BenchmarkResult r = sample(QStringLiteral("1772442930250"));
  const json j = r.toJson();
  std::vector<std::string> keys;
  // ordered_json iterates in insertion order, so this vector records the order in which toJson()
  // wrote the keys. With the plain json type the keys would come out sorted and the check would
  // prove nothing about order.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  const std::vector<std::string> expected = {"modelId",
                                             "modelName",
                                             "modelSize",
                                             "modelParams",
                                             "promptTokens",
                                             "generationTokens",
                                             "parallelPrompts",
                                             "repetitions",
                                             "contextSize",
                                             "batchSize",
                                             "ubatchSize",
                                             "cpuThreads",
                                             "gpuLayers",
                                             "flashAttention",
                                             "promptProcessingSpeed",
                                             "tokenGenerationSpeed",
                                             "totalTimeMs",
                                             "peakMemoryMB",
                                             "totalMemoryMB",
                                             "deviceModel",
                                             "cpuCores",
                                             "architecture",
                                             "timestamp",
                                             "id",
                                             "runtimeType",
                                             "ttftMs",
                                             "promptSpeedStdDev",
                                             "genSpeedStdDev",
                                             "isStandard",
                                             "qualityScore",
                                             "providerName",
                                             "chipset",
                                             "gpuName",
                                             "osVersion",
                                             "quantization",
                                             "modelFileSizeMB",
                                             "backend",
                                             "speculativeDecoding",
                                             "runtimeVersion",
                                             "kvCacheType",
                                             "isDebugBuild",
                                             "thermalAtStart"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(j["timestamp"], "2026-03-02T09:15:30.250");
  EXPECT_EQ(j["runtimeType"], "ollama");
  EXPECT_TRUE(j["promptTokens"].is_number_integer());
  // Goes through text and not through the json object directly, because text is what the store
  // keeps.
  expectSame(BenchmarkResult::fromJson(json::parse(j.dump())), r);

  // Absent optionals are left out, and stay absent when read back.
  const BenchmarkResult bare = r.withQualityScore(std::nullopt);
  // withQualityScore() returns a changed copy and leaves r as it was; passing nullopt clears the
  // score. The provider name is then cleared on a second copy.
  BenchmarkResult local = bare;
  local.providerName.reset();
  const json lj = local.toJson();
  EXPECT_FALSE(lj.contains("qualityScore"));
  EXPECT_FALSE(lj.contains("providerName"));
  const auto back = BenchmarkResult::fromJson(lj);
  EXPECT_FALSE(back.qualityScore.has_value());
  EXPECT_FALSE(back.providerName.has_value());
}

// Cuts the record at runtimeType, so every key from there on is missing at once. The keys before
// it have no default and must stay, or fromJson() would throw.
TEST(BenchmarkResultJson, KeysFromRuntimeTypeOnTakeTheirDefaults) {
  json j = sample(QStringLiteral("7")).toJson();
  bool drop = false;
  json cut = json::object();
  for (const auto& [k, v] : j.items()) {
    // The flag is set before it is tested, so runtimeType itself is dropped as well. This depends
    // on the key order that toJson() writes.
    if (k == "runtimeType") drop = true;
    if (!drop) cut[k] = v;
  }
  // A whole number in a real field reads as a real.
  cut["promptProcessingSpeed"] = 100;
  const auto r = BenchmarkResult::fromJson(cut);
  EXPECT_EQ(r.runtimeType, BenchmarkRuntimeType::gguf);
  EXPECT_EQ(r.ttftMs, 0);
  EXPECT_EQ(r.promptSpeedStdDev, 0.0);
  EXPECT_EQ(r.genSpeedStdDev, 0.0);
  EXPECT_FALSE(r.isStandard);
  EXPECT_FALSE(r.qualityScore.has_value());
  EXPECT_FALSE(r.providerName.has_value());
  EXPECT_EQ(r.chipset, "unknown");
  EXPECT_EQ(r.gpuName, "unknown");
  EXPECT_EQ(r.osVersion, "");
  EXPECT_EQ(r.quantization, "unknown");
  EXPECT_EQ(r.modelFileSizeMB, 0);
  EXPECT_EQ(r.backend, "cpu");
  EXPECT_FALSE(r.speculativeDecoding);
  EXPECT_EQ(r.runtimeVersion, "");
  EXPECT_EQ(r.kvCacheType, "unknown");
  EXPECT_FALSE(r.isDebugBuild);
  EXPECT_EQ(r.thermalAtStart, "unknown");
  EXPECT_EQ(r.promptProcessingSpeed, 100.0);

  // An unknown name falls back to gguf and does not throw, unlike a value of the wrong JSON type.
  // The "cloud" case then shows that the key is really read and gguf is not simply the constant
  // answer.
  cut["runtimeType"] = "tpu";
  EXPECT_EQ(BenchmarkResult::fromJson(cut).runtimeType, BenchmarkRuntimeType::gguf);
  cut["runtimeType"] = "cloud";
  EXPECT_EQ(BenchmarkResult::fromJson(cut).runtimeType, BenchmarkRuntimeType::cloud);
  // The display text carries the type name in front, while the JSON form holds the bare name, such
  // as "ollama". The two are not interchangeable.
  EXPECT_EQ(benchmarkRuntimeTypeText(BenchmarkRuntimeType::mlx), "BenchmarkRuntimeType.mlx");
}

TEST(BenchmarkResultJson, TimestampsWithMicrosecondsOrAZoneRead) {
  json j = sample(QStringLiteral("7")).toJson();
  j["timestamp"] = "2026-03-02T09:15:30.250123";
  // QDateTime holds milliseconds, so of .250123 only 250 remains; the last three digits are
  // dropped without an error.
  EXPECT_EQ(BenchmarkResult::fromJson(j).timestamp.time().msec(), 250);
  j["timestamp"] = "2026-03-02T09:15:30Z";
  // Both sides are in UTC, so the result does not depend on the time zone of the machine running
  // the test.
  EXPECT_EQ(BenchmarkResult::fromJson(j).timestamp.toUTC(), QDateTime(QDate(2026, 3, 2), QTime(9, 15, 30), Qt::UTC));
}

TEST(BenchmarkResultJson, RefusesMissingOrMistypedFields) {
  const json good = sample(QStringLiteral("7")).toJson();
  // A null value in this table means that the key is erased, not that null is stored. 9999999999
  // is a whole number but lies above the 32-bit maximum of 2147483647, so it has to be refused and
  // not wrapped. The later keys, such as ttftMs and backend, have defaults only when absent; a
  // wrong type there still throws.
  const std::vector<std::pair<std::string, json>> cases = {{"modelId", nullptr},
                                                           {"modelName", 5},
                                                           {"promptTokens", 1.5},
                                                           {"repetitions", "3"},
                                                           {"flashAttention", 1},
                                                           {"tokenGenerationSpeed", "fast"},
                                                           {"totalTimeMs", 1e12},
                                                           {"contextSize", 9999999999LL},
                                                           {"timestamp", "yesterday"},
                                                           {"id", 1772442930250LL},
                                                           {"ttftMs", "523"},
                                                           {"isStandard", "true"},
                                                           {"qualityScore", "high"},
                                                           {"backend", 1},
                                                           {"modelFileSizeMB", -9999999999LL}};
  for (const auto& [key, value] : cases) {
    // Starts from a fresh copy each time, so one case cannot hide behind the damage of the one
    // before.
    json j = good;
    if (value.is_null())
      j.erase(key);
    else
      j[key] = value;
    EXPECT_THROW(BenchmarkResult::fromJson(j), std::invalid_argument) << key;
  }
  EXPECT_THROW(BenchmarkResult::fromJson(json::array()), std::invalid_argument);
}

TEST(BenchmarkHelpers, StdDevMeanAndTtftText) {
  EXPECT_EQ(_stdDev({}), 0.0);
  EXPECT_EQ(_stdDev({42.0}), 0.0);
  EXPECT_EQ(_stdDev({7.0, 7.0, 7.0}), 0.0);
  // Divides by the number of values, not by one less: the mean is 15, the squared deviations sum
  // to 50, and the root of 50 / 2 is 5. Dividing by n - 1 would give about 7.07.
  EXPECT_DOUBLE_EQ(_stdDev({10.0, 20.0}), 5.0);
  // The mean is 40 / 8 = 5 and the squared deviations sum to 32, so the result is the root of 32 /
  // 8, which is 2.
  EXPECT_NEAR(_stdDev({2, 4, 4, 4, 5, 5, 7, 9}), 2.0, 1e-12);
  EXPECT_DOUBLE_EQ(benchmarkMean({1.0, 2.0, 6.0}), 3.0);

  BenchmarkResult r;
  // Zero stands for no measurement and is shown as a dash, so it cannot be read as an instant
  // first token.
  r.ttftMs = 0;
  EXPECT_EQ(r.ttftFormatted(), "—");
  r.ttftMs = 523;
  EXPECT_EQ(r.ttftFormatted(), "0.52s");
  r.ttftMs = 1500;
  EXPECT_EQ(r.ttftFormatted(), "1.50s");
}

TEST(BenchmarkHelpers, PromptsAndChipNames) {
  const QString filler = QString::fromLatin1(kBenchmarkFillerSentence);
  // The number of copies is rounded up: 128 tokens take 4 copies, but four times as many take 14
  // and not 16. Zero tokens give an empty prompt.
  for (const auto& [tokens, copies] : std::vector<std::pair<int, int>>{{512, 14}, {128, 4}, {2048, 53}, {0, 0}})
    EXPECT_EQ(_generateCustomPrompt(tokens), filler.repeated(copies).trimmed()) << tokens;
  BenchmarkConfig custom{false, 512, 128, 3, false};
  EXPECT_EQ(benchmarkPrompt(custom), filler.repeated(14).trimmed());
  // The token count is still 512 here, which shows that the standard flag alone selects the fixed
  // prompt.
  custom.isStandard = true;
  EXPECT_EQ(benchmarkPrompt(custom), QString::fromLatin1(kStandardBenchmarkPrompt));

  // Each row holds the GPU name, the device model and the expected chip. Outer spaces and case do
  // not matter, and a name that is already readable passes through. "Unknown" counts as no GPU
  // name, so the device model decides; a model that is not recognised gives "unknown".
  const std::vector<std::tuple<QString, QString, QString>> chips = {
      {QStringLiteral("  Kalama "), QString(), QStringLiteral("Snapdragon 8 Gen 2")},
      {QStringLiteral("Apple M3 Max"), QString(), QStringLiteral("Apple M3 Max")},
      {QStringLiteral("Unknown"), QStringLiteral("Mac15,6"), QStringLiteral("Apple M3")},
      {QString(), QStringLiteral("MacBookPro18,1"), QStringLiteral("unknown")},
      {QString(), QStringLiteral(" iPhone16,2"), QStringLiteral("Apple A17 Pro")}};
  for (const auto& [gpu, model, chip] : chips) EXPECT_EQ(normalizeChipset(gpu, model), chip) << gpu.toStdString();
}

TEST_F(BenchmarkStoreTest, SavedResultsSurviveARestartInOrderAndDeleteByIdRemovesEveryCopy) {
  EXPECT_TRUE(BenchmarkResultsManager::getResults().isEmpty());
  ASSERT_TRUE(BenchmarkResultsManager::saveResult(sample(QStringLiteral("1"))));
  ASSERT_TRUE(BenchmarkResultsManager::saveResult(sample(QStringLiteral("2"))));
  // Saving an id that is already there appends a second entry and replaces nothing, hence three
  // results after the restart.
  ASSERT_TRUE(BenchmarkResultsManager::saveResult(sample(QStringLiteral("1"))));
  restart();
  const auto results = BenchmarkResultsManager::getResults();
  ASSERT_EQ(results.size(), 3);
  expectSame(results[1], sample(QStringLiteral("2")));
  // Each entry is a JSON text inside the list, not a nested object, so one damaged entry can be
  // skipped without losing the others.
  ASSERT_TRUE(stored()[0].is_string());

  ASSERT_TRUE(BenchmarkResultsManager::deleteResult(QStringLiteral("1")));
  EXPECT_EQ(ids(), QStringList{QStringLiteral("2")});
  ASSERT_TRUE(BenchmarkResultsManager::clearAll());
  restart();
  EXPECT_TRUE(BenchmarkResultsManager::getResults().isEmpty());
  // Clearing removes the key itself; an empty list left behind would fail this check.
  EXPECT_FALSE(Preferences::instance().containsKey(QString::fromLatin1(BenchmarkResultsManager::kStoreKey)));
}

TEST_F(BenchmarkStoreTest, DamagedEntriesAreSkippedAndKeptWhereTheyStood) {
  // This one is well-formed JSON but lacks a required field, so it fails in fromJson() and not in
  // the JSON parser.
  json missingKey = sample(QStringLiteral("x")).toJson();
  missingKey.erase("modelName");
  // Balanced brackets make this valid JSON, so it tests nesting depth and not syntax.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Damaged entries of five further kinds stand between two good ones: broken syntax, a missing
  // field, a number where text belongs, deep nesting and a text one character over the limit.
  const json list = {sample(QStringLiteral("1")).toJson().dump(),
                     "{not json",
                     missingKey.dump(),
                     42,
                     deep,
                     std::string(BenchmarkResultsManager::kMaxResultTextLength + 1, ' '),
                     sample(QStringLiteral("2")).toJson().dump()};
  store(list);
  EXPECT_EQ(ids(), (QStringList{QStringLiteral("1"), QStringLiteral("2")}));

  ASSERT_TRUE(BenchmarkResultsManager::saveResult(sample(QStringLiteral("3"))));
  ASSERT_TRUE(BenchmarkResultsManager::deleteResult(QStringLiteral("1")));
  restart();
  EXPECT_EQ(ids(), (QStringList{QStringLiteral("2"), QStringLiteral("3")}));
  const json after = stored();
  ASSERT_EQ(after.size(), list.size());
  // Saving "3" makes eight entries and deleting "1" brings them back to seven, so each old entry
  // has moved up by one: list[1] is now after[0]. The last place, after[6], holds "3" and is not
  // compared here.
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_EQ(after[i - 1], list[i]) << i;
}

TEST_F(BenchmarkStoreTest, AStoredValueThatIsNoListIsKeptAsideBeforeTheFirstSave) {
  const QString key = QString::fromLatin1(BenchmarkResultsManager::kStoreKey);
  // A plain string under the store's key stands for a value that cannot be read as a list at all.
  ASSERT_TRUE(Preferences::instance().setString(key, QStringLiteral("garbled")));
  EXPECT_TRUE(BenchmarkResultsManager::getResults().isEmpty());
  ASSERT_TRUE(BenchmarkResultsManager::saveResult(sample(QStringLiteral("1"))));
  EXPECT_EQ(ids(), QStringList{QStringLiteral("1")});
  // The save has to start a new list under the key, so the old value is moved to a second key and
  // not overwritten.
  EXPECT_EQ(Preferences::instance().getString(key + QStringLiteral("_unreadable")), QStringLiteral("garbled"));
}

TEST_F(BenchmarkStoreTest, AFailedSaveSaysSoAndLeavesTheFileWhole) {
  ASSERT_TRUE(BenchmarkResultsManager::saveResult(sample(QStringLiteral("1"))));
  const QString path = Preferences::instance().filePath();
  QFile before(path);
  ASSERT_TRUE(before.open(QIODevice::ReadOnly));
  // Keeps the file's exact bytes, so the comparison at the end catches even a rewrite that would
  // parse to the same settings.
  const QByteArray bytes = before.readAll();
  before.close();

  platform::setAtomicWriteLimitForTesting(1);  // as a full disk would
  QString error;
  EXPECT_FALSE(BenchmarkResultsManager::saveResult(sample(QStringLiteral("2")), &error));
  EXPECT_FALSE(error.isEmpty());
  // What the history shows is what the file holds, not the result that was not saved.
  EXPECT_EQ(ids(), QStringList{QStringLiteral("1")});
  // Emptied before each call, so a message left from the previous failure cannot pass for a new
  // one.
  error.clear();
  EXPECT_FALSE(BenchmarkResultsManager::clearAll(&error));
  EXPECT_FALSE(error.isEmpty());
  // A failed clear has to bring the list back in memory too, otherwise the history would look
  // empty until the next start.
  EXPECT_EQ(ids(), QStringList{QStringLiteral("1")});
  error.clear();
  EXPECT_FALSE(BenchmarkResultsManager::deleteResult(QStringLiteral("1"), &error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_EQ(ids(), QStringList{QStringLiteral("1")});
  // Writing has to work again before the setBool() below, which must succeed for the last check to
  // mean anything.
  platform::setAtomicWriteLimitForTesting(-1);

  QFile after(path);
  ASSERT_TRUE(after.open(QIODevice::ReadOnly));
  EXPECT_EQ(after.readAll(), bytes);
  // The next save of another setting writes none of the failed changes.
  ASSERT_TRUE(Preferences::instance().setBool(QStringLiteral("some_other_setting"), true));
  // Forces a read from disk; without it ids() could be answered from memory and would not show
  // what was written.
  restart();
  EXPECT_EQ(ids(), QStringList{QStringLiteral("1")});
}

TEST_F(BenchmarkStoreTest, OnlyTheNewestEntriesAreReadAndOlderOnesStay) {
  const std::string text = sample(QStringLiteral("old")).toJson().dump();
  json list = json::array();
  // The entry to be left out goes in first, because the list runs from oldest to newest. With the
  // loop below it holds exactly one entry more than the read limit.
  list.push_back(text);
  for (int i = 0; i < BenchmarkResultsManager::kMaxReadResults; ++i) {
    json j = sample(QString::number(i)).toJson();
    list.push_back(j.dump());
  }
  store(list);
  const auto results = BenchmarkResultsManager::getResults();
  ASSERT_EQ(results.size(), BenchmarkResultsManager::kMaxReadResults);
  // The window covers the end of the list, so it starts at "0" and "old" falls outside it.
  EXPECT_EQ(results.first().id, "0");
  ASSERT_TRUE(BenchmarkResultsManager::saveResult(sample(QStringLiteral("new"))));
  // A save has to extend the full stored list, not the shorter one that getResults() returns;
  // otherwise each save would delete the entries outside the window.
  EXPECT_EQ(stored()[0], text);
  EXPECT_EQ(BenchmarkResultsManager::getResults().last().id, "new");
}

}  // namespace
}  // namespace corvelle::test
