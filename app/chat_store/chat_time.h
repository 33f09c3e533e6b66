#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace corvelle::app {

// Stored times: ISO 8601 local time without a zone designator, always with milliseconds and
// with three more digits of microseconds when those are not zero ("2026-03-01T09:15:00.250",
// "2026-03-01T09:15:00.250731").
QString isoLocalNow();
QString isoLocal(const QDateTime& local, int microsOfMilli = 0);
// The same digits for a time as it stands (no conversion, no zone designator).
QString isoDigits(const QDateTime& time, int microsOfMilli = 0);

// Reads the stored form and the usual ISO variants (date only, "T" or space, a fraction of
// any length, "Z" or an offset). Times without a zone are local.
std::optional<QDateTime> parseIsoDateTime(const QString& text);

// Calendar days from the local day of `time` to the local day of `now` (negative when `time`
// lies on a later day). Counted on the calendar, so a 23- or 25-hour day still counts as one.
qint64 calendarDaysBetween(const QDateTime& time, const QDateTime& now);

// A new random version-4 uuid in its 36-character lower-case form.
QString newUuid();

}  // namespace corvelle::app
