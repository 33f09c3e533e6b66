#pragma once

#include "notes/notes_list_model.h"

#include <QCoroTask>
#include <QWidget>

#include <functional>

class QIcon;
class QLabel;
class QLineEdit;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;
class QHBoxLayout;
class QPushButton;

namespace corvelle::app {

// The voice-notes list: search, category chips, four orders with day headings in the date
// orders, a row per note that opens its detail screen, and the record button.
class ScreenNotes : public QWidget {
  Q_OBJECT
 public:
  explicit ScreenNotes(NotesListSource source = NotesListSource::documents(), QWidget* parent = nullptr);
  ~ScreenNotes() override;

  NotesListModel& model() { return *_model; }

  // Opens the capture screen and ends when it closes; set by the start-up wiring.
  static inline std::function<QCoro::Task<>(QWidget* context)> openCapture;
  // Asks before a note is deleted; tests answer it themselves.
  std::function<QCoro::Task<bool>(QWidget* context, QString title)> confirmDelete;

  // Asks, deletes, reports and reloads.
  QCoro::Task<> deleteNote(Note note);

 protected:
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void retext();
  void rebuild();
  void rebuildChips();
  void rebuildRows();
  QWidget* noteRow(const Note& note, const QDateTime& now);
  QCoro::Task<> record();
  QCoro::Task<> open(Note note);
  void say(const QString& text);

  NotesListModel* _model;
  QLabel* _title;
  QToolButton* _sort;
  QStackedWidget* _body;
  QLabel* _progress;
  QLabel* _error;
  QWidget* _empty;
  QLabel* _emptyTitle;
  QLabel* _emptyBody;
  QWidget* _content;
  QLineEdit* _search;
  QScrollArea* _chipsArea;
  QHBoxLayout* _chips;
  QVBoxLayout* _rows;
  QPushButton* _record;
};

// Opens the notes list (the sidebar entry and "/notes"); ends when it closes.
QCoro::Task<> openNotesScreen(QWidget* context);

// The delete confirmation: true only for the delete button.
QCoro::Task<bool> confirmNoteDelete(QWidget* context, QString title, QString body);

// A symbol as an icon, for places that take no text.
QIcon glyphIcon(const QString& glyph, int size);

// The note categories as a person reads them; other texts stay as stored.
QString noteCategoryLabel(const QString& category);

}  // namespace corvelle::app
