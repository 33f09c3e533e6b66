/*
 * Filters, sorts and groups notes for a list screen and holds that screen's state. reload fills
 * the notes from the source's functions; rows then derives what is shown from the notes, query,
 * category and order on each call, so the loaded list itself is never filtered or reordered. The
 * setters and reload emit `changed`, upon which a view is expected to ask for rows again. Deleting
 * goes through the source and ends in a reload.
 */
#include "notes/notes_list_model.h"

#include "l10n/localization.h"
#include "notes/note_store.h"
#include "notes/transcription/engine_labels.h"

#include <QSet>

#include <algorithm>
#include <exception>

namespace corvelle::app {

QList<Note> applyNoteQuery(const QList<Note>& notes, const std::optional<QString>& category, const QString& query,
                           NoteSort sort) {
  const QString q = query.trimmed().toLower();
  QList<Note> kept;
  for (const Note& note : notes) {
    // With a filter set, a note without a category never matches, as an empty optional differs
    // from a filled one.
    if (category && note.category != category) continue;
    // A query of blanks trims to nothing and lets the notes through.
    if (!q.isEmpty() && !note.title.toLower().contains(q) && !note.transcript().toLower().contains(q)) continue;
    kept << note;
  }
  const auto created = [](const Note& n) { return n.createdAt.microsSinceEpoch(); };
  switch (sort) {
    case NoteSort::newest:
      std::sort(kept.begin(), kept.end(), [&](const Note& a, const Note& b) { return created(a) > created(b); });
      break;
    case NoteSort::oldest:
      std::sort(kept.begin(), kept.end(), [&](const Note& a, const Note& b) { return created(a) < created(b); });
      break;
    case NoteSort::longest:
      std::sort(kept.begin(), kept.end(), [](const Note& a, const Note& b) { return a.durationMs > b.durationMs; });
      break;
    case NoteSort::title:
      std::sort(kept.begin(), kept.end(),
                [](const Note& a, const Note& b) { return a.title.toLower() < b.title.toLower(); });
      break;
  }
  return kept;
}

QStringList categoriesPresent(const QList<Note>& notes) {
  QSet<QString> carried;
  for (const Note& note : notes)
    if (note.category) carried.insert(*note.category);
  QStringList present;
  // Walking the vocabulary gives a fixed order, which the set lacks, and leaves out a stored
  // category that the vocabulary doesn't know.
  for (const QString& c : noteCategories())
    if (carried.contains(c)) present << c;
  return present;
}

std::vector<NoteGroup> groupByDate(const QList<Note>& notes, const QDateTime& now) {
  std::vector<NoteGroup> groups;
  for (const Note& note : notes) {
    const NoteDay day = noteDayOf(note.createdAt.time, now);
    // Only the last group is compared, so the notes must come sorted by date, in either direction;
    // otherwise a heading would appear more than once.
    if (groups.empty() || groups.back().day != day) groups.push_back({day, {}});
    groups.back().notes << note;
  }
  return groups;
}

QString noteDayLabel(NoteDay day) {
  const auto& l10n = AppLocalizations::current();
  switch (day) {
    case NoteDay::today:
      return l10n.notesListGroupToday();
    case NoteDay::yesterday:
      return l10n.notesListGroupYesterday();
    case NoteDay::thisWeek:
      return l10n.notesListGroupThisWeek();
    case NoteDay::earlier:
      return l10n.notesListGroupEarlier();
  }
  return {};
}

NotesListSource NotesListSource::documents() {
  NotesListSource source;
  source.list = []() {
    // A recording a crash left unfinished is completed and listed with its note.
    const NoteStore store = NoteStore::documents();
    // Must run before the listing, which reads the sidecars afresh and so picks up the audio paths
    // and durations written here; the returned notes aren't needed.
    store.recoverRecordings();
    return store.list();
  };
  source.remove = [](const QString& id) { return NoteStore::documents().deleteNote(id); };
  source.engineLabel = [](const QString& engineId) { return noteEngineLabel(engineId); };
  return source;
}

NotesListModel::NotesListModel(NotesListSource source, QObject* parent) : QObject(parent), _source(std::move(source)) {}

void NotesListModel::setQuery(const QString& query) {
  if (query == _query) return;
  _query = query;
  Q_EMIT changed();
}

void NotesListModel::toggleCategory(const std::optional<QString>& category) {
  // With "Idea" selected, "Idea" again gives no filter and "Task" switches to "Task"; an empty
  // argument also clears it.
  _category = (category && _category == category) ? std::nullopt : category;
  Q_EMIT changed();
}

void NotesListModel::setSort(NoteSort sort) {
  _sort = sort;
  Q_EMIT changed();
}

std::vector<NotesListModel::Row> NotesListModel::rows(const QDateTime& now) const {
  const QList<Note> shown = applyNoteQuery(_notes, _category, _query, _sort);
  std::vector<Row> rows;
  if (_sort == NoteSort::newest || _sort == NoteSort::oldest) {
    for (const NoteGroup& group : groupByDate(shown, now)) {
      // A heading row carries a default Note, so a reader must check `heading` before using
      // `note`.
      rows.push_back({group.day, {}});
      for (const Note& note : group.notes) rows.push_back({std::nullopt, note});
    }
  } else {
    for (const Note& note : shown) rows.push_back({std::nullopt, note});
  }
  return rows;
}

NotesListModel::Meta NotesListModel::meta(const Note& note, const QDateTime& now) const {
  // Must name the same orders as rows: under a heading the label of today or yesterday shrinks to
  // the time, and without headings it has to name the day itself.
  const bool grouped = _sort == NoteSort::newest || _sort == NoteSort::oldest;
  const QString engine = _source.engineLabel ? _source.engineLabel(note.engineId) : note.engineId;
  // "none" is the engine id that NoteStore::recoverRecordings gives a note it makes for a
  // recording without one.
  return {note.category, relativeDayLabel(note.createdAt.time, now, grouped), noteDurationText(note.durationMs), engine,
          note.engineId == QLatin1String("none")};
}

QString NotesListModel::Meta::text(const std::function<QString(const QString&)>& categoryText) const {
  QStringList parts;
  // The mapping affects the shown text alone; `category` keeps the stored spelling.
  if (category) parts << (categoryText ? categoryText(*category) : *category);
  parts << when << duration << engine;
  return parts.join(QStringLiteral("  ·  "));
}

void NotesListModel::reload() {
  _state = State::loading;
  // Announces the loading state before the blocking read; until that returns, `_notes` still holds
  // the earlier list.
  Q_EMIT changed();
  try {
    _notes = _source.list();
    _error.clear();
    _state = _notes.isEmpty() ? State::empty : State::ready;
  } catch (const std::exception& e) {
    // Dropping the earlier notes keeps rows and categories from showing stale entries beside the
    // error.
    _notes.clear();
    _error = QString::fromUtf8(e.what());
    _state = State::failed;
  }
  Q_EMIT changed();
}

QString NotesListModel::deleteNote(const Note& note) {
  const auto& l10n = AppLocalizations::current();
  QString message;
  try {
    // The answer isn't looked at: a note whose files were already gone also gets the "deleted"
    // message.
    _source.remove(note.id);
    message = l10n.notesDeleted(note.title);
  } catch (const std::exception& e) {
    message = l10n.notesListDeleteFailed(QString::fromUtf8(e.what()));
  }
  // Part of the files may be gone even when the delete failed: show what is left.
  reload();
  // `note` may refer to an element of `_notes`, which reload replaces, so the message is built
  // before it and `note` isn't used after.
  return message;
}

}  // namespace corvelle::app
