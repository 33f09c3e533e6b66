#include "notes/note_query.h"
#include "notes/note_detail_views.h"

#include <gtest/gtest.h>

#include <QTimeZone>

#include <ctime>

namespace corvelle::app {
namespace {

// Runs a test in a time zone with summer time, so that some days last 23 or 25 hours.
class BerlinTime : public ::testing::Test {
 protected:
  void SetUp() override {
    _previous = qgetenv("TZ");
    _had = qEnvironmentVariableIsSet("TZ");
    qputenv("TZ", "Europe/Berlin");
    tzset();
  }
  void TearDown() override {
    if (_had)
      qputenv("TZ", _previous);
    else
      qunsetenv("TZ");
    tzset();
  }
  static QDateTime local(const char* text) { return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate); }

 private:
  QByteArray _previous;
  bool _had = false;
};

TEST_F(BerlinTime, DayHeadingsCountCalendarDays) {
  // 29 March 2026 lasts 23 hours, 25 October 2026 lasts 25 hours.
  struct Case {
    const char* created;
    const char* now;
    NoteDay day;
    const char* grouped;
    const char* ungrouped;
  };
  const Case cases[] = {
      {"2026-10-26T09:00:00", "2026-10-26T10:00:00", NoteDay::today, "09:00", "Today 09:00"},
      {"2026-10-27T08:00:00", "2026-10-26T10:00:00", NoteDay::today, "08:00", "Today 08:00"},  // clock went back
      // The day after the long day: its first hour lies more than 24 hours back.
      {"2026-10-25T00:30:00", "2026-10-26T10:00:00", NoteDay::yesterday, "00:30", "Yesterday 00:30"},
      {"2026-10-25T23:59:00", "2026-10-26T00:01:00", NoteDay::yesterday, "23:59", "Yesterday 23:59"},
      // The day after the short day: midnight to midnight is only 23 hours.
      {"2026-03-29T00:10:00", "2026-03-30T00:30:00", NoteDay::yesterday, "00:10", "Yesterday 00:10"},
      {"2026-03-28T12:00:00", "2026-03-30T00:30:00", NoteDay::thisWeek, "2 days ago", "2 days ago"},
      {"2026-10-20T12:00:00", "2026-10-26T12:00:00", NoteDay::thisWeek, "6 days ago", "6 days ago"},
      // Seven calendar days back across the long day is still this week and shows its date.
      {"2026-10-22T00:30:00", "2026-10-29T10:00:00", NoteDay::thisWeek, "2026-10-22", "2026-10-22"},
      {"2026-03-26T00:30:00", "2026-04-02T10:00:00", NoteDay::thisWeek, "2026-03-26", "2026-03-26"},
      {"2026-10-21T23:30:00", "2026-10-29T10:00:00", NoteDay::earlier, "2026-10-21", "2026-10-21"},
      {"0987-01-05T08:00:00", "2026-10-29T10:00:00", NoteDay::earlier, "987-01-05", "987-01-05"},
  };
  for (const Case& c : cases) {
    const QDateTime created = local(c.created);
    const QDateTime now = local(c.now);
    SCOPED_TRACE(std::string(c.created) + " at " + c.now);
    EXPECT_EQ(noteDayOf(created, now), c.day);
    EXPECT_EQ(relativeDayLabel(created, now, true), QString::fromUtf8(c.grouped));
    EXPECT_EQ(relativeDayLabel(created, now, false), QString::fromUtf8(c.ungrouped));
  }
  // A time stored in UTC is placed on the local calendar.
  const QDateTime utc = QDateTime(QDate(2026, 10, 25), QTime(23, 30), Qt::UTC);  // 00:30 on the 26th here
  EXPECT_EQ(noteDayOf(utc, local("2026-10-26T10:00:00")), NoteDay::today);
}

TEST(NoteTexts, DurationsAndClock) {
  const std::pair<qint64, const char*> durations[] = {{0, "0s"},
                                                      {499, "0s"},
                                                      {500, "1s"},
                                                      {59'000, "59s"},
                                                      {59'500, "1m 0s"},
                                                      {725'000, "12m 5s"},
                                                      {3'599'000, "59m 59s"},
                                                      {7'200'000, "120m 0s"}};
  for (const auto& [ms, text] : durations) EXPECT_EQ(noteDurationText(ms), QString::fromLatin1(text)) << ms;
  const std::pair<qint64, const char*> clocks[] = {
      {0, "00:00"}, {61'499, "01:01"}, {61'500, "01:02"}, {4'500'000, "75:00"}, {6'000'000, "100:00"}};
  for (const auto& [ms, text] : clocks) EXPECT_EQ(noteClockText(ms), QString::fromLatin1(text)) << ms;
}

}  // namespace
}  // namespace corvelle::app
