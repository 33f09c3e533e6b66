/*
 * Exercises importing model files into the app: checking a GGUF file or an MLX folder, deriving a
 * file name from a URL, copying or registering a picked file, and downloading in the background.
 * The import tests share the process-wide CustomModelManager and LocalModelManager, so the fixture
 * resets both around each test and gives it a temporary home folder. Imports answer
 * asynchronously: resultOf yields the outcome, and the tests then look at the model list, the
 * stored preferences and the disk. Static hooks stand in for the machine's memory, free space and
 * MLX support, which keeps the limits reachable with small files.
 */
#include "model_library/custom_model_manager.h"
#include "model_library/local_model_manager.h"
#include "model_library/mlx_model_downloader.h"
#include "model_library/model_hub.h"

#include "common/await_result.h"
#include "common/http_peer.h"
#include "l10n/localization.h"
#include "platform/preferences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace corvelle::app;
using corvelle::test::finish;
using corvelle::test::resultOf;

namespace {

// Makes a file of exactly the given size: zeros, with the head laid over the first bytes. Both the
// replaced length and the head are cut to the size, so a size below four bytes gives a shortened
// GGUF and never a longer file.
void writeFile(const QString& path, qint64 size, const QByteArray& head = "GGUF") {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  // A failed assertion here leaves only this helper; the calling test carries on with the failure
  // recorded.
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  QByteArray b(size, '\0');
  b.replace(0, std::min<qint64>(head.size(), size), head.left(size));
  f.write(b);
}

// The home member is built before SetUp and destroyed after TearDown, so both resets run while the
// temporary home still exists. The managers are singletons, and without the resets an import from
// one test would show up in the next one's list.
struct Imports : ::testing::Test {
  corvelle::test::TempHome home;
  void SetUp() override {
    CustomModelManager::instance().resetForTesting();
    LocalModelManager::instance().resetForTesting();
    // 16384 MiB puts the upper size limit far above the 11 MiB files used by the import tests,
    // whatever memory the real machine has.
    GGUFValidator::totalMemoryMB = []() { return qint64(16384); };
  }
  void TearDown() override {
    GGUFValidator::totalMemoryMB = []() { return qint64(0); };
    CustomModelManager::instance().resetForTesting();
    LocalModelManager::instance().resetForTesting();
  }
};

}  // namespace

TEST_F(Imports, GgufValidationOrderAndMessages) {
  const qint64 MiB = 1048576;
  GGUFValidator::totalMemoryMB = []() { return qint64(64); };  // a 64 MiB "machine" keeps the files small
  struct Case {
    const char* name;
    qint64 size;
    QByteArray head;
    const char* expected;  // nullptr: valid
  };
  // Two rows carry two properties at once to fix the order of the checks. The mmproj file has a
  // good size and magic, so the name alone refuses it; big.gguf is too large and also has the
  // wrong magic, and the size message must win. The limit of 64 MiB is 0.0625 GB, shown as 0.1.
  // With exactly 10 MiB, ok.gguf shows that the lower bound is inclusive.
  const Case cases[] = {
      {"mmproj-model-f16.gguf", 20 * MiB, "GGUF",
       "This is a vision projector (mmproj), not a model. It is the companion file a vision model uses for images — "
       "download the main model .gguf from the same repository instead."},
      {"big.gguf", 65 * MiB, "GGML", "File too large for this device (max ~0.1 GB, limited by available RAM)"},
      {"small.gguf", 9 * MiB, "GGUF", "File too small (min 10MB)"},
      {"magic.gguf", 20 * MiB, "GGML", "Not a valid GGUF file (invalid magic number)"},
      {"ok.gguf", 10 * MiB, "GGUF", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = home.file(QStringLiteral("files/") + QString::fromLatin1(c.name));
    writeFile(path, c.size, c.head);
    const ValidationResult r = GGUFValidator::validate(path);
    EXPECT_EQ(r.isValid, c.expected == nullptr);
    if (c.expected) EXPECT_EQ(r.errorMessage.value_or(QString()), QString::fromUtf8(c.expected));
  }
  // This path is never written, so the missing file has to be reported before any check of its
  // size or content.
  EXPECT_EQ(GGUFValidator::validate(home.file(QStringLiteral("files/none.gguf"))).errorMessage, "File not found");
  GGUFValidator::totalMemoryMB = []() { return qint64(16384); };
  // The limit is the whole memory figure converted to bytes: 16384 times 1048576 is 17179869184.
  EXPECT_EQ(GGUFValidator::deviceMaxFileSizeBytes(), qint64(16384) * MiB);
  // Relies on ok.gguf left on disk by the loop. Its name has no quantization tag, which gives the
  // word Unknown and not an empty text.
  EXPECT_EQ(GGUFValidator::extractMetadata(home.file(QStringLiteral("files/ok.gguf")))->quantization, "Unknown");
  // Sixteen bytes would fail validation, yet metadata is still extracted. The content is just the
  // magic and zeros, so the label can only come from the file name.
  writeFile(home.file(QStringLiteral("files/qwen2.5-7b-instruct-Q4_K_M.gguf")), 16);
  EXPECT_EQ(
      GGUFValidator::extractMetadata(home.file(QStringLiteral("files/qwen2.5-7b-instruct-Q4_K_M.gguf")))->quantization,
      "Q4_K_M");
  // Details are read from the name alone; no such file exists. The letters phi occur inside
  // dolphin and that match is expected over mixtral, while 8x7b yields 7B, the size after the x,
  // not a product.
  const auto details = CustomModelManager::extractModelDetails(QStringLiteral("dolphin-mixtral-8x7b.gguf"));
  EXPECT_EQ(details.value("architecture"), "phi");
  EXPECT_EQ(details.value("parameterCount"), "7B");
}

TEST(ImportNames, UrlFileNamesAreSanitised) {
  // The last path segment is taken after percent-decoding, so %2F and %5C both act as separators:
  // ..%2F..%2F.ssh%2Fauthorized_keys leaves authorized_keys, and the missing extension is added.
  // Leading dots go, double dots shrink to one, and a dollar sign becomes an underscore while a
  // space stays. An upper-case GGUF extension counts as present. If nothing usable remains, the
  // name is model.gguf.
  const std::pair<const char*, const char*> cases[] = {
      {"https://hub.test/o/r/resolve/main/model-Q4_K_M.gguf", "model-Q4_K_M.gguf"},
      {"https://hub.test/o/r/resolve/main/model.gguf?download=true", "model.gguf"},
      {"https://hub.test/o/r/resolve/main/..%2F..%2F.ssh%2Fauthorized_keys", "authorized_keys.gguf"},
      {"https://hub.test/o/r/resolve/main/..%5C..%5Cwin.gguf", "win.gguf"},
      {"https://hub.test/o/r/resolve/main/.hidden.gguf", "hidden.gguf"},
      {"https://hub.test/o/r/resolve/main/a..b.GGUF", "a.b.GGUF"},
      {"https://hub.test/o/r/resolve/main/we%20ird%24name.bin", "we ird_name.bin.gguf"},
      {"https://hub.test/", "model.gguf"},
      {"https://hub.test/o/r/resolve/main/..", "model.gguf"},
  };
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(importFileNameForUrl(QString::fromLatin1(url)), QString::fromLatin1(expected));
  }
  // Numbering starts at 2 and goes on until the predicate reports a free name: model.gguf and
  // model (2).gguf are taken, so the answer is 3. The number goes before the extension.
  QSet<QString> taken{QStringLiteral("model.gguf"), QStringLiteral("model (2).gguf")};
  EXPECT_EQ(uniqueImportName(QStringLiteral("model.gguf"), [&](const QString& n) { return taken.contains(n); }),
            "model (3).gguf");
  // The only dot is the leading one, so the whole text counts as the stem and the number goes at
  // the end.
  EXPECT_EQ(uniqueImportName(QStringLiteral(".hidden"), [](const QString& n) { return n == QLatin1String(".hidden"); }),
            ".hidden (2)");
  // A Windows path must be recognised on every platform, so the backslashes have to be understood
  // as separators even where Qt's native separator is a slash.
  EXPECT_TRUE(isVolatileImportPath(QStringLiteral("C:\\Users\\x\\cache\\m.gguf")));
  EXPECT_FALSE(isVolatileImportPath(QStringLiteral("/home/x/models/m.gguf")));
}

TEST_F(Imports, PickedFilesAreNeverDeleted) {
  const QString temp = home.file(QStringLiteral("tmp/picked.gguf"));
  // A folder outside any temporary or cache folder: under the test's working folder.
  // (a checkout under /tmp would count as temporary: the home folder serves then).
  const QString base =
      isVolatileImportPath(QDir::currentPath() + QStringLiteral("/m.gguf")) ? QDir::homePath() : QDir::currentPath();
  // QTemporaryDir deletes this folder when the test ends, so the working or home folder is left as
  // it was.
  QTemporaryDir mine(base + QStringLiteral("/picked-XXXXXX"));
  const QString kept = mine.filePath(QStringLiteral("picked.gguf"));
  // 11 MiB is just above the 10 MiB minimum, so validation passes and only the handling of the
  // path is under test.
  writeFile(temp, 11 * 1048576);
  writeFile(kept, 11 * 1048576);
  auto& custom = CustomModelManager::instance();
  EXPECT_TRUE(resultOf(custom.addCustomModel(temp)));
  EXPECT_TRUE(QFileInfo::exists(temp));  // copied into app storage, the source stays
  EXPECT_EQ(custom.customModels().back().filePath, custom.getCustomModelsDirectory() + QStringLiteral("/picked.gguf"));
  // Importing the same temporary file again is not a duplicate, because the first import was
  // recorded under the path of its copy. The second copy finds picked.gguf taken and gets a
  // numbered name.
  EXPECT_TRUE(resultOf(custom.addCustomModel(temp)));
  EXPECT_EQ(custom.customModels().back().fileName, "picked (2).gguf");
  // A file in a lasting folder is registered where it lies. It shares the name picked.gguf with
  // the first copy but needs no new name, since nothing is written to app storage.
  EXPECT_TRUE(resultOf(custom.addCustomModel(kept)));
  EXPECT_EQ(custom.customModels().back().filePath, kept);
  EXPECT_FALSE(resultOf(custom.addCustomModel(kept)));  // already there
  // Removal drops the record and reports success, but a file that was registered in place belongs
  // to the user and must survive.
  EXPECT_TRUE(custom.removeCustomModel(kept));
  EXPECT_TRUE(QFileInfo::exists(kept));
}

// One imported-model record that cannot be read hides only itself, and the next save of the
// list (here a new import) writes it back with the others.
TEST_F(Imports, ADamagedImportedModelRecordHidesOnlyItself) {
  auto& prefs = corvelle::platform::Preferences::instance();
  // The path of this record does not exist, and the record is still expected in the list: loading
  // must not drop a model because its file is absent, for instance on an unplugged drive.
  const std::string good = R"({"fileName":"old.gguf","filePath":"/nowhere/old.gguf","sizeBytes":5,"quantization":"Q4",)"
                           R"("addedAt":"2026-01-01T10:00:00.000"})";
  const std::string bad = R"({"fileName":"bad.gguf"})";
  // The text has to be stored before initialize(), which is the call that reads it.
  prefs.setString("custom_models", QString::fromStdString("[" + good + "," + bad + "]"));
  auto& custom = CustomModelManager::instance();
  custom.initialize();
  ASSERT_EQ(custom.customModels().size(), 1);
  EXPECT_EQ(custom.customModels().front().fileName, "old.gguf");
  // The comparison is on the raw text, so the damaged record must be kept aside with its content
  // unchanged.
  EXPECT_EQ(prefs.getString("custom_models_unreadable"), QString::fromStdString(bad));

  const QString picked = home.file(QStringLiteral("tmp/new.gguf"));
  writeFile(picked, 11 * 1048576);
  ASSERT_TRUE(resultOf(custom.addCustomModel(picked)));
  // With exceptions turned off, unparsable text becomes a discarded value, which the array check
  // below reports as an ordinary test failure.
  const auto stored =
      nlohmann::json::parse(prefs.getString("custom_models").value_or("").toStdString(), nullptr, false);
  ASSERT_TRUE(stored.is_array());
  // Two readable records and the damaged one. Readable records come first in list order and the
  // damaged one is appended, so its position moves from second to third.
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0]["fileName"], "old.gguf");
  EXPECT_EQ(stored[1]["fileName"], "new.gguf");
  EXPECT_EQ(stored[2], nlohmann::json::parse(bad));

  // A stored text that is no list at all is kept aside; the list starts afresh.
  custom.resetForTesting();
  prefs.setString("custom_models", "{not json");
  custom.initialize();
  EXPECT_TRUE(custom.customModels().isEmpty());
  // The first key already holds the damaged record from above, so this text goes under a numbered
  // key and overwrites nothing.
  EXPECT_EQ(prefs.getString("custom_models_unreadable_2"), "{not json");
}

// A picked file in a temporary folder is copied on a worker, after a check that it fits with
// room to spare; a copy that would not fit starts nothing and says why.
TEST_F(Imports, ACopyChecksTheSpaceFirstAndReportsProgress) {
  const QString temp = home.file(QStringLiteral("tmp/big.gguf"));
  writeFile(temp, 11 * 1048576);
  auto& custom = CustomModelManager::instance();
  const auto realFree = CustomModelManager::freeBytes;
  // 50 MiB would hold the 11 MiB file, yet the copy must be refused, so the reserve asked for on
  // top is at least 39 MiB.
  CustomModelManager::freeBytes = [](const QString&) { return qint64(50) * 1048576; };
  EXPECT_FALSE(resultOf(custom.addCustomModel(temp)));
  ASSERT_TRUE(custom.lastImportFailure().has_value());
  EXPECT_TRUE(custom.lastImportFailure()->startsWith(QStringLiteral("Not enough storage")))
      << custom.lastImportFailure()->toStdString();
  // The refusal comes before any writing, so not even a partial file may be present.
  EXPECT_TRUE(QDir(custom.getCustomModelsDirectory()).isEmpty());
  EXPECT_TRUE(custom.customModels().isEmpty());

  // The second attempt needs the real figure again, so this half depends on the disk having enough
  // room.
  CustomModelManager::freeBytes = realFree;
  QList<std::pair<qint64, qint64>> seen;
  EXPECT_TRUE(resultOf(custom.addCustomModel(temp, [&](qint64 copied, qint64 total) {
    seen.append({copied, total});
  })));
  // A successful import clears the message left by the refused one.
  EXPECT_FALSE(custom.lastImportFailure().has_value());
  ASSERT_FALSE(seen.isEmpty());
  // The last report must be the full size, 11534336 of 11534336 bytes, so a progress display ends
  // at the total.
  EXPECT_EQ(seen.last(), std::make_pair(qint64(11 * 1048576), qint64(11 * 1048576)));
  const QString copied = custom.getCustomModelsDirectory() + QStringLiteral("/big.gguf");
  EXPECT_EQ(QFileInfo(copied).size(), 11 * 1048576);
  // The exact listing also proves that no working file stays beside the finished copy.
  EXPECT_EQ(QDir(custom.getCustomModelsDirectory()).entryList(QDir::Files), QStringList{QStringLiteral("big.gguf")});
}

TEST_F(Imports, MlxImportsAreRefusedWhereNoMlxEngineRuns) {
  // This machine has no MLX engine: the import says so instead of downloading a folder that
  // nothing would list or load.
  CustomModelManager::mlxRunsHereForTesting.reset();
  // With the override unset, the answer comes from detecting the real machine. An empty result
  // means that imports are allowed; otherwise it holds the text for the user.
  const auto refusal = CustomModelManager::mlxImportRefusal();
  ASSERT_TRUE(refusal.has_value());
  EXPECT_TRUE(refusal->contains(QStringLiteral("Apple silicon")));
  CustomModelManager::mlxRunsHereForTesting = true;
  EXPECT_FALSE(CustomModelManager::mlxImportRefusal().has_value());
  // The override is static, so it is unset again to keep later tests on real detection.
  CustomModelManager::mlxRunsHereForTesting.reset();
}

TEST_F(Imports, UrlImportIsRegisteredBeforeItReportsComplete) {
  HttpPeer peer;
  // A valid magic followed by filler at 11 MiB: enough to pass validation without being a usable
  // model.
  QByteArray data(11 * 1048576, 'x');
  data.replace(0, 4, "GGUF");
  peer.server.Get("/o/r/resolve/main/imported-Q8_0.gguf", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(data.constData(), size_t(data.size())), "application/octet-stream");
  });
  peer.server.Get("/o/r/resolve/main/broken.gguf", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(11 * 1048576, 'z'), "application/octet-stream");
  });
  peer.start();
  ModelHub::setBaseUrl(peer.url());
  auto& manager = LocalModelManager::instance();
  auto& custom = CustomModelManager::instance();
  custom.initialize();
  QList<std::tuple<QString, int, DownloadTaskStatus>> updates;
  // The list is checked inside the callback, at the moment Complete is reported. A check after the
  // wait could not tell whether registration came before or after the report.
  manager.onDownloadUpdate = [&](const QString& id, int p, DownloadTaskStatus s) {
    if (s == DownloadTaskStatus::Complete) EXPECT_FALSE(custom.customModels().isEmpty());
    updates.append({id, p, s});
  };
  const auto task = resultOf(custom.downloadModelFromUrlBackground(
      peer.url(QStringLiteral("/o/r/resolve/main/imported-Q8_0.gguf")), QStringLiteral("imported-Q8_0.gguf")));
  // A value here means only that the download was started; its outcome arrives later through the
  // updates, hence the wait.
  ASSERT_TRUE(task.has_value());
  ASSERT_TRUE(corvelle::test::waitUntil(
      [&]() { return !updates.isEmpty() && std::get<2>(updates.last()) == DownloadTaskStatus::Complete; }));
  EXPECT_EQ(std::get<0>(updates.last()), "custom_imported-Q8_0.gguf");
  ASSERT_EQ(custom.customModels().size(), 1);
  EXPECT_EQ(custom.customModels().front().quantization, "Q8_0");

  // A file that fails validation is removed and reported as failed, never as complete.
  updates.clear();
  // The body of z bytes is large enough, so the download itself succeeds and validation fails at
  // the magic number.
  ASSERT_TRUE(resultOf(custom.downloadModelFromUrlBackground(peer.url(QStringLiteral("/o/r/resolve/main/broken.gguf")),
                                                             QStringLiteral("broken.gguf")))
                  .has_value());
  ASSERT_TRUE(corvelle::test::waitUntil(
      [&]() { return !updates.isEmpty() && std::get<2>(updates.last()) == DownloadTaskStatus::Failed; }));
  // The first import stays the only record, and the rejected file is gone from app storage.
  EXPECT_EQ(custom.customModels().size(), 1);
  EXPECT_FALSE(QFileInfo::exists(custom.getCustomModelsDirectory() + QStringLiteral("/broken.gguf")));
  // Errors are kept by task id, which is custom_ followed by the file name.
  EXPECT_EQ(manager.lastDownloadErrors.value(QStringLiteral("custom_broken.gguf")),
            "Not a valid GGUF file (invalid magic number)");
}

TEST_F(Imports, MlxValidatorOnFixtureFolders) {
  auto make = [&](const QString& name, const std::vector<std::pair<QString, QByteArray>>& files) {
    const QString dir = home.file(QStringLiteral("mlx/") + name);
    QDir().mkpath(dir);
    for (const auto& [file, content] : files) {
      QFile f(dir + QLatin1Char('/') + file);
      f.open(QIODevice::WriteOnly);
      f.write(content);
    }
    return dir;
  };
  // The vocabulary size sits inside text_config and not at the top level, so reading it back as
  // 151936 below proves that the nested place is searched.
  const QByteArray config =
      R"({"model_type":"qwen3","text_config":{"vocab_size":151936},"quantization_config":{"bits":4,"group_size":64}})";
  const QByteArray index = R"({"weight_map":{"a":"model-00001.safetensors","b":"model-00002.safetensors"}})";
  struct Case {
    const char* name;
    std::vector<std::pair<QString, QByteArray>> files;
    const char* failure;
  };
  // Each failing folder lacks one thing. Model.SafeTensors in mixed case counts as weights, and
  // tokenizer.model serves in place of tokenizer.json. The index names two shards: with the second
  // absent the folder fails, but the same gap is accepted once a single model.safetensors is
  // there.
  const Case cases[] = {
      {"no-config", {{"w.safetensors", "x"}, {"tokenizer.json", "{}"}}, "Missing config.json in model directory"},
      {"no-weights",
       {{"config.json", config}, {"tokenizer.json", "{}"}},
       "No .safetensors weight files found in model directory"},
      {"no-tokenizer",
       {{"config.json", config}, {"Model.SafeTensors", "x"}},
       "No tokenizer found (need tokenizer.json or tokenizer.model)"},
      {"no-type",
       {{"config.json", "{}"}, {"m.safetensors", "x"}, {"tokenizer.model", "x"}},
       "config.json missing \"model_type\" field"},
      {"missing-shard",
       {{"config.json", config},
        {"model-00001.safetensors", "x"},
        {"tokenizer.json", "{}"},
        {"model.safetensors.index.json", index}},
       "Missing shard file: model-00002.safetensors"},
      {"shards-with-single-file",
       {{"config.json", config},
        {"model-00001.safetensors", "x"},
        {"model.safetensors", "x"},
        {"tokenizer.json", "{}"},
        {"model.safetensors.index.json", index}},
       nullptr},
      {"good", {{"config.json", config}, {"Model.SafeTensors", "x"}, {"tokenizer.json", "{}"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MlxValidationResult r = MlxValidator::validate(make(QString::fromLatin1(c.name), c.files));
    EXPECT_EQ(r.ok, c.failure == nullptr);
    if (c.failure) EXPECT_EQ(r.failureMessage.value_or(QString()), QString::fromLatin1(c.failure));
  }
  // Uses the folder that the last row of the loop left on disk.
  const auto good = MlxValidator::validate(home.file(QStringLiteral("mlx/good")));
  EXPECT_EQ(good.vocabSize, 151936);
  EXPECT_EQ(good.quantizationLabel, "4-bit (group 64)");
  EXPECT_EQ(good.modelType, "qwen3");
  EXPECT_EQ(MlxValidator::validate(home.file(QStringLiteral("mlx/none"))).failureMessage,
            QStringLiteral("Model directory does not exist: ") + home.file(QStringLiteral("mlx/none")));
}

// A copy that cannot be written keeps nothing and says why in the person's language.
TEST_F(Imports, AFailedCopyKeepsNothingAndSaysWhyInThePersonsLanguage) {
  // The language is process-wide, so a destructor sets it back to English even when an assertion
  // leaves the test early.
  struct English {
    ~English() { Localization::instance().apply(QLocale(QStringLiteral("en"))); }
  } english;
  const QString temp = home.file(QStringLiteral("tmp/big.gguf"));
  writeFile(temp, 11 * 1048576);
  auto& custom = CustomModelManager::instance();
  // The copy's working file points into a folder that does not exist: opening it fails, even as root.
  const QString dir = custom.getCustomModelsDirectory();
  const QString part = dir + QStringLiteral("/big.gguf.part");
  for (const char* code : {"en", "ja"}) {
    SCOPED_TRACE(code);
    // Clears the link left by the previous round, since QFile::link does not replace an existing
    // entry. Only the link is removed.
    QFile::remove(part);
    ASSERT_TRUE(QFile::link(home.file(QStringLiteral("gone/big.gguf.part")), part));
    Localization::instance().apply(QLocale(QString::fromLatin1(code)));
    EXPECT_FALSE(resultOf(custom.addCustomModel(temp)));
    ASSERT_TRUE(custom.lastImportFailure().has_value());
    // Formatting with an empty reason gives the fixed start of the message, which works because
    // the reason comes last in both languages.
    const QString lead = AppLocalizations::current().modelLibraryCopyFailed(QString());
    EXPECT_TRUE(custom.lastImportFailure()->startsWith(lead)) << custom.lastImportFailure()->toStdString();
    EXPECT_GT(custom.lastImportFailure()->size(), lead.size());  // the reason follows
    EXPECT_TRUE(custom.customModels().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(dir + QStringLiteral("/big.gguf")));
    EXPECT_TRUE(QFileInfo::exists(temp));
  }
  // Japanese is still active from the last round. The loop compares the message with text from the
  // same source, so this literal is what proves that the language really changed.
  EXPECT_EQ(AppLocalizations::current().modelLibraryCopyFailed(QStringLiteral("x")),
            QStringLiteral("モデルのコピーに失敗しました: x"));
}
