#pragma once

#include "notes/note.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvelle::app {

// Automatic note titles (from the transcript, else the time of the recording) and the
// prompt and reply reader with which a chat model names a note and picks its category.
// Pure functions. Lengths count UTF-16 code units; a cut never splits a surrogate pair.
namespace note_naming {

inline constexpr qsizetype kTitleCap = 72;

// "Meeting", "Idea", "Task", "Personal", "Research", "Other", in that order.
const QStringList& categories();

// The first sentence when it ends within the cap, else the capped text; the timestamp
// title for a blank transcript.
QString titleFromTranscript(const QString& transcript, const QDateTime& createdAt);
// A typed title, or a note without transcript, stays; otherwise an automatic title.
Note retitleFromTranscript(const Note& note);
// "Recording " and the local date and time to the minute ("2026-03-01T09:05").
QString timestampTitle(const QDateTime& time);
// At most kTitleCap units, cut back to a late blank, without trailing whitespace.
QString capWords(const QString& text);

QString buildNamingPrompt(const QString& transcript, const std::optional<QString>& languageCode);

struct NamingResult {
  std::optional<QString> category;  // spelled as in categories()
  std::optional<QString> title;
};
// Reads "Title:" and "Category:" lines from a reply whose reasoning was already removed.
NamingResult parseNamingResponse(const QString& reply);

}  // namespace note_naming

}  // namespace corvelle::app
