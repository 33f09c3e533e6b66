#pragma once

#include "notes/note.h"
#include "notes/note_query.h"

#include <QObject>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace corvelle::app {

// The list functions of the notes list: pure, they read the notes and the time given.
// The matching notes in the chosen order; the query is trimmed and matched without case
// against the title, then the transcript.
QList<Note> applyNoteQuery(const QList<Note>& notes, const std::optional<QString>& category, const QString& query,
                           NoteSort sort);
// The vocabulary's categories that at least one note carries, in vocabulary order.
QStringList categoriesPresent(const QList<Note>& notes);

// One day heading and the notes under it.
struct NoteGroup {
  NoteDay day;
  QList<Note> notes;
};
// Runs of consecutive notes with the same day heading, in the given order.
std::vector<NoteGroup> groupByDate(const QList<Note>& notes, const QDateTime& now);

// What the notes list reads and changes; the real one is the note store over the documents
// folder, tests hand in their own.
struct NotesListSource {
  std::function<QList<Note>()> list;
  // True when the note existed; throws when its files could not be removed.
  std::function<bool(const QString& id)> remove;
  // The short name of the engine that transcribed a note.
  std::function<QString(const QString& engineId)> engineLabel;
  static NotesListSource documents();
};

// The state of the notes list screen: the loaded notes, the search text, the category filter
// and the order, and the rows they give. UI thread only.
class NotesListModel : public QObject {
  Q_OBJECT
 public:
  enum class State { loading, failed, empty, ready };

  // One row of the list: a day heading or a note.
  struct Row {
    std::optional<NoteDay> heading;
    Note note;
  };
  // The second line of a note row; the engine part is drawn on its own, emphasised for a note
  // that was never transcribed.
  struct Meta {
    std::optional<QString> category;
    QString when;
    QString duration;
    QString engine;
    bool untranscribed = false;
    // The parts joined by "  ·  ", with the category as `categoryText` shows it.
    QString text(const std::function<QString(const QString&)>& categoryText = {}) const;
  };

  explicit NotesListModel(NotesListSource source = NotesListSource::documents(), QObject* parent = nullptr);

  State state() const { return _state; }
  QString loadError() const { return _error; }
  const QList<Note>& notes() const { return _notes; }

  QString query() const { return _query; }
  void setQuery(const QString& query);
  std::optional<QString> category() const { return _category; }
  // Selecting the selected category again clears the filter.
  void toggleCategory(const std::optional<QString>& category);
  NoteSort sort() const { return _sort; }
  void setSort(NoteSort sort);

  QStringList categories() const { return categoriesPresent(_notes); }
  // The rows for the current query, filter and order; headings only in the two date orders.
  std::vector<Row> rows(const QDateTime& now) const;
  Meta meta(const Note& note, const QDateTime& now) const;

  // Reads the notes again; a failure leaves the screen usable with the error shown.
  void reload();
  // Deletes a note the person confirmed deleting, then reloads whatever happened. Answers the
  // message to show: "Deleted …", or the failure with its reason.
  QString deleteNote(const Note& note);

 Q_SIGNALS:
  void changed();

 private:
  NotesListSource _source;
  State _state = State::loading;
  QString _error;
  QList<Note> _notes;
  QString _query;
  std::optional<QString> _category;
  NoteSort _sort = NoteSort::newest;
};

QString noteDayLabel(NoteDay day);

}  // namespace corvelle::app
