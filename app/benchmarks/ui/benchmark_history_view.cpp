/*
 * Lists stored benchmark results as rows that can be opened, copied or deleted, under a set of
 * filter chips. The view owns the sorted items and the current filter, and rebuilds its rows from
 * them whenever either changes. A row knows nothing of the list: it calls the callbacks it was
 * given, which the view passes on to the caller's actions. Deleting and clearing are coroutines
 * that wait for those actions and check that the view still exists before they touch it again.
 */
#include "benchmarks/ui/benchmark_history_view.h"

#include "benchmarks/benchmark_export.h"
#include "benchmarks/benchmark_results_manager.h"
#include "benchmarks/ui/benchmark_share_card.h"
#include "l10n/gen/app_localizations.h"
#include "platform/detach.h"
#include "widgets/copied_bubble.h"

#include <QButtonGroup>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {

const AppLocalizations& historyTexts() { return AppLocalizations::current(); }

// Qt takes a single ampersand in a button or menu text as a shortcut mark. Doubled, it is shown as
// one: "A & B" becomes "A && B". The text is taken by value because replace() changes it in place.
QString historyButtonText(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

// Only the "all" key has a translated label; any other key is shown in capitals, as "gguf" would
// become "GGUF".
QString historyFilterLabel(const QString& filter) {
  return filter == QStringLiteral("all") ? historyTexts().benchFilterAll() : filter.toUpper();
}

}  // namespace

// Keeps its own copy of the result. Either callback may be empty and is tested before it is
// called.
BenchmarkHistoryRow::BenchmarkHistoryRow(BenchmarkResult result, std::function<void()> open,
                                         std::function<void()> remove, QWidget* parent)
    : QFrame(parent), _result(std::move(result)), _open(std::move(open)), _remove(std::move(remove)) {
  setObjectName(QStringLiteral("benchmarkHistoryRow"));
  // A plain frame takes no focus by default, and without focus the key handler below would get no
  // keys.
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setFrameShape(QFrame::StyledPanel);
  setAccessibleName(_result.modelName);
  const auto& t = historyTexts();
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 8, 8, 8);
  auto* texts = new QVBoxLayout();
  auto* title = new QLabel(_result.modelName, this);
  title->setObjectName(QStringLiteral("benchmarkRowTitle"));
  // Left to itself, a label guesses whether its text is rich text, and a model name holding tags
  // would be rendered instead of shown as written.
  title->setTextFormat(Qt::PlainText);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  texts->addWidget(title);
  // The speed is shown with one decimal, so 23.46 reads 23.5.
  auto* subtitle = new QLabel(t.benchRowSubtitle(QString::number(_result.tokenGenerationSpeed, 'f', 1),
                                                 _result.ttftFormatted(), benchmarkDateTimeText(_result.timestamp)),
                              this);
  subtitle->setObjectName(QStringLiteral("benchmarkRowSubtitle"));
  subtitle->setTextFormat(Qt::PlainText);
  // Taking the palette's placeholder colour keeps the subtitle muted in light and dark themes
  // alike.
  QPalette grey = subtitle->palette();
  grey.setColor(QPalette::WindowText, grey.color(QPalette::PlaceholderText));
  subtitle->setPalette(grey);
  texts->addWidget(subtitle);
  row->addLayout(texts, 1);
  auto* chip = new QLabel(historyRuntimeLabel(_result), this);
  chip->setObjectName(QStringLiteral("benchmarkRowChip"));
  chip->setTextFormat(Qt::PlainText);
  chip->setStyleSheet(QStringLiteral("border:1px solid palette(mid);border-radius:8px;padding:1px 8px;"));
  row->addWidget(chip, 0, Qt::AlignVCenter);
  auto* del = new QToolButton(this);
  del->setObjectName(QStringLiteral("benchmarkRowDelete"));
  del->setText(QStringLiteral("🗑"));
  del->setAutoRaise(true);
  del->setToolTip(t.benchDelete());
  del->setAccessibleName(t.benchDelete());
  del->setStyleSheet(QStringLiteral("color:#D32F2F;"));
  // The button consumes its own mouse events, so a click on it does not also open the row. The
  // labels let theirs through to the row.
  connect(del, &QToolButton::clicked, this, [this]() {
    if (_remove) _remove();
  });
  row->addWidget(del);
}

void BenchmarkHistoryRow::mouseReleaseEvent(QMouseEvent* event) {
  QFrame::mouseReleaseEvent(event);
  // The widget that was pressed also gets the release when the pointer has left it, so the
  // position is tested: dragging off the row before letting go opens nothing.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _open) {
    _open();
  }
}

// Handled keys stop here. Any other goes to the base class, which leaves it for the parent widget.
void BenchmarkHistoryRow::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      if (_open) _open();
      return;
    case Qt::Key_Delete:
      if (_remove) _remove();
      return;
    default:
      QFrame::keyPressEvent(event);
  }
}

void BenchmarkHistoryRow::contextMenuEvent(QContextMenuEvent* event) {
  const auto& t = historyTexts();
  QMenu menu(this);
  menu.setObjectName(QStringLiteral("benchmarkRowMenu"));
  QAction* open = menu.addAction(historyButtonText(t.benchOpen()));
  QAction* copy = menu.addAction(historyButtonText(t.benchCopyText()));
  menu.addSeparator();
  QAction* del = menu.addAction(historyButtonText(t.benchDelete()));
  // The menu key opens the menu at the row, not where the pointer happens to be.
  const QPoint at =
      event->reason() == QContextMenuEvent::Keyboard ? mapToGlobal(QPoint(16, height() / 2)) : event->globalPos();
  QPointer<BenchmarkHistoryRow> self(this);
  QAction* chosen = menu.exec(at);
  // Closing the menu without a choice gives a null action.
  if (!self || !chosen) return;
  if (chosen == open && _open) {
    _open();
  } else if (chosen == copy) {
    // Copying needs no callback, since the row holds the full result.
    BenchmarkShareService().copyAsMarkdown(_result);
    showCopiedBubbleAt(this, at, t.benchCopied());
  } else if (chosen == del && _remove) {
    _remove();
  }
}

// The filter is stored before the chips are made, because it decides which one starts checked, and
// fill() comes last, as it needs the finished row layout.
BenchmarkHistoryView::BenchmarkHistoryView(QList<BenchmarkResult> results, QString filter, Actions actions, bool sheet,
                                           QWidget* parent)
    : QWidget(parent),
      _items(newestFirst(std::move(results))),
      _filter(std::move(filter)),
      _actions(std::move(actions)),
      _sheet(sheet) {
  setObjectName(sheet ? QStringLiteral("benchmarkHistorySheet") : QStringLiteral("benchmarkHistory"));
  const auto& t = historyTexts();
  auto* column = new QVBoxLayout(this);
  // The sheet brings its own padding; the embedded list has no side margins and leaves them to its
  // surroundings.
  column->setContentsMargins(sheet ? 16 : 0, sheet ? 12 : 8, sheet ? 16 : 0, sheet ? 12 : 0);
  column->setSpacing(8);
  auto* heading = new QHBoxLayout();
  auto* title = new QLabel(sheet ? t.benchHistorySheetTitle() : t.benchHistory(), this);
  title->setObjectName(QStringLiteral("benchmarkHistoryTitle"));
  title->setProperty("textStyle", QStringLiteral("titleMedium"));
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  heading->addWidget(title, 1);
  auto* clear = new QPushButton(historyButtonText(t.benchClearAll()), this);
  clear->setObjectName(QStringLiteral("benchmarkClearAll"));
  clear->setFlat(true);
  // A slot cannot await, so the coroutine is detached and runs on by itself.
  connect(clear, &QPushButton::clicked, this, [this]() { platform::detach(clearRows(), "benchmark clear all"); });
  heading->addWidget(clear);
  column->addLayout(heading);

  // Set on the view, the rule reaches all push buttons inside it, but only the filter chips are
  // checkable.
  setStyleSheet(
      QStringLiteral("QPushButton:checked{background:palette(highlight);color:palette(highlighted-text);"
                     "border:1px solid palette(highlight);}"));
  auto* chips = new QHBoxLayout();
  chips->setSpacing(4);
  // A button group is exclusive by default, so checking one chip releases the others.
  auto* group = new QButtonGroup(this);
  const QStringList filters = benchmarkHistoryFilters();
  for (int i = 0; i < filters.size(); ++i) {
    auto* chip = new QPushButton(historyFilterLabel(filters[i]), this);
    chip->setObjectName(QStringLiteral("benchmarkFilter_") + filters[i]);
    chip->setCheckable(true);
    chip->setChecked(filters[i] == _filter);
    // The id is the chip's index in the filter list, which lets the click handler turn it back
    // into a key.
    group->addButton(chip, i);
    chips->addWidget(chip);
  }
  chips->addStretch(1);
  // The list is captured by value, since the local one is gone by the time of a click. This signal
  // follows user clicks only, so setChecked() above does not set it off.
  connect(group, &QButtonGroup::idClicked, this, [this, filters](int id) {
    _filter = filters.value(id, QStringLiteral("all"));
    if (_actions.filterChanged) _actions.filterChanged(_filter);
    fill();
  });
  column->addLayout(chips);
  _rows = new QVBoxLayout();
  _rows->setSpacing(6);
  column->addLayout(_rows);
  // Pushes the rows to the top when the sheet is taller than its content.
  if (sheet) column->addStretch(1);
  fill();
}

// Rows that fill() took out have lost their parent, so they are absent here even before they are
// deleted.
QList<BenchmarkHistoryRow*> BenchmarkHistoryView::rows() const {
  return findChildren<BenchmarkHistoryRow*>(Qt::FindDirectChildrenOnly);
}

void BenchmarkHistoryView::fill() {
  // takeAt() hands over the layout item but not its widget, so both are disposed of, until it
  // returns null. The widget goes through deleteLater() because a rebuild can start from that
  // row's own click handler, which must still be able to return.
  while (QLayoutItem* item = _rows->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
      w->setParent(nullptr);
    }
    delete item;
  }
  int shown = 0;
  // A removed row waits for deletion without a parent and may outlast the view, so the callbacks
  // test this pointer first.
  QPointer<BenchmarkHistoryView> self(this);
  for (const auto& r : _items) {
    if (!passesHistoryFilter(r, _filter)) continue;
    ++shown;
    // Each callback holds its own copy of the result, which stays valid when the item list is
    // replaced.
    auto* row = new BenchmarkHistoryRow(
        r,
        [self, r]() {
          if (self && self->_actions.open) self->_actions.open(r);
        },
        [self, r]() {
          if (self) platform::detach(self->removeRow(r), "benchmark delete");
        },
        this);
    _rows->addWidget(row);
    // A child added to a parent that is already visible starts out hidden.
    row->show();
  }
  // Only the sheet says that nothing matched; the embedded list just stays blank.
  if (shown == 0 && _sheet) {
    auto* none = new QLabel(historyTexts().benchNoResults(), this);
    none->setObjectName(QStringLiteral("benchmarkNoResults"));
    none->setAlignment(Qt::AlignCenter);
    QPalette grey = none->palette();
    grey.setColor(QPalette::WindowText, grey.color(QPalette::PlaceholderText));
    none->setPalette(grey);
    _rows->addWidget(none);
    none->show();
  }
}

// The result is taken by value, so it lives in the coroutine's frame even if the row and the list
// entry go away during the wait.
QCoro::Task<> BenchmarkHistoryView::removeRow(BenchmarkResult result) {
  if (!_actions.remove) co_return;
  QPointer<BenchmarkHistoryView> self(this);
  auto remove = _actions.remove(result, this);
  co_await std::move(remove);
  // The view may have been closed while the action was waiting for an answer.
  if (!self) co_return;
  // What the store holds now, so a refused or failed delete keeps its row.
  try {
    // If reading the store throws, the list stays as it was and is drawn again.
    _items = newestFirst(BenchmarkResultsManager::getResults());
  } catch (const std::exception&) {
  }
  fill();
}

QCoro::Task<> BenchmarkHistoryView::clearRows() {
  if (!_actions.clearAll) co_return;
  QPointer<BenchmarkHistoryView> self(this);
  auto clear = _actions.clearAll(this);
  const bool cleared = co_await std::move(clear);
  // A refused or failed clear leaves the rows untouched.
  if (!self || !cleared) co_return;
  // The action has reported the store as emptied, so the list is cleared without reading it again.
  _items.clear();
  fill();
}

}  // namespace corvelle::app
