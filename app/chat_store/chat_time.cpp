/*
 * Turns points in time into the ISO 8601 text the stores keep, reads that text and its common
 * variants back, counts calendar days and makes ids. Writing the current time runs from
 * isoLocalNow through isoLocal to isoDigits, which lays out the digits. Reading keeps milliseconds
 * only, so microseconds that were written out do not come back from parseIsoDateTime.
 */
#include "chat_store/chat_time.h"

#include <QRegularExpression>
#include <QTimeZone>
#include <QUuid>

#include <chrono>

namespace corvelle::app {

qint64 calendarDaysBetween(const QDateTime& time, const QDateTime& now) {
  return time.toLocalTime().date().daysTo(now.toLocalTime().date());
}

QString isoLocal(const QDateTime& local, int microsOfMilli) { return isoDigits(local.toLocalTime(), microsOfMilli); }

QString isoDigits(const QDateTime& t, int microsOfMilli) {
  const QDate d = t.date();
  const QTime tm = t.time();
  QString text = QStringLiteral("%1-%2-%3T%4:%5:%6.%7")
                     .arg(d.year(), 4, 10, QLatin1Char('0'))
                     .arg(d.month(), 2, 10, QLatin1Char('0'))
                     .arg(d.day(), 2, 10, QLatin1Char('0'))
                     .arg(tm.hour(), 2, 10, QLatin1Char('0'))
                     .arg(tm.minute(), 2, 10, QLatin1Char('0'))
                     .arg(tm.second(), 2, 10, QLatin1Char('0'))
                     .arg(tm.msec(), 3, 10, QLatin1Char('0'));
  // QDateTime stops at milliseconds, so the rest comes in separately: 250 ms with 731 gives
  // ".250731", while zero adds no digits.
  if (microsOfMilli > 0) text += QStringLiteral("%1").arg(microsOfMilli % 1000, 3, 10, QLatin1Char('0'));
  return text;
}

QString isoLocalNow() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  const QDateTime t = QDateTime::fromMSecsSinceEpoch(micros / 1000);
  return isoLocal(t, int(micros % 1000));
}

std::optional<QDateTime> parseIsoDateTime(const QString& text) {
  static const QRegularExpression re(
      QStringLiteral(
          R"(^([+-]?\d{4,6})-?(\d\d)-?(\d\d)(?:[T ](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?\s?(Z|[+-]\d\d(?::?\d\d)?)?)?$)"),
      QRegularExpression::CaseInsensitiveOption);
  const auto m = re.match(text.trimmed());
  if (!m.hasMatch()) return std::nullopt;
  const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
  if (!date.isValid()) return std::nullopt;
  // Groups that did not match are captured as empty text, for which toInt gives 0, so a bare date
  // means midnight.
  const int hour = m.captured(4).toInt();
  const int minute = m.captured(5).toInt();
  const int second = m.captured(6).toInt();
  // The fraction is cut or padded to three digits: "5" becomes 500 and "250731" becomes 250.
  const int msec = m.captured(7).isEmpty() ? 0 : m.captured(7).left(3).leftJustified(3, QLatin1Char('0')).toInt();
  if (hour > 24 || minute > 59 || second > 59) return std::nullopt;
  if (hour == 24 && (minute || second || msec)) return std::nullopt;
  // Exactly 24:00 is read as 00:00 of the next day, since QTime takes hours 0 to 23 only:
  // 2026-03-01T24:00 becomes 2026-03-02T00:00.
  const QDate day = hour == 24 ? date.addDays(1) : date;
  const QTime time(hour % 24, minute, second, msec);
  QDateTime result(day, time);
  const QString zone = m.captured(8);
  if (zone.isEmpty()) return result;
  int offsetSeconds = 0;
  if (zone.compare(QStringLiteral("z"), Qt::CaseInsensitive) != 0) {
    QString digits = zone.mid(1);
    digits.remove(QLatin1Char(':'));
    // Handles "+05:30", "+0530" and "+05" alike; "-05:30" gives 5 * 3600 + 30 * 60 = 19800, then
    // -19800.
    offsetSeconds = digits.left(2).toInt() * 3600 + digits.mid(2, 2).toInt() * 60;
    if (zone.startsWith(QLatin1Char('-'))) offsetSeconds = -offsetSeconds;
  }
  QDateTime utc(day, time, QTimeZone(offsetSeconds));
  return utc.toLocalTime();
}

QString newUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

}  // namespace corvelle::app
