/*
 * The tests run the macOS Firebase switch against a local HTTP server and the desktop updater
 * against a backend that counts its calls. In the fixture, settings() points at that server,
 * resolve() runs the switch to its end, and the handler records what arrived and sends back the
 * answer text. A refresh can still be running after resolve() has returned, so a test waits until
 * none is in flight before it reads what was stored.
 */
#include "app_services/desktop_updater.h"
#include "cloud_services/macos_firebase_flag.h"
#include "cloud_services/macos_firebase_flag_remote.h"
#include "common/http_peer.h"
#include "common/temp_home.h"
#include "platform/preferences.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

using namespace corvelle::app;
using corvelle::platform::Preferences;
using corvelle::test::runTask;
using corvelle::test::waitUntil;

namespace {

struct CloudSwitchTest : ::testing::Test {
  corvelle::test::TempHome home;
  HttpPeer peer;
  // The handler runs on a server thread while the test reads the count.
  std::atomic<int> requests{0};
  // The flag is the text "true" here; the second answer in FirstStartFetchesAndMirrors uses a JSON
  // boolean instead.
  std::string answer = R"({"entries":{"macos_firebase_enabled":"true"}})";
  std::string lastBody, lastKey;
  Preferences* prefs = nullptr;

  void SetUp() override {
    Preferences::setPrefix(QStringLiteral("ollama."));
    prefs = &Preferences::instance();
    // The path holds the project number from settings(), so a request for another project finds no
    // handler and is not counted.
    peer.server.Post("/v1/projects/123456789012/namespaces/firebase:fetch",
                     [this](const httplib::Request& req, httplib::Response& res) {
                       ++requests;
                       lastBody = req.body;
                       lastKey = req.get_param_value("key");
                       res.set_content(answer, "application/json");
                     });
    peer.start();
  }
  void TearDown() override {
    // The handler and any running refresh reach the members of this fixture, so they have to end
    // before it is destroyed.
    waitUntil([] { return macosFlagRefreshesInFlight() == 0; });
  }

  CloudServiceSettings settings(QString host = {}) const {
    return {host.isEmpty() ? peer.url() : host, QStringLiteral("123456789012"), QStringLiteral("1:app:id"),
            QStringLiteral("test-key")};
  }
  bool resolve(const CloudServiceSettings& s) {
    bool on = false;
    // Inputs are parameters, not captures: a coroutine keeps its parameters in its own frame,
    // while captures stay in the lambda object.
    auto run = [](Preferences* p, CloudServiceSettings s, bool* out) -> QCoro::Task<> {
      auto t = resolveMacosFirebaseEnabled(*p, s);
      *out = co_await std::move(t);
    };
    // Checked apart from the result, because a task that never got through would leave "on" false
    // and look like a switch that is off.
    EXPECT_TRUE(runTask(run(prefs, s, &on)));
    return on;
  }
};

}  // namespace

TEST_F(CloudSwitchTest, NoServiceConfiguredMeansOffWithoutNetwork) {
  CloudServiceSettings none = settings();
  // Only the key is missing and the host still answers, so a count of zero shows that no fetch was
  // tried.
  none.apiKey.clear();
  EXPECT_FALSE(resolve(none));
  EXPECT_EQ(requests.load(), 0);
  EXPECT_FALSE(hasMacosFirebaseFlagMirror(*prefs));
}

TEST_F(CloudSwitchTest, FirstStartFetchesAndMirrors) {
  // There is no mirror yet, so this call has to wait for the network; the request is already
  // counted when it returns.
  EXPECT_TRUE(resolve(settings()));
  EXPECT_EQ(requests.load(), 1);
  EXPECT_TRUE(macosFirebaseEnabled(*prefs));
  EXPECT_EQ(lastKey, "test-key");
  const auto body = nlohmann::json::parse(lastBody);
  // The parsed object is sorted by key, and "app_id" comes before "app_instance_id".
  EXPECT_EQ(body.begin().key(), "app_id");
  EXPECT_EQ(body["app_instance_id"], prefs->getString(QStringLiteral("macos_rc_instance_id"))->toStdString());

  // The mirror decides the next start at once; the background fetch prepares the one after.
  answer = R"({"entries":{"macos_firebase_enabled":false}})";
  EXPECT_TRUE(resolve(settings()));
  // Both conditions are needed: the handler raises the count before its answer is sent, so a count
  // of 2 alone does not mean that the new value is stored.
  ASSERT_TRUE(waitUntil([&] { return requests.load() == 2 && macosFlagRefreshesInFlight() == 0; }));
  EXPECT_FALSE(macosFirebaseEnabled(*prefs));  // a flag that is not a text counts as false
}

TEST_F(CloudSwitchTest, FailuresBackOffForSixHours) {
  // Nothing listens there: off, and the failure time is kept.
  HttpPeer closed;
  // Starting and stopping a server yields an address where a port was just open. The join makes
  // sure that listening has ended before the address is used.
  closed.start();
  const QString deadHost = closed.url();
  closed.server.stop();
  closed.thread.join();
  EXPECT_FALSE(resolve(settings(deadHost)));
  waitUntil([] { return macosFlagRefreshesInFlight() == 0; });
  ASSERT_TRUE(prefs->getInt(QStringLiteral("macos_rc_last_fail_ms")).has_value());

  // Five hours after a failure: off without waiting for the network.
  prefs->setInt(QStringLiteral("macos_rc_last_fail_ms"), QDateTime::currentMSecsSinceEpoch() - 5 * 3600 * 1000LL);
  // 5 hours are 18,000,000 ms, inside the window of 21,600,000, so the answer is off although the
  // peer would say "true".
  EXPECT_FALSE(resolve(settings()));
  ASSERT_TRUE(waitUntil([&] { return macosFlagRefreshesInFlight() == 0; }));
  EXPECT_TRUE(hasMacosFirebaseFlagMirror(*prefs));  // the background fetch succeeded meanwhile
  // A successful fetch clears the failure time, so the next start is not held back by it.
  EXPECT_FALSE(prefs->containsKey(QStringLiteral("macos_rc_last_fail_ms")));

  // A failure time in the future does not count; plain http to another machine is refused.
  prefs->remove(QStringLiteral("macos_firebase_enabled"));
  // With the mirror removed and the failure time an hour ahead, neither can decide the next call;
  // the refused host is what leaves the switch off.
  prefs->setInt(QStringLiteral("macos_rc_last_fail_ms"), QDateTime::currentMSecsSinceEpoch() + 3600 * 1000LL);
  EXPECT_FALSE(_failedRecently(*prefs));
  const int before = requests.load();
  EXPECT_FALSE(resolve(settings(QStringLiteral("http://192.0.2.1:80"))));
  waitUntil([] { return macosFlagRefreshesInFlight() == 0; });
  EXPECT_EQ(requests.load(), before);
}

namespace {

// The update framework as the updater drives it.
struct RecordingUpdater : AppcastUpdaterBackend {
  int feeds = 0, checks = 0;
  // Kept so that the test can play the framework and announce an update itself.
  std::function<void()> available;
  QCoro::Task<> setFeedURL(const QUrl&) override {
    ++feeds;
    co_return;
  }
  QCoro::Task<> setScheduledCheckInterval(int) override { co_return; }
  void setUpdateAvailableCallback(std::function<void()> callback) override { available = std::move(callback); }
  QCoro::Task<> checkForUpdates(bool) override {
    ++checks;
    co_return;
  }
};

}  // namespace

TEST(UpdateCheck, SetUpOnceAndNoBackEndInThisBuild) {
  // The production updater has no framework: nothing is ever downloaded or run.
  update::resetForTesting(DesktopUpdater::production());
  ASSERT_TRUE(runTask(update::initUpdater()));
  EXPECT_FALSE(update::updaterReady());

  auto backend = std::make_unique<RecordingUpdater>();
  // Ownership moves into the updater on the next line. This pointer stays usable only until
  // resetForTesting replaces that updater.
  auto* recording = backend.get();
  update::resetForTesting(std::make_unique<DesktopUpdater>(std::move(backend), true, QUrl()));
  // Both tasks are created before either is waited for, so the single feed call shows that
  // overlapping set-ups are merged.
  auto a = update::initUpdater();
  auto b = update::initUpdater();
  ASSERT_TRUE(runTask(std::move(a)));
  ASSERT_TRUE(runTask(std::move(b)));
  EXPECT_EQ(recording->feeds, 1);
  EXPECT_TRUE(update::updaterReady());

  ASSERT_TRUE(runTask(update::checkUpdate(nullptr)));
  EXPECT_EQ(recording->checks, 1);
  EXPECT_FALSE(update::updateChecking());
  // Calling an empty std::function throws, so this also shows that the set-up registered its
  // callback.
  recording->available();
  EXPECT_TRUE(update::hasUpdate());
  // The updater is shared by the whole process; later tests must not meet the recording one.
  update::resetForTesting(nullptr);
}
