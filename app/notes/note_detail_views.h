#pragma once

#include "notes/note.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace corvelle::app {

// What the note detail views show, apart from their widgets.

// The duration or a segment start rounded to whole seconds, as MM:SS with the minutes not
// folded into hours ("75:05").
QString noteClockText(qint64 ms);
// The seek bar's labels: whole minutes and seconds, cut rather than rounded.
QString noteSeekClockText(qint64 ms);
// The creation time in local time, "2026-09-01 10:22:33".
QString noteDateText(const NoteTime& time);

// "Summary", "Action items", "Key points", or the stored kind.
QString noteActionTitle(const QString& kind);

// One result card: its title and the stored Markdown.
struct NoteResultCard {
  QString kind;
  std::optional<QString> language;
  QString title;
  QString body;
};
// The cards by language (in key order), then by kind; titles name the language when the
// results span two or more languages (no language counting as one).
QList<NoteResultCard> noteResultCards(const Note& note);

// The note without every answer equal to this one.
Note noteWithoutAnswer(const Note& note, const NoteQa& answer);

// The play button: playing unless the player reports its end; a press pauses, restarts a
// finished recording from the start, or plays.
enum class PlayerPress { Pause, RestartThenPlay, Play };
bool playerCountsAsPlaying(bool playing, bool completed);
PlayerPress playerPressAction(bool playing, bool completed);

// The seek bar for a duration, a position and an optional drag position, in milliseconds.
struct SeekBarView {
  bool enabled = false;
  double maximum = 1;
  double value = 0;
  QString positionText;
  QString durationText;
};
SeekBarView noteSeekBar(qint64 durationMs, qint64 positionMs, std::optional<double> dragMs);

}  // namespace corvelle::app
