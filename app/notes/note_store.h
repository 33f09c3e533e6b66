#pragma once

#include "notes/note.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace corvelle::app {

// Voice notes as files under a base folder (the app's documents folder): per note a JSON
// sidecar, the only source of truth, and a Markdown rendering in "notes", and the recording in
// "notes/audio". Files are named by the slug of the note id. Holds no state of its own, so any
// number of stores over one folder agree. UI thread only.
class NoteStore {
 public:
  explicit NoteStore(QString baseDir);
  // The store over the app's documents folder.
  static NoteStore documents();

  // Lower case, only a-z, 0-9 and single "-" between words; "untitled" when nothing is left.
  static QString slug(const QString& text);

  // Writes the sidecar and then the Markdown rendering, each replaced whole or not at all, and
  // drops the note's cached search data. Throws NoteError when a file cannot be written.
  Note write(const Note& note) const;
  // None when the sidecar is missing, not JSON or not a JSON object. Throws NoteFormatError
  // for a field of the wrong kind and NoteError when the file cannot be read.
  std::optional<Note> read(const QString& id) const;
  // Every readable note, newest first. A sidecar that cannot be read is logged and skipped.
  QList<Note> list() const;
  // Removes the note's files, its recording and its stored vectors; false when neither the
  // sidecar nor the Markdown file exists.
  bool deleteNote(const QString& id) const;
  // Removes the recording and writes the note without its audio path; false without a note.
  bool deleteAudio(const QString& id) const;

  // Completes the recordings a crash left unfinished ("audio/<slug>.wav.<tag>.part"): each is
  // given its header and renamed to its note's audio file, and its note (written when the
  // recording began, or made now for a recording without one) gets the audio path and the
  // duration of the samples kept. A part with no samples, or one whose audio file already
  // exists, is removed. The recording under way in this process is left alone. Returns the
  // notes that got their recording back.
  QList<Note> recoverRecordings() const;

  QString audioFileFor(const QString& id) const;
  // The audio file after creating its folder; throws NoteError when that fails.
  QString prepareAudioFile(const QString& id) const;

  QString baseDir() const { return _base; }
  QString notesDir() const;
  QString sidecarPath(const QString& id) const;
  QString markdownPath(const QString& id) const;

  static QString renderMarkdown(const Note& note);
  // The sidecar's bytes: two blanks of indent, UTF-8, no line feed at the end.
  static QByteArray encodeSidecar(const Note& note);

 private:
  QString _base;
};

}  // namespace corvelle::app
