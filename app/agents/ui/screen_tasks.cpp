/*
 * Builds the tasks screen: three tabs, a button that pushes the archive and a round button that
 * starts a task. The Tasks tab is rebuilt whole by reload from AgentRuntime, while retext fills
 * the fixed labels, which the constructor leaves blank. Other areas plug in through one shared
 * TasksScreenSeams object; its tabs are read once during construction, so they must be set before
 * the screen is made, whereas its card entries are read at each reload. Launching and opening run
 * as detached coroutines that check whether the screen still exists after a wait.
 */
#include "agents/ui/screen_tasks.h"

#include "agents/agent_runtime.h"
#include "agents/task_time.h"
#include "agents/tools/fs_scope.h"
#include "agents/ui/screen_task_archive.h"
#include "agents/ui/task_card.h"
#include "agents/ui/task_detail_screen.h"
#include "agents/ui/task_launch_sheet.h"
#include "knowledge/ui/knowledge_screen_parts.h"
#include "l10n/localization.h"
#include "model_library/local_model_manager.h"
#include "platform/detach.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/focus_ring.h"
#include "widgets/navigator.h"
#include "widgets/wheel_guard.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvelle::app {

using knowledge_ui::plain;
using knowledge_ui::styled;

namespace {

const AppLocalizations& tasksTexts() { return AppLocalizations::current(); }

QLabel* tasksCentredLabel(const QString& text, const char* name, QWidget* parent) {
  auto* label = styled(text, "bodyLarge", parent);
  label->setObjectName(QLatin1String(name));
  label->setAlignment(Qt::AlignCenter);
  label->setContentsMargins(24, 24, 24, 24);
  return label;
}

}  // namespace

TasksScreenSeams& tasksScreenSeams() {
  // Made on the first call and shared from then on, so a change through the returned reference
  // reaches later readers. Only rerun has a default; the other seams start empty.
  static TasksScreenSeams seams = []() {
    TasksScreenSeams made;
    // A re-run opens the launch sheet on the old task's request, goal, folders and model.
    made.rerun = [](QWidget* context, AgentTask task) -> QCoro::Task<> {
      // The context may be destroyed while the sheet is open. The lambda captures nothing: its
      // parameters live in the coroutine frame, whereas captures would depend on the std::function
      // outliving the wait.
      QPointer<QWidget> guard(context);
      TaskLaunchPrefill prefill{task.goal.statement, task.goal, FsScope::fromJson(task.scope), task.modelRef};
      auto sheet = runTaskLaunchSheet(context, std::move(prefill));
      const std::optional<QString> started = co_await std::move(sheet);
      if (started && guard) co_await openTaskDetail(guard, *started);
    };
    return made;
  }();
  return seams;
}

std::optional<QString> localModelDisplayName(const QString& modelId) {
  if (auto model = LocalModelManager::instance().getDownloadedModel(modelId)) return model->name;
  return std::nullopt;
}

ScreenTasks::ScreenTasks(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("screenTasks"));
  installFocusRing();
  installWheelGuard();
  QVBoxLayout* outer = nullptr;
  _history = taskScreenColumn(this, &outer, "tasksTitle", "tasksHistory", QStringLiteral("🕘"));
  connect(_history, &QToolButton::clicked, this, [this]() {
    SurfaceBuilder builder = [](QDialog*) -> QWidget* { return new ScreenTaskArchive(); };
    platform::detach(Navigator::of(this).push(builder), "task archive");
  });

  _tabs = new QTabWidget(this);
  _tabs->setObjectName(QStringLiteral("tasksTabs"));
  _tabs->setDocumentMode(true);
  outer->addWidget(_tabs, 1);

  _taskBody = new QStackedWidget(_tabs);
  _taskBody->setObjectName(QStringLiteral("tasksTab"));
  // The texts are left blank here; retext finds the start button by its name and fills it in.
  _emptyTasks = knowledge_ui::emptyState(
      _taskBody, {"tasksEmptyState", QStringLiteral("✦"), QString(), QString(), QString(), "tasksEmptyStart"},
      [this]() { launchNewTask(); });
  // Added before the scroll area, so the list is page 1, the index reload switches to.
  _taskBody->addWidget(_emptyTasks);
  auto* scroll = new QScrollArea(_taskBody);
  scroll->setObjectName(QStringLiteral("tasksScroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  _taskList = new QWidget(scroll);
  _taskList->setObjectName(QStringLiteral("tasksList"));
  _taskColumn = new QVBoxLayout(_taskList);
  _taskColumn->setContentsMargins(16, 8, 16, 88);  // room below the last card for the round button
  _taskColumn->setSpacing(8);
  scroll->setWidget(_taskList);
  _taskBody->addWidget(scroll);
  // The tab order is fixed: retext names tabs 0, 1 and 2 by position, and tabChanged takes index 0
  // for the Tasks tab.
  _tabs->addTab(_taskBody, QString());

  const auto& seams = tasksScreenSeams();
  // A seam may be unset or return null; both cases end in the placeholder label below.
  QWidget* skills = seams.skillsTab ? seams.skillsTab(_tabs) : nullptr;
  if (!skills) skills = tasksCentredLabel(QString(), "tasksSkillsEmpty", _tabs);
  _tabs->addTab(skills, QString());
  QWidget* scheduled = seams.scheduledTab ? seams.scheduledTab(_tabs) : nullptr;
  if (!scheduled) scheduled = tasksCentredLabel(QString(), "tasksScheduledEmpty", _tabs);
  _tabs->addTab(scheduled, QString());

  _fab = new QPushButton(QStringLiteral("+"), this);
  _fab->setObjectName(QStringLiteral("tasksNewTask"));
  // With placeFab's gap of 20 the button reaches 76 pixels up from the bottom edge. The task
  // column's bottom margin of 88 leaves 12 above it, so the three numbers change together.
  _fab->setFixedSize(56, 56);
  _fab->setCursor(Qt::PointingHandCursor);
  connect(_fab, &QPushButton::clicked, this, [this]() { launchNewTask(); });
  // Connected only now because adding the first tab already emits currentChanged, and tabChanged
  // uses the round button, which did not exist then.
  connect(_tabs, &QTabWidget::currentChanged, this, [this]() { tabChanged(); });

  retext();
  reload();
  // Comes last, since an update rebuilds the Tasks tab and needs its widgets; keeping the handle
  // keeps the updates coming.
  _updates = followTaskUpdates(this, [this]() { reload(); });
}

ScreenTasks::~ScreenTasks() { *_alive = false; }

void ScreenTasks::retext() {
  const auto& t = tasksTexts();
  setWindowTitle(t.tasksAgent());
  findChild<QLabel*>(QStringLiteral("tasksTitle"))->setText(t.tasksAgent());
  _history->setToolTip(t.tasksHistory());
  _history->setAccessibleName(t.tasksHistory());
  _tabs->setTabText(0, plain(t.tasksTabTasks()));
  _tabs->setTabText(1, plain(t.tasksTabSkills()));
  _tabs->setTabText(2, plain(t.tasksTabScheduled()));
  // This label and the next exist only when no seam supplied the tab, hence the null checks.
  if (auto* empty = findChild<QLabel*>(QStringLiteral("tasksSkillsEmpty"))) empty->setText(t.agentsSkillsEmpty());
  if (auto* empty = findChild<QLabel*>(QStringLiteral("tasksScheduledEmpty"))) empty->setText(t.tasksScheduledEmpty());
  const auto labels = _emptyTasks->findChildren<QLabel*>();
  // The labels are reached by position: the second takes the message, the third is hidden and the
  // first is left alone. With fewer than three nothing is touched.
  if (labels.size() >= 3) {
    labels[1]->setText(t.tasksEmpty());
    labels[2]->hide();
  }
  if (auto* start = _emptyTasks->findChild<QPushButton*>(QStringLiteral("tasksEmptyStart")))
    start->setText(plain(t.agentsNewTask()));
  _fab->setToolTip(t.agentsNewTask());
  _fab->setAccessibleName(t.agentsNewTask());
  const QPalette pal = palette();
  // The colours are written into the sheet as fixed values, so a palette change has to run retext
  // again.
  _fab->setStyleSheet(
      QStringLiteral("QPushButton{background:%1;color:%2;border-radius:16px;font-size:22pt;border:none;}"
                     "QPushButton:hover{background:%3;}")
          .arg(pal.color(QPalette::Highlight).name(), pal.color(QPalette::HighlightedText).name(),
               pal.color(QPalette::Highlight).lighter(115).name()));
  // Sets the buttons' first visibility and position too, as the signal was connected after the
  // tabs were added.
  tabChanged();
}

void ScreenTasks::tabChanged() {
  // The history button and the round button belong to the Tasks tab.
  const bool tasks = _tabs->currentIndex() == 0;
  _history->setVisible(tasks);
  _fab->setVisible(tasks);
  placeFab();
}

void ScreenTasks::placeFab() {
  const int gap = 20;
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  // The button floats outside any layout and is placed by hand. In an 800 by 600 window it goes to
  // x 800 - 56 - 20 = 724 and y 524; right to left, x is 20.
  _fab->move(rtl ? gap : width() - _fab->width() - gap, height() - _fab->height() - gap);
  // The tab widget is a sibling covering the same area, so the button must stay above it.
  _fab->raise();
}

void ScreenTasks::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeFab();
}

void ScreenTasks::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) {
    retext();
    if (event->type() == QEvent::LanguageChange) reload();
  }
  if (event->type() == QEvent::LayoutDirectionChange) placeFab();
  QWidget::changeEvent(event);
}

void ScreenTasks::reload() {
  const QList<AgentTask> tasks = AgentRuntime::instance().listTasks();
  knowledge_ui::clearColumn(_taskColumn);
  if (tasks.isEmpty()) {
    _taskBody->setCurrentWidget(_emptyTasks);
    return;
  }
  // Grouping and cards share one moment, so a card's time label cannot disagree with its day
  // header.
  const QDateTime now = clock ? clock() : QDateTime::currentDateTime();
  QPointer<ScreenTasks> self(this);
  TaskCard::Actions actions;
  // The cards keep copies of these actions, so they hold a QPointer to the screen instead of a
  // bare pointer.
  actions.open = [self](const AgentTask& task) {
    if (self) openTaskDetailFrom(self, task.id);
  };
  const auto& seams = tasksScreenSeams();
  // A card adds the menu entry only when its action is set, so an empty seam must leave the action
  // empty.
  if (seams.rerun)
    actions.rerun = [self](const AgentTask& task) {
      // The seam is looked up again at the click, since the shared object may have changed after
      // the card was built.
      if (self && tasksScreenSeams().rerun) platform::detach(tasksScreenSeams().rerun(self, task), "task rerun");
    };
  if (seams.schedule)
    actions.schedule = [self](const AgentTask& task) {
      if (self && tasksScreenSeams().schedule)
        platform::detach(tasksScreenSeams().schedule(self, task), "task schedule");
    };
  actions.fillResult = [](const AgentTask& task) { return AgentRuntime::instance().fillResult(task); };
  actions.localModelName = localModelDisplayName;
  // The entries form one flat sequence in display order: a string is a group's header, a task is a
  // card below it.
  for (const auto& entry : groupTasksByDay(tasks, now)) {
    if (const auto* label = std::get_if<QString>(&entry)) {
      auto* header = styled(label->toUpper(), "labelSmall", _taskList);
      header->setObjectName(QStringLiteral("tasksGroupHeader"));
      QPalette muted = header->palette();
      muted.setColor(QPalette::WindowText, muted.color(QPalette::PlaceholderText));
      header->setPalette(muted);
      header->setContentsMargins(4, 8, 4, 0);
      _taskColumn->addWidget(header);
    } else {
      _taskColumn->addWidget(new TaskCard(std::get<AgentTask>(entry), actions, now, _taskList));
    }
  }
  _taskColumn->addStretch(1);
  _taskBody->setCurrentIndex(1);
}

void ScreenTasks::launchNewTask() { platform::detach(launch(), "task launch"); }

QCoro::Task<> ScreenTasks::launch() {
  QPointer<ScreenTasks> self(this);
  auto sheet = runTaskLaunchSheet(this);
  // The result is the started task's id; without one there is nothing to open.
  const std::optional<QString> started = co_await std::move(sheet);
  // The new task reaches the history through the task updates; its detail follows it live.
  if (!self || !started) co_return;
  auto opening = openTaskDetail(self, *started);
  co_await std::move(opening);
}

QCoro::Task<> openTasksScreen(QWidget* context) {
  SurfaceBuilder builder = [](QDialog*) -> QWidget* { return new ScreenTasks(); };
  auto shown = showDesktopScreenDialog(context, std::move(builder));
  co_await std::move(shown);
}

}  // namespace corvelle::app
