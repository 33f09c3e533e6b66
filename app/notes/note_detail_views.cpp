/*
 * Works out the texts, result cards and control states that the note detail views show, from a
 * note or from the player's reported state. The functions keep no state of their own, so the views
 * can call them again on each refresh. Both clock texts share one formatter and differ only in how
 * milliseconds become seconds.
 */
#include "notes/note_detail_views.h"

#include "l10n/gen/app_localizations.h"
#include "notes/note_languages.h"

#include <algorithm>
#include <cmath>

namespace corvelle::app {

namespace {

// Two digits are a minimum, not a limit: 6000 seconds give "100:00".
QString minutesAndSeconds(qint64 totalSeconds) {
  return QStringLiteral("%1:%2")
      .arg(totalSeconds / 60, 2, 10, QLatin1Char('0'))
      .arg(totalSeconds % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace

// 1500 ms give "00:02" here but "00:01" in noteSeekClockText. Negative values count as zero in
// both.
QString noteClockText(qint64 ms) { return minutesAndSeconds(std::max<qint64>(0, std::llround(double(ms) / 1000.0))); }

QString noteSeekClockText(qint64 ms) { return minutesAndSeconds(std::max<qint64>(0, ms / 1000)); }

QString noteDateText(const NoteTime& time) {
  return time.time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString noteActionTitle(const QString& kind) {
  const auto& l10n = AppLocalizations::current();
  if (kind == QLatin1String("summary")) return l10n.noteSummary();
  if (kind == QLatin1String("action_items")) return l10n.noteActionItems();
  if (kind == QLatin1String("key_points")) return l10n.noteKeyPoints();
  return kind;
}

QList<NoteResultCard> noteResultCards(const Note& note) {
  QList<NoteResultCard> cards;
  const auto languages = note.actionLanguages();
  // Results without a language form a group of their own, so they and one named language already
  // make two.
  const bool nameLanguage = languages.size() >= 2;
  for (const auto& language : languages) {
    QString suffix;
    if (nameLanguage) {
      const auto known = noteLanguageByCode(language);
      suffix = QStringLiteral(" · ") + (known ? known->englishName : AppLocalizations::current().noteLanguageUnknown());
    }
    for (const auto& [kind, text] : note.actionsInLanguage(language))
      cards << NoteResultCard{kind, language, noteActionTitle(kind) + suffix, text};
  }
  return cards;
}

Note noteWithoutAnswer(const Note& note, const NoteQa& answer) {
  QList<NoteQa> kept;
  for (const NoteQa& entry : note.qa)
    if (!(entry == answer)) kept << entry;
  return note.copyWith({.qa = kept});
}

bool playerCountsAsPlaying(bool playing, bool completed) { return playing && !completed; }

PlayerPress playerPressAction(bool playing, bool completed) {
  // The end of the recording outranks the playing flag: with both set, a press restarts instead of
  // pausing.
  if (playerCountsAsPlaying(playing, completed)) return PlayerPress::Pause;
  if (completed) return PlayerPress::RestartThenPlay;
  return PlayerPress::Play;
}

SeekBarView noteSeekBar(qint64 durationMs, qint64 positionMs, std::optional<double> dragMs) {
  SeekBarView view;
  const qint64 maximum = std::max<qint64>(0, durationMs);
  const qint64 position = std::clamp<qint64>(positionMs, 0, maximum);
  // A drag takes precedence over the player's position, so playback going on does not pull the
  // handle away.
  const double shown = dragMs ? *dragMs : double(position);
  view.positionText = noteSeekClockText(std::llround(shown));
  view.durationText = noteSeekClockText(maximum);
  // Without a known duration the defaults stay: disabled, with a range of 0 to 1 that is never
  // empty. With 90000 ms and a reported position of 95000, the value is 90000 and the label
  // "01:30".
  if (maximum > 0) {
    view.enabled = true;
    view.maximum = double(maximum);
    view.value = std::clamp(shown, 0.0, double(maximum));
  }
  return view;
}

}  // namespace corvelle::app
