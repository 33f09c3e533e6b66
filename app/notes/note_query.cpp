/*
 * Turns a note's creation time and length into the day headings and short texts of a list,
 * counting in calendar days from a `now` that the caller hands in.
 */
#include "notes/note_query.h"

#include "l10n/localization.h"

#include <cmath>

namespace corvelle::app {

const QStringList& noteCategories() {
  static const QStringList categories{QStringLiteral("Meeting"),  QStringLiteral("Idea"),     QStringLiteral("Task"),
                                      QStringLiteral("Personal"), QStringLiteral("Research"), QStringLiteral("Other")};
  return categories;
}

NoteDay noteDayOf(const QDateTime& createdAt, const QDateTime& now) {
  const qint64 days = calendarDaysBetween(createdAt, now);
  if (days <= 0) return NoteDay::today;
  if (days == 1) return NoteDay::yesterday;
  // Day 7 still falls under this week here, while relativeDayLabel already writes it as a date.
  if (days > 7) return NoteDay::earlier;
  return NoteDay::thisWeek;
}

QString relativeDayLabel(const QDateTime& time, const QDateTime& now, bool grouped) {
  const auto& l10n = AppLocalizations::current();
  const QDateTime local = time.toLocalTime();
  const qint64 days = calendarDaysBetween(time, now);
  const QString hm = local.time().toString(QStringLiteral("HH:mm"));
  if (days <= 0) return grouped ? hm : l10n.notesListWhenToday(hm);
  if (days == 1) return grouped ? hm : l10n.notesListWhenYesterday(hm);
  if (days < 7) return l10n.notesListDaysAgo(QString::number(days));
  const QDate d = local.date();
  // Month and day are padded to two digits: 1 March 2026 gives "2026-03-01".
  return QStringLiteral("%1-%2-%3")
      .arg(d.year())
      .arg(d.month(), 2, 10, QLatin1Char('0'))
      .arg(d.day(), 2, 10, QLatin1Char('0'));
}

QString noteDurationText(qint64 durationMs) {
  // Rounding comes before the split into minutes, so 59500 ms becomes 60 s and then "1m 0s", not
  // "60s".
  const auto s = qint64(std::llround(double(durationMs) / 1000.0));
  const qint64 m = s / 60;
  const qint64 r = s % 60;
  if (m == 0) return QStringLiteral("%1s").arg(r);
  return QStringLiteral("%1m %2s").arg(m).arg(r);
}

}  // namespace corvelle::app
