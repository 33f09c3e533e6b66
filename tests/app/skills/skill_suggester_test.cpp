// The suggester's choice among its candidates and the 30-second snooze, on a set clock.

#include "skills/skill_suggester.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace corvelle::app;

namespace {

QString param(const Suggestion& s, const char* key) {
  const auto found = s.params.find(QString::fromLatin1(key));
  return found == s.params.end() ? QStringLiteral("<none>") : QString::fromStdString(found->second.get<std::string>());
}

// `lines` line feeds and an at sign, padded with words to `size` characters.
QString longText(int size, int lines, const QString& lead = QString()) {
  // Line feeds inside `lead` come on top of `lines`: the mail lead used below brings two, so with
  // `lines` at 1 the text holds three.
  QString text = lead + QStringLiteral("Hello team, write to ana@example.org about it.");
  for (int i = 0; i < lines; ++i) text += QStringLiteral("\nline");
  while (text.size() < size) text += QStringLiteral(" words");
  // Padding goes on six characters at a time and may overshoot, hence the cut. The 250-character
  // mail starts at 74, grows to 254 and loses the last four.
  return text.left(size);
}

// Each test gets a suggester of its own instead of the shared instance, so no snooze passes from
// one test to another. Time stands still until a test moves `now`.
struct SuggesterTest : ::testing::Test {
  SkillSuggester suggester;
  QDateTime now = QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC);
  void SetUp() override {
    suggester.clock = [this]() { return now; };
  }
};

}  // namespace

TEST_F(SuggesterTest, PicksTheHighestScoringCandidate) {
  // With a null skill the score, key and value are not looked at. With a null key the skill and
  // score are checked but no parameter is.
  struct Case {
    const char* name;
    SuggesterSignal signal;
    const char* skill;  // nullptr: nothing offered
    int score;
    const char* key;
    QString value;
  };
  // The two mails differ in length alone: same header, same three line feeds. That makes length
  // the one thing that can turn the offer into none.
  const QString mail250 = longText(250, 1, QStringLiteral("Hi all\nsubject: budget\n"));
  const QString mail150 = longText(150, 1, QStringLiteral("Hi all\nsubject: budget\n"));
  // The scores rank the candidates: address 100, wiki 95, mail with a header 90, reminder 80, long
  // letter 70, shared plain text 60. Where a text fits two, the higher wins: "remind me" at the
  // head of a long letter gives 80 over 70, and an address in a wiki request gives 100 over 95.
  const Case cases[] = {
      {"short text", SuggesterSignal::textChange(QStringLiteral("hi")), nullptr, 0, nullptr, {}},
      {"typed address up to the blank",
       SuggesterSignal::textChange(QStringLiteral("read https://example.org/a?b=1 later")), "quick-capture", 100,
       "source", QStringLiteral("https://example.org/a?b=1")},
      {"no-break space ends an address",
       SuggesterSignal::textChange(QStringLiteral("see https://example.org/x\u00A0now")), "quick-capture", 100,
       "source", QStringLiteral("https://example.org/x")},
      {"shared address alone", SuggesterSignal::shareIntent(QStringLiteral("  https://example.org/p  ")),
       "quick-capture", 100, "source", QStringLiteral("https://example.org/p")},
      {"shared plain text", SuggesterSignal::shareIntent(QStringLiteral("a note about the garden")), "quick-capture",
       60, "source", QStringLiteral("a note about the garden")},
      {"shared reminder has no fallback", SuggesterSignal::shareIntent(QStringLiteral("dentist tomorrow at noon")),
       "smart-reminder", 80, "phrase", QStringLiteral("dentist tomorrow at noon")},
      {"e-mail header, 250 characters", SuggesterSignal::clipboardSnapshot(mail250), "inbox-reply-draft", 90,
       "emailBody", mail250},
      {"e-mail header, 150 characters", SuggesterSignal::clipboardSnapshot(mail150), nullptr, 0, nullptr, {}},
      {"two line feeds", SuggesterSignal::textChange(longText(320, 2)), nullptr, 0, nullptr, {}},
      {"three line feeds", SuggesterSignal::textChange(longText(320, 3)), "inbox-reply-draft", 70, nullptr, {}},
      {"reminder beats a long letter",
       SuggesterSignal::textChange(longText(320, 3, QStringLiteral("remind me "))),
       "smart-reminder",
       80,
       nullptr,
       {}},
      {"minutes from now",
       SuggesterSignal::textChange(QStringLiteral("check the oven in 15   minutes")),
       "smart-reminder",
       80,
       nullptr,
       {}},
      {"address beats a wiki request",
       SuggesterSignal::textChange(QStringLiteral("build a wiki about https://example.org/rust")),
       "quick-capture",
       100,
       nullptr,
       {}},
      {"wiki topic cleaned",
       SuggesterSignal::textChange(QStringLiteral("Please make me a wiki page about black holes!!")), "llm-wiki", 95,
       "topic", QStringLiteral("black holes")},
      {"wiki with nothing after the preposition",
       SuggesterSignal::textChange(QStringLiteral("write a wiki about   .")),
       nullptr,
       0,
       nullptr,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Suggestion> got = suggester.evaluate(c.signal);
    if (!c.skill) {
      // The message is built only when the check fails, which is exactly when there is a
      // suggestion to read the id from.
      EXPECT_FALSE(got) << got->skillId.toStdString();
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->skillId, QString::fromLatin1(c.skill));
    EXPECT_EQ(got->score, c.score);
    if (c.key) {
      EXPECT_EQ(param(*got, c.key), c.value);
    }
  }
  // The wiki names its topic twice; labels and icons come from the fixed table.
  const auto wiki = suggester.evaluate(SuggesterSignal::textChange(QStringLiteral("create the wiki entry on tea.")));
  ASSERT_TRUE(wiki);
  // The topic loses the preposition before it and the full stop after it: "create the wiki entry
  // on tea." leaves "tea".
  EXPECT_EQ(param(*wiki, "wiki"), QStringLiteral("tea"));
  EXPECT_EQ(wiki->label, QStringLiteral("Build a Wiki"));
  EXPECT_EQ(wiki->icon, QStringLiteral("hub"));
}

TEST_F(SuggesterTest, DismissSnoozesOneSkillForThirtySeconds) {
  QSignalSpy published(&suggester, &SkillSuggester::published);
  // Fits two skills at once, quick-capture at 100 and llm-wiki at 95, so a snoozed first choice
  // shows up as the second one and not as silence.
  const auto both = SuggesterSignal::textChange(QStringLiteral("make a wiki about https://example.org/tea"));
  suggester.dismiss(QStringLiteral("quick-capture"));
  ASSERT_EQ(published.size(), 1);
  // A dismiss publishes an empty suggestion, which tells listeners to take down what they show.
  EXPECT_FALSE(published.at(0).at(0).value<std::optional<Suggestion>>());
  struct Step {
    int secondsLater;
    const char* skill;
  };
  // The next best shows while snoozed, up to and including the 30th second.
  for (const Step step : {Step{0, "llm-wiki"}, Step{29, "llm-wiki"}, Step{30, "llm-wiki"}, Step{31, "quick-capture"}}) {
    SCOPED_TRACE(step.secondsLater);
    // The clock is put back after each step, so every offset counts from the dismissal and the
    // steps do not add up.
    const QDateTime start = now;
    now = start.addSecs(step.secondsLater);
    const auto got = suggester.evaluate(both);
    now = start;
    ASSERT_TRUE(got);
    EXPECT_EQ(got->skillId, QString::fromLatin1(step.skill));
  }
  // A snooze of a skill that is the only candidate leaves nothing; a second dismiss restarts it.
  const auto address = SuggesterSignal::textChange(QStringLiteral("open https://example.org"));
  // The first dismissal is at second 0 and the second at 20. At 45 the first would have run out,
  // but the second is only 25 seconds old and still holds; at 51 it is 31 seconds old and the
  // skill is offered again.
  now = now.addSecs(20);
  suggester.dismiss(QStringLiteral("quick-capture"));
  now = now.addSecs(25);
  EXPECT_FALSE(suggester.evaluate(address));
  now = now.addSecs(6);
  EXPECT_TRUE(suggester.evaluate(address));
}

TEST_F(SuggesterTest, SendIsInterceptedOnlyForAnImperativeReminder) {
  QSignalSpy published(&suggester, &SkillSuggester::published);
  struct Case {
    const char* text;
    bool intercepted;
  };
  // A leading "Please" still counts as an order, while a question starting with "can you" does
  // not. A web address keeps the text an ordinary message, and "reminders" is not taken for
  // "remind me".
  for (const Case c : {Case{"remind me to call mom at 5", true}, Case{"  Please remind me in 10 minutes", true},
                       Case{"can you remind me to call mom", false},
                       Case{"remind me to read https://example.org", false}, Case{"reminders are useful", false}}) {
    SCOPED_TRACE(c.text);
    const auto got = suggester.interceptOnSend(QString::fromUtf8(c.text));
    EXPECT_EQ(got.has_value(), c.intercepted);
    if (got) {
      // The phrase is the text exactly as typed, so the blanks before "Please" must still be
      // there.
      EXPECT_EQ(param(*got, "phrase"), QString::fromUtf8(c.text));
    }
  }
  // The snooze covers sending as well: a text that was intercepted a moment ago now goes through
  // as a message.
  suggester.dismiss(QStringLiteral("smart-reminder"));
  EXPECT_FALSE(suggester.interceptOnSend(QStringLiteral("remind me to call mom at 5")));
  EXPECT_EQ(published.size(), 1);  // the dismiss alone published
}
