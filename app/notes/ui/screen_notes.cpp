/*
 * Draws the saved notes as a widget and keeps it in step with a list model that holds the notes,
 * query, sort order and category filter. User input goes to the model, the model's changed signal
 * runs rebuild(), and rebuild() picks one page of a stacked widget and, for a ready list, makes
 * the chips and rows anew. Texts and colours come from retext(), which runs at construction and
 * after a language or palette change. Opening, recording and deleting are detached coroutines that
 * may outlive the screen, so each checks a QPointer after its wait. Some free helpers at file
 * level supply icons, category labels and the delete question.
 */
#include "notes/ui/screen_notes.h"

#include "knowledge/ui/knowledge_screen_parts.h"
#include "l10n/localization.h"
#include "notes/ui/screen_note_detail.h"
#include "platform/detach.h"
#include "widgets/delete_question.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/navigator.h"

#include <QActionGroup>
#include <QCoroSignal>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvelle::app {

using knowledge_ui::plain;
using knowledge_ui::styled;

namespace {

// Asks for the current localization on each call instead of keeping a reference, so texts built
// after a language switch come out in the new language.
const AppLocalizations& l10n() { return AppLocalizations::current(); }

// Covers the four sort orders that retext() lists in the menu. An order added to the enum needs a
// case here and an entry in that list, or its label is empty.
QString sortLabel(NoteSort sort) {
  switch (sort) {
    case NoteSort::newest:
      return l10n().notesListSortNewest();
    case NoteSort::oldest:
      return l10n().notesListSortOldest();
    case NoteSort::longest:
      return l10n().notesListSortLongest();
    case NoteSort::title:
      return l10n().notesListSortTitle();
  }
  return {};
}

// A note row: a click opens the note, the context menu and the Delete key delete it.
class NoteRowFrame : public QFrame {
 public:
  // Both callbacks may stay unset: each handler tests them first, and a row without them just
  // ignores the gesture.
  std::function<void()> onOpen;
  std::function<void()> onDelete;
  using QFrame::QFrame;

 protected:
  // Acts on release, not on press, and only if the pointer is still inside the row, so someone who
  // pressed by mistake can drag away and let go without opening the note.
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onOpen) onOpen();
    QFrame::mouseReleaseEvent(event);
  }
  // Return, Enter and Space open the note, Delete asks to delete it. A handled key returns early
  // and stays accepted; any other goes to QFrame, which lets it travel on to the parent, so
  // scrolling keys still reach the list.
  void keyPressEvent(QKeyEvent* event) override {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) && onOpen)
      return onOpen();
    if (event->key() == Qt::Key_Delete && onDelete) return onDelete();
    QFrame::keyPressEvent(event);
  }
  // The menu can live on the stack because exec() blocks until it closes, and the chosen action
  // runs before exec() returns.
  void contextMenuEvent(QContextMenuEvent* event) override {
    QMenu menu(this);
    menu.addAction(plain(l10n().notesListDelete()), this, [this]() {
      if (onDelete) onDelete();
    });
    menu.exec(event->globalPos());
  }
};

}  // namespace

// Paints at twice the asked size for sharp results on dense screens. For size 16 the pixmap has 32
// by 32 device pixels, yet with a ratio of 2 the painter still works in 16 by 16 logical units and
// uses a 14 pixel font. The ratio must be set before the painter starts, since it fixes those
// coordinates.
QIcon glyphIcon(const QString& glyph, int size) {
  QPixmap pixmap(size * 2, size * 2);
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  QFont font = painter.font();
  font.setPixelSize(size - 2);
  painter.setFont(font);
  painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, glyph);
  // Painting must be finished before the pixmap is copied into the icon.
  painter.end();
  return QIcon(pixmap);
}

// Finds the stored key's position in noteCategories() and takes the label at the same position, so
// the two lists must keep the same order and length. A key at index 2 gets the task label. An
// unknown key gives -1 and is returned unchanged.
QString noteCategoryLabel(const QString& category) {
  const auto& t = l10n();
  const QString labels[] = {t.notesListCategoryMeeting(),  t.notesListCategoryIdea(),     t.notesListCategoryTask(),
                            t.notesListCategoryPersonal(), t.notesListCategoryResearch(), t.notesListCategoryOther()};
  const qsizetype at = noteCategories().indexOf(category);
  return at >= 0 ? labels[at] : category;
}

// Hands back the question's own task instead of awaiting it here, so the caller's co_await is what
// waits for the answer. The strings come by value and are moved on into the question.
QCoro::Task<bool> confirmNoteDelete(QWidget* context, QString title, QString body) {
  return askDeleteQuestion(context, DeleteQuestion{std::move(title), QString(), std::move(body),
                                                   l10n().notesListCancel(), l10n().notesListDelete(),
                                                   QStringLiteral("noteDeleteDialog"), QStringLiteral("noteDelete")});
}

// Builds all widgets first, then connects the signals, then calls retext() and at last reload().
// That order matters: retext() ends in rebuild(), which touches nearly every widget made here, and
// a change announced by reload() is seen only if the connection already exists.
ScreenNotes::ScreenNotes(NotesListSource source, QWidget* parent)
    : QWidget(parent), _model(new NotesListModel(std::move(source), this)) {
  setObjectName(QStringLiteral("screenNotes"));
  // Default question, which a caller can replace through the public member. The texts are looked
  // up when the question is asked, so they follow the language of that moment.
  confirmDelete = [](QWidget* context, QString title) {
    return confirmNoteDelete(context, l10n().notesListDeleteTitle(), l10n().notesListDeleteBody(title));
  };
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* bar = new QHBoxLayout();
  bar->setContentsMargins(16, 10, 8, 6);
  _title = styled(QString(), "titleLarge", this);
  _title->setObjectName(QStringLiteral("notesTitle"));
  _title->setWordWrap(false);
  bar->addWidget(_title, 1);
  _sort = new QToolButton(this);
  _sort->setObjectName(QStringLiteral("notesSort"));
  _sort->setText(QStringLiteral("⇅"));
  _sort->setAutoRaise(true);
  _sort->setPopupMode(QToolButton::InstantPopup);
  // The menu starts empty and belongs to the button. retext() fills it, because its entries are
  // translated texts.
  _sort->setMenu(new QMenu(_sort));
  _sort->setStyleSheet(QStringLiteral("QToolButton::menu-indicator{image:none;width:0px;}"));
  bar->addWidget(_sort);
  outer->addLayout(bar);

  _body = new QStackedWidget(this);
  outer->addWidget(_body, 1);
  _progress = new QLabel(QStringLiteral("…"), _body);
  _progress->setObjectName(QStringLiteral("notesLoading"));
  _progress->setAlignment(Qt::AlignCenter);
  // The first page added to a stacked widget becomes the current one, so the loading page is what
  // shows until rebuild() chooses another.
  _body->addWidget(_progress);
  _error = styled(QString(), "bodyMedium", _body);
  _error->setObjectName(QStringLiteral("notesLoadError"));
  _error->setAlignment(Qt::AlignCenter);
  _error->setContentsMargins(24, 24, 24, 24);
  _body->addWidget(_error);

  _empty = new QWidget(_body);
  _empty->setObjectName(QStringLiteral("notesEmpty"));
  auto* emptyColumn = new QVBoxLayout(_empty);
  emptyColumn->setContentsMargins(32, 32, 32, 32);
  emptyColumn->addStretch(1);
  auto* mic = new QLabel(QStringLiteral("🎙"), _empty);
  mic->setAlignment(Qt::AlignCenter);
  mic->setStyleSheet(QStringLiteral("font-size:48px;"));
  emptyColumn->addWidget(mic);
  _emptyTitle = new QLabel(_empty);
  _emptyTitle->setAlignment(Qt::AlignCenter);
  _emptyTitle->setStyleSheet(QStringLiteral("font-size:18px;font-weight:600;"));
  emptyColumn->addWidget(_emptyTitle);
  _emptyBody = styled(QString(), "bodyMedium", _empty);
  _emptyBody->setAlignment(Qt::AlignCenter);
  emptyColumn->addWidget(_emptyBody);
  emptyColumn->addStretch(1);
  _body->addWidget(_empty);

  _content = new QWidget(_body);
  auto* column = new QVBoxLayout(_content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  _search = new QLineEdit(_content);
  _search->setObjectName(QStringLiteral("notesSearch"));
  _search->setClearButtonEnabled(true);
  _search->addAction(new QAction(glyphIcon(QStringLiteral("🔍"), 16), QString(), _search), QLineEdit::LeadingPosition);
  auto* searchBox = new QHBoxLayout();
  searchBox->setContentsMargins(16, 4, 16, 4);
  searchBox->addWidget(_search);
  column->addLayout(searchBox);
  _chipsArea = new QScrollArea(_content);
  _chipsArea->setObjectName(QStringLiteral("notesChips"));
  _chipsArea->setFrameShape(QFrame::NoFrame);
  _chipsArea->setWidgetResizable(true);
  _chipsArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* chipsHost = new QWidget(_chipsArea);
  _chips = new QHBoxLayout(chipsHost);
  _chips->setContentsMargins(16, 2, 16, 2);
  _chips->setSpacing(8);
  _chipsArea->setWidget(chipsHost);
  column->addWidget(_chipsArea);
  auto* rowsArea = new QScrollArea(_content);
  rowsArea->setFrameShape(QFrame::NoFrame);
  rowsArea->setWidgetResizable(true);
  auto* rowsHost = new QWidget(rowsArea);
  rowsHost->setObjectName(QStringLiteral("notesRows"));
  _rows = new QVBoxLayout(rowsHost);
  // The bottom margin of 88 lets the last row scroll clear of the floating record button, which is
  // 56 high and sits 20 above the edge: 76 in all, with 12 to spare.
  _rows->setContentsMargins(8, 4, 8, 88);
  _rows->setSpacing(2);
  rowsArea->setWidget(rowsHost);
  column->addWidget(rowsArea, 1);
  _body->addWidget(_content);

  // This button is in no layout. It floats over the list as a direct child of the screen,
  // resizeEvent() places it, and raise() keeps it above the stacked pages.
  _record = new QPushButton(QStringLiteral("🎙"), this);
  _record->setObjectName(QStringLiteral("notesRecord"));
  _record->setFixedSize(56, 56);
  _record->setCursor(Qt::PointingHandCursor);
  _record->raise();

  // Typing never touches the rows directly: the text goes to the model, and the list is redrawn
  // when the model announces a change.
  connect(_search, &QLineEdit::textChanged, _model, &NotesListModel::setQuery);
  connect(_model, &NotesListModel::changed, this, &ScreenNotes::rebuild);
  connect(_record, &QPushButton::clicked, this, [this]() { platform::detach(record(), "note capture"); });
  retext();
  _model->reload();
}

// The model outlives this part of the screen (QWidget deletes its children last): a change it
// announced from then on would rebuild a screen that is no more.
ScreenNotes::~ScreenNotes() { _model->disconnect(this); }

// Sets every text that lasts between rebuilds, refills the sort menu and bakes the palette colours
// into the record button's style. It can run any number of times, and ends in rebuild() because
// chips, rows and the error text also hold translated words and colours.
void ScreenNotes::retext() {
  _title->setText(l10n().notesTitle());
  _sort->setToolTip(l10n().commonSort());
  _search->setPlaceholderText(l10n().notesSearchHint());
  _record->setToolTip(l10n().notesRecord());
  _emptyTitle->setText(l10n().notesEmptyTitle());
  _emptyBody->setText(l10n().notesEmptyBody());
  QMenu* menu = _sort->menu();
  // Clearing deletes the old actions, which the menu owns, along with their connections, so a
  // second run does not leave double entries.
  menu->clear();
  // An action group is exclusive by default, so checking one order unchecks the one before.
  auto* group = new QActionGroup(menu);
  for (NoteSort sort : {NoteSort::newest, NoteSort::oldest, NoteSort::longest, NoteSort::title}) {
    QAction* action = menu->addAction(plain(sortLabel(sort)));
    // The name carries the number of the order, and rebuild() compares it with the model's current
    // order to find the entry to tick. Change the pattern in both places together.
    action->setObjectName(QStringLiteral("notesSort%1").arg(int(sort)));
    action->setCheckable(true);
    action->setChecked(sort == _model->sort());
    group->addAction(action);
    connect(action, &QAction::triggered, this, [this, sort]() { _model->setSort(sort); });
  }
  // The colours are written into the style sheet as fixed values, so they do not follow the
  // palette by themselves; changeEvent() runs this method again for that.
  const QColor primary = palette().color(QPalette::Highlight);
  const QColor onPrimary = palette().color(QPalette::HighlightedText);
  _record->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:%2;border:none;border-radius:16px;"
                                        "font-size:22px;}")
                             .arg(primary.name(), onPrimary.name()));
  rebuild();
}

// Shows the page that fits the model's state. Chips and rows are remade only when the list is
// ready, and before their page is shown, so the old content does not flash up. In the other states
// they stay as they were, hidden behind the current page.
void ScreenNotes::rebuild() {
  switch (_model->state()) {
    case NotesListModel::State::loading:
      _body->setCurrentWidget(_progress);
      break;
    case NotesListModel::State::failed:
      _error->setText(l10n().notesLoadError(_model->loadError()));
      _body->setCurrentWidget(_error);
      break;
    case NotesListModel::State::empty:
      _body->setCurrentWidget(_empty);
      break;
    case NotesListModel::State::ready:
      rebuildChips();
      rebuildRows();
      _body->setCurrentWidget(_content);
      break;
  }
  // Brings the ticks in line with the model, also when the order was changed from code through
  // model(). setChecked() does not emit triggered, so this cannot loop back into setSort().
  for (QAction* action : _sort->menu()->actions())
    action->setChecked(action->objectName() == QStringLiteral("notesSort%1").arg(int(_model->sort())));
  _record->raise();
}

// Throws the old chips away and makes one for "all" plus one for each category the model reports.
// With no categories the whole strip is hidden and nothing more is built.
void ScreenNotes::rebuildChips() {
  knowledge_ui::clearColumn(_chips);
  const QStringList present = _model->categories();
  _chipsArea->setVisible(!present.isEmpty());
  if (present.isEmpty()) return;
  const QColor primary = palette().color(QPalette::Highlight);
  // The checked chip is filled with the highlight colour at an alpha of 48 out of 255, about a
  // fifth. HexArgb puts that alpha first, as in #30RRGGBB, a form Qt style sheets accept; the
  // plain name() would drop it and give a solid fill.
  const QString style =
      QStringLiteral(
          "QPushButton{padding:4px 12px;border-radius:12px;border:1px solid %1;}"
          "QPushButton:checked{background:%2;border-color:%3;}")
          .arg(palette().color(QPalette::Mid).name(),
               QColor(primary.red(), primary.green(), primary.blue(), 48).name(QColor::HexArgb), primary.name());
  // An empty optional stands for "all categories". It equals the model's category when no filter
  // is set, so the "all" chip is then the checked one. The click handler copies the category,
  // since it runs long after this method's locals are gone.
  auto chip = [&](const QString& label, const std::optional<QString>& category, const QString& name) {
    auto* button = new QPushButton(plain(label), _chipsArea->widget());
    button->setObjectName(name);
    button->setCheckable(true);
    button->setChecked(_model->category() == category);
    button->setStyleSheet(style);
    connect(button, &QPushButton::clicked, this, [this, category]() {
      if (!category)
        _model->toggleCategory(std::nullopt);
      else
        _model->toggleCategory(category);
    });
    _chips->addWidget(button);
  };
  chip(l10n().commonAll(), std::nullopt, QStringLiteral("notesChipAll"));
  for (const QString& category : present)
    chip(noteCategoryLabel(category), category, QStringLiteral("notesChip_") + category);
  // The stretch takes up the spare width, so the chips keep their natural size at the leading
  // edge.
  _chips->addStretch(1);
  // The height is fixed to what the finished chips ask for plus 4, so the scroll area does not
  // claim more of the column. It is measured last because the size hint depends on the chips.
  _chipsArea->setFixedHeight(_chipsArea->widget()->sizeHint().height() + 4);
}

// Rebuilds the list from the model's flat sequence, where each entry is either a day heading or a
// note. An empty sequence in the ready state means that the search or filter lets nothing through,
// which gets its own message instead of the empty page.
void ScreenNotes::rebuildRows() {
  knowledge_ui::clearColumn(_rows);
  // One moment is taken for the whole pass, so that headings and row details agree even if
  // midnight falls while the list is being built.
  const QDateTime now = QDateTime::currentDateTime();
  const auto rows = _model->rows(now);
  if (rows.empty()) {
    auto* none = styled(l10n().notesNoMatch(), "bodyMedium", _rows->parentWidget());
    none->setObjectName(QStringLiteral("notesNoMatch"));
    none->setAlignment(Qt::AlignCenter);
    none->setContentsMargins(32, 32, 32, 32);
    _rows->addWidget(none);
  }
  const QColor primary = palette().color(QPalette::Highlight);
  for (const auto& row : rows) {
    if (row.heading) {
      auto* heading = new QLabel(noteDayLabel(*row.heading), _rows->parentWidget());
      heading->setObjectName(QStringLiteral("notesHeading"));
      heading->setContentsMargins(10, 12, 10, 2);
      heading->setStyleSheet(QStringLiteral("color:%1;font-size:12px;font-weight:600;").arg(primary.name()));
      _rows->addWidget(heading);
    } else {
      _rows->addWidget(noteRow(row.note, now));
    }
  }
  // The stretch keeps a short list at the top instead of spreading its rows over the height.
  _rows->addStretch(1);
}

// Builds one row: title and detail line on the left, delete button on the right. The note is
// copied into the callbacks, so they do not depend on the caller's reference, which may be gone by
// the time of a click.
QWidget* ScreenNotes::noteRow(const Note& note, const QDateTime& now) {
  auto* row = new NoteRowFrame(_rows->parentWidget());
  row->setObjectName(QStringLiteral("noteRow_") + note.id);
  // Strong focus lets the row be reached by Tab as well as by click; without focus it would get no
  // key events and the keyboard shortcuts would not work.
  row->setFocusPolicy(Qt::StrongFocus);
  row->setCursor(Qt::PointingHandCursor);
  row->setAttribute(Qt::WA_Hover);
  const QColor hover = palette().color(QPalette::AlternateBase);
  row->setStyleSheet(QStringLiteral("NoteRowFrame{border-radius:10px;}NoteRowFrame:hover,NoteRowFrame:focus{"
                                    "background:%1;}")
                         .arg(hover.name()));
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(10, 8, 4, 8);
  auto* text = new QVBoxLayout();
  text->setSpacing(2);
  auto* title = new QLabel(row);
  title->setObjectName(QStringLiteral("noteRowTitle"));
  // Titles are shown literally, so a title holding tags or an ampersand is not read as markup.
  title->setTextFormat(Qt::PlainText);
  title->setWordWrap(true);
  title->setText(note.title);
  // Limits the title to two lines plus 2 pixels: with a line spacing of 16 that is 34. Longer
  // titles are cut off there, which keeps the row heights even.
  title->setMaximumHeight(2 * title->fontMetrics().lineSpacing() + 2);
  title->setStyleSheet(QStringLiteral("font-weight:500;"));
  text->addWidget(title);
  const NotesListModel::Meta meta = _model->meta(note, now);
  // The engine needs its own colour, so the detail text is made without it and the engine is added
  // afterwards as separate markup. The five characters cut off are two blanks, a dot and two
  // blanks; a change to the model's separator must be matched here.
  NotesListModel::Meta leadOnly = meta;
  leadOnly.engine.clear();
  QString lead = leadOnly.text(noteCategoryLabel);
  lead.chop(5);  // the separator before the engine, drawn on its own below
  const QColor muted = palette().color(QPalette::PlaceholderText);
  // A note not yet transcribed gets its engine text bold in the highlight colour. Both values go
  // into one arg() call, which replaces in a single pass, so a percent sign followed by a digit in
  // the engine text is left alone. The text is escaped because the label reads rich text.
  const QString engine = meta.untranscribed
                             ? QStringLiteral("<span style=\"color:%1;font-weight:600\">%2</span>")
                                   .arg(palette().color(QPalette::Highlight).name(), meta.engine.toHtmlEscaped())
                             : meta.engine.toHtmlEscaped();
  auto* metaLabel = new QLabel(row);
  metaLabel->setObjectName(QStringLiteral("noteRowMeta"));
  metaLabel->setTextFormat(Qt::RichText);
  metaLabel->setWordWrap(true);
  // Rich text folds runs of blanks: keep the separators' double blanks.
  QString shown = lead.toHtmlEscaped() + QStringLiteral("  ·  ");
  // Must come after the escaping, which would otherwise turn the ampersand of the new entity into
  // visible text. One hard and one plain blank keep the width and still allow a line break.
  shown.replace(QStringLiteral("  "), QStringLiteral("&nbsp; "));
  metaLabel->setText(shown + engine);
  metaLabel->setMaximumHeight(2 * metaLabel->fontMetrics().lineSpacing() + 2);
  metaLabel->setProperty("textStyle", QStringLiteral("bodySmall"));
  metaLabel->setStyleSheet(QStringLiteral("color:%1;").arg(muted.name()));
  text->addWidget(metaLabel);
  line->addLayout(text, 1);
  auto* remove = new QToolButton(row);
  remove->setObjectName(QStringLiteral("noteRowDelete"));
  remove->setText(QStringLiteral("🗑"));
  remove->setAutoRaise(true);
  remove->setToolTip(l10n().notesDeleteNote());
  line->addWidget(remove, 0, Qt::AlignVCenter);
  // The callbacks hold a guarded pointer that turns null when the screen is destroyed, so a late
  // call does nothing.
  QPointer<ScreenNotes> self(this);
  row->onOpen = [self, note]() {
    if (self) platform::detach(self->open(note), "note detail");
  };
  row->onDelete = [self, note]() {
    if (self) platform::detach(self->deleteNote(note), "delete note");
  };
  // The button goes through the row's own callback, so mouse, menu and Delete key all end in the
  // same deleteNote() path.
  connect(remove, &QToolButton::clicked, row, [row]() { row->onDelete(); });
  return row;
}

// The note comes by value because the coroutine goes on after its caller has returned, and a
// reference could dangle by then. The model does the deletion and returns the text to show.
QCoro::Task<> ScreenNotes::deleteNote(Note note) {
  QPointer<ScreenNotes> self(this);
  const bool yes = co_await confirmDelete(this, note.title);
  // The screen may have been closed while the question was open, so the pointer is tested before
  // any member is used.
  if (!self || !yes) co_return;
  const QString message = _model->deleteNote(note);
  say(message);
}

// Does nothing while no capture screen has been wired in. Afterwards the list is reloaded in any
// case, because the wait gives no result that tells whether a note was recorded.
QCoro::Task<> ScreenNotes::record() {
  if (!openCapture) co_return;
  QPointer<ScreenNotes> self(this);
  co_await openCapture(this);
  if (self) self->_model->reload();
}

// The detail screen gets its own copy of the note. The list is reloaded afterwards, since the note
// may have been changed there, and only if this screen still exists.
QCoro::Task<> ScreenNotes::open(Note note) {
  QPointer<ScreenNotes> self(this);
  SurfaceBuilder builder = [note](QDialog*) -> QWidget* { return new ScreenNoteDetail(note); };
  auto pushed = Navigator::of(this).push(std::move(builder));
  co_await std::move(pushed);
  if (self) self->_model->reload();
}

QCoro::Task<> openNotesScreen(QWidget* context) {
  SurfaceBuilder builder = [](QDialog*) -> QWidget* { return new ScreenNotes(); };
  auto shown = showDesktopScreenDialog(context, std::move(builder));
  co_await std::move(shown);
}

void ScreenNotes::say(const QString& text) { showSnackBarIfPossible(this, SnackBar{text, 4000, {}, {}}); }

// Language and palette changes share one path, because texts and colours are set by the same
// methods.
void ScreenNotes::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) retext();
  QWidget::changeEvent(event);
}

// Places the record button by hand, 20 from the bottom and from the trailing edge. In a screen of
// 400 by 600 it lands at x 324, y 524; in a right-to-left layout x is 20. The base class runs
// first.
void ScreenNotes::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int gap = 20;
  const int x = layoutDirection() == Qt::RightToLeft ? gap : width() - _record->width() - gap;
  _record->move(x, height() - _record->height() - gap);
}

}  // namespace corvelle::app
