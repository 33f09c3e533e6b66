#pragma once

#include "chat_store/chat_time.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace corvelle::app {

// The orders of the notes list; every opening starts with `newest`.
enum class NoteSort { newest, oldest, longest, title };

// The day headings of the notes list in the two date orders.
enum class NoteDay { today, yesterday, thisWeek, earlier };

// The fixed category vocabulary, in the order the chips and the rename dialog show it.
const QStringList& noteCategories();

// The heading a note made at `createdAt` falls under: today (also a later day), yesterday,
// this week (2 to 7 days back) or earlier.
NoteDay noteDayOf(const QDateTime& createdAt, const QDateTime& now);

// When a note was made, for its row: "Today 09:05" / "Yesterday 23:59" (only the time when
// the row already sits under a day heading), "3 days ago", or the date from 7 days back.
QString relativeDayLabel(const QDateTime& time, const QDateTime& now, bool grouped);

// A note's length in the list: "0s", "59s", "1m 0s", "120m 0s" (whole seconds, halves up).
QString noteDurationText(qint64 durationMs);

}  // namespace corvelle::app
