/*
 * Rewrites the time arguments of a proposed tool call as ISO-8601 text and removes an unknown
 * kb_id. repair() hands each time field to resolveInstant(), which tries ISO text first, then an
 * offset such as "in 2 hours", then a day word, a weekday or a bare clock time. A time that cannot
 * be read fails the whole repair. The current time is a parameter, so relative times depend on the
 * caller's now.
 */
#include "tool_routing/snorrel_argument_repair.h"

#include "agents/model/ecma_regex.h"

#include <array>

namespace corvelle::app {

namespace {

// Counts a model writes into "in N days" are capped, so an absurd one fails instead of
// overflowing the calendar.
constexpr qint64 kMaxOffsetMinutes = 100LL * 366 * 24 * 60;

QDateTime at(const QDateTime& day, int hour, int minute) {
  return QDateTime(day.date(), QTime(hour, minute, 0), day.timeSpec());
}

QDateTime nextDay(const QDateTime& time) { return time.addSecs(24 * 60 * 60); }

// ISO-8601 in basic or extended form: a date alone, or with a time after "T" or a blank,
// optional seconds and fraction, optional "Z" or offset.
std::optional<QDateTime> parseIso(const QString& text) {
  static const QRegularExpression iso =
      ecmaRegex(QStringLiteral(R"(^([+-]?\d{4,6})-?(\d\d)-?(\d\d)(?:[ T](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?)"
                               R"(( ?[zZ]| ?([-+])(\d\d)(?::?(\d\d))?)?)?$)"),
                QRegularExpression::NoPatternOption, EcmaFlag::dollarEndOnly);
  const auto m = iso.match(text);
  if (!m.hasMatch()) return std::nullopt;
  const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
  if (!date.isValid()) return std::nullopt;
  int ms = 0;
  // Pads the fraction, then cuts it to milliseconds: ".5" becomes "5000" and then 500, while
  // ".123456" becomes 123.
  if (m.hasCaptured(7)) ms = (m.captured(7) + QStringLiteral("000")).left(3).toInt();
  // Missing parts count as zero, so a date alone means midnight.
  const QTime time(m.hasCaptured(4) ? m.captured(4).toInt() : 0, m.hasCaptured(5) ? m.captured(5).toInt() : 0,
                   m.hasCaptured(6) ? m.captured(6).toInt() : 0, ms);
  if (!time.isValid()) return std::nullopt;
  if (!m.hasCaptured(8)) return QDateTime(date, time, Qt::LocalTime);
  int offsetSeconds = 0;
  if (m.hasCaptured(9)) {
    const int hours = m.captured(10).toInt();
    const int minutes = m.hasCaptured(11) ? m.captured(11).toInt() : 0;
    if (hours > 23 || minutes > 59) return std::nullopt;
    offsetSeconds = (hours * 60 + minutes) * 60 * (m.captured(9) == u"-" ? -1 : 1);
  }
  // With an offset the result is UTC: 18:00+02:00 becomes 16:00, which isoText() ends with "Z".
  return QDateTime(date, time, Qt::OffsetFromUTC, offsetSeconds).toUTC();
}

}  // namespace

QString SnorrelArgumentRepair::isoText(const QDateTime& time) {
  QString text = time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
  if (time.timeSpec() == Qt::UTC) text += QLatin1Char('Z');
  return text;
}

SnorrelArgumentRepair::TimeOfDay SnorrelArgumentRepair::timeOfDay(const QString& lower) {
  static const QRegularExpression twelve = ecmaRegex(QStringLiteral(R"(\b(\d{1,2})(?::(\d{2}))?\s*(am|pm)\b)"));
  static const QRegularExpression clock = ecmaRegex(QStringLiteral(R"(\b(\d{1,2}):(\d{2})\b)"));
  // Tried before the 24-hour form, which would read "7:30 pm" as 7:30 in the morning.
  if (const auto m = twelve.match(lower); m.hasMatch()) {
    int hour = m.captured(1).toInt();
    const int minute = m.hasCaptured(2) ? m.captured(2).toInt() : 0;
    // Checked on the hour as written, before the conversion below turns 12am into 0, 12pm into 12
    // and 7pm into 19.
    const bool valid = hour >= 1 && hour <= 12 && minute <= 59;
    if (hour == 12) hour = 0;
    if (m.captured(3) == u"pm") hour += 12;
    return TimeOfDay{true, valid, hour, minute};
  }
  if (const auto m = clock.match(lower); m.hasMatch()) {
    const int hour = m.captured(1).toInt();
    const int minute = m.captured(2).toInt();
    return TimeOfDay{true, hour <= 23 && minute <= 59, hour, minute};
  }
  return {};
}

std::optional<QString> SnorrelArgumentRepair::resolveInstant(const QString& text, const QDateTime& now) {
  const QString trimmed = text.trimmed();
  if (const auto parsed = parseIso(trimmed)) {
    // Text with a "T" is returned as written, keeping its own offset. The form with a blank and a
    // date alone are rewritten: "2026-09-02 18:00" becomes "2026-09-02T18:00:00.000".
    if (trimmed.contains(QLatin1Char('T'))) return trimmed;
    return isoText(*parsed);
  }
  const QString lower = trimmed.toLower();
  static const QRegularExpression offset = ecmaRegex(QStringLiteral(R"(\bin\s+(\d+)\s*(minute|min|hour|hr|day)s?\b)"));
  if (const auto m = offset.match(lower); m.hasMatch()) {
    bool ok = false;
    const qint64 count = m.captured(1).toLongLong(&ok);
    const QString unit = m.captured(2);
    const qint64 perUnit = unit.startsWith(u'd') ? 24 * 60 : unit.startsWith(u'h') ? 60 : 1;
    // Dividing the cap keeps the product below from overflowing: at 1440 minutes a day, at most
    // 36600 days pass. ok is false when the digits do not fit 64 bits.
    if (!ok || count > kMaxOffsetMinutes / perUnit) return std::nullopt;
    const QDateTime result = now.addSecs(count * perUnit * 60);
    if (!result.isValid()) return std::nullopt;
    return isoText(result);
  }
  const TimeOfDay time = timeOfDay(lower);
  // Stops here so that "tomorrow at 25:70" fails instead of falling back to tomorrow's default
  // hour.
  if (time.found && !time.valid) return std::nullopt;
  QDateTime day;
  int hour = 0;
  int minute = 0;
  if (lower.contains(u"tomorrow")) {
    day = nextDay(now);
    // The hours set in these branches are defaults, replaced below when the text names a time.
    hour = 12;
  } else if (lower.contains(u"today") || lower.contains(u"tonight")) {
    day = now;
    hour = lower.contains(u"tonight") ? 20 : 12;
  } else {
    static const std::array<const char16_t*, 7> weekdays{u"monday", u"tuesday",  u"wednesday", u"thursday",
                                                         u"friday", u"saturday", u"sunday"};
    int weekday = 0;
    for (int i = 0; i < 7 && weekday == 0; ++i)
      if (lower.contains(QStringView(weekdays[i]))) weekday = i + 1;
    if (weekday != 0) {
      // The search starts tomorrow, so "friday" said on a Friday means the one a week later.
      // Weekday numbers run from Monday as 1, as in QDate::dayOfWeek().
      day = nextDay(now);
      while (day.date().dayOfWeek() != weekday) day = nextDay(day);
      hour = 9;
    } else {
      if (!time.found) return std::nullopt;
      day = now;
      // A bare time means its next occurrence: "7pm" asked at 20:00, or at exactly 19:00, gives
      // tomorrow.
      if (at(day, time.hour, time.minute) <= now) day = nextDay(now);
    }
  }
  if (time.found) {
    hour = time.hour;
    minute = time.minute;
  }
  return isoText(at(day, hour, minute));
}

RepairResult SnorrelArgumentRepair::repair(const ToolArgs& arguments, const QSet<QString>& knownKbIds,
                                           const QDateTime& now, const QString& toolName) {
  // Works on a copy; arguments that are not an object become an empty one.
  RepairResult result{arguments.is_object() ? arguments : ToolArgs::object(), false, {}};
  for (const char* name : {"whenIso", "start", "end", "due"}) {
    const auto it = result.arguments.find(name);
    // Absent, non-string and empty values are left as they are and do not fail the repair.
    if (it == result.arguments.end() || !it->is_string() || it->get<std::string>().empty()) continue;
    const QString value = QString::fromStdString(it->get<std::string>());
    const auto resolved = resolveInstant(value, now);
    if (!resolved) {
      // The first unreadable field ends the repair, so fields resolved before it are already
      // rewritten in the returned arguments.
      result.failed = true;
      result.reason = QStringLiteral("could not resolve ") + toolName + QLatin1Char('.') + QString::fromUtf8(name) +
                      QStringLiteral(" from \"") + value + QLatin1Char('"');
      return result;
    }
    *it = resolved->toStdString();
  }
  // With no known ids there is nothing to compare against, so kb_id stays. Otherwise an unknown id
  // is removed without failing the call.
  if (!knownKbIds.isEmpty()) {
    const auto it = result.arguments.find("kb_id");
    if (it != result.arguments.end() && it->is_string() &&
        !knownKbIds.contains(QString::fromStdString(it->get<std::string>())))
      result.arguments.erase(it);
  }
  return result;
}

}  // namespace corvelle::app
