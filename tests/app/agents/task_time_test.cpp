// The time texts of the task lists as tables on a fixed clock, across the days on which the
// clocks change, and the archive's groups.

#include "agents/task_time.h"
#include "l10n/localization.h"

#include <gtest/gtest.h>

#include <QTimeZone>

#include <ctime>

using namespace corvelle::app;

namespace {

// A local zone with summer time for the length of a test, and English texts.
class TaskTime : public ::testing::Test {
 protected:
  // The value of TZ before the test, empty if there was none. TearDown puts it back, so tests that
  // run later in the same program keep their own zone.
  QByteArray _zone;
  void SetUp() override {
    _zone = qgetenv("TZ");
    qputenv("TZ", "Europe/Berlin");
    // The C library reads TZ again only when told to, so without this call local times could still
    // be worked out in the zone used before.
    tzset();
    Localization::instance().apply(QLocale(QStringLiteral("en_US")));
  }
  void TearDown() override {
    // An unset TZ reads as empty. It is removed again rather than set to an empty text, which the
    // C library would take as UTC and not as the system's zone.
    if (_zone.isEmpty())
      qunsetenv("TZ");
    else
      qputenv("TZ", _zone);
    tzset();
  }
  // The texts carry no offset, so Qt reads them as local time. They mean Berlin time once SetUp
  // has run.
  static QDateTime at(const char* text) { return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate); }
  // Fills in just what grouping looks at here, the id and the creation time. The default id serves
  // the cases that need one task and don't tell tasks apart.
  static AgentTask made(const char* text, const char* id = "t") {
    AgentTask task;
    task.id = QString::fromLatin1(id);
    task.createdAt = AgentTime::from(at(text));
    return task;
  }
};

TEST_F(TaskTime, DurationsAndHowLongAgo) {
  // Both texts round down, but they differ in detail. 3 * 3600 + 300 seconds are "3h 5m" as a
  // duration and "3h ago" as an age. At 86'400 seconds the duration goes on counting hours, "24h
  // 0m", while the age changes to "1d ago".
  const struct {
    qint64 seconds;
    const char* duration;
    const char* ago;
  } cases[] = {
      {-5, "< 1m", "just now"},       {0, "< 1m", "just now"},      {59, "< 1m", "just now"},
      {60, "1m", "1m ago"},           {61, "1m", "1m ago"},         {3599, "59m", "59m ago"},
      {3600, "1h 0m", "1h ago"},      {7200, "2h 0m", "2h ago"},    {3 * 3600 + 300, "3h 5m", "3h ago"},
      {86'340, "23h 59m", "23h ago"}, {86'400, "24h 0m", "1d ago"}, {3 * 86'400 + 5, "72h 0m", "3d ago"},
  };
  const QDateTime now = at("2026-06-10T12:00:00");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(formatDuration(c.seconds), QString::fromUtf8(c.duration));
    // The age is taken away from now, so the row with -5 puts the moment five seconds in the
    // future, which must still read "just now".
    EXPECT_EQ(relativeTime(now.addSecs(-c.seconds), now), QString::fromUtf8(c.ago));
  }
  AgentTime from = AgentTime::from(now);
  AgentTime to = AgentTime::from(now.addSecs(61));
  EXPECT_EQ(formatDuration(from, to), QStringLiteral("1m"));
}

TEST_F(TaskTime, CardTimeDayGroupsAndClockChanges) {
  // Summer time begins on 29 March 2026 (a 23-hour day) and ends on 25 October (25 hours).
  const struct {
    const char* created;
    const char* now;
    const char* label;
    const char* group;
  } cases[] = {
      {"2026-03-29T00:05:00", "2026-03-29T23:55:00", "00:05", "Today"},
      {"2026-03-28T23:50:00", "2026-03-29T00:10:00", "23:50", "Yesterday"},
      {"2026-03-28T12:00:00", "2026-03-30T11:00:00", "Sat", "This week"},
      {"2026-10-24T00:30:00", "2026-10-25T23:30:00", "00:30", "Yesterday"},
      {"2026-10-19T08:00:00", "2026-10-25T23:59:00", "Mon", "This week"},
      {"2026-10-18T08:00:00", "2026-10-25T00:01:00", "Oct 18", "Earlier"},
      {"2026-06-10T12:00:00", "2026-06-10T08:00:00", "12:00", "Today"},  // a clock that went back
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.created);
    EXPECT_EQ(taskTimeLabel(at(c.created), at(c.now)), QString::fromLatin1(c.label));
    const auto entries = groupTasksByDay({made(c.created)}, at(c.now));
    // One task gives two entries, its label and then the task. The check stops the test before
    // entries[0] is read from a list of another size.
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(std::get<QString>(entries[0]), QString::fromLatin1(c.group));
  }
  // A label goes in only when it differs from the last one: a list out of date order repeats it.
  const QDateTime now = at("2026-06-10T12:00:00");
  const auto entries = groupTasksByDay({made("2026-06-10T09:00:00", "a"), made("2026-06-10T08:00:00", "b"),
                                        made("2026-06-09T08:00:00", "c"), made("2026-06-10T07:00:00", "d")},
                                       now);
  // An entry holds either a label or a task, so both are flattened into one list of texts that
  // shows their order.
  QStringList shape;
  for (const auto& entry : entries)
    shape << (std::holds_alternative<QString>(entry) ? std::get<QString>(entry) : std::get<AgentTask>(entry).id);
  EXPECT_EQ(shape, (QStringList{"Today", "a", "b", "Yesterday", "c", "Today", "d"}));
}

TEST_F(TaskTime, LocaleFormsOfTheLabels) {
  // The expected forms keep the locale's order and signs, but hours are on the 24-hour clock even
  // for en_US. The quotes in "d 'de' MMM" keep the word's d from being read as a day.
  const struct {
    const char* locale;
    const char* hourMinute;
    const char* monthDay;
  } cases[] = {
      {"en_US", "HH:mm", "MMM d"}, {"de_DE", "HH:mm", "d. MMM"},  {"fr_FR", "HH:mm", "d MMM"},
      {"ja_JP", "H:mm", "M月d日"}, {"ko_KR", "HH:mm", "M월 d일"}, {"es_ES", "H:mm", "d 'de' MMM"},
      {"ru_RU", "HH:mm", "d MMM"}, {"zh_CN", "HH:mm", "M月d日"},  {"ar_EG", "HH:mm", "d MMM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    const QLocale locale{QString::fromLatin1(c.locale)};
    // A failure also prints the locale's own format, as Qt's locale data can differ between Qt
    // versions.
    EXPECT_EQ(localeHourMinuteFormat(locale), QString::fromUtf8(c.hourMinute))
        << locale.timeFormat(QLocale::ShortFormat).toStdString();
    EXPECT_EQ(localeMonthDayFormat(locale), QString::fromUtf8(c.monthDay))
        << locale.dateFormat(QLocale::LongFormat).toStdString();
  }
}

TEST_F(TaskTime, ArchiveGroups) {
  const QDateTime now = at("2026-03-30T10:00:00");  // the day after the clocks went forward
  const QList<AgentTask> tasks = {
      made("2026-03-30T00:05:00", "today"),      made("2026-03-29T00:30:00", "yesterday"),
      made("2026-03-28T23:00:00", "day before"), made("2026-03-23T10:00:00", "week"),
      made("2026-03-20T10:00:00", "older"),      made("2026-03-30T09:00:00", "today too"),
  };
  // Labels and ids in one list check the grouping and the order inside a group: "today too" comes
  // last in the input and still lands behind "today".
  QStringList shape;
  for (const auto& group : archiveGroups(tasks, now)) {
    shape << group.label;
    for (const auto& task : group.tasks) shape << task.id;
  }
  // The archive counts back in fixed spans from today's start, so "yesterday" reaches back
  // 24 hours, past 23:00 of a 23-hour day.
  EXPECT_EQ(shape, (QStringList{"Today", "today", "today too", "Yesterday", "yesterday", "day before", "Last 7 days",
                                "week", "Older", "older"}));
  // Groups without tasks are left out.
  const auto only = archiveGroups({made("2026-01-01T10:00:00")}, now);
  ASSERT_EQ(only.size(), 1);
  EXPECT_EQ(only[0].label, QStringLiteral("Older"));
}

TEST_F(TaskTime, ModelLabels) {
  // Knows a single model. For another id it returns nothing, and the label then shows the id
  // itself, as with "gemma-unknown".
  const auto lookup = [](const QString& id) -> std::optional<QString> {
    if (id == QLatin1String("qwen3-1.7b")) return QStringLiteral("Qwen3 1.7B");
    return std::nullopt;
  };
  // The part before the first colon picks the kind, and the name is what follows the slash, so
  // "llama3:8b" keeps its own colon. A null provider means that none is expected, as for the
  // online row in spite of its "home".
  const struct {
    const char* ref;
    const char* name;
    const char* kind;
    const char* provider;
  } cases[] = {
      {"qwen3-1.7b", "Qwen3 1.7B", "On-device", nullptr},
      {"gemma-unknown", "gemma-unknown", "On-device", nullptr},
      {"cloud:openai/gpt-4o", "gpt-4o", "Cloud", "openai"},
      {"online:home/llama3:8b", "llama3:8b", "Online", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    const TaskModelLabel label = taskModelLabel(QString::fromLatin1(c.ref), lookup);
    EXPECT_EQ(label.displayName, QString::fromLatin1(c.name));
    EXPECT_EQ(label.kindText, QString::fromLatin1(c.kind));
    EXPECT_EQ(label.providerId, c.provider ? std::optional<QString>(QString::fromLatin1(c.provider)) : std::nullopt);
  }
}

}  // namespace
