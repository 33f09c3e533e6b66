// The discovery panel of an empty chat: which cards it shows for what the store remembers and
// what the build offers, and what a tap and the close button leave behind.

#include "common/temp_home.h"

#include "chat_session/session_state.h"
#include "conversation/ui/empty_chat_view.h"
#include "onboarding/ui/feature_discovery_banner.h"
#include "platform/preferences.h"

#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace corvelle::app {
namespace {

using platform::Preferences;

// Checks which discovery cards an empty chat offers and what a tap or the close button leaves
// behind. The counters record the callbacks handed to a banner, which tells a card that opened its
// feature from one that merely vanished. What one banner passes to the next goes through the
// preferences, so the tests build a second banner on the same store to see that a choice lasts.
// The last test reaches the banner through the empty chat view and its factory.
struct Opened {
  int kb = 0, agent = 0, voice = 0;
  FeatureDiscoveryBanner::Actions all() {
    // The callbacks hold this object's address, so it must outlive the banners that were given
    // them.
    return {[this] { ++kb; }, [this] { ++agent; }, [this] { ++voice; }};
  }
};

TEST(DiscoveryBanner, CardsFollowTheStoredKeysAndTheBuild) {
  struct Case {
    const char* name;
    QStringList tried;
    bool dismissed;
    bool voiceInBuild;
    QStringList shown;
  };
  // The expected list is the features in fixed order, less those tried and less voice where the
  // build lacks it; dismissal empties it whatever was tried.
  const Case cases[] = {
      {"fresh", {}, false, true, {"kb", "agent", "voice"}},
      {"knowledge tried", {"kb"}, false, true, {"agent", "voice"}},
      {"two tried", {"kb", "voice"}, false, true, {"agent"}},
      {"all tried", {"kb", "agent", "voice"}, false, true, {}},
      {"dismissed", {}, true, true, {}},
      {"no voice in this build", {}, false, false, {"kb", "agent"}},
      {"the rest tried, voice not built", {"kb", "agent"}, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A home for each row, so the tried and dismissed keys of one row do not reach the next.
    test::TempHome home;
    auto& prefs = Preferences::instance();
    for (const QString& id : c.tried) prefs.setBool(FeatureDiscoveryBanner::triedKey(id), true);
    if (c.dismissed) prefs.setBool(FeatureDiscoveryBanner::dismissedKey(), true);
    Opened opened;
    auto actions = opened.all();
    // An empty callback is how the banner learns that a feature is not in the build. With kb and
    // agent tried as well, no card is left and the panel hides.
    if (!c.voiceInBuild) actions.tryVoiceMode = {};
    FeatureDiscoveryBanner banner(&prefs, actions);
    EXPECT_EQ(banner.shownCards(), c.shown);
    EXPECT_EQ(banner.visibleNow(), !c.shown.isEmpty());
    // Compares the real buttons with the reported list, so the two cannot drift apart unnoticed.
    for (const QString& id : FeatureDiscoveryBanner::featureIds())
      EXPECT_EQ(banner.findChild<QToolButton*>(QStringLiteral("discoverCard_") + id) != nullptr, c.shown.contains(id))
          << id.toStdString();
  }
}

TEST(DiscoveryBanner, ATappedCardGoesForGoodAndOpensItsFeature) {
  test::TempHome home;
  auto& prefs = Preferences::instance();
  Opened opened;
  {
    FeatureDiscoveryBanner banner(&prefs, opened.all());
    banner.show();
    auto* voice = banner.findChild<QToolButton*>(QStringLiteral("discoverCard_voice"));
    ASSERT_NE(voice, nullptr);
    voice->click();
    EXPECT_EQ(opened.voice, 1);
    EXPECT_EQ(banner.shownCards(), (QStringList{"kb", "agent"}));
    QTest::qWait(0);
    // Carries out any pending deferred deletes, so that the search below sees the panel without
    // the tapped button.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(banner.findChild<QToolButton*>(QStringLiteral("discoverCard_voice")), nullptr);
    EXPECT_TRUE(prefs.getBool(FeatureDiscoveryBanner::triedKey(QStringLiteral("voice")), false));
  }
  {
    // The next empty chat's panel.
    FeatureDiscoveryBanner banner(&prefs, opened.all());
    // The first banner is gone, so the missing voice card can only come from the stored key.
    EXPECT_EQ(banner.shownCards(), (QStringList{"kb", "agent"}));
    banner.tapCard(QStringLiteral("kb"));
    banner.tapCard(QStringLiteral("agent"));
    EXPECT_FALSE(banner.visibleNow());
    EXPECT_TRUE(banner.isHidden());
    EXPECT_EQ(opened.kb, 1);
    EXPECT_EQ(opened.agent, 1);
  }
  FeatureDiscoveryBanner after(&prefs, opened.all());
  EXPECT_FALSE(after.visibleNow()) << "all three tried: gone for good";
}

TEST(DiscoveryBanner, CloseHidesItForGoodAndWithoutAStoreNothingIsKept) {
  test::TempHome home;
  auto& prefs = Preferences::instance();
  Opened opened;
  {
    FeatureDiscoveryBanner banner(&prefs, opened.all());
    banner.show();
    banner.findChild<QToolButton*>(QStringLiteral("discoverDismiss"))->click();
    EXPECT_TRUE(banner.isHidden());
    EXPECT_TRUE(prefs.getBool(FeatureDiscoveryBanner::dismissedKey(), false));
  }
  EXPECT_FALSE(FeatureDiscoveryBanner(&prefs, opened.all()).visibleNow());
  // Closing the panel must not count as trying a feature.
  EXPECT_EQ(opened.kb + opened.agent + opened.voice, 0);

  // Without a store a tap counts for this one banner only: kb is gone here, while the next banner
  // shows all three again.
  FeatureDiscoveryBanner noStore(nullptr, opened.all());
  noStore.tapCard(QStringLiteral("kb"));
  EXPECT_EQ(noStore.shownCards(), (QStringList{"agent", "voice"}));
  EXPECT_EQ(FeatureDiscoveryBanner(nullptr, opened.all()).shownCards().size(), 3);
}

TEST(DiscoveryBanner, TheEmptyChatShowsANewPanelEachTimeItIsShown) {
  test::TempHome home;
  resetSessionForTesting();
  auto& prefs = Preferences::instance();
  Opened opened;
  int built = 0;
  // The factory belongs to the class and captures locals by reference, so it has to be cleared
  // before this test returns.
  EmptyChatView::setDiscoveryBannerFactory([&](QWidget* parent) -> QWidget* {
    ++built;
    return new FeatureDiscoveryBanner(&prefs, opened.all(), parent);
  });
  {
    EmptyChatView view;
    view.show();
    ASSERT_NE(view.discoveryBanner(), nullptr);
    EXPECT_TRUE(view.discoveryBanner()->isVisible());
    static_cast<FeatureDiscoveryBanner*>(view.discoveryBanner())->tapCard(QStringLiteral("kb"));
    // Showing the view again asks the factory for a second panel, which reads kb as tried from the
    // store and leaves the other two.
    view.hide();
    view.show();
    auto* again = qobject_cast<FeatureDiscoveryBanner*>(view.discoveryBanner());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->shownCards(), (QStringList{"agent", "voice"}));
    EXPECT_EQ(built, 2);
    // While a model loads only the loading notice stands.
    session().modelLoading = true;
    // The flag alone changes nothing on screen here; refresh is what takes the panel away and,
    // once the flag is cleared, brings one back.
    view.refresh();
    EXPECT_EQ(view.discoveryBanner(), nullptr);
    session().modelLoading = false;
    view.refresh();
    EXPECT_NE(view.discoveryBanner(), nullptr);
  }
  EmptyChatView::setDiscoveryBannerFactory({});
  resetSessionForTesting();
}

}  // namespace
}  // namespace corvelle::app
