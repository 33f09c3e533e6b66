// The Ollama routes and loaded-model management against a real HTTP server on 127.0.0.1
// that answers as an Ollama server (and one with the management routes of some
// OpenAI-compatible servers).

#include "servers_test_support.h"

#include "servers/ollama_server_api.h"
#include "servers/remote_model_manager.h"

#include <QCoroAsyncGenerator>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

namespace corvelle::test {
namespace {

using json = nlohmann::ordered_json;

// An Ollama-style server: /api/tags, /api/show, /api/ps, /api/pull (streamed),
// /api/delete and /api/generate (unload).
struct OllamaPeer {
  HttpPeer peer;
  RequestLog log;
  std::string psBody =
      R"({"models":[{"name":"a:1b","size":100,"size_vram":0},{"model":"b:2b","size":5,"size_vram":7},{"size":1}]})";
  std::vector<std::string> pullLines;
  int pullGapMs = 10;
  std::atomic<int> unloadStatus{200};

  OllamaPeer() {
    auto& s = peer.server;
    s.Get("/api/ps", [this](const httplib::Request& req, httplib::Response& res) {
      log.add(req);
      res.set_content(psBody, "application/json");
    });
    s.Post("/api/generate", [this](const httplib::Request& req, httplib::Response& res) {
      log.add(req);
      res.status = unloadStatus;
    });
    s.Get("/api/tags", [this](const httplib::Request& req, httplib::Response& res) {
      log.add(req);
      res.set_content(
          R"({"models":[{"name":"llama3.2:latest","model":"llama3.2:latest","size":2019393189,"digest":"d","modified_at":"2026-12-01T10:00:00.123+01:00","details":{"families":["llama"]}}]})",
          "application/json");
    });
    s.Post("/api/show", [this](const httplib::Request& req, httplib::Response& res) {
      log.add(req);
      res.set_content(R"({"details":{"family":"llama"},"modelfile":"FROM x"})", "application/json");
    });
    s.Delete("/api/delete", [this](const httplib::Request& req, httplib::Response& res) {
      log.add(req);
      res.status = 200;
    });
    s.Post("/api/pull", [this](const httplib::Request& req, httplib::Response& res) {
      log.add(req);
      auto lines = pullLines;
      const int gap = pullGapMs;
      res.set_chunked_content_provider("application/x-ndjson", [lines, gap](size_t, httplib::DataSink& sink) {
        for (const auto& l : lines) {
          const std::string text = l + "\n";
          sink.write(text.data(), text.size());
          std::this_thread::sleep_for(std::chrono::milliseconds(gap));
        }
        sink.done();
        return true;
      });
    });
    peer.server.set_keep_alive_timeout(1);
    peer.start();
  }
};

class OllamaServerTest : public ServersTest {};

TEST_F(OllamaServerTest, LoadedModelsAndUnloadCarryTheProfileHeaders) {
  OllamaPeer server;
  OllamaProfile profile;
  profile.host = server.peer.url(QStringLiteral("/"));
  auto manager =
      RemoteModelManager::forProfile(profile, {{QStringLiteral("Authorization"), QStringLiteral("Bearer t")}});
  EXPECT_TRUE(resultOf(manager->supportsManagement()));
  const auto loaded = resultOf(manager->listLoaded());
  ASSERT_EQ(loaded.size(), 2);
  EXPECT_EQ(loaded[0], (LoadedModel{QStringLiteral("a:1b"), 100, std::nullopt}));
  EXPECT_EQ(loaded[1], (LoadedModel{QStringLiteral("b:2b"), 7, std::nullopt}));
  finish(manager->unload(loaded[0]));
  server.unloadStatus = 204;
  try {
    finish(manager->unload(loaded[1]));
    FAIL() << "204 is no success for Ollama";
  } catch (const RemoteModelException& e) {
    EXPECT_EQ(e.message, QStringLiteral("Unload failed (204)"));
  }
  const auto seen = server.log.all();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& r : seen) EXPECT_EQ(r.headers.at("authorization"), "Bearer t");
  EXPECT_EQ(json::parse(seen[2].body), (json{{"model", "a:1b"}, {"keep_alive", 0}}));

  server.psBody = "{}";
  EXPECT_TRUE(resultOf(manager->supportsManagement()));
  EXPECT_TRUE(resultOf(manager->listLoaded()).isEmpty());
}

TEST_F(OllamaServerTest, CompatManagementRoutes) {
  HttpPeer peer;
  RequestLog log;
  std::string models =
      R"({"data":[{"id":"x","state":"loaded","identifier":"x-1"},{"id":"y","state":"not-loaded"},{"id":"z","state":"loaded"}]})";
  int unloadStatus = 204;
  peer.server.Get("/api/v1/models", [&](const httplib::Request& req, httplib::Response& res) {
    log.add(req);
    res.set_content(models, "application/json");
  });
  peer.server.Post("/api/v1/models/unload", [&](const httplib::Request& req, httplib::Response& res) {
    log.add(req);
    res.status = unloadStatus;
  });
  peer.server.set_keep_alive_timeout(1);
  peer.start();
  OllamaProfile profile;
  profile.host = peer.url();
  profile.backendType = OnlineBackendType::openaiCompatible;
  auto manager = RemoteModelManager::forProfile(profile, {});
  EXPECT_TRUE(resultOf(manager->supportsManagement()));
  const auto loaded = resultOf(manager->listLoaded());
  ASSERT_EQ(loaded.size(), 2);
  finish(manager->unload(loaded[0]));
  finish(manager->unload(loaded[1]));
  const auto seen = log.all();
  EXPECT_EQ(json::parse(seen[2].body)["model"], "x-1");
  EXPECT_EQ(json::parse(seen[3].body)["model"], "z");

  EXPECT_FALSE(OpenAiCompatRemoteModelManager::looksLikeManagementApi(200, R"({"data":{}})"));
  EXPECT_FALSE(OpenAiCompatRemoteModelManager::looksLikeManagementApi(404, R"({"data":[]})"));
}

TEST_F(OllamaServerTest, ListingFailuresAreRemoteModelExceptions) {
  serverWireLimits().modelList = std::chrono::milliseconds(300);
  HttpPeer silent;
  silent.server.Get("/api/ps", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    res.set_content("{}", "application/json");
  });
  silent.server.set_keep_alive_timeout(1);
  silent.start();
  OllamaRemoteModelManager manager(silent.url(), {});
  try {
    resultOf(manager.listLoaded());
    FAIL();
  } catch (const RemoteModelException& e) {
    EXPECT_TRUE(e.message.startsWith(QStringLiteral("Could not list loaded models: "))) << e.message.toStdString();
  }
  OllamaRemoteModelManager gone(QStringLiteral("http://127.0.0.1:1"), {});
  EXPECT_FALSE(resultOf(gone.supportsManagement()));
}

QCoro::Task<QList<OllamaServerApi::PullProgress>> pullAll(OllamaServerApi api, QString model,
                                                          std::chrono::milliseconds inactivity) {
  QList<OllamaServerApi::PullProgress> out;
  auto gen = api.pull(model, inactivity);
  auto it = co_await gen.begin();
  while (it != gen.end()) {
    out << *it;
    co_await ++it;
  }
  co_return out;
}

TEST_F(OllamaServerTest, PullStreamsProgressAndTimesOutWhenSilent) {
  OllamaPeer server;
  server.pullLines = {R"({"status":"pulling manifest"})", R"({"status":"pulling abc","total":200,"completed":50})",
                      R"({"status":"success"})"};
  OllamaServerApi api(server.peer.url(), {{QStringLiteral("X-H"), QStringLiteral("1")}});
  const auto progress = resultOf(pullAll(api, QStringLiteral("llama3.2:1b"), std::chrono::seconds(5)));
  ASSERT_EQ(progress.size(), 3);
  EXPECT_EQ(progress[1].completed, 50);
  EXPECT_EQ(progress[1].total, 200);
  EXPECT_EQ(progress[2].status, QStringLiteral("success"));
  const auto seen = server.log.all();
  EXPECT_EQ(json::parse(seen[0].body), (json{{"model", "llama3.2:1b"}, {"insecure", false}, {"stream", true}}));
  EXPECT_EQ(seen[0].headers.at("x-h"), "1");

  server.pullGapMs = 1500;
  try {
    resultOf(pullAll(api, QStringLiteral("x"), std::chrono::milliseconds(300)));
    FAIL() << "a silent pull must time out";
  } catch (const ServerHttpError& e) {
    EXPECT_TRUE(e.timedOut);
  }
}

TEST_F(OllamaServerTest, ModelListingShowAndDelete) {
  OllamaPeer server;
  OllamaServerApi api(server.peer.url(), {});
  const auto models = resultOf(api.listModels(std::chrono::seconds(5)));
  ASSERT_EQ(models.size(), 1);
  EXPECT_EQ(models[0].sizeFormatted(), QStringLiteral("1.9 GB"));
  EXPECT_EQ(models[0].families, QStringList{QStringLiteral("llama")});
  EXPECT_TRUE(resultOf(api.showModel(QStringLiteral("llama3.2:latest"))).has_value());
  EXPECT_EQ(resultOf(api.deleteModel(QStringLiteral("llama3.2:latest"))), 200);
  EXPECT_EQ(json::parse(server.log.all().back().body), (json{{"name", "llama3.2:latest"}}));

  EXPECT_THROW(OllamaModel::fromJson(
                   json{{"name", "a"}, {"size", "1"}, {"digest", "d"}, {"modified_at", "2026-01-01T00:00:00Z"}}),
               std::invalid_argument);
  EXPECT_THROW(OllamaModel::fromJson(json{{"name", "a"}, {"size", 1}, {"modified_at", "2026-01-01T00:00:00Z"}}),
               std::invalid_argument);
}

TEST_F(OllamaServerTest, CapabilitiesAndFormats) {
  const struct {
    const char* name;
    QStringList labels;
  } cases[] = {
      {"llama3.2-vision", {"Tool Calling", "Vision"}},
      {"qwen2.5-coder:7b", {"Tool Calling", "Large Context", "Code Expert"}},
      {"deepseek-r1", {"Thinking"}},
      {"deepseek-coder", {"Thinking", "Code Expert"}},
      {"mathstral", {"Math"}},
      {"phi3", {"Large Context"}},
      {"gemma3", {}},
      {"Mistral-Nemo", {"Tool Calling"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OllamaModel m;
    m.name = QString::fromUtf8(c.name);
    QStringList labels;
    for (const auto& cap : m.capabilities()) labels << cap.label;
    EXPECT_EQ(labels, c.labels);
  }
  EXPECT_EQ(formatModelSize(4661224676), QStringLiteral("4.3 GB"));
  EXPECT_EQ(formatModelSize(512), QStringLiteral("512 B"));
  EXPECT_EQ(formatModelSize(50), QStringLiteral("50.0 B"));
  EXPECT_EQ(formatModelSize(1023), QStringLiteral("1023 B"));
  EXPECT_EQ(formatModelSize(1024), QStringLiteral("1.0 KB"));
  EXPECT_EQ(formatModelSize(1024LL * 1024 * 1024 * 1024 * 1024 * 2), QStringLiteral("2048 TB"));
  EXPECT_EQ(formatLoadedSize(1073741824), QStringLiteral("1.0 GB"));
  EXPECT_EQ(formatLoadedSize(0), QString());
  EXPECT_EQ(formatLoadedSize(std::nullopt), QString());
  EXPECT_EQ(formatPullBytes(1048576), QStringLiteral("1.0 MB"));

  const QDateTime now = QDateTime::currentDateTimeUtc();
  OllamaModel m;
  const struct {
    qint64 secondsAgo;
    const char* text;
  } ages[] = {{-60, "Just now"},
              {30, "Just now"},
              {366 * 86400LL, "1 year ago"},
              {365 * 86400LL, "12 months ago"},
              {31 * 86400LL, "1 month ago"},
              {2 * 86400LL, "2 days ago"},
              {3 * 3600, "3 hours ago"},
              {60, "1 minute ago"}};
  for (const auto& a : ages) {
    m.modifiedAt = now.addSecs(-a.secondsAgo);
    EXPECT_EQ(m.modifiedFormatted(now), QString::fromUtf8(a.text));
  }
}

TEST_F(OllamaServerTest, RequestTimeoutFollowsTheMultiplier) {
  EXPECT_EQ(ollamaRequestTimeout(), std::chrono::seconds(10));
  prefs().setDouble(QStringLiteral("timeoutMultiplier"), 2.5);
  EXPECT_EQ(ollamaRequestTimeout(), std::chrono::seconds(25));
  prefs().setDouble(QStringLiteral("timeoutMultiplier"), 1.25);
  EXPECT_EQ(ollamaRequestTimeout(), std::chrono::seconds(13));
}

}  // namespace
}  // namespace corvelle::test
