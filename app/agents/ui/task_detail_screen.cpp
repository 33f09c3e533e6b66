#include "agents/ui/task_detail_screen.h"

#include "agents/agent_chat_handoff.h"
#include "agents/agent_runtime.h"
#include "agents/task_time.h"
#include "agents/ui/agent_step_card.h"
#include "agents/ui/task_card.h"
#include "l10n/localization.h"
#include "platform/detach.h"
#include "platform/stream_channel.h"
#include "widgets/chip_flow_layout.h"
#include "widgets/copied_bubble.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/navigator.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QElapsedTimer>
#include <QEvent>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace corvelle::app {

namespace {

const AppLocalizations& detailTexts() { return AppLocalizations::current(); }

constexpr int kCardGap = 8;
constexpr int kBottomSlack = 80;
constexpr qint64 kFrameMs = 16;
constexpr qsizetype kCardsPerFrame = 100;

QColor statusColour(TaskStatus status) {
  switch (status) {
    case TaskStatus::running:
      return QColor(0x1E, 0x88, 0xE5);
    case TaskStatus::done:
      return QColor(0x2E, 0x7D, 0x32);
    case TaskStatus::error:
      return QColor(0xD3, 0x2F, 0x2F);
    case TaskStatus::cancelled:
      return QColor(0xEF, 0x6C, 0x00);
    case TaskStatus::paused:
    case TaskStatus::interrupted:
      return QColor(0xFF, 0xA0, 0x00);
    case TaskStatus::queued:
      break;
  }
  return QColor(0x9E, 0x9E, 0x9E);
}

QString statusText(TaskStatus status) {
  const auto& t = detailTexts();
  switch (status) {
    case TaskStatus::queued:
      return t.agentDetailStatusQueued();
    case TaskStatus::running:
      return t.agentDetailStatusRunning();
    case TaskStatus::paused:
      return t.agentDetailStatusPaused();
    case TaskStatus::done:
      return t.agentDetailStatusDone();
    case TaskStatus::error:
      return t.agentDetailStatusError();
    case TaskStatus::cancelled:
      return t.agentDetailStatusCancelled();
    case TaskStatus::interrupted:
      return t.agentDetailStatusInterrupted();
  }
  return {};
}

bool detailIsDark(const QWidget* widget) { return widget->palette().color(QPalette::Window).lightness() < 128; }

// Style sheets are set only when they change: setting one restyles the widget, which a rebuild
// for every arriving step cannot afford.
void restyle(QWidget* widget, const QString& sheet) {
  if (widget->styleSheet() != sheet) widget->setStyleSheet(sheet);
}

QLabel* pill(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextFormat(Qt::PlainText);
  return label;
}

void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    if (QLayout* inner = item->layout()) clearLayout(inner);
    delete item;
  }
}

QLabel* smallTag(const QString& text, QWidget* parent) {
  auto* tag = new QLabel(text, parent);
  tag->setObjectName(QStringLiteral("agentDetailTag"));
  QFont font = tag->font();
  font.setBold(true);
  font.setPointSizeF(std::max(7.0, font.pointSizeF() * 0.8));
  tag->setFont(font);
  tag->setForegroundRole(QPalette::PlaceholderText);
  return tag;
}

// A small turning arc while a tool runs; it turns only while shown.
class Spinner : public QWidget {
 public:
  explicit Spinner(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("agentDetailSpinner"));
    setFixedSize(14, 14);
    _timer.setInterval(80);
    QObject::connect(&_timer, &QTimer::timeout, this, [this]() {
      _angle = (_angle + 30) % 360;
      update();
    });
  }

 protected:
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    _timer.start();
  }
  void hideEvent(QHideEvent* event) override {
    QWidget::hideEvent(event);
    _timer.stop();
  }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(palette().color(QPalette::Highlight), 2, Qt::SolidLine, Qt::RoundCap));
    painter.drawArc(QRectF(rect()).adjusted(2, 2, -2, -2), -_angle * 16, 270 * 16);
  }

 private:
  QTimer _timer;
  int _angle = 0;
};

}  // namespace

// The step cards one under another. A new card is placed below the last one and nothing
// above it is laid out again, so a run of thousands of steps costs the same per step at its
// end as at its start; a change of width, or a card that opens or closes, lays out again
// from that card down.
class StepColumn : public QWidget {
 public:
  explicit StepColumn(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("agentDetailSteps"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }

  void append(QWidget* card) {
    card->setParent(this);
    card->ensurePolished();
    const int top = _tops.empty() ? 0 : _tops.back() + _heights.back() + kCardGap;
    // Before the column has a width, the first resize lays every card out at once.
    const int h = _laidWidth > 0 ? cardHeight(card, _laidWidth) : 0;
    _cards.push_back(card);
    _tops.push_back(top);
    _heights.push_back(h);
    card->setGeometry(0, top, std::max(1, _laidWidth), h);
    card->show();
    _height = top + h;
    updateGeometry();
  }

  void changed(QWidget* card) {
    const auto it = std::find(_cards.begin(), _cards.end(), card);
    if (it != _cards.end()) layoutFrom(int(it - _cards.begin()), width());
  }

  int cards() const { return int(_cards.size()); }
  QSize sizeHint() const override { return {200, _height}; }
  QSize minimumSizeHint() const override { return {0, 0}; }
  bool hasHeightForWidth() const override { return true; }
  // Exact at the width the cards are laid out at. Asked at another width (a layout trying
  // with and without the scroll bar), the laid-out height stands: measuring every card again
  // at each width would cost a text layout per card per frame; a resize to that width lays
  // the cards out at it and the answer is exact again.
  int heightForWidth(int w) const override {
    if (_laidWidth > 0 || _cards.empty()) return _height;
    int total = 0;
    for (size_t i = 0; i < _cards.size(); ++i) total += cardHeight(_cards[i], w) + (i ? kCardGap : 0);
    return total;
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    if (width() > 0 && width() != _laidWidth) layoutFrom(0, width());
  }
  void changeEvent(QEvent* event) override {
    QWidget::changeEvent(event);
    if ((event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) && width() > 0)
      layoutFrom(0, width());
  }

 private:
  static int cardHeight(QWidget* card, int w) {
    return card->hasHeightForWidth() ? card->heightForWidth(w) : card->sizeHint().height();
  }
  void layoutFrom(int index, int w) {
    w = std::max(1, w);
    _laidWidth = w;
    int top = index > 0 ? _tops[size_t(index - 1)] + _heights[size_t(index - 1)] + kCardGap : 0;
    for (size_t i = size_t(index); i < _cards.size(); ++i) {
      const int h = cardHeight(_cards[i], w);
      _tops[i] = top;
      _heights[i] = h;
      _cards[i]->setGeometry(0, top, w, h);
      top += h + kCardGap;
    }
    const int total = _cards.empty() ? 0 : top - kCardGap;
    if (total != _height) {
      _height = total;
      updateGeometry();
    }
  }

  std::vector<QWidget*> _cards;
  std::vector<int> _tops;
  std::vector<int> _heights;
  int _height = 0;
  int _laidWidth = -1;
};

TaskDetailSeams& taskDetailSeams() {
  static TaskDetailSeams seams;
  return seams;
}

TaskDetailScreen::TaskDetailScreen(AgentTask task, QWidget* parent) : QWidget(parent), _task(std::move(task)) {
  setObjectName(QStringLiteral("agentTaskDetail"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(16, 12, 16, 12);
  outer->setSpacing(8);

  auto* bar = new QHBoxLayout;
  _title = new QLabel(this);
  _title->setObjectName(QStringLiteral("agentDetailTitle"));
  _title->setTextFormat(Qt::PlainText);
  QFont titleFont = _title->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
  titleFont.setBold(true);
  _title->setFont(titleFont);
  _title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  bar->addWidget(_title, 1);
  _terminate = new QToolButton(this);
  _terminate->setObjectName(QStringLiteral("agentDetailTerminate"));
  _terminate->setText(QStringLiteral("■"));
  _terminate->setStyleSheet(QStringLiteral("QToolButton{color:#D32F2F;font-size:16px;}"));
  _terminate->setAutoRaise(true);
  connect(_terminate, &QToolButton::clicked, this, [this]() { AgentRuntime::instance().cancel(_task.id); });
  bar->addWidget(_terminate);
  _resume = new QToolButton(this);
  _resume->setObjectName(QStringLiteral("agentDetailResume"));
  _resume->setText(QStringLiteral("▶"));
  _resume->setStyleSheet(QStringLiteral("QToolButton{color:#2E7D32;font-size:16px;}"));
  _resume->setAutoRaise(true);
  connect(_resume, &QToolButton::clicked, this, [this]() {
    // A second click before the button hides would follow the same run twice.
    if (_resuming || AgentRuntime::instance().isActive(_task.id)) return;
    _resuming = true;
    QPointer<TaskDetailScreen> self(this);
    auto resume = [](QPointer<TaskDetailScreen> self, QString id) -> QCoro::Task<> {
      try {
        auto resuming = AgentRuntime::instance().resume(id);
        co_await std::move(resuming);
        if (self) self->followResumedRun();
      } catch (const std::exception& e) {
        // Refused (another task runs, or the task can no longer run); the change never came.
        qWarning("Agent task detail: resume refused - %s", e.what());
        if (self) self->say(detailTexts().agentDetailResumeFailed());
      }
      if (self) self->_resuming = false;
    };
    platform::detach(resume(self, _task.id), "agent task resume");
  });
  bar->addWidget(_resume);
  _menu = new QToolButton(this);
  _menu->setObjectName(QStringLiteral("agentDetailMenu"));
  _menu->setText(QStringLiteral("⋮"));
  _menu->setAutoRaise(true);
  connect(_menu, &QToolButton::clicked, this, &TaskDetailScreen::showMenu);
  bar->addWidget(_menu);
  outer->addLayout(bar);

  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  _statusDot = new QLabel(QStringLiteral("●"), this);
  _statusDot->setObjectName(QStringLiteral("agentDetailStatusDot"));
  header->addWidget(_statusDot);
  _status = pill(this, "agentDetailStatus");
  header->addWidget(_status);
  _model = pill(this, "agentDetailModel");
  header->addWidget(_model);
  header->addStretch(1);
  _elapsed = pill(this, "agentDetailElapsed");
  _elapsed->setForegroundRole(QPalette::PlaceholderText);
  header->addWidget(_elapsed);
  _turns = pill(this, "agentDetailTurns");
  header->addWidget(_turns);
  outer->addLayout(header);

  _scroll = new QScrollArea(this);
  _scroll->setObjectName(QStringLiteral("agentDetailScroll"));
  _scroll->setWidgetResizable(true);
  _scroll->setFrameShape(QFrame::NoFrame);
  _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _content = new QWidget(_scroll);
  _content->setObjectName(QStringLiteral("agentDetailContent"));
  auto* column = new QVBoxLayout(_content);
  column->setContentsMargins(0, 0, 4, 0);
  column->setSpacing(10);

  auto* requestBlock = new QWidget(_content);
  auto* requestLayout = new QVBoxLayout(requestBlock);
  requestLayout->setContentsMargins(0, 0, 0, 0);
  requestLayout->setSpacing(0);
  auto* requestTag = new QLabel(detailTexts().agentDetailRequest(), requestBlock);
  requestTag->setObjectName(QStringLiteral("agentDetailRequestTag"));
  requestLayout->addWidget(requestTag, 0, Qt::AlignLeading);
  auto* requestBox = new QFrame(requestBlock);
  requestBox->setObjectName(QStringLiteral("agentDetailRequestBox"));
  auto* requestBoxLayout = new QVBoxLayout(requestBox);
  requestBoxLayout->setContentsMargins(10, 8, 10, 8);
  _request = new QLabel(requestBox);
  _request->setObjectName(QStringLiteral("agentDetailRequest"));
  _request->setTextFormat(Qt::PlainText);
  _request->setWordWrap(true);
  _request->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  _request->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(_request, &QLabel::customContextMenuRequested, this, [this](const QPoint& at) {
    QMenu menu(_request);
    menu.addAction(detailTexts().agentDetailCopy(), this,
                   [this]() { QApplication::clipboard()->setText(_task.goal.statement); });
    menu.exec(_request->mapToGlobal(at));
  });
  requestBoxLayout->addWidget(_request);
  requestLayout->addWidget(requestBox);
  column->addWidget(requestBlock);

  _tools = new QWidget(_content);
  _tools->setObjectName(QStringLiteral("agentDetailTools"));
  new ChipFlowLayout(_tools, 6);
  column->addWidget(_tools);
  _criteria = new QWidget(_content);
  _criteria->setObjectName(QStringLiteral("agentDetailCriteria"));
  new QVBoxLayout(_criteria);
  _criteria->layout()->setContentsMargins(0, 0, 0, 0);
  column->addWidget(_criteria);

  _activity = new QWidget(_content);
  _activity->setObjectName(QStringLiteral("agentDetailActivity"));
  auto* activity = new QVBoxLayout(_activity);
  activity->setContentsMargins(0, 0, 0, 0);
  activity->setSpacing(4);
  auto* phase = new QHBoxLayout;
  phase->setSpacing(8);
  phase->addWidget(new Spinner(_activity));
  _activityText = new QLabel(_activity);
  _activityText->setObjectName(QStringLiteral("agentDetailActivityText"));
  phase->addWidget(_activityText, 1);
  activity->addLayout(phase);
  auto* busy = new QProgressBar(_activity);
  busy->setRange(0, 0);
  busy->setTextVisible(false);
  busy->setFixedHeight(3);
  activity->addWidget(busy);
  column->addWidget(_activity);

  _column = new StepColumn(_content);
  column->addWidget(_column);
  _done = new QWidget(_content);
  _done->setObjectName(QStringLiteral("agentDetailDone"));
  new QVBoxLayout(_done);
  _done->layout()->setContentsMargins(0, 0, 0, 0);
  column->addWidget(_done);
  column->addStretch(1);
  _scroll->setWidget(_content);
  outer->addWidget(_scroll, 1);

  _jump = new QToolButton(this);
  _jump->setObjectName(QStringLiteral("agentDetailJump"));
  _jump->setText(QStringLiteral("↓"));
  _jump->setFixedSize(36, 36);
  _jump->setStyleSheet(
      QStringLiteral("QToolButton{border-radius:18px;background:palette(highlight);"
                     "color:palette(highlighted-text);font-size:16px;}"));
  connect(_jump, &QToolButton::clicked, this, [this]() {
    auto* animation = new QPropertyAnimation(_scroll->verticalScrollBar(), "value", this);
    animation->setDuration(300);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setEndValue(_scroll->verticalScrollBar()->maximum());
    animation->start(QAbstractAnimation::DeleteWhenStopped);
  });
  _jump->hide();
  connect(_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, &TaskDetailScreen::updateAtBottom);
  connect(_scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this, &TaskDetailScreen::updateAtBottom);

  rebuild();
  // A task that was not running shows its stored steps; a run resumed from here is followed
  // from the resume on.
  _updateChannel = AgentRuntime::instance().taskUpdates();
  _stepChannel = AgentRuntime::instance().stepsFor(_task.id);
  platform::detach(followTask(_updateChannel), "agent task detail updates");
  platform::detach(followSteps(_stepChannel), "agent task detail steps");
}

TaskDetailScreen::~TaskDetailScreen() {
  // Both followers wake on the closed channels and end without touching the screen.
  if (_stepChannel) _stepChannel->close();
  if (_updateChannel) _updateChannel->close();
}

void TaskDetailScreen::followResumedRun() {
  // The first subscription ended with the earlier run. A run still going hands over its own
  // steps only; one already over hands over every stored step, the shown ones first.
  const bool running = AgentRuntime::instance().isActive(_task.id);
  if (_stepChannel) _stepChannel->close();
  _stepChannel = AgentRuntime::instance().stepsFor(_task.id);
  platform::detach(followSteps(_stepChannel, running ? 0 : _steps.size()), "agent task detail resumed steps");
}

QCoro::Task<> TaskDetailScreen::followSteps(std::shared_ptr<platform::StreamChannel<AgentStep>> steps, qsizetype skip) {
  QPointer<TaskDetailScreen> self(this);
  while (true) {
    std::optional<AgentStep> step;
    try {
      auto next = steps->next();
      step = co_await next;
    } catch (const std::exception& e) {
      qWarning("Agent task detail: the steps stopped - %s", e.what());
      co_return;
    }
    if (!step || !self) co_return;
    if (skip > 0) {
      --skip;
      continue;
    }
    self->receive(std::move(*step));
  }
}

QCoro::Task<> TaskDetailScreen::followTask(std::shared_ptr<platform::StreamChannel<AgentTask>> updates) {
  QPointer<TaskDetailScreen> self(this);
  while (true) {
    std::optional<AgentTask> task;
    try {
      auto next = updates->next();
      task = co_await next;
    } catch (const std::exception&) {
      co_return;
    }
    if (!task || !self) co_return;
    if (task->id != self->_task.id) continue;
    self->_task = std::move(*task);
    self->scheduleRebuild();
    Q_EMIT self->taskChanged();
  }
}

void TaskDetailScreen::receive(AgentStep step) {
  _digest.add(step);
  _steps.append(std::move(step));
  scheduleRebuild();
  Q_EMIT stepsChanged();
}

void TaskDetailScreen::scheduleRebuild() {
  if (_rebuildPending) return;
  _rebuildPending = true;
  // At most one rebuild a frame: steps that arrive faster are shown together.
  const qint64 since = _lastRebuild.isValid() ? _lastRebuild.elapsed() : kFrameMs;
  QTimer::singleShot(int(std::max<qint64>(0, kFrameMs - since)), this, [this]() {
    if (_rebuildPending) rebuild();
  });
}

void TaskDetailScreen::flushForTesting() {
  while (_rebuildPending) rebuild();
}

void TaskDetailScreen::addCards() {
  // A long history is built a batch a frame, so the window answers while it fills.
  const qsizetype last = std::min<qsizetype>(_steps.size(), _shownSteps + kCardsPerFrame);
  for (; _shownSteps < last; ++_shownSteps) {
    QPointer<TaskDetailScreen> self(this);
    auto changed = [self](QWidget* card) {
      QTimer::singleShot(0, self, [self, card]() {
        if (self) self->_column->changed(card);
      });
    };
    if (QWidget* card = makeAgentStepCard(_steps[_shownSteps], _task.skillId, nullptr, changed)) _column->append(card);
  }
}

void TaskDetailScreen::rebuild() {
  _rebuildPending = false;
  _lastRebuild.start();
  addCards();
  if (_shownSteps < _steps.size()) scheduleRebuild();
  rebuildHeader();
  rebuildSections();
  rebuildDone();
  updateAtBottom();
}

void TaskDetailScreen::rebuildHeader() {
  const auto& t = detailTexts();
  const QFontMetrics metrics(_title->font());
  _title->setText(metrics.elidedText(_task.title, Qt::ElideRight, std::max(40, _title->width())));
  _title->setToolTip(_task.title);
  _terminate->setVisible(_task.status == TaskStatus::running);
  _terminate->setToolTip(t.agentDetailTerminate());
  _terminate->setAccessibleName(t.agentDetailTerminate());
  const bool resumable = _task.status == TaskStatus::paused || _task.status == TaskStatus::interrupted;
  _resume->setVisible(resumable);
  _resume->setToolTip(t.agentDetailResume());
  _resume->setAccessibleName(t.agentDetailResume());
  _menu->setToolTip(t.agentDetailMore());
  _menu->setAccessibleName(t.agentDetailMore());

  const QString colour = statusColour(_task.status).name();
  restyle(_statusDot, QStringLiteral("color:%1;").arg(colour));
  _status->setText(statusText(_task.status));
  restyle(_status, QStringLiteral("color:%1;font-weight:600;").arg(colour));
  const bool dark = detailIsDark(this);
  _model->setText(shortModelRef(_task.modelRef));
  restyle(_model, QStringLiteral("background:%1;color:%2;border-radius:8px;padding:1px 8px;")
                      .arg(dark ? QStringLiteral("#3C4458") : QStringLiteral("#DAE2F9"),
                           dark ? QStringLiteral("#DAE2F9") : QStringLiteral("#131C2B")));
  if (_task.startedAt) {
    const QDateTime end = _task.finishedAt ? _task.finishedAt->local : QDateTime::currentDateTime();
    _elapsed->setText(formatDuration(_task.startedAt->local.secsTo(end)));
    _elapsed->show();
  } else {
    _elapsed->hide();
  }
  _turns->setText(t.agentDetailTurns(_digest.turnCount()));
  restyle(_turns, QStringLiteral("background:%1;border-radius:8px;padding:1px 8px;")
                      .arg(dark ? QStringLiteral("#33353A") : QStringLiteral("#E2E2E6")));
  _request->setText(_task.goal.statement);
  auto* tag = _content->findChild<QLabel*>(QStringLiteral("agentDetailRequestTag"));
  tag->setText(t.agentDetailRequest());
  restyle(tag, QStringLiteral("background:%1;color:%2;border-top-left-radius:6px;border-top-right-radius:6px;"
                              "padding:2px 8px;font-weight:700;font-size:11px;")
                   .arg(dark ? QStringLiteral("#1E3A66") : QStringLiteral("#D6E3FF"),
                        dark ? QStringLiteral("#D6E3FF") : QStringLiteral("#0B2E5C")));
  restyle(_content->findChild<QFrame*>(QStringLiteral("agentDetailRequestBox")),
          QStringLiteral("#agentDetailRequestBox{border:1px solid %1;border-radius:6px;}")
              .arg(dark ? QStringLiteral("#44474E") : QStringLiteral("#C4C6D0")));
}

void TaskDetailScreen::rebuildSections() {
  const auto& t = detailTexts();
  // Tools: rebuilt only when one more was used.
  const QStringList& tools = _digest.toolsUsed();
  auto* flow = static_cast<ChipFlowLayout*>(_tools->layout());
  if (flow->count() != (tools.isEmpty() ? 0 : tools.size() + 1)) {
    clearLayout(flow);
    if (!tools.isEmpty()) {
      flow->addWidget(smallTag(t.agentDetailTools(), _tools));
      for (const QString& tool : tools) {
        auto* chip = new QLabel(tool, _tools);
        chip->setObjectName(QStringLiteral("agentDetailToolChip"));
        chip->setTextFormat(Qt::PlainText);
        chip->setStyleSheet(QStringLiteral("border:1px solid palette(mid);border-radius:8px;padding:1px 6px;"));
        flow->addWidget(chip);
      }
    }
  }
  _tools->setVisible(!tools.isEmpty());

  const QList<CriterionStatus>& statuses = _digest.latestStatuses();
  auto* criteria = static_cast<QVBoxLayout*>(_criteria->layout());
  if (_criteriaBuiltFor != _digest.statusesRevision()) {
    _criteriaBuiltFor = _digest.statusesRevision();
    clearLayout(criteria);
    _criteria->setVisible(!statuses.isEmpty());
  }
  if (!statuses.isEmpty() && criteria->count() == 0) {
    const int passed = int(std::count_if(statuses.begin(), statuses.end(), [](const auto& s) { return s.passed; }));
    const int total = int(statuses.size());
    auto* row = new QHBoxLayout;
    auto* progress = new QProgressBar(_criteria);
    progress->setObjectName(QStringLiteral("agentDetailCriteriaBar"));
    progress->setRange(0, total);
    progress->setValue(passed);
    progress->setTextVisible(false);
    progress->setFixedHeight(6);
    const QString colour = passed == total ? QStringLiteral("#2E7D32")
                           : passed > 0    ? QStringLiteral("#1E88E5")
                                           : QStringLiteral("#EF6C00");
    progress->setProperty("barColour", colour);
    progress->setStyleSheet(QStringLiteral("QProgressBar{border:none;background:palette(mid);border-radius:3px;}"
                                           "QProgressBar::chunk{background:%1;border-radius:3px;}")
                                .arg(colour));
    row->addWidget(progress, 1);
    auto* count = new QLabel(t.agentDetailCriteriaCount(passed, total), _criteria);
    count->setObjectName(QStringLiteral("agentDetailCriteriaCount"));
    row->addWidget(count);
    criteria->addLayout(row);
    for (const auto& status : statuses) {
      auto* line = new QLabel(_criteria);
      line->setTextFormat(Qt::PlainText);
      line->setWordWrap(true);
      line->setText((status.passed ? QStringLiteral("✔ ") : QStringLiteral("○ ")) + status.description);
      line->setAlignment((layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignAbsolute |
                         Qt::AlignVCenter);
      line->setStyleSheet(status.passed ? QStringLiteral("color:#2E7D32;") : QString());
      criteria->addWidget(line);
    }
  }

  const auto active = _digest.activeToolName(_task.status);
  _activity->setVisible(active.has_value());
  if (active) {
    _activityText->setText(activityPhaseForTool(*active));
    restyle(_activityText, QStringLiteral("color:palette(highlight);font-weight:600;"));
  }
}

void TaskDetailScreen::rebuildDone() {
  const bool done = _task.status == TaskStatus::done;
  const int key = done ? int(_steps.size()) : -1;
  if (key == _doneBuiltFor) return;
  _doneBuiltFor = key;
  auto* layout = static_cast<QVBoxLayout*>(_done->layout());
  clearLayout(layout);
  _done->setVisible(done);
  if (!done) return;
  const auto& t = detailTexts();

  const QList<AgentSource> sources = agentSourcesFromSteps(_steps);
  if (!sources.isEmpty()) {
    layout->addWidget(smallTag(t.agentDetailSources(), _done));
    for (int i = 0; i < sources.size(); ++i) {
      const AgentSource& source = sources[i];
      const QString text = t.agentDetailSourceLine(i + 1, source.label);
      QLabel* line = nullptr;
      if (source.url) {
        auto* link = new StepLinkLabel(text, *source.url, _done);
        link->setToolTip(*source.url);
        connect(link, &QLabel::linkActivated, this, [this](const QString& target) {
          if (const auto& open = stepCardRendering().openLink) open(this, QUrl(target));
        });
        line = link;
      } else {
        line = new QLabel(_done);
        line->setTextFormat(Qt::PlainText);
        line->setText(text);
      }
      line->setObjectName(QStringLiteral("agentDetailSource"));
      // A numbered list follows the layout's side whatever script a source's name is in.
      line->setAlignment((layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignAbsolute |
                         Qt::AlignVCenter);
      layout->addWidget(line);
    }
  }

  if (const auto& complete = _digest.lastComplete()) {
    auto* actions = new QWidget(_done);
    actions->setObjectName(QStringLiteral("agentDetailResultActions"));
    auto* flow = new ChipFlowLayout(actions, 8);
    const QString summary = complete->summary;
    auto* copy = new QPushButton(QStringLiteral("⧉  ") + t.agentDetailCopy(), actions);
    copy->setObjectName(QStringLiteral("agentDetailCopyResult"));
    connect(copy, &QPushButton::clicked, this, [this, summary]() {
      QApplication::clipboard()->setText(summary);
      say(detailTexts().agentDetailResultCopied());
    });
    flow->addWidget(copy);
    auto* share = new QPushButton(QStringLiteral("⇪  ") + t.agentDetailShare(), actions);
    share->setObjectName(QStringLiteral("agentDetailShareResult"));
    connect(share, &QPushButton::clicked, this, [share, summary]() {
      QApplication::clipboard()->setText(summary);
      showCopiedBubble(share, detailTexts().agentDetailCopied());
    });
    flow->addWidget(share);
    auto* chat = new QPushButton(QStringLiteral("💬  ") + t.agentDetailContinueInChat(), actions);
    chat->setObjectName(QStringLiteral("agentDetailContinueInChat"));
    connect(chat, &QPushButton::clicked, this, &TaskDetailScreen::continueInChat);
    flow->addWidget(chat);
    layout->addWidget(actions);
  }

  if (_task.skillId && taskDetailSeams().followUps) {
    if (QWidget* followUps = taskDetailSeams().followUps(*_task.skillId, _done)) layout->addWidget(followUps);
  }
}

void TaskDetailScreen::updateAtBottom() {
  QScrollBar* bar = _scroll->verticalScrollBar();
  _atBottom = bar->value() >= bar->maximum() - kBottomSlack;
  const bool ended = _task.status == TaskStatus::done || _task.status == TaskStatus::error;
  _jump->setToolTip(detailTexts().agentDetailJumpToResult());
  _jump->setAccessibleName(detailTexts().agentDetailJumpToResult());
  _jump->setVisible(ended && _steps.size() > 3 && !_atBottom);
  if (_jump->isVisible()) {
    placeJumpButton();
    _jump->raise();
  }
}

void TaskDetailScreen::placeJumpButton() {
  const QRect area = _scroll->geometry();
  const int x = layoutDirection() == Qt::RightToLeft ? area.left() + 16 : area.right() - _jump->width() - 16;
  _jump->move(x, area.bottom() - _jump->height() - 16);
}

void TaskDetailScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  rebuildHeader();
  placeJumpButton();
}

void TaskDetailScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) scheduleRebuild();
}

void TaskDetailScreen::showMenu() {
  const auto& t = detailTexts();
  QMenu menu(this);
  // A running or queued task cannot be archived or deleted; the runtime would refuse it.
  const bool busy = _task.status == TaskStatus::running || _task.status == TaskStatus::queued;
  if (taskDetailSeams().scheduleTask) {
    menu.addAction(QStringLiteral("🕒  ") + t.agentDetailScheduleTask(), this, [this]() {
      if (taskDetailSeams().scheduleTask) taskDetailSeams().scheduleTask(this, _task);
    });
  }
  QAction* archive = menu.addAction(t.agentDetailArchive(), this, &TaskDetailScreen::archive);
  archive->setObjectName(QStringLiteral("agentDetailArchive"));
  QAction* remove = menu.addAction(t.agentDetailDelete(), this, &TaskDetailScreen::removeTask);
  remove->setObjectName(QStringLiteral("agentDetailDelete"));
  archive->setEnabled(!busy);
  remove->setEnabled(!busy);
  if (busy) say(t.agentDetailStopFirst());
  menu.exec(_menu->mapToGlobal(QPoint(0, _menu->height())));
}

void TaskDetailScreen::archive() {
  if (_task.status == TaskStatus::running || _task.status == TaskStatus::queued)
    return say(detailTexts().agentDetailStopFirst());
  AgentRuntime::instance().archiveTask(_task.id);
  // The runtime refuses a task that started again meanwhile, without a word: say so and stay.
  if (const auto kept = AgentRuntime::instance().loadTask(_task.id); kept && !kept->archived)
    return say(detailTexts().agentDetailStopFirst());
  Navigator::of(this).pop();
}

void TaskDetailScreen::removeTask() {
  if (_task.status == TaskStatus::running || _task.status == TaskStatus::queued)
    return say(detailTexts().agentDetailStopFirst());
  // The card's question, naming the task; asked without a nested event loop, so the screen
  // may close while it is open.
  platform::detach(
      [](QPointer<TaskDetailScreen> self, QString taskId) -> QCoro::Task<> {
        auto asking = confirmTaskDelete(self, std::move(taskId));
        const bool gone = co_await std::move(asking);
        if (gone && self) Navigator::of(self).pop();
      }(this, _task.id),
      "task delete");
}

void TaskDetailScreen::continueInChat() {
  const auto& complete = _digest.lastComplete();
  if (!complete) return;
  QString chatId;
  try {
    chatId = AgentChatHandoff::sendToChat(complete->summary, _task.chatId, _task.goal.statement, _task.modelRef);
  } catch (const std::exception& e) {
    qWarning("Agent task detail: continue in chat failed - %s", e.what());
    return say(detailTexts().agentDetailHandoffFailed());
  }
  AgentChatHandoff::instance().setPendingOpenChatUuid(chatId);
  leaveToMainChat();
}

void TaskDetailScreen::leaveToMainChat() {
  // Down to the main chat screen: every screen dialog this page sits in closes, and the root
  // navigator goes back to its first page.
  QList<QPointer<QDialog>> dialogs;
  for (QWidget* w = parentWidget(); w; w = w->parentWidget())
    if (auto* dialog = qobject_cast<QDialog*>(w)) dialogs.append(dialog);
  if (Navigator* root = Navigator::rootNavigator())
    while (root->pop()) {
    }
  for (const auto& dialog : dialogs)
    if (dialog) dialog->reject();
}

void TaskDetailScreen::say(const QString& text) { showSnackBarIfPossible(this, SnackBar{text, 4000, {}, {}}); }

QCoro::Task<> openTaskDetail(QWidget* context, QString taskId) {
  std::optional<AgentTask> task;
  try {
    task = AgentRuntime::instance().loadTask(taskId);
  } catch (const std::exception& e) {
    // A record that cannot be read stays as stored; there is nothing to show.
    qWarning("Agent task detail: task %s cannot be read - %s", qUtf8Printable(taskId), e.what());
  }
  if (!task) {
    showSnackBarIfPossible(context, SnackBar{detailTexts().agentDetailNotFound(), 4000, {}, {}});
    co_return;
  }
  AgentTask shown = *task;
  SurfaceBuilder builder = [shown](QDialog*) -> QWidget* { return new TaskDetailScreen(shown); };
  auto pushed = Navigator::of(context).push(std::move(builder));
  co_await std::move(pushed);
}

}  // namespace corvelle::app
