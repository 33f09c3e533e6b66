// The usage profile: what one turn counts, the formality bounds, and stored records that
// cannot be read.

#include "memory/personalization.h"
#include "common/temp_home.h"
#include "platform/preferences.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::platform::Preferences;
using json = nlohmann::ordered_json;

namespace {

// PersonalizationManager keeps its profile in static state that outlives a test, so it is reset
// both before and after each one. home is a member, so it is constructed before SetUp touches
// Preferences.
class Personalization : public ::testing::Test {
 protected:
  corvelle::test::TempHome home;
  void SetUp() override {
    Preferences::setPrefix(QStringLiteral("ollama."));
    Preferences::instance();
    PersonalizationManager::resetForTesting();
  }
  void TearDown() override { PersonalizationManager::resetForTesting(); }
  // Joins n one-letter words with single spaces, so the text has n - 1 spaces and none at either
  // end.
  static QString words(int n) { return QStringList(n, QStringLiteral("w")).join(u' '); }
};

TEST_F(Personalization, LengthBuckets) {
  struct Case {
    QString reply;
    const char* bucket;
  };
  // The cases sit on both sides of each bound: 49 words are short, 50 to 199 medium, 200 long. The
  // last case shows that pieces between spaces are counted, not real words: the leading space adds
  // an empty piece, and 1 + 49 = 50 gives "medium".
  for (const Case& c : {Case{words(49), "short"}, Case{words(50), "medium"}, Case{words(199), "medium"},
                        Case{words(200), "long"}, Case{QStringLiteral(" ") + words(49), "medium"}})
    EXPECT_EQ(PersonalizationManager::lengthBucket(c.reply), QString::fromLatin1(c.bucket));
}

TEST_F(Personalization, OneTurnCountsLanguagesTopicsAndStyle) {
  // The reply comes first and the person's message second; swapping them would change what the
  // style check below sees.
  PersonalizationManager::trackInteraction(QStringLiteral("Use pandas for its speed"),
                                           QStringLiteral("Please fix this javascript bug, debug error"));
  const auto& p = PersonalizationManager::preferences();
  // "its" holds "ts", "javascript" holds "java"; the reply alone names pandas.
  EXPECT_EQ(p.languageUsage.entries,
            (QList<QPair<QString, qint64>>{{"python", 1}, {"javascript", 1}, {"typescript", 1}, {"java", 1}}));
  // The message holds several words about code, yet one turn adds just one to the topic.
  EXPECT_EQ(p.topicUsage.entries, (QList<QPair<QString, qint64>>{{"coding", 1}}));
  // "please" against the "hi" inside "this": a tie.
  EXPECT_EQ(p.formalityScore, 5);
  EXPECT_EQ(PersonalizationManager::stats().totalMessages, 1);

  // Tracking a turn also saves the profile, with no separate call. The parse uses ordered_json
  // because plain nlohmann::json sorts its keys and would hide the order checked here.
  const json stored = json::parse(Preferences::instance().getString(QStringLiteral("user_preferences"))->toStdString());
  std::vector<std::string> keys;
  for (auto it = stored.begin(); it != stored.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"languageUsage", "topicUsage", "responseLengthPreference",
                                            "feedbackHistory", "formalityScore"}));
  PersonalizationManager::recordFeedback(QStringLiteral("notHelpful"));
  EXPECT_EQ(PersonalizationManager::preferences().feedbackHistory.value(QStringLiteral("notHelpful")), 1);
}

TEST_F(Personalization, FormalityStaysWithinBounds) {
  // Even at one point a turn, seven polite turns from 5 would reach 12, so a score of 10 shows the
  // upper bound at work. The twelve casual turns then test the lower bound in the same way.
  for (int i = 0; i < 7; ++i) PersonalizationManager::trackInteraction(QStringLiteral("ok"), QStringLiteral("please"));
  EXPECT_EQ(PersonalizationManager::preferences().formalityScore, 10);
  for (int i = 0; i < 12; ++i) PersonalizationManager::trackInteraction(QStringLiteral("ok"), QStringLiteral("lol"));
  EXPECT_EQ(PersonalizationManager::preferences().formalityScore, 0);

  PersonalizationManager::resetForTesting();
  // The record must be stored after the reset and before initialize(), which reads it. Loading
  // keeps the 15 as it stands; the bound is applied when the next turn is tracked, which brings it
  // down to 10.
  Preferences::instance().setString(QStringLiteral("user_preferences"), QStringLiteral("{\"formalityScore\":15}"));
  PersonalizationManager::initialize();
  EXPECT_EQ(PersonalizationManager::preferences().formalityScore, 15);
  PersonalizationManager::trackInteraction(QStringLiteral("ok"), QStringLiteral("kindly"));
  EXPECT_EQ(PersonalizationManager::preferences().formalityScore, 10);
}

TEST_F(Personalization, UnreadableRecordsAreKeptAsideBeforeTheNextSave) {
  // Two ways to be unreadable: badStats is valid JSON with text where a number belongs, while
  // badPrefs is cut off and does not parse at all.
  const QString badStats = QStringLiteral("{\"totalMessages\":\"many\",\"templateUsageCount\":4}");
  const QString badPrefs = QStringLiteral("[1,2");
  auto& prefs = Preferences::instance();
  prefs.setString(QStringLiteral("usage_stats"), badStats);
  prefs.setString(QStringLiteral("user_preferences"), badPrefs);
  PersonalizationManager::initialize();
  // One field of the wrong type rejects the whole record, so the readable 4 is not taken over
  // either.
  EXPECT_EQ(PersonalizationManager::stats().templateUsageCount, 0);
  // This turn triggers the save that replaces both records; the old texts must already be under
  // their "_unreadable" keys by then, unchanged.
  PersonalizationManager::trackInteraction(QStringLiteral("ok"), QStringLiteral("hello"));
  EXPECT_EQ(prefs.getString(QStringLiteral("usage_stats_unreadable")), badStats);
  EXPECT_EQ(prefs.getString(QStringLiteral("user_preferences_unreadable")), badPrefs);
  EXPECT_EQ(json::parse(prefs.getString(QStringLiteral("usage_stats"))->toStdString())["totalMessages"], 1);

  // Counters nothing counts are written back as they were read.
  PersonalizationManager::resetForTesting();
  // A date that does not parse is milder than a count of the wrong type: only lastInteractionTime
  // is dropped, and the count goes on from 2 to 3.
  prefs.setString(QStringLiteral("usage_stats"),
                  QStringLiteral("{\"totalMessages\":2,\"voiceModeUsageCount\":7,\"lastInteractionTime\":\"soon\"}"));
  PersonalizationManager::initialize();
  EXPECT_FALSE(PersonalizationManager::stats().lastInteractionTime);
  PersonalizationManager::trackInteraction(QStringLiteral("ok"), QStringLiteral("hello"));
  const json stats = json::parse(prefs.getString(QStringLiteral("usage_stats"))->toStdString());
  EXPECT_EQ(stats["totalMessages"], 3);
  EXPECT_EQ(stats["voiceModeUsageCount"], 7);
}

}  // namespace
