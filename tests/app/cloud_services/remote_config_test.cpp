/*
 * The tests check how feature flags are fetched once and shared by the features that read them. A
 * holder sets its defaults, awaits the gate's fetch and then reads its value from the config. The
 * flags come from a local server, from an override file in the temporary home or from the shipped
 * document. Gate, config and feature state last for the whole process, so they are reset around
 * each test and whenever a test changes its source.
 */
#include "cloud_services/remote_config_gate.h"
#include "common/http_peer.h"
#include "common/temp_home.h"
#include "platform/preferences.h"

#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

using namespace corvelle::app;
using corvelle::test::runTask;
using corvelle::test::TempHome;
using corvelle::test::waitUntil;

namespace {

struct RemoteConfigTest : ::testing::Test {
  TempHome home;
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  // All three are cleared together: a gate that still remembers an ended fetch would keep the next
  // source from being read.
  static void reset() {
    RemoteConfigGate::resetForTesting();
    RemoteConfig::instance().resetForTesting();
    CtxCheckpointFeature::resetForTesting();
  }
  // Truncating matters when a shorter document follows a longer one. The file is closed on return,
  // so the content is on disk before the next fetch. A failed ASSERT leaves only this helper, not
  // the test.
  void writeOverride(const QByteArray& json) {
    QFile file(home.file(QStringLiteral("remote_config.json")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(json);
  }
};

// A flag holder as the features write them: defaults, the shared fetch, then the read.
QCoro::Task<> refreshOrvik(bool* value) {
  // The defaults go in before the fetch, so that the read has a value to fall back on when the
  // fetch fails.
  RemoteConfig::instance().setDefaults({{QStringLiteral("orvik_enabled"), false}});
  auto fetched = RemoteConfigGate::ensureFetched();
  co_await std::move(fetched);
  *value = RemoteConfig::instance().getBool(QStringLiteral("orvik_enabled"));
}

}  // namespace

TEST_F(RemoteConfigTest, ConcurrentHoldersShareOneFetch) {
  HttpPeer peer;
  std::atomic<int> requests{0};
  peer.server.Get("/flags.json", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    // Holds the first fetch open long enough for the second holder to arrive while it is still
    // running.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    res.set_content(R"({"gguf_ctx_checkpoints": 4, "orvik_enabled": "true"})", "application/json");
  });
  peer.start();
  RemoteConfig::instance().setSourceUrl(QUrl(peer.url(QStringLiteral("/flags.json"))));

  bool orvik = false;
  bool orvikDone = false, checkpointsDone = false;
  // The coroutine reaches its captures through the lambda object, so the lambda is a named local
  // that outlives the task.
  auto a = [&]() -> QCoro::Task<> {
    auto t = refreshOrvik(&orvik);
    co_await std::move(t);
    orvikDone = true;
  };
  auto b = [&]() -> QCoro::Task<> {
    auto t = CtxCheckpointFeature::refresh();
    co_await std::move(t);
    checkpointsDone = true;
  };
  // Both holders are started before the wait; run one after the other, they would not overlap.
  auto first = a();
  auto second = b();
  ASSERT_TRUE(waitUntil([&] { return orvikDone && checkpointsDone; }));
  EXPECT_EQ(requests.load(), 1);
  EXPECT_TRUE(orvik);
  EXPECT_EQ(CtxCheckpointFeature::max(), 4);

  // Later callers get the ended fetch at once.
  ASSERT_TRUE(runTask(RemoteConfigGate::ensureFetched()));
  EXPECT_EQ(requests.load(), 1);
}

TEST_F(RemoteConfigTest, FailedFetchKeepsTheDefaults) {
  HttpPeer peer;
  peer.server.Get("/flags.json", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  peer.start();
  RemoteConfig::instance().setSourceUrl(QUrl(peer.url(QStringLiteral("/flags.json"))));
  // Starts as true, so a false afterwards must have been written by the refresh.
  bool orvik = true;
  ASSERT_TRUE(runTask(refreshOrvik(&orvik)));
  EXPECT_FALSE(orvik);
  ASSERT_TRUE(runTask(CtxCheckpointFeature::refresh()));
  EXPECT_EQ(CtxCheckpointFeature::max(), 1);
  // Two holders asked, yet there was one fetch: a failed fetch counts as ended and is not repeated
  // for the second.
  EXPECT_EQ(RemoteConfig::instance().fetchCount(), 1);

  // A document that is not a JSON object is a failed fetch too.
  reset();
  writeOverride("[1, 2]");
  ASSERT_TRUE(runTask(refreshOrvik(&orvik)));
  EXPECT_FALSE(orvik);
}

TEST_F(RemoteConfigTest, OverrideFileAndShippedDocument) {
  // The cases show the range 0 to 8: 12 becomes 8 and -3 becomes 0. A number given as text is read
  // as 4, and a document without the key leaves the default of 1.
  struct Case {
    QByteArray document;
    int expected;
  } cases[] = {{R"({"gguf_ctx_checkpoints": 12})", 8},
               {R"({"gguf_ctx_checkpoints": -3})", 0},
               {R"({"gguf_ctx_checkpoints": "4"})", 4},
               {R"({"orvik_enabled": false})", 1}};
  for (const auto& c : cases) {
    reset();
    writeOverride(c.document);
    ASSERT_TRUE(runTask(CtxCheckpointFeature::refresh()));
    EXPECT_EQ(CtxCheckpointFeature::max(), c.expected) << c.document.toStdString();
  }

  // Without an override the shipped document switches every built feature on.
  reset();
  // The last case left a file with "orvik_enabled" false, which would otherwise win over the
  // shipped document.
  QFile::remove(home.file(QStringLiteral("remote_config.json")));
  bool orvik = false;
  ASSERT_TRUE(runTask(refreshOrvik(&orvik)));
  EXPECT_TRUE(orvik);
  for (const char* flag : {"rp_characters_enabled", "image_studio_enabled", "notes_enabled", "radio_mode_enabled"})
    EXPECT_TRUE(RemoteConfig::instance().getBool(QString::fromLatin1(flag))) << flag;
  EXPECT_EQ(RemoteConfig::instance().getInt(QStringLiteral("notes_max_duration_minutes")), 60);
  // The feature has not been refreshed since the reset, so this is its starting value.
  EXPECT_EQ(CtxCheckpointFeature::max(), 1);
}
