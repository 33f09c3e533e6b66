/*
 * Lets the user write, edit, send and delete prompts that are to go out at a set time. The sheet
 * keeps no copy of the schedule: it draws its cards from ScheduledPromptManager, and after a
 * change made here goes to the manager it rebuilds them. The dialog only gathers input, and the
 * sheet reads it on acceptance and decides between storing a new prompt and updating an existing
 * one. Clicking a pending card hands its text to the caller's send action and closes the sheet,
 * while its menu leads to editing or deleting. Questions, menus and dialogs open without blocking,
 * so their results arrive later in callbacks or a coroutine.
 */
#include "schedules/ui/scheduled_prompts_sheet.h"
#include "schedules/ui/schedule_widgets.h"

#include "l10n/gen/app_localizations.h"
#include "platform/detach.h"
#include "schedules/scheduled_prompt_manager.h"
#include "widgets/chip_flow_layout.h"
#include "widgets/delete_question.h"
#include "widgets/start_aligned_labels.h"

#include <QCheckBox>
#include <QContextMenuEvent>
#include <QDateEdit>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QTimeEdit>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {

// The order matters: the dialog makes one chip per entry in this order, and update() and
// patternChip() pair _chips[i] with kPatterns[i] by index alone.
const RecurrencePattern kPatterns[] = {RecurrencePattern::Daily, RecurrencePattern::Weekly, RecurrencePattern::Biweekly,
                                       RecurrencePattern::Monthly};

// The manager's clock, so the sheet and the store agree on what is ahead.
QDateTime currentTime() { return ScheduledPromptManager::currentTime(); }

using schedule_ui::markChip;
using schedule_ui::plainLabel;

}  // namespace

// Picks the largest unit that fits and drops the remainder, each unit being divided from the one
// before. For example, 5400 seconds are 90 minutes, which gives 1 hour, and 13 days give 1 week. A
// time equal to `now` counts as less than a minute, not as overdue.
QString scheduledPromptTimeUntil(const QDateTime& time, const QDateTime& now) {
  const auto& l10n = AppLocalizations::current();
  const qint64 seconds = now.secsTo(time);
  if (seconds < 0) return l10n.schedPromptsOverdue();
  const qint64 minutes = seconds / 60;
  if (minutes < 1) return l10n.schedPromptsLessThanMinute();
  if (minutes < 60) return l10n.schedPromptsMinutes(static_cast<int>(minutes));
  const qint64 hours = minutes / 60;
  if (hours < 24) return l10n.schedPromptsHours(static_cast<int>(hours));
  const qint64 days = hours / 24;
  if (days < 7) return l10n.schedPromptsDays(static_cast<int>(days));
  // The week count is capped at 100000 while still 64-bit, so the cast to int cannot overflow for
  // a time in the very far future.
  return l10n.schedPromptsWeeks(static_cast<int>(std::min<qint64>(days / 7, 100000)));
}

// Names the pattern for both the dialog's chips and the cards. A recurring prompt without a
// pattern gets the general recurring label.
QString scheduledPromptPatternLabel(std::optional<RecurrencePattern> pattern) {
  const auto& l10n = AppLocalizations::current();
  if (!pattern) return l10n.schedPromptsRecurringLabel();
  switch (*pattern) {
    case RecurrencePattern::Daily:
      return l10n.schedPromptsDaily();
    case RecurrencePattern::Weekly:
      return l10n.schedPromptsWeekly();
    case RecurrencePattern::Biweekly:
      return l10n.schedPromptsBiweekly();
    case RecurrencePattern::Monthly:
      return l10n.schedPromptsMonthly();
  }
  // Reached only when the value is none of the four enumerators, since each case above returns.
  return l10n.schedPromptsRecurringLabel();
}

// ---- the dialog ----

SchedulePromptDialog::SchedulePromptDialog(const std::optional<ScheduledPrompt>& editing, const QDateTime& now,
                                           QWidget* parent)
    : QDialog(parent) {
  const auto& l10n = AppLocalizations::current();
  setObjectName(QStringLiteral("schedulePromptDialog"));
  const QString heading = editing ? l10n.schedPromptsEditTitle() : l10n.schedPromptsNewTitle();
  setWindowTitle(heading);
  setMinimumWidth(420);
  auto* column = new QVBoxLayout(this);
  column->addWidget(plainLabel(heading, this, "titleLarge"));

  column->addWidget(plainLabel(l10n.schedPromptsPromptLabel(), this, "labelLarge"));
  _prompt = new QPlainTextEdit(this);
  _prompt->setObjectName(QStringLiteral("schedulePromptText"));
  _prompt->setPlaceholderText(l10n.schedPromptsPromptHint());
  // Tab moves on to the title field instead of putting a tab character into the prompt.
  _prompt->setTabChangesFocus(true);
  const int line = _prompt->fontMetrics().lineSpacing();
  // Room for three lines of text in the current font plus 16 pixels; with a line spacing of 17
  // that is 67 pixels. Longer prompts scroll inside the field.
  _prompt->setFixedHeight(line * 3 + 16);
  column->addWidget(_prompt);

  column->addWidget(plainLabel(l10n.schedPromptsTitleLabel(), this, "labelLarge"));
  _title = new QLineEdit(this);
  _title->setObjectName(QStringLiteral("schedulePromptTitle"));
  _title->setPlaceholderText(l10n.schedPromptsTitleHint());
  _title->setMaxLength(200);
  column->addWidget(_title);

  // A new prompt starts one hour ahead. Date and time both come from this one value, so opening
  // the dialog at 23:30 proposes 00:30 on the following day. A stored time is turned into local
  // time because the two fields, and result() after them, work in local time.
  const QDateTime start = editing ? editing->scheduledTime.toLocalTime() : now.addSecs(3600);
  auto* when = new QHBoxLayout();
  _date = new QDateEdit(start.date(), this);
  _date->setObjectName(QStringLiteral("schedulePromptDate"));
  _date->setCalendarPopup(true);
  _date->setDisplayFormat(QStringLiteral("MMM d, yyyy"));
  // The editor clamps its date to this range, so the lower end reaches back to the prompt's own
  // date when that has passed. Editing on May 10 a prompt set for May 3 allows dates from May 3;
  // with today as the lower end, the field would move to May 10 by itself.
  _date->setDateRange(std::min(now.date(), start.date()), now.date().addDays(365));
  _date->setFocusPolicy(Qt::StrongFocus);
  // Seconds are dropped because the field doesn't show them: 15:20:45 starts as 15:20:00.
  _time = new QTimeEdit(QTime(start.time().hour(), start.time().minute()), this);
  _time->setObjectName(QStringLiteral("schedulePromptTime"));
  _time->setDisplayFormat(locale().timeFormat(QLocale::ShortFormat));
  _time->setFocusPolicy(Qt::StrongFocus);
  when->addWidget(_date, 1);
  when->addWidget(_time, 1);
  column->addLayout(when);

  _recurring = new QCheckBox(l10n.schedPromptsRecurringSwitch(), this);
  _recurring->setObjectName(QStringLiteral("schedulePromptRecurring"));
  column->addWidget(_recurring);
  auto* subtitle = plainLabel(l10n.schedPromptsRecurringSubtitle(), this, "bodySmall");
  subtitle->setForegroundRole(QPalette::PlaceholderText);
  column->addWidget(subtitle);

  _chipRow = new QWidget(this);
  auto* chips = new ChipFlowLayout(_chipRow, 6);
  for (RecurrencePattern p : kPatterns) {
    auto* chip = new QPushButton(scheduledPromptPatternLabel(p), _chipRow);
    chip->setObjectName(QStringLiteral("schedulePromptPattern_") + recurrencePatternName(p));
    chip->setCheckable(true);
    chip->setProperty("chip", true);
    // Listens to clicked rather than toggled, as update() sets the chips' checked state through
    // markChip() and that emits toggled but not clicked. Clicking the chosen chip again unchecks
    // it and leaves no pattern; clicking another one replaces the pattern, and update() then
    // unchecks the former chip.
    connect(chip, &QPushButton::clicked, this, [this, p](bool on) {
      _pattern = on ? std::optional<RecurrencePattern>(p) : std::nullopt;
      update();
    });
    chips->addWidget(chip);
    _chips << chip;
  }
  column->addWidget(_chipRow);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  auto* cancel = new QPushButton(l10n.columnCancel(), this);
  cancel->setObjectName(QStringLiteral("schedulePromptCancel"));
  _submit = new QPushButton(editing ? l10n.schedPromptsUpdate() : l10n.schedPromptsSchedule(), this);
  _submit->setObjectName(QStringLiteral("schedulePromptSubmit"));
  _submit->setProperty("emphasis", QStringLiteral("primary"));
  _submit->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addWidget(_submit);
  column->addLayout(buttons);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(_submit, &QPushButton::clicked, this, &QDialog::accept);

  // The pattern is taken over even when the prompt doesn't recur. The chips are hidden then, and
  // result() leaves the pattern out unless the switch is on.
  if (editing) {
    _prompt->setPlainText(editing->prompt);
    _title->setText(editing->title);
    _recurring->setChecked(editing->recurring);
    _pattern = editing->recurrencePattern;
  }
  // Connected after the fields are filled, so loading a prompt doesn't run these handlers. A
  // recurring prompt stored without a pattern therefore opens with no chip selected instead of
  // being given Daily. The update() call below sets the first state of the button and chips in
  // their place.
  connect(_prompt, &QPlainTextEdit::textChanged, this, &SchedulePromptDialog::update);
  connect(_recurring, &QCheckBox::toggled, this, [this](bool on) {
    // Switching recurrence on picks Daily only when nothing was chosen before; switching it off
    // and on again keeps the earlier choice.
    if (on && !_pattern) _pattern = RecurrencePattern::Daily;
    update();
  });
  update();
  alignLabelsToStart(this);
  _prompt->setFocus();
}

// Finds the chip by its position in kPatterns; null when the pattern isn't in that table.
QPushButton* SchedulePromptDialog::patternChip(RecurrencePattern pattern) const {
  for (int i = 0; i < _chips.size(); ++i)
    if (kPatterns[i] == pattern) return _chips[i];
  return nullptr;
}

// Brings the submit button, the chip row and the chips in line with the fields and _pattern; every
// handler that changes one of these ends here. It takes the place of QWidget::update() for calls
// through this class, so it doesn't ask for a repaint itself.
void SchedulePromptDialog::update() {
  // Tests the trimmed text, the same form result() returns, so a prompt of spaces and line breaks
  // alone can't be submitted.
  _submit->setEnabled(!_prompt->toPlainText().trimmed().isEmpty());
  _chipRow->setVisible(_recurring->isChecked());
  // An empty _pattern equals none of the entries, which turns all chips off.
  for (int i = 0; i < _chips.size(); ++i) markChip(_chips[i], _pattern == kPatterns[i]);
}

// Reads the fields as they stand, so it must be called while the dialog exists. It replaces
// QDialog::result(), which returns the accept or reject code. A blank title is left unset rather
// than passed as an empty string, so the caller can tell that none was given.
SchedulePromptDialog::Result SchedulePromptDialog::result() const {
  Result r;
  r.prompt = _prompt->toPlainText().trimmed();
  const QString title = _title->text().trimmed();
  if (!title.isEmpty()) r.title = title;
  // Built in local time to the full minute, matching how the constructor split the starting value.
  r.scheduledTime = QDateTime(_date->date(), QTime(_time->time().hour(), _time->time().minute()));
  r.recurring = _recurring->isChecked();
  // The pattern goes along only with the switch on, even though the dialog still remembers one
  // while the chips are hidden.
  if (r.recurring) r.recurrencePattern = _pattern;
  return r;
}

// ---- the sheet ----

ScheduledPromptsSheet::ScheduledPromptsSheet(SendAction send, QWidget* parent)
    : QDialog(parent), _send(std::move(send)) {
  const auto& l10n = AppLocalizations::current();
  setObjectName(QStringLiteral("scheduledPromptsSheet"));
  setWindowTitle(l10n.schedPromptsSheetTitle());
  auto* column = new QVBoxLayout(this);
  auto* header = new QHBoxLayout();
  header->addWidget(plainLabel(l10n.schedPromptsSheetTitle(), this, "titleLarge"), 1);
  auto* add = new QPushButton(l10n.schedPromptsAdd(), this);
  add->setObjectName(QStringLiteral("scheduledPromptsAdd"));
  add->setToolTip(l10n.schedPromptsAddTooltip());
  connect(add, &QPushButton::clicked, this, [this]() { openScheduleDialog(std::nullopt); });
  header->addWidget(add);
  column->addLayout(header);
  auto* rule = new QFrame(this);
  rule->setFrameShape(QFrame::HLine);
  column->addWidget(rule);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(scroll);
  // rebuild() adds and removes entries in this layout only, so the header and rule stay in place.
  // It must exist before the first rebuild() below.
  _content = new QVBoxLayout(body);
  scroll->setWidget(body);
  column->addWidget(scroll, 1);
  setMinimumWidth(440);
  rebuild();
}

// Empties the list and fills it again from the manager, so a change has to reach the manager
// before this is called.
void ScheduledPromptsSheet::rebuild() {
  // takeAt() hands over the layout item but not its widget, so both are released here. Widgets go
  // through deleteLater(), which keeps them alive until control is back in the event loop, in case
  // one of them is still handling an event. Only direct widgets are released: a layout added
  // straight to _content would leave its widgets behind.
  while (QLayoutItem* item = _content->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  const auto& l10n = AppLocalizations::current();
  QWidget* body = _content->parentWidget();
  const auto pending = ScheduledPromptManager::pendingPrompts();
  const auto completed = ScheduledPromptManager::completedPrompts();
  if (pending.isEmpty() && completed.isEmpty()) {
    auto* empty = plainLabel(l10n.schedPromptsEmpty(), body, "titleMedium");
    empty->setObjectName(QStringLiteral("scheduledPromptsEmpty"));
    empty->setAlignment(Qt::AlignCenter);
    auto* hint = plainLabel(l10n.schedPromptsEmptyHint(), body, "bodyMedium");
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    hint->setForegroundRole(QPalette::PlaceholderText);
    auto* start = new QPushButton(l10n.schedPromptsEmptyButton(), body);
    start->setObjectName(QStringLiteral("scheduledPromptsEmptyAdd"));
    start->setProperty("emphasis", QStringLiteral("primary"));
    connect(start, &QPushButton::clicked, this, [this]() { openScheduleDialog(std::nullopt); });
    _content->addStretch();
    _content->addWidget(empty);
    _content->addWidget(hint);
    _content->addWidget(start, 0, Qt::AlignHCenter);
    _content->addStretch();
    return;
  }
  // The heading's parts sit in a widget of their own instead of a bare layout, so that the
  // clearing loop above removes them together. The badge takes its object name from the row's, as
  // in scheduledPromptsUpcomingBadge.
  const auto section = [this, body](const QString& title, qsizetype count, const char* name) {
    auto* row = new QWidget(body);
    row->setObjectName(QString::fromLatin1(name));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 8, 0, 4);
    layout->addWidget(plainLabel(title, row, "titleSmall"));
    auto* badge = plainLabel(QLocale().toString(count), row, "labelSmall");
    badge->setObjectName(QString::fromLatin1(name) + QStringLiteral("Badge"));
    badge->setProperty("badge", true);
    layout->addWidget(badge);
    layout->addStretch();
    _content->addWidget(row);
  };
  if (!pending.isEmpty()) {
    section(l10n.schedPromptsUpcoming(), pending.size(), "scheduledPromptsUpcoming");
    for (const auto& p : pending) _content->addWidget(promptCard(p, true));
  }
  if (!completed.isEmpty()) {
    if (!pending.isEmpty()) _content->addSpacing(12);
    section(l10n.schedPromptsCompleted(), completed.size(), "scheduledPromptsCompleted");
    // Only the first kCompletedShown entries get a card, while the badge above counts all of them.
    for (const auto& p : completed.mid(0, kCompletedShown)) _content->addWidget(promptCard(p, false));
    // The clear button appears only when some completed prompts are left out of the list; with
    // exactly kCompletedShown of them it isn't offered.
    if (completed.size() > kCompletedShown) {
      auto* clear = new QPushButton(l10n.schedPromptsClearCompleted(), body);
      clear->setObjectName(QStringLiteral("scheduledPromptsClear"));
      clear->setFlat(true);
      connect(clear, &QPushButton::clicked, this, &ScheduledPromptsSheet::askClearCompleted);
      _content->addWidget(clear, 0, Qt::AlignLeft);
    }
  }
  _content->addStretch();
  alignLabelsToStart(this);
}

// Builds one row. The promptId and pending properties are what eventFilter() later reads to learn
// which prompt an event is for. Completed cards get no menu, focus or event filter, so they only
// display.
QWidget* ScheduledPromptsSheet::promptCard(const ScheduledPrompt& prompt, bool pending) {
  QWidget* body = _content->parentWidget();
  auto* card = new QFrame(body);
  card->setObjectName(QStringLiteral("scheduledPromptCard_") + prompt.id);
  card->setProperty("card", true);
  card->setProperty("promptId", prompt.id);
  card->setProperty("pending", pending);
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(10, 8, 10, 8);

  // The clock time over its AM/PM marker.
  const QStringList time = prompt.formattedTime().split(QLatin1Char(' '));
  auto* badge = new QWidget(card);
  badge->setFixedSize(56, 48);
  auto* badgeColumn = new QVBoxLayout(badge);
  badgeColumn->setContentsMargins(0, 0, 0, 0);
  badgeColumn->setSpacing(0);
  auto* clock = plainLabel(time.value(0), badge);
  clock->setStyleSheet(QStringLiteral("font-weight:700;"));
  clock->setAlignment(Qt::AlignCenter);
  // value() returns an empty string past the end of the list, so a time without a space is fine:
  // "9:05 PM" gives "9:05" over "PM", while "21:05" leaves the marker blank.
  auto* marker = plainLabel(time.value(1), badge, "labelSmall");
  marker->setAlignment(Qt::AlignCenter);
  badgeColumn->addWidget(clock);
  badgeColumn->addWidget(marker);
  row->addWidget(badge);

  auto* text = new QVBoxLayout();
  // Created empty first, because the label's own font metrics are needed to shorten the title to
  // 300 pixels. The tooltip carries up to 500 characters of the full title.
  auto* title = plainLabel(QString(), card, "titleSmall");
  title->setObjectName(QStringLiteral("scheduledPromptCardTitle"));
  title->setText(title->fontMetrics().elidedText(prompt.title, Qt::ElideRight, 300));
  title->setToolTip(prompt.title.left(500));
  if (!pending) {
    QFont struck = title->font();
    struck.setStrikeOut(true);
    title->setFont(struck);
    title->setForegroundRole(QPalette::PlaceholderText);
  }
  text->addWidget(title);
  QStringList details{prompt.formattedDate()};
  if (prompt.recurring) details << scheduledPromptPatternLabel(prompt.recurrencePattern);
  auto* line = new QHBoxLayout();
  auto* detail = plainLabel(details.join(QStringLiteral(" · ")), card, "bodySmall");
  detail->setObjectName(QStringLiteral("scheduledPromptCardDetail"));
  detail->setForegroundRole(QPalette::PlaceholderText);
  line->addWidget(detail, 1);
  if (pending) {
    // Worked out once when the card is built, so the text stays as it is until the next rebuild().
    auto* until = plainLabel(scheduledPromptTimeUntil(prompt.scheduledTime, currentTime()), card, "bodySmall");
    until->setObjectName(QStringLiteral("scheduledPromptCardUntil"));
    line->addWidget(until);
  }
  text->addLayout(line);
  row->addLayout(text, 1);

  if (pending) {
    auto* more = new QToolButton(card);
    more->setObjectName(QStringLiteral("scheduledPromptCardMenu"));
    more->setText(QStringLiteral("⋮"));
    more->setToolTip(AppLocalizations::current().schedPromptsMoreActions());
    more->setAccessibleName(AppLocalizations::current().schedPromptsMoreActions());
    more->setAutoRaise(true);
    // The prompt is captured by value, as the reference passed in may not outlive this call. The
    // button's lower left corner is translated to card coordinates because showCardMenu() expects
    // a point within the card.
    connect(more, &QToolButton::clicked, this,
            [this, prompt, card, more]() { showCardMenu(prompt, card, more->mapTo(card, more->rect().bottomLeft())); });
    row->addWidget(more);
    // Without a focus policy the card would get no key presses, and the keys handled in
    // eventFilter() would do nothing.
    card->setFocusPolicy(Qt::StrongFocus);
    card->setCursor(Qt::PointingHandCursor);
    card->setToolTip(prompt.prompt.left(500));
    card->installEventFilter(this);
  }
  return card;
}

// Handles mouse, context menu and keys for the pending cards. Returning true ends the event here;
// anything not handled goes on to QDialog's filter and then to the card itself.
bool ScheduledPromptsSheet::eventFilter(QObject* watched, QEvent* event) {
  auto* card = qobject_cast<QWidget*>(watched);
  if (!card || !card->property("pending").toBool()) return QDialog::eventFilter(watched, event);
  const QString id = card->property("promptId").toString();
  std::optional<ScheduledPrompt> prompt;
  // Looked up anew by id for each event, so the action uses the text the manager holds now. If the
  // prompt is no longer there, the event is passed on and nothing is sent.
  for (const auto& p : ScheduledPromptManager::allPrompts())
    if (p.id == id) prompt = p;
  if (!prompt) return QDialog::eventFilter(watched, event);
  const auto sendNow = [this, text = prompt->prompt]() {
    // Sent at once; the prompt itself stays scheduled.
    if (_send) _send(text);
    accept();
  };
  switch (event->type()) {
    case QEvent::MouseButtonRelease:
      // Only the left button sends. A right-button release falls through, as the menu is opened by
      // the separate ContextMenu event.
      if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        sendNow();
        return true;
      }
      break;
    case QEvent::ContextMenu:
      showCardMenu(*prompt, card, static_cast<QContextMenuEvent*>(event)->pos());
      return true;
    case QEvent::KeyPress: {
      const int key = static_cast<QKeyEvent*>(event)->key();
      if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
        sendNow();
        return true;
      }
      if (key == Qt::Key_Menu) {
        // The key brings no pointer position, so the menu opens at the middle of the card: (200,
        // 32) on a card of 400 by 64.
        showCardMenu(*prompt, card, QPoint(card->width() / 2, card->height() / 2));
        return true;
      }
      if (key == Qt::Key_Delete) {
        askDelete(*prompt);
        return true;
      }
      break;
    }
    default:
      break;
  }
  return QDialog::eventFilter(watched, event);
}

// `at` is in the card's coordinates. popup() returns at once, so the menu lives on the heap and
// deletes itself on closing, and both actions hold their own copy of the prompt.
void ScheduledPromptsSheet::showCardMenu(const ScheduledPrompt& prompt, QWidget* card, const QPoint& at) {
  const auto& l10n = AppLocalizations::current();
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("scheduledPromptMenu"));
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QAction* edit = menu->addAction(l10n.schedPromptsEdit());
  edit->setObjectName(QStringLiteral("scheduledPromptEdit"));
  QAction* remove = menu->addAction(l10n.schedPromptsDelete());
  remove->setObjectName(QStringLiteral("scheduledPromptDelete"));
  connect(edit, &QAction::triggered, this, [this, prompt]() { openScheduleDialog(prompt); });
  connect(remove, &QAction::triggered, this, [this, prompt]() { askDelete(prompt); });
  menu->popup(card->mapToGlobal(at));
}

// Returns before the question is answered; the deletion happens later in the coroutine, and only
// on a yes.
void ScheduledPromptsSheet::askDelete(const ScheduledPrompt& prompt) {
  const auto& l10n = AppLocalizations::current();
  QPointer<ScheduledPromptsSheet> self(this);
  DeleteQuestion question{l10n.schedPromptsDeleteTitle(),
                          prompt.title,
                          l10n.schedPromptsDeleteBody(),
                          l10n.columnCancel(),
                          l10n.schedPromptsDelete(),
                          QStringLiteral("scheduledPromptDeleteQuestion"),
                          QStringLiteral("scheduledPromptDelete")};
  // The lambda captures nothing and gets its values as parameters, since a coroutine keeps copies
  // of its parameters but not of the lambda's captures. The lambda object is gone after this
  // statement, while the coroutine may still be waiting for the answer.
  platform::detach(
      [](QPointer<ScheduledPromptsSheet> self, DeleteQuestion question, QString id) -> QCoro::Task<> {
        const bool yes = co_await askDeleteQuestion(self, std::move(question));
        // The sheet may have been destroyed while the question was open. The QPointer is then
        // null, and the prompt is left as it was.
        if (!yes || !self) co_return;
        ScheduledPromptManager::cancelPrompt(id);
        self->rebuild();
      }(self, std::move(question), prompt.id),
      "scheduled prompt delete");
}

// Asks first, then removes the completed prompts, including those beyond the cards shown.
void ScheduledPromptsSheet::askClearCompleted() {
  const auto& l10n = AppLocalizations::current();
  auto* box = new QMessageBox(QMessageBox::Question, l10n.schedPromptsClearTitle(), l10n.schedPromptsClearBody(),
                              QMessageBox::NoButton, this);
  box->setObjectName(QStringLiteral("scheduledPromptsClearQuestion"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  auto* cancel = box->addButton(l10n.columnCancel(), QMessageBox::RejectRole);
  cancel->setObjectName(QStringLiteral("scheduledPromptsClearCancel"));
  auto* clear = box->addButton(l10n.schedPromptsClear(), QMessageBox::DestructiveRole);
  clear->setObjectName(QStringLiteral("scheduledPromptsClearConfirm"));
  // Cancel is both the default and the Escape button, so neither Enter on opening nor Escape
  // clears anything.
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  QPointer<ScheduledPromptsSheet> self(this);
  connect(box, &QMessageBox::finished, this, [self, box, clear]() {
    // The clicked button is compared, because with buttons added by hand the number that
    // finished() carries isn't a standard button code.
    if (!self || box->clickedButton() != clear) return;
    ScheduledPromptManager::clearCompletedPrompts();
    self->rebuild();
  });
  box->open();
}

// Opens the dialog for a new prompt when `editing` is empty, otherwise for that one. Cancelling
// stores nothing, as only accepted is connected. The dialog deletes itself on closing, so the
// returned pointer holds only while it is open.
SchedulePromptDialog* ScheduledPromptsSheet::openScheduleDialog(const std::optional<ScheduledPrompt>& editing) {
  auto* dialog = new SchedulePromptDialog(editing, currentTime(), this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<ScheduledPromptsSheet> self(this);
  // Only the id is kept from the edited prompt; its presence later decides between updating and
  // creating.
  const std::optional<QString> id = editing ? std::optional<QString>(editing->id) : std::nullopt;
  connect(dialog, &QDialog::accepted, this, [self, dialog, id]() {
    // The dialog is hidden by now but not yet deleted, so its fields can still be read.
    const auto r = dialog->result();
    if (id) {
      ScheduledPromptChanges changes;
      changes.prompt = r.prompt;
      // An emptied title keeps the old one.
      if (r.title) changes.title = r.title;
      changes.scheduledTime = r.scheduledTime;
      changes.recurring = r.recurring;
      // With recurrence switched off there is no pattern in the result, so the update carries
      // recurring as false and leaves the pattern field of the changes unset.
      if (r.recurrencePattern) changes.recurrencePattern = r.recurrencePattern;
      ScheduledPromptManager::updatePrompt(*id, changes);
    } else {
      // A time already past stores nothing.
      ScheduledPromptManager::schedulePrompt(r.prompt, r.scheduledTime, r.title, r.recurring, r.recurrencePattern);
    }
    if (self) self->rebuild();
  });
  dialog->open();
  return dialog;
}

// Makes the sheet a child of the window holding `context`, or a window without a parent when
// `context` is null. open() doesn't wait, and the sheet deletes itself on closing, so a caller
// that keeps the returned pointer should hold it in a QPointer.
ScheduledPromptsSheet* showScheduledPromptsSheet(QWidget* context, ScheduledPromptsSheet::SendAction send) {
  auto* sheet = new ScheduledPromptsSheet(std::move(send), context ? context->window() : nullptr);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  // Takes 60 percent of the height the screen leaves free, rounded down: 1055 pixels give 633.
  // Without a screen the sheet keeps its own size.
  if (QScreen* screen = sheet->screen()) sheet->resize(520, static_cast<int>(screen->availableSize().height() * 0.6));
  sheet->open();
  return sheet;
}

}  // namespace corvelle::app
