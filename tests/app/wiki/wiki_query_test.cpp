/*
 * Checks how the wiki list is sorted, filtered, searched and labelled with times. The time checks
 * pass in one fixed "now", so results don't depend on the day the tests run. Wording and digits
 * come from the shared Localization instance instead, so a test that switches language must put
 * English back before it ends: the first relative-time checks expect English without asking for
 * it.
 */
#include "wiki/wiki_query.h"

#include "l10n/localization.h"
#include "wiki/wiki_screen_models.h"

#include <gtest/gtest.h>

namespace corvelle::app {
namespace {

// Mid-morning, so that a moment less than a day old can still fall on the previous date.
const QDateTime kNow(QDate(2026, 3, 12), QTime(10, 0, 0));

// Only the direction of a comparison matters, so its result is reduced to -1, 0 or 1 before
// checking.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(WikiQuery, CompareKeys) {
  const WikiSortKey older{"b", kNow.addDays(-2)};
  const WikiSortKey newer{"A", kNow};
  const WikiSortKey none{"a", std::nullopt};
  const WikiSortKey sameTime{"a", kNow};
  struct Case {
    WikiSortKey a, b;
    WikiSortOrder order;
    int want;
  };
  // Undated entries go last in both time orders. Equal times, or two missing ones, fall back to
  // the name without regard to case: "a" comes before "B", though by character code "B" would be
  // first.
  const std::vector<Case> cases = {
      {newer, older, WikiSortOrder::recentlyUpdated, -1},
      {newer, older, WikiSortOrder::oldestFirst, 1},
      {none, older, WikiSortOrder::recentlyUpdated, 1},
      {older, none, WikiSortOrder::oldestFirst, -1},
      {newer, sameTime, WikiSortOrder::recentlyUpdated, 0},  // equal times: lower-cased names
      {older, newer, WikiSortOrder::nameAsc, 1},
      {none, WikiSortKey{"B", std::nullopt}, WikiSortOrder::recentlyUpdated, -1},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(sign(compareWikiKeys(cases[i].a, cases[i].b, cases[i].order)), cases[i].want) << "case " << i;
  EXPECT_EQ(wikiSortOrderFromName("nameAsc"), WikiSortOrder::nameAsc);
  // An unknown name falls back to the recently updated order instead of failing.
  EXPECT_EQ(wikiSortOrderFromName("bogus"), WikiSortOrder::recentlyUpdated);
  EXPECT_EQ(wikiSortOrderName(WikiSortOrder::oldestFirst), "oldestFirst");
}

TEST(WikiQuery, FiltersAndMatches) {
  struct Case {
    std::optional<QDateTime> time;
    WikiDateFilter filter;
    bool want;
  };
  // "Today" means the calendar date, not the last 24 hours: 11 hours before 10:00 is 23:00
  // yesterday, so it fails. The other filters count seconds back from now and include the
  // boundary: 7 * 86400 = 604800 passes, one second more doesn't. Without a time, only anyTime
  // matches.
  const std::vector<Case> cases = {
      {std::nullopt, WikiDateFilter::anyTime, true},
      {std::nullopt, WikiDateFilter::today, false},
      {QDateTime(kNow.date(), QTime(0, 0)), WikiDateFilter::today, true},
      {kNow.addSecs(-11 * 3600), WikiDateFilter::today, false},
      {kNow.addSecs(-604800), WikiDateFilter::last7Days, true},
      {kNow.addSecs(-604801), WikiDateFilter::last7Days, false},
      {kNow.addSecs(-2592000), WikiDateFilter::last30Days, true},
      {kNow.addSecs(-2592001), WikiDateFilter::last30Days, false},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(wikiWithinFilter(cases[i].time, cases[i].filter, kNow), cases[i].want) << "case " << i;

  // A blank query matches everything. Otherwise it is trimmed and looked for in either text,
  // ignoring case in Cyrillic as well as Latin.
  EXPECT_TRUE(wikiMatches("  ", "x", "y"));
  EXPECT_TRUE(wikiMatches(" ROMA ", "via roma", "t"));
  EXPECT_TRUE(wikiMatches("Тест", "", "ТЕСТЫ"));
  EXPECT_FALSE(wikiMatches("x", "abc", "def"));
}

TEST(WikiQuery, RelativeTime) {
  // Units round down, so 3599 seconds is 59m, and a time slightly in the future reads as "just
  // now". From seven full days on a date replaces the count, with the year added only when it
  // isn't the current one.
  const std::vector<std::pair<QDateTime, QString>> cases = {
      {kNow.addSecs(30), "just now"},
      {kNow.addSecs(-59), "just now"},
      {kNow.addSecs(-60), "1m"},
      {kNow.addSecs(-3599), "59m"},
      {kNow.addSecs(-(23 * 3600 + 59 * 60)), "23h"},
      {kNow.addSecs(-(6 * 86400 + 23 * 3600)), "6d"},
      {kNow.addDays(-7), "5 Mar"},
      {QDateTime(QDate(2025, 3, 12), QTime(9, 0)), "12 Mar 2025"},
  };
  for (const auto& [time, want] : cases) EXPECT_EQ(wikiRelativeTime(time, kNow), want) << want.toStdString();
  // English from a British or Indian system still reads the three-letter months.
  for (const char* region : {"en_GB", "en_IN"}) {
    // September is the telling month, since British locale data shortens it to "Sept".
    Localization::instance().apply(QLocale(QString::fromLatin1(region)));
    EXPECT_EQ(wikiRelativeTime(QDateTime(QDate(2025, 9, 5), QTime(9, 0)), kNow), "5 Sep 2025") << region;
  }
  Localization::instance().apply(QLocale(QStringLiteral("en")));
}

// The short forms and the month names follow the interface language.
TEST(WikiQuery, RelativeTimeInGerman) {
  Localization::instance().apply(QLocale(QStringLiteral("de")));
  // The year depends on the calendar, not on age: December 2025 shows it though only about three
  // months back.
  const std::vector<std::pair<QDateTime, QString>> cases = {
      {kNow.addSecs(-5), "gerade eben"},
      {kNow.addSecs(-300), "vor 5 Min."},
      {kNow.addSecs(-3 * 3600), "vor 3 Std."},
      {kNow.addDays(-2), "vor 2 T."},
      {QDateTime(QDate(2026, 1, 8), QTime(9, 0)), "8. Jan."},
      {QDateTime(QDate(2025, 12, 8), QTime(9, 0)), "8. Dez. 2025"},
  };
  for (const auto& [time, want] : cases) EXPECT_EQ(wikiRelativeTime(time, kNow), want) << want.toStdString();
  Localization::instance().apply(QLocale(QStringLiteral("en")));
}

// Short times, dates and counts share one rule: the interface locale's digits, never Latin
// beside native ones; a wiki's own name keeps the digits it was written with.
TEST(WikiQuery, NumbersUseTheInterfaceDigits) {
  struct Case {
    const char* language;
    QString minutes, hours, days;
    QChar one;  // the locale's digit 1
    QString year;
  };
  // The Arabic and Persian digit one look alike but are different characters, so they are given by
  // code.
  const std::vector<Case> cases = {
      {"ar", "٥ د", "٣ س", "٢ ي", QChar(0x0661), "٢٠٢٤"},
      {"fa", "۵ دقیقه", "۳ ساعت", "۲ روز", QChar(0x06F1), "۲۰۲۴"},
      {"en", "5m", "3h", "2d", QLatin1Char('1'), "2024"},
  };
  for (const Case& c : cases) {
    Localization::instance().apply(QLocale(QString::fromLatin1(c.language)));
    EXPECT_EQ(wikiRelativeTime(kNow.addSecs(-300), kNow), c.minutes) << c.language;
    EXPECT_EQ(wikiRelativeTime(kNow.addSecs(-3 * 3600), kNow), c.hours) << c.language;
    EXPECT_EQ(wikiRelativeTime(kNow.addDays(-2), kNow), c.days) << c.language;
    // The 11th puts two ones at the front of the date, and the count of 12 below puts one at the
    // front of the subtitle, so a single digit per locale is enough to check both.
    const QString date = wikiRelativeTime(QDateTime(QDate(2025, 1, 11), QTime(9, 0)), kNow);
    EXPECT_TRUE(date.startsWith(QString(2, c.one))) << c.language << ": " << date.toStdString();
    const QString subtitle = wikiEntrySubtitle(WikiEntry{"Trip 2024", 12, kNow.addSecs(-300)}, kNow);
    EXPECT_TRUE(subtitle.startsWith(c.one)) << c.language << ": " << subtitle.toStdString();
    EXPECT_EQ(wikiDigits("Trip 2024"), "Trip " + c.year) << c.language;
  }
  Localization::instance().apply(QLocale(QStringLiteral("en")));
}

}  // namespace
}  // namespace corvelle::app
