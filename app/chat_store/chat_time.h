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

// A new random version-4 uuid in its 36-character lower-case form.
QString newUuid();

}  // namespace corvelle::app
