/*
 * Checks the model records, the built-in catalogue and the rule for what a device can run. Records
 * are built from a minimal JSON object with one key changed at a time, then from full catalogue
 * entries that go through JSON text and back. The catalogue tests pin its totals, order and
 * selected entries, so a change to the catalogue data has to be matched here. The last test fixes
 * rounding and memory thresholds at their exact edges.
 */
#include "model_library/local_model.h"
#include "model_library/local_model_manager.h"
#include "model_library/model_catalogue.h"

#include "common/temp_home.h"

#include <QSet>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace corvelle::app;
using json = nlohmann::ordered_json;

namespace {

// The smallest object the tests expect to parse. Each call returns a fresh copy, so a case can add
// or erase keys without affecting another.
json minimal() {
  return json{{"id", "m"},      {"name", "M"},          {"description", "d"},
              {"sizeBytes", 5}, {"quantization", "Q4"}, {"downloadUrl", "u"}};
}

}  // namespace

// Absent keys take one of two forms: a fixed default such as Unknown, Chat or 0, or an empty
// optional. The selected format and the download status stay empty, so never chosen remains
// distinct from any real value.
TEST(LocalModelRecord, MinimalObjectTakesTheDefaults) {
  const LocalModel m = LocalModel::fromJson(minimal());
  EXPECT_EQ(m.license, "Unknown");
  EXPECT_EQ(m.specialization, "General Purpose");
  EXPECT_EQ(m.supportedTasks, QStringList{"Chat"});
  EXPECT_EQ(m.modelFormat, ModelFormat::Gguf);
  EXPECT_EQ(m.kind, ModelKind::Text);
  EXPECT_EQ(m.releaseYear, 0);
  EXPECT_FALSE(m.selectedFormat.has_value());
  EXPECT_FALSE(m.downloadStatus.has_value());
}

TEST(LocalModelRecord, LenientEnumsAndNumbers) {
  struct Case {
    const char* key;
    json value;
    std::function<void(const LocalModel&)> check;
  };
  // Bad values are absorbed in different ways. A download status of 7, -1 or the text 2 becomes
  // empty, while 6 is still valid and means Paused. Unknown format and kind names fall back to
  // Gguf and Text. A fraction is cut, not rounded: 7999.9 gives 7999. A plain string as a format
  // variant is taken as its URL, with size 0.
  const Case cases[] = {
      {"downloadStatus", 7, [](const LocalModel& m) { EXPECT_FALSE(m.downloadStatus); }},
      {"downloadStatus", -1, [](const LocalModel& m) { EXPECT_FALSE(m.downloadStatus); }},
      {"downloadStatus", "2", [](const LocalModel& m) { EXPECT_FALSE(m.downloadStatus); }},
      {"downloadStatus", 6, [](const LocalModel& m) { EXPECT_EQ(m.downloadStatus, DownloadTaskStatus::Paused); }},
      {"selectedFormat", "nope", [](const LocalModel& m) { EXPECT_EQ(m.selectedFormat, ModelFormat::Gguf); }},
      {"modelFormat", "nope", [](const LocalModel& m) { EXPECT_EQ(m.modelFormat, ModelFormat::Gguf); }},
      {"kind", "video", [](const LocalModel& m) { EXPECT_EQ(m.kind, ModelKind::Text); }},
      {"minRamMB", 7999.9, [](const LocalModel& m) { EXPECT_EQ(m.minRamMB, 7999); }},
      {"defaultInferenceParams", json{{"temperature", 1}},
       [](const LocalModel& m) { EXPECT_DOUBLE_EQ(m.defaultInferenceParams.at(0).second, 1.0); }},
      {"formatVariants", json{{"mlx", "org/repo"}},
       [](const LocalModel& m) {
         // Stops this check before the indexing below when the list is empty.
         ASSERT_EQ(m.formatVariants.size(), 1u);
         EXPECT_EQ(m.formatVariants[0].first, ModelFormat::Mlx);
         EXPECT_EQ(m.formatVariants[0].second.url, "org/repo");
         EXPECT_EQ(m.formatVariants[0].second.sizeBytes, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value.dump());
    json j = minimal();
    j[c.key] = c.value;
    c.check(LocalModel::fromJson(j));
  }
  // Leniency has limits: a flag of the wrong type is an error, not false.
  json broken = minimal();
  broken["isMultimodal"] = "yes";
  EXPECT_THROW(LocalModel::fromJson(broken), std::runtime_error);
  // Starts again from a valid object, so the second exception can only come from the missing size.
  broken = minimal();
  broken.erase("sizeBytes");
  EXPECT_THROW(LocalModel::fromJson(broken), std::runtime_error);
}

TEST(LocalModelRecord, RoundTripKeepsEveryStoredFieldAndCopyWithNeverClears) {
  corvelle::test::TempHome home;
  const auto catalogue = ModelCatalogue::build(true);
  for (const auto& entry : catalogue) {
    SCOPED_TRACE(entry.id.toStdString());
    // Fields not named here stay empty in the argument and keep the entry's value. The time
    // carries 250 milliseconds to prove that fractions of a second survive being stored.
    LocalModel stored = entry.copyWith({.filePath = QStringLiteral("/x/y.gguf"),
                                        .isDownloaded = true,
                                        .downloadedAt = QDateTime(QDate(2026, 5, 5), QTime(23, 59, 1, 250)),
                                        .taskId = QStringLiteral("t"),
                                        .downloadProgress = 40,
                                        .downloadStatus = DownloadTaskStatus::Running});
    const json j = stored.toJson();
    // The count is the same for every entry although some optionals, such as the context length,
    // are empty in places; empty fields are therefore written too. A new stored field changes this
    // number.
    EXPECT_EQ(j.size(), 48u);
    LocalModel back = LocalModel::fromJson(json::parse(j.dump()));
    // These two fields do not come back from the JSON, so they are cleared on the original before
    // the comparison.
    stored.moeArch.reset();
    stored.mergesUrl.reset();
    EXPECT_EQ(back, stored);
  }
  const LocalModel running =
      catalogue.front().copyWith({.taskId = QStringLiteral("t"), .downloadStatus = DownloadTaskStatus::Running});
  // An explicit 0 is a value to set, whereas the fields left out are kept: the task id and the
  // Running status must both survive.
  const LocalModel copied = running.copyWith({.downloadProgress = 0});
  EXPECT_EQ(copied.taskId, "t");
  EXPECT_EQ(copied.downloadStatus, DownloadTaskStatus::Running);
}

TEST(ModelCatalogue, Invariants) {
  corvelle::test::TempHome home;
  const auto desktop = ModelCatalogue::build(true);
  const auto other = ModelCatalogue::build(false);
  ASSERT_EQ(desktop.size(), 105);
  ASSERT_EQ(other.size(), 77);
  // The set merges equal ids, so a size of 105 proves that no id occurs twice.
  QSet<QString> ids;
  for (const auto& m : desktop) ids.insert(m.id);
  EXPECT_EQ(ids.size(), 105);
  // The smaller list keeps the order of the larger one.
  int at = 0;
  // The position in the larger list only moves forward. An entry that is out of order, or absent
  // there, runs it to the end and fails with that entry's id.
  for (const auto& m : other) {
    while (at < desktop.size() && desktop[at].id != m.id) ++at;
    ASSERT_LT(at, desktop.size()) << m.id.toStdString();
  }
  // Image models must fill exactly the positions from 100 on, which are the last five of the 105.
  // A text model appended at the end would break this.
  for (int i = 0; i < desktop.size(); ++i) EXPECT_EQ(desktop[i].kind == ModelKind::Image, i >= 100) << i;
  EXPECT_EQ(desktop.front().id, "smollm3-3b-q4");
  EXPECT_EQ(desktop.back().id, "realistic-vision-1step");
  auto count = [&](auto pred) { return std::count_if(desktop.begin(), desktop.end(), pred); };
  EXPECT_EQ(count([](const LocalModel& m) { return m.isMultimodal; }), 17);
  EXPECT_EQ(count([](const LocalModel& m) { return m.isReasoningModel; }), 45);
  EXPECT_EQ(count([](const LocalModel& m) { return m.requiresAttribution; }), 22);
  EXPECT_EQ(count([](const LocalModel& m) { return m.supportsVision; }), 11);
  EXPECT_EQ(count([](const LocalModel& m) { return !m.formatVariants.empty(); }), 34);
  EXPECT_EQ(count([](const LocalModel& m) { return m.mmprojUrl.has_value(); }), 10);
  EXPECT_EQ(count([](const LocalModel& m) { return m.moeArch.has_value(); }), 6);
  EXPECT_EQ(count([](const LocalModel& m) { return m.modelFamilyId.has_value(); }), 26);
  // Returns a copy of the entry. The id must be in the desktop list, because the search result is
  // dereferenced directly.
  auto find = [&](const char* id) {
    return *std::find_if(desktop.begin(), desktop.end(), [&](auto& m) { return m.id == id; });
  };
  // Sizes belong to a format: the same model is 858783744 bytes as Mlx and 845152256 as Gguf.
  EXPECT_EQ(find("gemma-3-1b-q4").sizeForFormat(ModelFormat::Mlx), 858783744);
  EXPECT_EQ(find("gemma-3-1b-q4").sizeForFormat(ModelFormat::Gguf), 845152256);
  EXPECT_EQ(find("lfm2.5-1.2b-thinking-q4").backendForFormat(ModelFormat::Litertlm), "cpu");
  EXPECT_EQ(find("nanbeige4.2-3b-litertlm").backendForFormat(ModelFormat::Litertlm), "cpu");
  // The variant itself exists; only its quantization is empty.
  EXPECT_FALSE(find("ornith-35b-q4").variant(ModelFormat::Mlx)->quantization.has_value());
  EXPECT_EQ(find("sdxs-512").supportedTasks, QStringList{"Chat"});
  EXPECT_FALSE(find("sdxs-512").contextLength.has_value());
  // A format the model does not offer gives an empty size and does not fall back to the Gguf size.
  EXPECT_FALSE(find("smollm3-3b-q4").sizeForFormat(ModelFormat::Mlx).has_value());
  // Building twice must give equal lists, so the result cannot depend on state left by an earlier
  // build.
  EXPECT_EQ(ModelCatalogue::build(true), desktop);
}

TEST(ModelLibrary, SizeTextsAndRunnableRule) {
  // The unit is chosen before rounding. One byte below 1 MiB is 1023.999 KB, which prints as
  // 1024.0 KB and does not move up to MB.
  EXPECT_EQ(formatByteSize(1048575), "1024.0 KB");
  EXPECT_EQ(formatByteSize(1073741823), "1024.0 MB");
  EXPECT_EQ(formatByteSize(1073741824), "1.00 GB");
  LocalModel m;
  m.id = "x";
  m.sizeBytes = 2000000000;
  const QSet<ModelFormat> gguf{ModelFormat::Gguf};
  // The edge agrees with 1.3 times the file size in MiB, cut to a whole number: 2000000000 bytes
  // are 1907.35 MiB, times 1.3 is 2479.55, so 2479 is enough and 2478 is not.
  EXPECT_TRUE(LocalModelManager::isModelRunnable(m, 2479, gguf));
  EXPECT_FALSE(LocalModelManager::isModelRunnable(m, 2478, gguf));
  // A smaller variant in an enabled format lowers the need: 1000000000 bytes are 953.67 MiB, times
  // 1.3 is 1239.78, which gives the edge at 1239.
  m.formatVariants = {{ModelFormat::Litertlm, FormatVariant{"u", 1000000000, {}, {}}}};
  EXPECT_TRUE(LocalModelManager::isModelRunnable(m, 1239, {ModelFormat::Gguf, ModelFormat::Litertlm}));
  EXPECT_FALSE(LocalModelManager::isModelRunnable(m, 1238, {ModelFormat::Gguf, ModelFormat::Litertlm}));
  // No amount of memory helps when the model has no file in an enabled format.
  EXPECT_FALSE(LocalModelManager::isModelRunnable(m, 99999, {ModelFormat::Mlx}));
  // A stated minimum takes the place of the estimate: 5999 is far above the 2479 derived from the
  // size and is still refused.
  m.minRamMB = 6000;
  EXPECT_TRUE(LocalModelManager::isModelRunnable(m, 6000, gguf));
  EXPECT_FALSE(LocalModelManager::isModelRunnable(m, 5999, gguf));
}
