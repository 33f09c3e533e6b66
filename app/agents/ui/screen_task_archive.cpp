/*
 * Shows the archived tasks as rows under group headers and carries out opening and deletion. A
 * reload takes the list from AgentRuntime, splits it with archiveGroups and builds new rows, so a
 * row keeps a copy of its task and is replaced rather than updated. Reloads run at construction,
 * after task updates, after a language change and after clearing the archive. Opening goes from
 * the row through onOpen to the screen. Deletions wait for an answer in detached coroutines, so
 * the widgets may be gone when those resume and are watched through QPointer.
 */
#include "agents/ui/screen_task_archive.h"

#include "agents/agent_runtime.h"
#include "agents/task_time.h"
#include "agents/ui/task_card.h"
#include "agents/ui/task_detail_screen.h"
#include "knowledge/ui/knowledge_screen_parts.h"
#include "l10n/localization.h"
#include "platform/detach.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvelle::app {

using knowledge_ui::plain;
using knowledge_ui::styled;

namespace {

const AppLocalizations& archiveTexts() { return AppLocalizations::current(); }

QLabel* archiveOneLine(const QString& text, const char* style, QWidget* parent) {
  auto* label = styled(text, style, parent);
  label->setWordWrap(false);
  // The ignored horizontal size hint lets the label shrink below its text, so a long title cannot
  // force the row wider.
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  startAligned(label);
  return label;
}

}  // namespace

TaskArchiveRow::TaskArchiveRow(AgentTask task, QDateTime now, QWidget* parent)
    : QFrame(parent), _task(std::move(task)) {
  setObjectName(QStringLiteral("archive_") + _task.id);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 8, 16, 8);
  auto* text = new QVBoxLayout();
  text->setSpacing(2);
  auto* title = archiveOneLine(QString(), "bodyLarge", this);
  title->setObjectName(QStringLiteral("archiveTitle"));
  // simplified() folds line breaks and runs of spaces so the title stays on one line. The cut is
  // at a fixed 520 pixels, not at the row's width.
  title->setText(title->fontMetrics().elidedText(_task.title.simplified(), Qt::ElideRight, 520));
  // A title of 60 characters gets no tooltip; one of 61 gets it whole, and one of 500 is cut to
  // 400.
  title->setToolTip(_task.title.size() > 60 ? _task.title.left(400) : QString());
  text->addWidget(title);
  auto* sub = archiveOneLine(subtitle(), "bodySmall", this);
  sub->setObjectName(QStringLiteral("archiveSubtitle"));
  QPalette muted = sub->palette();
  muted.setColor(QPalette::WindowText, muted.color(QPalette::PlaceholderText));
  sub->setPalette(muted);
  text->addWidget(sub);
  row->addLayout(text, 1);
  auto* when = archiveOneLine(relativeTime(_task.createdAt.local, now), "labelSmall", this);
  when->setObjectName(QStringLiteral("archiveWhen"));
  // Undoes the ignored width set by archiveOneLine: the time keeps room for its text and the title
  // column, with stretch 1, takes the rest.
  when->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  when->setPalette(muted);
  row->addWidget(when);
}

QString TaskArchiveRow::subtitle() const {
  QStringList parts = {_task.modelRef, taskStatusName(_task.status)};
  // A duration needs both ends, so a task cancelled before it started shows only its model and
  // status.
  if (_task.startedAt && _task.finishedAt) parts.append(formatDuration(*_task.startedAt, *_task.finishedAt));
  return parts.join(QStringLiteral(" · "));
}

void TaskArchiveRow::askDelete() {
  // The row's copy of the task may be old; taskMayLeave checks the stored one and tells the person
  // when the task still runs.
  if (!taskMayLeave(this, _task)) return;
  platform::detach(confirmTaskDelete(this, _task.id), "archived task delete");
}

void TaskArchiveRow::mouseReleaseEvent(QMouseEvent* event) {
  // Releasing outside the row cancels the click, as it does on a button.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onOpen) onOpen(_task);
  QFrame::mouseReleaseEvent(event);
}

void TaskArchiveRow::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) && onOpen) return onOpen(_task);
  if (key == Qt::Key_Delete) return askDelete();
  QFrame::keyPressEvent(event);
}

void TaskArchiveRow::contextMenuEvent(QContextMenuEvent* event) {
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("archiveRowMenu"));
  // The menu is shown without blocking, so it has to delete itself; otherwise closed menus would
  // pile up as children of the row.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<TaskArchiveRow> self(this);
  QAction* remove = menu->addAction(plain(archiveTexts().agentsDelete()), this, [self]() {
    if (self) self->askDelete();
  });
  remove->setObjectName(QStringLiteral("archiveRowDelete"));
  // This reads the row's copy only; askDelete checks the current state again when the entry is
  // used.
  remove->setEnabled(!taskIsLive(_task));
  // The menu key has no useful pointer position, so the menu opens 24 pixels in, halfway down the
  // row.
  const QPoint at =
      event->reason() == QContextMenuEvent::Keyboard ? mapToGlobal(QPoint(24, height() / 2)) : event->globalPos();
  menu->popup(at);
}

ScreenTaskArchive::ScreenTaskArchive(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("screenTaskArchive"));
  QVBoxLayout* outer = nullptr;
  _clear = taskScreenColumn(this, &outer, "archiveScreenTitle", "archiveClearAll", QStringLiteral("🧹"));
  connect(_clear, &QToolButton::clicked, this, [this]() { platform::detach(clearAll(), "clear archive"); });

  _body = new QStackedWidget(this);
  outer->addWidget(_body, 1);
  auto* empty = new QWidget(_body);
  empty->setObjectName(QStringLiteral("archiveEmpty"));
  auto* emptyColumn = new QVBoxLayout(empty);
  emptyColumn->addStretch(1);
  const std::pair<const char*, const char*> lines[] = {{"archiveEmptyTitle", "bodyLarge"},
                                                       {"archiveEmptyHint", "bodyMedium"}};
  for (const auto& [name, style] : lines) {
    auto* line = styled(QString(), style, empty);
    line->setObjectName(QLatin1String(name));
    line->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(line);
  }
  emptyColumn->addStretch(1);
  // The empty page must be added first: reload switches by index, 0 for the empty page and 1 for
  // the list.
  _body->addWidget(empty);
  auto* scroll = new QScrollArea(_body);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* list = new QWidget(scroll);
  list->setObjectName(QStringLiteral("archiveList"));
  _column = new QVBoxLayout(list);
  _column->setContentsMargins(0, 0, 0, 16);
  _column->setSpacing(0);
  scroll->setWidget(list);
  _body->addWidget(scroll);

  // Both calls use the widgets made above, so they come after the whole page is built, and updates
  // are followed only after that.
  retext();
  reload();
  // The returned handle is the subscription: releasing it ends the updates.
  _updates = followTaskUpdates(this, [this]() { reload(); });
}

ScreenTaskArchive::~ScreenTaskArchive() { *_alive = false; }

void ScreenTaskArchive::retext() {
  const auto& t = archiveTexts();
  setWindowTitle(t.agentsArchiveTitle());
  // The found label is used directly, so this name and the two below must match those given in the
  // constructor.
  findChild<QLabel*>(QStringLiteral("archiveScreenTitle"))->setText(t.agentsArchiveTitle());
  _clear->setToolTip(t.agentsClearAllArchived());
  _clear->setAccessibleName(t.agentsClearAllArchived());
  findChild<QLabel*>(QStringLiteral("archiveEmptyTitle"))->setText(t.agentsArchiveEmpty());
  findChild<QLabel*>(QStringLiteral("archiveEmptyHint"))->setText(t.agentsArchiveEmptyHint());
}

void ScreenTaskArchive::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) {
    // Group headers, status names and times are text fixed when a row is built, so a new language
    // needs new rows too.
    retext();
    reload();
  }
  QWidget::changeEvent(event);
}

void ScreenTaskArchive::reload() {
  const QList<AgentTask> tasks = AgentRuntime::instance().listArchivedTasks();
  knowledge_ui::clearColumn(_column);
  _clear->setEnabled(!tasks.isEmpty());
  if (tasks.isEmpty()) {
    _body->setCurrentIndex(0);
    return;
  }
  // One moment serves the grouping and the row times, so they agree even when midnight passes
  // during the rebuild.
  const QDateTime now = clock ? clock() : QDateTime::currentDateTime();
  auto* list = _column->parentWidget();
  QPointer<ScreenTaskArchive> self(this);
  for (const auto& group : archiveGroups(tasks, now)) {
    auto* header = styled(group.label, "titleSmall", list);
    header->setObjectName(QStringLiteral("archiveGroupHeader"));
    QPalette primary = header->palette();
    primary.setColor(QPalette::WindowText, primary.color(QPalette::Highlight));
    header->setPalette(primary);
    header->setContentsMargins(16, 12, 16, 4);
    _column->addWidget(header);
    for (const auto& task : group.tasks) {
      auto* row = new TaskArchiveRow(task, now, list);
      row->onOpen = [self](const AgentTask& t) {
        if (self) openTaskDetailFrom(self, t.id);
      };
      _column->addWidget(row);
    }
  }
  // Takes the spare height, so a short list stays at the top instead of spreading out.
  _column->addStretch(1);
  _body->setCurrentIndex(1);
}

QCoro::Task<> ScreenTaskArchive::clearAll() {
  QPointer<ScreenTaskArchive> self(this);
  const auto& t = archiveTexts();
  auto asking = askTaskQuestion(this, t.agentsClearAllTitle(), t.agentsCannotBeUndone(), t.agentsClearAll());
  const bool yes = co_await std::move(asking);
  // The screen can be destroyed while the question is open, so self is tested before any member is
  // used.
  if (!yes || !self) co_return;
  // The list as it stands now, not as it was drawn; one deletion at a time, and none once
  // the screen is gone.
  const QList<AgentTask> tasks = AgentRuntime::instance().listArchivedTasks();
  for (const auto& task : tasks) {
    if (!self) co_return;
    AgentRuntime::instance().deleteTask(task.id);
  }
  if (self) self->reload();
}

}  // namespace corvelle::app
