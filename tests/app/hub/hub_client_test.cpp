// The hub client, its records and display rules, and the bookmarks, against a loopback peer.

#include "hub/hugging_face_api.h"
#include "hub/hugging_face_bookmarks.h"
#include "hub_peer.h"

#include "device/device_capabilities.h"
#include "l10n/localization.h"
#include "model_library/custom_model_manager.h"
#include "model_library/model_hub.h"
#include "platform/preferences.h"

#include "common/await_result.h"

#include <QLocale>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::test::resultOf;
using json = nlohmann::json;

namespace {

json modelJson(int i) { return {{"id", "owner/model-" + std::to_string(i)}, {"downloads", 10 * i}, {"likes", i}}; }

std::string page(int count, int wrongAt = -1) {
  json items = json::array();
  for (int i = 0; i < count; ++i) {
    json m = modelJson(i);
    if (i == wrongAt) m["downloads"] = "many";
    items.push_back(m);
  }
  return items.dump();
}

struct HubClient : ::testing::Test {
  corvelle::test::TempHome home;
  corvelle::test::HubPeer hub;
  void SetUp() override {
    // Nothing leaves this machine, even before a test starts its peer.
    ModelHub::setBaseUrl(QStringLiteral("http://127.0.0.1:9"));
    CustomModelManager::instance().resetForTesting();
    Localization::instance().apply(QLocale(QStringLiteral("en_US")));
  }
  void start() {
    hub.peer.start();
    ModelHub::setBaseUrl(hub.peer.url());
  }
  void TearDown() override { CustomModelManager::instance().resetForTesting(); }
};

// What the error of a call reads, or empty when it succeeded.
template <typename T>
std::string errorOf(QCoro::Task<T> task) {
  try {
    resultOf(std::move(task));
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

}  // namespace

// The sort "trending" reaches the hub only with a search text and the filter "all".
TEST(HubQuery, ParametersFollowTheTrendingRules) {
  using P = QList<QPair<QString, QString>>;
  auto p = [](const char* k, const char* v) {
    return QPair<QString, QString>(QString::fromLatin1(k), QString::fromUtf8(v));
  };
  const P base{p("direction", "-1"), p("limit", "20")};
  struct Case {
    std::optional<QString> author;
    const char* filter;
    int offset;
    std::optional<QString> query;
    const char* sort;
    P expected;
  } cases[] = {
      {{},
       "gguf",
       0,
       {},
       "trending",
       {p("sort", "downloads"), p("direction", "-1"), p("limit", "20"), p("skip", "0"), p("full", "true"),
        p("filter", "gguf")}},
      {{},
       "all",
       0,
       QStringLiteral("qwen"),
       "trending",
       {p("sort", "trending"), p("direction", "-1"), p("limit", "20"), p("skip", "0"), p("full", "true"),
        p("search", "qwen")}},
      {QStringLiteral("bart"),
       "mlx",
       40,
       QStringLiteral("qwen"),
       "trending",
       {p("sort", "downloads"), p("direction", "-1"), p("limit", "20"), p("skip", "40"), p("full", "true"),
        p("search", "qwen"), p("filter", "mlx"), p("author", "bart")}},
      {QString(),
       "all",
       20,
       QString(),
       "likes",
       {p("sort", "likes"), p("direction", "-1"), p("limit", "20"), p("skip", "20"), p("full", "true")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + "/" + c.sort);
    EXPECT_EQ(HuggingFaceApi::searchParameters(c.author, QString::fromLatin1(c.filter), c.offset, c.query,
                                               QString::fromLatin1(c.sort)),
              c.expected);
  }
}

// One search over the wire: standard query encoding, the headers, pages of 20, and one
// wrong-typed record skipped rather than the page.
TEST_F(HubClient, SearchPagesAndSkipsAWrongTypedRecord) {
  std::string body = page(20, 7);
  hub.peer.server.Get("/api/models", [&](const httplib::Request& req, httplib::Response& res) {
    hub.record(req);
    res.set_content(req.get_param_value("skip") == "0" ? body : page(19), "application/json");
  });
  start();
  CustomModelManager::instance().saveHuggingFaceToken(QStringLiteral("hf_secret"));
  const HFSearchResult first = resultOf(HuggingFaceApi::searchModels(
      {}, QStringLiteral("all"), 0, QStringLiteral("a b&c+d"), QStringLiteral("downloads")));
  EXPECT_EQ(first.models.size(), 19);
  EXPECT_EQ(first.skipped, 1);
  EXPECT_TRUE(first.hasMore);
  EXPECT_EQ(first.models[7].id, QStringLiteral("owner/model-8"));
  const HFSearchResult second =
      resultOf(HuggingFaceApi::searchModels({}, QStringLiteral("gguf"), 20, {}, QStringLiteral("downloads")));
  EXPECT_EQ(second.models.size(), 19);
  EXPECT_FALSE(second.hasMore);

  const auto seen = hub.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].params.find("search")->second, "a b&c+d");
  EXPECT_EQ(seen[0].params.count("filter"), 0u);
  EXPECT_EQ(seen[0].accept, "application/json");
  EXPECT_EQ(seen[0].authorization, "Bearer hf_secret");
  EXPECT_EQ(seen[1].query, "sort=downloads&direction=-1&limit=20&skip=20&full=true&filter=gguf");
}

// A record with siblings and lfs sizes; the id split; one wrong-typed key fails a single record.
TEST_F(HubClient, ModelRecordCarriesFilesWithTheirSizes) {
  const json record = {{"id", "org/sub/model"},
                       {"downloads", 1500},
                       {"likes", 2000},
                       {"lastModified", "2024-05-01T10:00:00.000Z"},
                       {"tags", json::array({"gguf", 3, "Vision"})},
                       {"pipeline_tag", "text-generation"},
                       {"siblings", json::array({{{"rfilename", "a.Q4.gguf"}, {"size", 3}, {"lfs", {{"size", 5}}}},
                                                 {{"rfilename", "config.json"}, {"size", 40}},
                                                 {{"rfilename", "model.safetensors"}, {"lfs", {{"size", 100}}}},
                                                 "not a file",
                                                 {{"rfilename", "README.md"}}})}};
  hub.peer.server.Get("/api/models/org/model", [&](const httplib::Request& req, httplib::Response& res) {
    hub.record(req);
    res.set_content(record.dump(), "application/json");
  });
  hub.peer.server.Get("/api/models/org/odd", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(json{{"id", "org/odd"}, {"siblings", json::array({{{"rfilename", 7}}})}}.dump(),
                    "application/json");
  });
  start();
  const HFModel m = resultOf(HuggingFaceApi::getModelInfo(QStringLiteral("org/model")));
  EXPECT_EQ(hub.requests().at(0).query, "blobs=true");
  EXPECT_EQ(m.author, QStringLiteral("org"));
  EXPECT_EQ(m.name, QStringLiteral("sub/model"));
  EXPECT_EQ(m.tags, QStringList({QStringLiteral("gguf"), QStringLiteral("Vision")}));
  EXPECT_TRUE(m.isVision());
  ASSERT_EQ(m.files.size(), 4);
  EXPECT_EQ(m.files[0].size, 5);
  EXPECT_EQ(m.files[3].size, 0);
  EXPECT_EQ(m.ggufFiles().size(), 1);
  EXPECT_EQ(m.mlxTotalSize(), 140);
  EXPECT_TRUE(m.isMlxModel());
  EXPECT_EQ(m.formattedDownloads(), QStringLiteral("1.5k"));
  EXPECT_EQ(m.formattedLikes(), QStringLiteral("2k"));
  EXPECT_NE(errorOf(HuggingFaceApi::getModelInfo(QStringLiteral("org/odd"))).find("rfilename"), std::string::npos);
}

// Statuses become the Part's messages with their status; no call is retried; cut and bad
// bodies fail; ids that are not owner/name never reach the hub.
TEST_F(HubClient, ErrorsCarryTheirStatusAndNothingIsRetried) {
  hub.peer.server.Get("/api/models/o/(\\w+)", [&](const httplib::Request& req, httplib::Response& res) {
    hub.record(req);
    const std::string which = req.matches[1];
    if (which == "locked") res.status = 401;
    if (which == "gone") res.status = 404;
    if (which == "broken") res.status = 500;
    if (which == "busy") res.status = 429;
    if (which == "badjson") res.set_content("{\"id\": ", "application/json");
    if (which == "list") res.set_content("[]", "application/json");
    if (which == "huge") {
      // Larger than a record may be.
      res.set_content_provider(size_t(40) << 20, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
        const std::string block(1 << 20, ' ');
        return sink.write(block.data(), block.size());
      });
    }
    if (which == "cut") {
      res.set_content_provider(1000, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("{\"id\":\"o/cut\"", 12);
        return false;  // closes the connection early
      });
    }
  });
  hub.peer.server.Get("/api/models", [&](const httplib::Request& req, httplib::Response& res) {
    hub.record(req);
    res.status = 500;
  });
  start();
  auto info = [](const char* id) { return HuggingFaceApi::getModelInfo(QString::fromLatin1(id)); };
  EXPECT_EQ(errorOf(info("o/locked")),
            "HFApiException: Authentication required. Set your HuggingFace token in settings. (HTTP 401)");
  EXPECT_EQ(errorOf(info("o/gone")), "HFApiException: Model not found: o/gone (HTTP 404)");
  EXPECT_EQ(errorOf(info("o/broken")), "HFApiException: Failed to get model info: Internal Server Error (HTTP 500)");
  EXPECT_EQ(errorOf(info("o/busy")), "HFApiException: Failed to get model info: Too Many Requests (HTTP 429)");
  EXPECT_EQ(hub.count("/api/models/o/busy"), 1);
  EXPECT_NE(errorOf(info("o/badjson")).find("Unexpected answer"), std::string::npos);
  EXPECT_NE(errorOf(info("o/list")).find("Unexpected answer"), std::string::npos);
  EXPECT_EQ(errorOf(info("o/cut")), "The model hub's answer was cut off");
  EXPECT_EQ(errorOf(info("o/huge")), "The model hub's answer is too large");
  EXPECT_EQ(errorOf(HuggingFaceApi::searchModels({}, QStringLiteral("all"), 0, {}, QStringLiteral("likes"))),
            "HFApiException: Failed to search models: Internal Server Error (HTTP 500)");
  const int before = int(hub.requests().size());
  for (const char* bad : {"gpt2", "a/b/c", "../etc", "a/..", "-a/b", "a/b?x=1", "a /b"})
    EXPECT_NE(errorOf(info(bad)).find("Not a model id"), std::string::npos) << bad;
  EXPECT_EQ(int(hub.requests().size()), before);
}

// The token goes to the hub's host only: a redirect to another host gets the request without it.
TEST_F(HubClient, TokenStaysOnTheHubHostAcrossRedirects) {
  corvelle::test::HubPeer other;
  other.peer.server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    other.record(req);
    res.set_content(json{{"id", "o/m"}}.dump(), "application/json");
  });
  other.peer.start();
  hub.peer.server.Get("/api/models/o/m", [&](const httplib::Request& req, httplib::Response& res) {
    hub.record(req);
    res.set_redirect(other.peer.url(QStringLiteral("/elsewhere")).toStdString(), 302);
  });
  hub.peer.start();
  // The hub by name, the other peer by address: two hosts, both on this machine.
  ModelHub::setBaseUrl(QStringLiteral("http://localhost:%1").arg(hub.peer.port));
  CustomModelManager::instance().saveHuggingFaceToken(QStringLiteral("hf_secret"));
  const HFModel m = resultOf(HuggingFaceApi::getModelInfo(QStringLiteral("o/m")));
  EXPECT_EQ(m.id, QStringLiteral("o/m"));
  ASSERT_EQ(hub.requests().size(), 1u);
  EXPECT_EQ(hub.requests()[0].authorization, "Bearer hf_secret");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].authorization, "");
}

TEST(HubRecords, DisplayRules) {
  Localization::instance().apply(QLocale(QStringLiteral("en_US")));
  const std::pair<qint64, const char*> counts[] = {{999, "999"},        {1500, "1.5k"},    {2000, "2k"},
                                                   {999999, "1000.0k"}, {1234567, "1.2m"}, {3000000, "3m"}};
  for (const auto& [n, text] : counts) EXPECT_EQ(HFModel::formatCount(n), QString::fromLatin1(text)) << n;
  const std::pair<qint64, const char*> sizes[] = {
      {1023, "1023B"}, {1536, "1.5KB"}, {1048576, "1.0MB"}, {1073741824, "1.00GB"}};
  for (const auto& [n, text] : sizes) EXPECT_EQ(HFFile::humanSizeOf(n), QString::fromLatin1(text)) << n;

  const QDateTime now = QDateTime::currentDateTime();
  const std::pair<qint64, const char*> ages[] = {{400 * 86400, "1 year ago"},
                                                 {45 * 86400, "1 month ago"},
                                                 {30 * 86400, "30 days ago"},
                                                 {86400, "1 day ago"},
                                                 {90 * 60, "1 hour ago"},
                                                 {120, "2 minutes ago"},
                                                 {30, "Just now"},
                                                 {-3600, "Just now"}};
  for (const auto& [seconds, text] : ages) {
    HFModel m;
    m.lastModified = now.addSecs(-seconds);
    EXPECT_EQ(m.timeAgo(now), QString::fromLatin1(text)) << seconds;
  }
  EXPECT_EQ(HFModel{}.timeAgo(now), QStringLiteral("Unknown"));

  HFModel plain = HFModel::fromJson(json{{"id", "gpt2"}, {"pipeline_tag", "text-generation"}});
  EXPECT_EQ(plain.author, QString());
  EXPECT_EQ(plain.name, QStringLiteral("gpt2"));
  EXPECT_FALSE(plain.isVision());
  EXPECT_TRUE(HFModel::fromJson(json{{"pipeline_tag", "Image-Text-To-Text"}}).isVision());
}

// Fitness compares with total memory: below 0.6 fits, below 0.85 is tight, from 0.85 too large.
TEST(HubRecords, MemoryFitnessThresholds) {
  DeviceCapabilities device;
  device.totalMemoryMB = 1000;
  const qint64 total = 1000LL * 1048576;
  EXPECT_EQ(memoryFitness(total * 59 / 100, device), MemoryFitness::goodFit);
  EXPECT_EQ(memoryFitness(total * 60 / 100, device), MemoryFitness::memoryTight);
  EXPECT_EQ(memoryFitness(total * 84 / 100, device), MemoryFitness::memoryTight);
  EXPECT_EQ(memoryFitness(total * 85 / 100, device), MemoryFitness::tooLarge);
  EXPECT_EQ(memoryFitness(total * 2, std::nullopt), MemoryFitness::goodFit);
  EXPECT_EQ(memoryFitness(0, device), MemoryFitness::goodFit);
}

// Bookmarks: toggling, order, and entries this build cannot read written back as they were.
TEST(HubBookmarks, ToggleKeepsOrderAndUnreadableEntriesSurviveASave) {
  corvelle::test::TempHome home;
  auto& prefs = corvelle::platform::Preferences::instance();
  const QString key = QStringLiteral("hf_bookmarks");
  prefs.setString(key, QString::fromStdString(json::array({{{"modelId", "a/b"},
                                                            {"fileName", "x.gguf"},
                                                            {"fileSize", 1536},
                                                            {"bookmarkedAt", "2024-01-02T03:04:05"}},
                                                           7,
                                                           {{"modelId", "c/d"}, {"fileSize", "big"}},
                                                           {{"modelId", "e/f"}, {"fileName", "y.gguf"}}})
                                                  .dump()));
  HuggingFaceBookmarks marks;
  marks.loadBookmarks();
  ASSERT_EQ(marks.bookmarks().size(), 2);
  EXPECT_EQ(marks.bookmarks()[0].humanSize(), QStringLiteral("1.5KB"));
  EXPECT_TRUE(marks.isBookmarked(QStringLiteral("e/f"), QStringLiteral("y.gguf")));

  HFBookmark added{QStringLiteral("g/h"), QStringLiteral("z.gguf"), 10,
                   QStringLiteral("g"),   QStringLiteral("h"),      QDateTime::currentDateTime()};
  EXPECT_TRUE(marks.toggle(added));
  json stored = json::parse(prefs.getString(key)->toStdString());
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored[1], 7);
  EXPECT_EQ(stored[2], json({{"modelId", "c/d"}, {"fileSize", "big"}}));
  EXPECT_EQ(stored[4]["modelId"], "g/h");
  // The bookmark without a time got one at load, and it is written.
  EXPECT_TRUE(stored[3]["bookmarkedAt"].is_string());

  EXPECT_FALSE(marks.toggle(added));
  EXPECT_EQ(json::parse(prefs.getString(key)->toStdString()).size(), 4u);
  prefs.setString(key, QStringLiteral("sentinel"));
  marks.removeBookmark(QStringLiteral("no/such"), QStringLiteral("x"));
  EXPECT_EQ(prefs.getString(key), QStringLiteral("sentinel"));

  HuggingFaceBookmarks reread;
  reread.loadBookmarks();  // not JSON: the list starts empty, the text is kept aside
  EXPECT_TRUE(reread.bookmarks().isEmpty());
  EXPECT_TRUE(reread.toggle(added));
  EXPECT_EQ(prefs.getString(key + QStringLiteral("_unreadable")), QStringLiteral("sentinel"));

  // Past the cap nothing is read, and nothing is lost at the next save.
  json many = json::array();
  for (int i = 0; i <= HuggingFaceBookmarks::kMaxEntries; ++i)
    many.push_back({{"modelId", "o/m" + std::to_string(i)}, {"fileName", "f.gguf"}});
  prefs.setString(key, QString::fromStdString(many.dump()));
  HuggingFaceBookmarks full;
  full.loadBookmarks();
  EXPECT_EQ(full.bookmarks().size(), HuggingFaceBookmarks::kMaxEntries);
  EXPECT_TRUE(full.toggle(added));
  stored = json::parse(prefs.getString(key)->toStdString());
  ASSERT_EQ(stored.size(), size_t(HuggingFaceBookmarks::kMaxEntries) + 2);
  EXPECT_EQ(stored[HuggingFaceBookmarks::kMaxEntries]["modelId"], many.back()["modelId"]);
}
