/*
 * Draws a task as a card and holds helpers the task screens share: status wording and colours,
 * update following, the check for running tasks, the delete question and the top bar. A card
 * copies its task and the current moment, fills in a missing result and then builds its widgets
 * once, so a later change shows only on a newly made card. Drag, keys and menu end in the same
 * archive and askDelete, which check the stored state instead of the copy. A caller of
 * followTaskUpdates must keep the returned handle for as long as it wants updates.
 */
#include "agents/ui/task_card.h"

#include "agents/agent_runtime.h"
#include "agents/ui/task_detail_screen.h"
#include "knowledge/ui/knowledge_screen_parts.h"
#include "l10n/localization.h"
#include "model_library/model_family_icons.h"
#include "platform/detach.h"
#include "widgets/delete_question.h"
#include "widgets/desktop_surfaces.h"

#include <QCoroSignal>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSvgRenderer>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvelle::app {

using knowledge_ui::plain;
using knowledge_ui::styled;

// The person's text starts at the layout's start edge whatever its own script: a Latin title
// in a right-to-left screen lines up with the Arabic lines around it.
void startAligned(QLabel* label) {
  // AlignAbsolute stops Qt from mirroring left and right itself, so the side chosen here is the
  // side used; without it a right-to-left label would be flipped back to the left.
  const bool rtl = label->layoutDirection() == Qt::RightToLeft;
  label->setAlignment(Qt::AlignAbsolute | Qt::AlignVCenter | (rtl ? Qt::AlignRight : Qt::AlignLeft));
}

namespace {

const AppLocalizations& cardTexts() { return AppLocalizations::current(); }

// Lightness runs from 0 to 255, so a window colour in the lower half counts as dark.
bool cardDarkPalette(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

QColor taskSwatch(const QPalette& palette, QRgb light, QRgb dark) {
  // fromRgb ignores the alpha byte and makes the colour opaque, which is why the swatches can be
  // written as plain 0xRRGGBB.
  return QColor::fromRgb(cardDarkPalette(palette) ? dark : light);
}

QString taskStatusGlyph(const AgentTask& task) {
  switch (task.status) {
    case TaskStatus::queued:
      return QStringLiteral("◷");
    case TaskStatus::running:
      // A running task has no glyph because the card puts the turning arc in its place.
      return {};
    case TaskStatus::paused:
      return QStringLiteral("❚❚");
    case TaskStatus::done:
      // Finished without a judged outcome is a case of its own, with a lighter tick than a fully
      // achieved goal.
      if (!task.outcome) return QStringLiteral("✓");
      switch (*task.outcome) {
        case GoalOutcome::fullyAchieved:
          return QStringLiteral("✔");
        case GoalOutcome::partiallyAchieved:
          return QStringLiteral("◐");
        case GoalOutcome::notAchieved:
          return QStringLiteral("✕");
      }
      return {};
    case TaskStatus::error:
      return QStringLiteral("!");
    case TaskStatus::cancelled:
      return QStringLiteral("⊘");
    case TaskStatus::interrupted:
      return QStringLiteral("⚠");
  }
  return {};
}

// A small turning arc in the pill of a running task; it turns only while shown.
class TaskPillSpinner : public QWidget {
 public:
  TaskPillSpinner(QColor color, QWidget* parent) : QWidget(parent), _color(color) {
    setFixedSize(12, 12);
    _timer.setInterval(80);
    connect(&_timer, &QTimer::timeout, this, [this]() {
      // Twelve steps of 30 degrees at 80 ms make a full turn in 960 ms; the remainder keeps the
      // angle below 360.
      _angle = (_angle + 30) % 360;
      update();
    });
  }

 protected:
  // Starting and stopping with visibility means a spinner on a hidden page causes no timer
  // wake-ups or repaints.
  void showEvent(QShowEvent*) override { _timer.start(); }
  void hideEvent(QHideEvent*) override { _timer.stop(); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(_color, 2);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    // Angles are in sixteenths of a degree and count anticlockwise, so the minus sign makes the
    // arc turn clockwise; 270 degrees leave a quarter open. The 1.5 inset keeps the 2 pixel pen,
    // which reaches 1 pixel outwards, inside the widget.
    p.drawArc(QRectF(1.5, 1.5, 9, 9), -_angle * 16, 270 * 16);
  }

 private:
  QColor _color;
  QTimer _timer;
  int _angle = 0;
};

// The model's mark on its colour, else a chip glyph on the secondary-container colour.
class TaskModelAvatar : public QWidget {
 public:
  TaskModelAvatar(const TaskModelLabel& label, QWidget* parent) : QWidget(parent) {
    setFixedSize(18, 18);
    const QColor fallback = palette().color(QPalette::AlternateBase);
    // The provider's mark has priority, then the family's; without either, _mark stays empty and
    // paintEvent draws the chip.
    if (label.providerId) _mark = ModelFamilyIcons::markForProvider(*label.providerId);
    if (_mark) {
      // providerId can be dereferenced here because _mark is set at this point only if it held a
      // value.
      _background = ModelFamilyIcons::bgColorForProvider(*label.providerId);
    } else if (!label.family.isEmpty() && (_mark = ModelFamilyIcons::markFor(label.family))) {
      _background = ModelFamilyIcons::bgColorFor(label.family, fallback);
    } else {
      _background = fallback;
    }
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(_background);
    p.drawEllipse(rect());
    // The 18 pixel circle less 4 on each side leaves a 10 pixel square for the drawing.
    const QRectF inner = QRectF(rect()).adjusted(4, 4, -4, -4);
    // A letter wins over an SVG, so a mark that has a letter never loads its resource.
    if (_mark && !_mark->letter.isEmpty()) {
      QFont f = font();
      f.setBold(true);
      f.setPixelSize(10);
      p.setFont(f);
      p.setPen(Qt::white);
      p.drawText(rect(), Qt::AlignCenter, _mark->letter);
    } else if (_mark) {
      QSvgRenderer svg(_mark->svgResource);
      // An SVG that cannot be read leaves just the coloured circle.
      if (svg.isValid()) svg.render(&p, inner);
    } else {
      // A chip: a square with two pins a side.
      p.setPen(QPen(palette().color(QPalette::WindowText), 1.2));
      p.setBrush(Qt::NoBrush);
      p.drawRoundedRect(inner.adjusted(1, 1, -1, -1), 1.5, 1.5);
      // The inner square runs from 4 to 14, so the pins sit at heights 7 and 11. The left ones go
      // from 2.5 to 5, where the body's edge is, and the right ones mirror them.
      for (const qreal y : {inner.top() + 3, inner.bottom() - 3}) {
        p.drawLine(QPointF(inner.left() - 1.5, y), QPointF(inner.left() + 1, y));
        p.drawLine(QPointF(inner.right() - 1, y), QPointF(inner.right() + 1.5, y));
      }
    }
  }

 private:
  std::optional<FamilyMark> _mark;
  QColor _background;
};

QLabel* cardMutedLabel(const QString& text, const char* style, QWidget* parent) {
  auto* label = styled(text, style, parent);
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, pal.color(QPalette::PlaceholderText));
  label->setPalette(pal);
  label->setWordWrap(false);
  startAligned(label);
  return label;
}

// One line cut with an ellipsis at the width it is given.
class TaskElidedLabel : public QLabel {
 public:
  // The whole text stays in _full and the label's own text is just the cut shown now, so it can be
  // cut afresh whenever the width changes.
  TaskElidedLabel(QString text, int lines, QWidget* parent) : QLabel(parent), _full(std::move(text)), _lines(lines) {
    // Titles and results are free text; plain format keeps markup in them from being interpreted.
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setWordWrap(lines > 1);
    startAligned(this);
    setToolTip(_full.size() > 80 ? _full.left(400) : QString());
  }
  // Height is reserved for all allowed lines, so a one-line title in a two-line label takes the
  // same room. The zero width lets a layout shrink the label freely.
  QSize minimumSizeHint() const override { return {0, fontMetrics().lineSpacing() * _lines}; }
  QSize sizeHint() const override {
    // Measured from the full text, not the cut one: otherwise a shortened label would ask for its
    // shortened width and not grow back when there is room.
    return {fontMetrics().horizontalAdvance(_full.simplified()) + 6, minimumSizeHint().height()};
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    // The cut depends on the width. Setting the text here does not change the size hints, which
    // come from _full, so the layout settles.
    retext();
  }
  void showEvent(QShowEvent* event) override {
    QLabel::showEvent(event);
    // The font may have changed without a resize before the label is shown, so the text is cut
    // again.
    retext();
  }
  void changeEvent(QEvent* event) override {
    QLabel::changeEvent(event);
    // The style sheet sets the font after the first layout asked for a size.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) updateGeometry();
  }

 private:
  void retext() {
    const QFontMetrics fm = fontMetrics();
    // Before the first layout the width can be tiny or zero; 20 pixels is the least the text is
    // cut to.
    const int width = std::max(20, contentsRect().width());
    QString flat = _full.simplified();
    if (_lines <= 1) return setText(fm.elidedText(flat, Qt::ElideRight, width));
    // Two lines: the words that fit on the first, the rest cut on the second.
    QString first;
    const QStringList words = flat.split(u' ');
    int i = 0;
    // Adds words while they fit. If "alpha beta gamma" has room for "alpha beta", the third word
    // breaks the loop with i at 2, and "gamma" goes to the second line.
    for (; i < words.size(); ++i) {
      const QString next = first.isEmpty() ? words[i] : first + u' ' + words[i];
      if (fm.horizontalAdvance(next) > width) break;
      first = next;
    }
    // Every word fitted, so no second line is needed; empty text ends here too.
    if (i == words.size()) return setText(first);
    // The first word alone is too wide: the text becomes one cut line instead of leaving an empty
    // line above the rest.
    if (first.isEmpty()) return setText(fm.elidedText(flat, Qt::ElideRight, width));
    // The break is written into the text, so Qt wraps where the measuring did; all the remaining
    // words share the second line and its ellipsis.
    setText(first + u'\n' + fm.elidedText(words.mid(i).join(u' '), Qt::ElideRight, width));
  }
  QString _full;
  int _lines;
};

}  // namespace

QColor taskStatusColor(const AgentTask& task, const QPalette& palette) {
  const QColor amber = taskSwatch(palette, 0xFF8F00, 0xFFD54F);
  switch (task.status) {
    case TaskStatus::queued:
    case TaskStatus::cancelled:
      return palette.color(QPalette::PlaceholderText);
    case TaskStatus::running:
      return palette.color(QPalette::Highlight);
    case TaskStatus::paused:
    case TaskStatus::interrupted:
      return amber;
    case TaskStatus::done:
      // Without a judged outcome the task gets a neutral swatch, so it does not look like a
      // success or a failure.
      if (!task.outcome) return taskSwatch(palette, 0x546E7A, 0xB0BEC5);
      switch (*task.outcome) {
        case GoalOutcome::fullyAchieved:
          return taskSwatch(palette, 0x2E7D32, 0x81C784);
        case GoalOutcome::partiallyAchieved:
          return amber;
        case GoalOutcome::notAchieved:
          return taskSwatch(palette, 0xD84315, 0xFF8A65);
      }
      break;
    case TaskStatus::error:
      return taskSwatch(palette, 0xB3261E, 0xF2B8B5);
  }
  // Reached only by a value that none of the cases handles.
  return palette.color(QPalette::WindowText);
}

QString taskStatusLabel(const AgentTask& task, const QDateTime& now) {
  const auto& t = cardTexts();
  switch (task.status) {
    case TaskStatus::queued:
      return t.agentsStatusQueued();
    case TaskStatus::running:
      if (!task.startedAt) return t.agentsStatusRunning();
      // The time is counted up to the given moment, not the real clock: a start at 12:00:00 with
      // now at 12:01:30 gives 90 seconds, and the text stays so until a new label is made.
      return t.agentsStatusRunningFor(formatDuration(task.startedAt->local.secsTo(now)));
    case TaskStatus::paused:
      return t.agentsStatusPaused();
    case TaskStatus::done:
      if (!task.outcome) return t.agentsStatusDone();
      switch (*task.outcome) {
        case GoalOutcome::fullyAchieved:
          return t.agentsStatusAchieved();
        case GoalOutcome::partiallyAchieved:
          return t.agentsStatusPartlyAchieved();
        case GoalOutcome::notAchieved:
          return t.agentsStatusNotAchieved();
      }
      break;
    case TaskStatus::error:
      return t.agentsStatusFailed();
    case TaskStatus::cancelled:
      return t.agentsStatusCancelled();
    case TaskStatus::interrupted:
      return t.agentsStatusInterrupted();
  }
  return {};
}

namespace {

// Owns one subscription. Its destructor clears alive before closing the channel, so a loop or
// queued timer that runs afterwards already sees that it should stop.
struct TaskUpdateFollower {
  std::shared_ptr<platform::StreamChannel<AgentTask>> channel;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  ~TaskUpdateFollower() {
    *alive = false;
    channel->close();
  }
};

// The parameters are taken by value because they must live in the coroutine frame after the caller
// has returned.
QCoro::Task<> followUpdates(std::shared_ptr<platform::StreamChannel<AgentTask>> channel, std::shared_ptr<bool> alive,
                            QPointer<QObject> owner, std::function<void()> onUpdate) {
  // Shared between this loop and the queued timer, since the timer may fire after the loop has
  // ended.
  auto pending = std::make_shared<bool>(false);
  while (true) {
    auto next = channel->next();
    const auto value = co_await std::move(next);
    // Three things end the loop: a stream with no further value, a released handle and a destroyed
    // owner.
    if (!value || !*alive || !owner) co_return;
    // Merges bursts: of five updates that arrive before the timer fires, the first queues it and
    // the other four are dropped. Nothing is lost, as onUpdate takes no value and is expected to
    // fetch the state itself.
    if (*pending) continue;
    *pending = true;
    // The zero delay moves the work to the event loop, so a rebuild does not run inside the call
    // that raised the update. Qt drops the timer if the owner dies first. The flag is cleared
    // before onUpdate, so an update during the rebuild queues another.
    QTimer::singleShot(0, owner, [alive, pending, onUpdate]() {
      *pending = false;
      if (*alive) onUpdate();
    });
  }
}

}  // namespace

void openTaskDetailFrom(QWidget* context, const QString& taskId) {
  // The lambda is a temporary that is gone once this statement ends. It therefore captures nothing
  // and takes the context and id as parameters, which the coroutine frame keeps.
  platform::detach(
      [](QPointer<QWidget> context, QString taskId) -> QCoro::Task<> {
        if (!context) co_return;
        auto opening = openTaskDetail(context, std::move(taskId));
        co_await std::move(opening);
      }(context, taskId),
      "task detail");
}

// The caller sees only a shared_ptr<void>, yet releasing the last copy still runs the follower's
// destructor, because shared_ptr remembers the original type.
std::shared_ptr<void> followTaskUpdates(QObject* owner, std::function<void()> onUpdate) {
  auto follower = std::make_shared<TaskUpdateFollower>();
  follower->channel = AgentRuntime::instance().taskUpdates();
  // The coroutine gets the channel and the flag, not the follower itself; holding the follower
  // would keep it alive and its destructor could not end the loop.
  platform::detach(followUpdates(follower->channel, follower->alive, owner, std::move(onUpdate)), "task updates");
  return follower;
}

QCoro::Task<bool> askTaskQuestion(QWidget* context, QString title, QString body, QString confirmText, QString subject) {
  // The order differs from this function's parameters: the subject comes second and the cancel
  // text sits before the confirm text. All of them are strings, so a swap would still compile.
  return askDeleteQuestion(
      context, DeleteQuestion{std::move(title), std::move(subject), std::move(body), cardTexts().agentsCancel(),
                              std::move(confirmText), QStringLiteral("taskQuestion"), QStringLiteral("taskQuestion")});
}

// Returns the button and hands the column back through the pointer, so the caller can add its
// content below the bar. The title stays blank until the caller finds it by titleName and sets its
// text.
QToolButton* taskScreenColumn(QWidget* screen, QVBoxLayout** column, const char* titleName, const char* buttonName,
                              const QString& glyph) {
  auto* outer = new QVBoxLayout(screen);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* bar = new QHBoxLayout();
  bar->setContentsMargins(16, 10, 8, 6);
  auto* title = styled(QString(), "titleLarge", screen);
  title->setObjectName(QLatin1String(titleName));
  title->setWordWrap(false);
  bar->addWidget(title, 1);
  auto* button = new QToolButton(screen);
  button->setObjectName(QLatin1String(buttonName));
  button->setText(glyph);
  button->setAutoRaise(true);
  button->setFocusPolicy(Qt::StrongFocus);
  bar->addWidget(button);
  outer->addLayout(bar);
  *column = outer;
  return button;
}

bool taskMayLeave(QWidget* context, const AgentTask& task) {
  // The stored status may lag the run: the runtime knows best whether it still runs.
  const auto stored = AgentRuntime::instance().loadTask(task.id);
  // The caller's copy counts only when the store has no such task. Either sign of life is enough
  // to refuse: a live stored status or an active run.
  const bool live = taskIsLive(stored.value_or(task)) || AgentRuntime::instance().isActive(task.id);
  if (!live) return true;
  // A refusal is shown to the person, so this check belongs behind an action they took; buildMenu
  // repeats the test without the message.
  showSnackBarIfPossible(context, SnackBar{cardTexts().agentsStopBeforeArchiving(), 4000, {}, {}});
  return false;
}

// Gives true only when the task is gone from the store; a refusal, a cancelled question or a
// destroyed context gives false.
QCoro::Task<bool> confirmTaskDelete(QWidget* context, QString taskId) {
  QPointer<QWidget> guard(context);
  // The question names the task: in a list of look-alike rows the one asked about is not
  // always the one in mind.
  QString subject;
  // A blank title is replaced by the goal, folded onto one line. If the task is not stored, the
  // question is asked without a subject.
  if (const auto stored = AgentRuntime::instance().loadTask(taskId))
    subject = stored->title.trimmed().isEmpty() ? stored->goal.statement.simplified() : stored->title.simplified();
  auto asking = askTaskQuestion(context, cardTexts().agentsDeleteTaskTitle(), cardTexts().agentsCannotBeUndone(),
                                cardTexts().agentsDelete(), subject);
  const bool yes = co_await std::move(asking);
  if (!yes || !guard) co_return false;
  // The task may have started again while the question was open; the runtime would refuse it.
  if (const auto stored = AgentRuntime::instance().loadTask(taskId); stored && !taskMayLeave(guard, *stored))
    co_return false;
  AgentRuntime::instance().deleteTask(taskId);
  // Reads the store again instead of assuming success, so a deletion that was refused gives false.
  co_return !AgentRuntime::instance().loadTask(taskId).has_value();
}

TaskCard::TaskCard(AgentTask task, Actions actions, QDateTime now, QWidget* parent)
    : QFrame(parent), _task(std::move(task)), _actions(std::move(actions)), _now(std::move(now)) {
  setObjectName(QStringLiteral("taskCard_") + _task.id);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_StyledBackground, false);
  // Must run before build, which puts the result preview into the card and does not refresh it
  // later.
  resolve();
  build();
}

// A task that is waiting, running or paused previews its goal, an ended one its result. An empty
// string means there is no preview, and build then leaves the line out.
QString TaskCard::previewText() const {
  switch (_task.status) {
    case TaskStatus::queued:
    case TaskStatus::running:
    case TaskStatus::paused:
      return cardTexts().agentsGoalPreview(_task.goal.statement);
    default:
      return _task.resultPreview.value_or(QString());
  }
}

QString TaskCard::statusLabel() const { return taskStatusLabel(_task, _now); }

void TaskCard::resolve() {
  // The store works it out synchronously from the stored steps; a failure keeps the card.
  if (_task.resultPreview || !_actions.fillResult) return;
  try {
    // If fillResult throws, the assignment does not happen and the card goes on with the task as
    // it was.
    _task = _actions.fillResult(_task);
  } catch (const std::exception& e) {
    qWarning("task card: no result for %s: %s", qPrintable(_task.id), e.what());
  }
}

void TaskCard::build() {
  _surface = new QFrame(this);
  _surface->setObjectName(QStringLiteral("taskCardSurface"));
  // Lets presses on the surface and its children reach the card itself, so a click or drag can
  // start anywhere on it.
  _surface->setAttribute(Qt::WA_TransparentForMouseEvents);
  const QPalette pal = palette();
  const bool dark = cardDarkPalette(pal);
  const QColor base = pal.color(QPalette::Base);
  // The name selector limits the border and background to this frame; a bare rule would also apply
  // to the labels inside.
  _surface->setStyleSheet(QStringLiteral("#taskCardSurface{background:%1;border:1px solid %2;border-radius:12px;}")
                              .arg(base.name(), pal.color(QPalette::Mid).name()));
  auto* column = new QVBoxLayout(_surface);
  column->setContentsMargins(14, 10, 14, 10);
  column->setSpacing(4);

  auto* top = new QHBoxLayout();
  top->setSpacing(6);
  const QColor color = taskStatusColor(_task, pal);
  auto* pill = new QFrame(_surface);
  pill->setObjectName(QStringLiteral("taskStatusPill"));
  QColor tint = color;
  // The tint is the status colour at about 24 percent opacity on dark palettes (60 of 255) and 14
  // percent on light ones (36 of 255).
  tint.setAlpha(dark ? 60 : 36);
  pill->setStyleSheet(QStringLiteral("#taskStatusPill{background:rgba(%1,%2,%3,%4);border-radius:9px;}")
                          .arg(tint.red())
                          .arg(tint.green())
                          .arg(tint.blue())
                          .arg(tint.alpha()));
  auto* pillRow = new QHBoxLayout(pill);
  pillRow->setContentsMargins(8, 2, 10, 2);
  pillRow->setSpacing(4);
  const QString css = QStringLiteral("color:%1;font-size:8.5pt;font-weight:600;").arg(color.name());
  // The spinner takes the icon's place here, as taskStatusGlyph returns nothing for a running
  // task.
  if (_task.status == TaskStatus::running) {
    pillRow->addWidget(new TaskPillSpinner(color, pill));
  } else {
    auto* icon = new QLabel(taskStatusGlyph(_task), pill);
    icon->setStyleSheet(css);
    pillRow->addWidget(icon);
  }
  auto* status = new QLabel(statusLabel(), pill);
  status->setObjectName(QStringLiteral("taskStatusLabel"));
  status->setStyleSheet(css);
  pillRow->addWidget(status);
  top->addWidget(pill);
  top->addStretch(1);
  auto* when = cardMutedLabel(taskTimeLabel(_task.createdAt.local, _now), "labelSmall", _surface);
  when->setObjectName(QStringLiteral("taskTime"));
  top->addWidget(when);
  column->addLayout(top);

  auto* title = new TaskElidedLabel(_task.title, 2, _surface);
  title->setObjectName(QStringLiteral("taskTitle"));
  title->setProperty("textStyle", QStringLiteral("titleSmall"));
  column->addWidget(title);

  const QString preview = previewText();
  if (!preview.isEmpty()) {
    auto* line = new TaskElidedLabel(preview, 1, _surface);
    line->setObjectName(QStringLiteral("taskPreview"));
    line->setProperty("textStyle", QStringLiteral("bodySmall"));
    QPalette muted = line->palette();
    muted.setColor(QPalette::WindowText, muted.color(QPalette::PlaceholderText));
    line->setPalette(muted);
    column->addWidget(line);
  }

  // The card's localModelName action is passed along so that a model on disk can be shown by its
  // name.
  const TaskModelLabel model = taskModelLabel(_task.modelRef, _actions.localModelName);
  auto* modelRow = new QHBoxLayout();
  modelRow->setSpacing(6);
  modelRow->addWidget(new TaskModelAvatar(model, _surface));
  auto* name = new TaskElidedLabel(model.displayName, 1, _surface);
  name->setObjectName(QStringLiteral("taskModelName"));
  name->setProperty("textStyle", QStringLiteral("labelMedium"));
  // Its own width up to a point, cut shorter only when the card is narrow.
  name->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  name->setMaximumWidth(320);
  modelRow->addWidget(name, 0);
  QString facts = QStringLiteral(" · ") + model.kindText;
  // Only a finished run has a fixed duration; the time of a running one is in the status pill.
  if (_task.startedAt && _task.finishedAt)
    facts += QStringLiteral(" · ") + formatDuration(*_task.startedAt, *_task.finishedAt);
  auto* factsLabel = cardMutedLabel(facts, "labelSmall", _surface);
  factsLabel->setObjectName(QStringLiteral("taskModelFacts"));
  modelRow->addWidget(factsLabel);
  if (_task.scheduledConfigId) modelRow->addWidget(cardMutedLabel(QStringLiteral("◷"), "labelSmall", _surface));
  modelRow->addStretch(1);
  column->addLayout(modelRow);
  auto* outer = new QVBoxLayout(this);
  // Without margins the surface covers the whole card at rest, hiding the area that paintEvent
  // colours during a drag.
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(_surface);
}

void TaskCard::placeSurface() {
  if (!_surface) return;
  // The layout puts the surface back on its next pass; a drag only slides it sideways.
  if (_dragOffset == 0) {
    // The surface was moved behind the layout's back, so the layout still counts as up to date and
    // activate alone would do nothing.
    layout()->invalidate();
    layout()->activate();
  } else {
    // The surface is a child of the card, so the part pushed past the edge is clipped and the
    // colour beneath shows on the other side.
    _surface->move(_dragOffset, 0);
  }
}

void TaskCard::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  if (_dragOffset == 0) return;
  // What the drag will do, under the card: archive towards the end edge, delete towards the start.
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  // The end edge is on the right in left-to-right layouts: an offset of 80 means archive there,
  // but delete in a right-to-left one. mouseReleaseEvent uses the same rule, so the picture
  // matches the action.
  const bool towardsEnd = rtl ? _dragOffset < 0 : _dragOffset > 0;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool dark = cardDarkPalette(palette());
  const QColor back = towardsEnd ? (dark ? QColor(0x4A, 0x63, 0x5D) : QColor(0xCC, 0xE8, 0xE1))
                                 : (dark ? QColor(0x8C, 0x1D, 0x18) : QColor(0xF9, 0xDE, 0xDC));
  p.setPen(Qt::NoPen);
  p.setBrush(back);
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
  p.setPen(palette().color(QPalette::WindowText));
  QFont f = font();
  f.setPixelSize(18);
  p.setFont(f);
  // The mark goes on the side the card has uncovered. A drag to the right shows it from 16 to 56;
  // a drag to the left on a 400 pixel card shows it from 344 to 384.
  const QRect mark = _dragOffset > 0 ? QRect(16, 0, 40, height()) : QRect(width() - 56, 0, 40, height());
  p.drawText(mark, Qt::AlignCenter, towardsEnd ? QStringLiteral("⤓") : QStringLiteral("🗑"));
}

QMenu* TaskCard::buildMenu(QWidget* parent) {
  auto* menu = new QMenu(parent);
  menu->setObjectName(QStringLiteral("taskCardMenu"));
  // Read now: the task may have started or ended since the card was built.
  const auto stored = AgentRuntime::instance().loadTask(_task.id);
  const bool live = taskIsLive(stored.value_or(_task)) || AgentRuntime::instance().isActive(_task.id);
  QPointer<TaskCard> self(this);
  // Rerun and Schedule appear only if their actions were given, while Archive and Delete are added
  // for every card and merely disabled for a live task.
  if (_actions.rerun) {
    QAction* rerun = menu->addAction(plain(cardTexts().agentsCardRerun()), this, [self]() {
      if (self) self->_actions.rerun(self->_task);
    });
    rerun->setObjectName(QStringLiteral("taskCardRerun"));
  }
  if (_actions.schedule) {
    menu->addAction(plain(cardTexts().agentsCardSchedule()), this, [self]() {
      if (self) self->_actions.schedule(self->_task);
    });
  }
  QAction* archive = menu->addAction(plain(cardTexts().agentsCardArchive()), this, [self]() {
    if (self) self->archive();
  });
  archive->setObjectName(QStringLiteral("taskCardArchive"));
  archive->setEnabled(!live);
  QAction* remove = menu->addAction(plain(cardTexts().agentsDelete()), this, [self]() {
    if (self) self->askDelete();
  });
  remove->setObjectName(QStringLiteral("taskCardDelete"));
  remove->setEnabled(!live);
  return menu;
}

void TaskCard::archive() {
  // Needed even though the menu disables its entry, because a drag reaches this without passing
  // through the menu.
  if (!taskMayLeave(this, _task)) return;
  AgentRuntime::instance().archiveTask(_task.id);
}

void TaskCard::askDelete() {
  // Checked before asking, so nobody answers a question about a task that cannot be deleted;
  // confirmTaskDelete checks again afterwards.
  if (!taskMayLeave(this, _task)) return;
  platform::detach(confirmTaskDelete(this, _task.id), "task delete");
}

void TaskCard::dismiss(bool towardsEnd) {
  // Archiving happens at once, whereas a drag the other way only opens the delete question.
  if (towardsEnd)
    archive();
  else
    askDelete();
}

void TaskCard::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    // Zero or more marks a left press in progress; the release sets it back to -1, so moves
    // without a press here are ignored.
    _dragStartX = int(event->position().x());
    _dragging = false;
  }
  QFrame::mousePressEvent(event);
}

void TaskCard::mouseMoveEvent(QMouseEvent* event) {
  if (_dragStartX >= 0 && (event->buttons() & Qt::LeftButton)) {
    const int dx = int(event->position().x()) - _dragStartX;
    // Small jitter stays a click: 12 pixels do not start a drag, 13 do. The flag then stays set,
    // so moving back to the start does not turn the drag into a click.
    if (std::abs(dx) > 12) _dragging = true;
    if (_dragging) {
      _dragOffset = dx;
      placeSurface();
      update();
    }
  }
  QFrame::mouseMoveEvent(event);
}

void TaskCard::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && _dragStartX >= 0) {
    // The values are copied and the card is put back at rest before anything is acted on, so
    // archive, the delete question or open begins with no drag left over.
    const int offset = _dragOffset;
    const bool dragged = _dragging;
    _dragStartX = -1;
    _dragging = false;
    _dragOffset = 0;
    placeSurface();
    update();
    if (dragged) {
      // A drag counts from a third of the width: a 390 pixel card needs 130. Anything shorter
      // slides back and does nothing, not even open.
      if (std::abs(offset) >= width() / 3) {
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        dismiss(rtl ? offset < 0 : offset > 0);
      }
    } else if (rect().contains(event->position().toPoint()) && _actions.open) {
      _actions.open(_task);
    }
    return;
  }
  QFrame::mouseReleaseEvent(event);
}

void TaskCard::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  // Without an open action these keys go on to the base class, which lets a parent handle them.
  if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) && _actions.open)
    return _actions.open(_task);
  if (key == Qt::Key_Delete) return askDelete();
  QFrame::keyPressEvent(event);
}

void TaskCard::contextMenuEvent(QContextMenuEvent* event) {
  // Built anew each time, so its entries match the task's state at this moment.
  QMenu* menu = buildMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // The menu key opens it at the card, a right-click at the pointer.
  const QPoint at =
      event->reason() == QContextMenuEvent::Keyboard ? mapToGlobal(QPoint(24, height() / 2)) : event->globalPos();
  // popup returns at once, so the card may be rebuilt while the menu is open; the entries
  // therefore check their QPointer.
  menu->popup(at);
}

}  // namespace corvelle::app
