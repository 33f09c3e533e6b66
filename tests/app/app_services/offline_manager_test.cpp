/*
 * Tests how connectivity reports become an online or offline state, when a change is signalled,
 * and how a stored message queue loads. The fixture hands a scripted source to the manager and
 * keeps a raw pointer to it, so a test can change what the next check sees or call the registered
 * listener. The manager is one instance for the whole process, so each fixture test resets it
 * before and after.
 */
#include "app_services/offline_manager.h"
#include "chat_session/session_state.h"
#include "common/temp_home.h"
#include "platform/preferences.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::platform::Preferences;
using corvelle::test::runTask;
using Reach = QNetworkInformation::Reachability;
using Medium = QNetworkInformation::TransportMedium;

namespace {

// The connectivity service as the test plays it: a current state, change events on demand,
// and a check that can fail.
struct ScriptedSource : ConnectivitySource {
  QStringList kinds{QStringLiteral("wifi")};
  bool fails = false;
  std::function<void(QStringList)> listener;
  QStringList currentKinds() override {
    if (fails) throw std::runtime_error("no connectivity service");
    return kinds;
  }
  void onChange(std::function<void(QStringList)> l) override { listener = std::move(l); }
};

struct OfflineManagerTest : ::testing::Test {
  corvelle::test::TempHome home;
  ScriptedSource* source = nullptr;
  void SetUp() override {
    Preferences::setPrefix(QStringLiteral("ollama."));
    session().sharedPrefs = &Preferences::instance();
    auto owned = std::make_unique<ScriptedSource>();
    source = owned.get();
    OfflineManager::instance().resetForTesting();
    OfflineManager::instance().setSourceForTesting(std::move(owned));
  }
  void TearDown() override {
    OfflineManager::instance().resetForTesting();
    session().sharedPrefs = nullptr;
  }
};

}  // namespace

TEST(OfflineKinds, UnknownReachabilityReadsAsOffline) {
  // Reachability decides first: the medium counts only once the network is reachable, so WiFi with
  // Unknown still gives "none".
  EXPECT_EQ(OfflineManager::kindsFor(Reach::Unknown, Medium::WiFi), QStringList{QStringLiteral("none")});
  EXPECT_EQ(OfflineManager::kindsFor(Reach::Disconnected, Medium::Ethernet), QStringList{QStringLiteral("none")});
  EXPECT_EQ(OfflineManager::kindsFor(Reach::Online, Medium::Ethernet), QStringList{QStringLiteral("ethernet")});
  EXPECT_EQ(OfflineManager::kindsFor(Reach::Site, Medium::Unknown), QStringList{QStringLiteral("other")});
  EXPECT_FALSE(OfflineManager::isOnlineKinds({}));
  // One "none" in the list outweighs the other kinds, and an empty list is offline too.
  EXPECT_FALSE(OfflineManager::isOnlineKinds({QStringLiteral("wifi"), QStringLiteral("none")}));
  EXPECT_TRUE(OfflineManager::isOnlineKinds({QStringLiteral("mobile")}));
}

TEST_F(OfflineManagerTest, ChangesAreSignalledOnceEach) {
  auto& manager = OfflineManager::instance();
  ASSERT_TRUE(runTask(manager.initialize()));
  EXPECT_TRUE(manager.isOnline());
  ASSERT_TRUE(source->listener);
  QSignalSpy spy(&manager, &OfflineManager::connectivityChanged);
  // The reports start from online: wifi changes nothing, the first "none" goes offline, the second
  // and the empty list leave it there, and ethernet comes back. Two changes, so two signals, false
  // then true.
  source->listener({QStringLiteral("wifi")});
  source->listener({QStringLiteral("none")});
  source->listener({QStringLiteral("none")});
  source->listener({});
  source->listener({QStringLiteral("ethernet")});
  ASSERT_EQ(spy.count(), 2);
  EXPECT_FALSE(spy.at(0).at(0).toBool());
  EXPECT_TRUE(spy.at(1).at(0).toBool());
  EXPECT_TRUE(manager.isOnline());
}

TEST_F(OfflineManagerTest, AFailedCheckCountsAsOnlineAndKeepsTheKnownState) {
  auto& manager = OfflineManager::instance();
  // Starts offline, so the true answer below can come only from the failed check and not from the
  // known state.
  source->kinds = {QStringLiteral("none")};
  ASSERT_TRUE(runTask(manager.initialize()));
  EXPECT_FALSE(manager.isOnline());
  source->fails = true;
  bool answer = false;
  auto check = [](bool* out) -> QCoro::Task<> { *out = co_await OfflineManager::instance().checkConnectivity(); };
  ASSERT_TRUE(runTask(check(&answer)));
  EXPECT_TRUE(answer);
  EXPECT_FALSE(manager.isOnline());
}

TEST_F(OfflineManagerTest, StoredQueueLoadsWithDefaultsAndADamagedOneIsLeftAlone) {
  auto& prefs = Preferences::instance();
  const QString key = QString::fromLatin1(OfflineManager::kQueueKey);
  // The entry has no retry counts and an unreadable date; it still loads, with 0, 3 and a valid
  // time in their place.
  prefs.setString(key, QStringLiteral(R"([{"id":"7","text":"hello","timestamp":"not a date"}])"));
  auto& manager = OfflineManager::instance();
  ASSERT_TRUE(runTask(manager.initialize()));
  ASSERT_EQ(manager.queue().size(), 1);
  EXPECT_EQ(manager.queue().first().retryCount, 0);
  EXPECT_EQ(manager.queue().first().maxRetries, 3);
  EXPECT_TRUE(manager.queue().first().timestamp.isValid());

  // The second entry has a text of the wrong type: only the first loads, and going back
  // online does not write the shortened list over the stored one.
  const QString damaged = QStringLiteral(R"([{"text":"a"},{"text":5},{"text":"c"}])");
  prefs.setString(key, damaged);
  manager.resetForTesting();
  auto owned = std::make_unique<ScriptedSource>();
  auto* second = owned.get();
  // Offline at first, so that the wifi report below is a real change and sets off the work of
  // going online.
  second->kinds = {QStringLiteral("none")};
  manager.setSourceForTesting(std::move(owned));
  ASSERT_TRUE(runTask(manager.initialize()));
  // Loading stops at the bad entry: "c" is well formed but comes after it, so the size is 1 and
  // not 2.
  ASSERT_EQ(manager.queue().size(), 1);
  second->kinds = {QStringLiteral("wifi")};
  second->listener({QStringLiteral("wifi")});
  ASSERT_TRUE(corvelle::test::waitUntil([&] { return manager.isOnline(); }));
  // Lets work queued by going online run first; a late write to the stored queue would otherwise
  // slip past the comparison.
  QCoreApplication::processEvents();
  EXPECT_EQ(prefs.getString(key).value_or(QString()), damaged);
}
