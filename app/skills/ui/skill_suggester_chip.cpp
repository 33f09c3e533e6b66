/*
 * Turns what the suggester publishes into a one-line chip and, on a tap, into an agent task. The
 * composer hooks feed settled text and clipboard text to the shared suggester; its published
 * signal reaches the chip, which keeps the value in _current and redraws itself from it in
 * refresh(). Launching and dismissing both clear _current before calling out, so a second tap
 * finds nothing to act on. The launch is a detached coroutine that holds its widget by QPointer,
 * since the widget may be destroyed while it waits. The send path goes round the chip and starts
 * the same coroutine.
 */
#include "skills/ui/skill_suggester_chip.h"

#include "agents/agent_runtime.h"
#include "agents/model/agent_model_ref.h"
#include "agents/tools/agent_tool_registry.h"
#include "agents/ui/task_detail_screen.h"
#include "conversation/ui/chat_column.h"
#include "l10n/gen/app_localizations.h"
#include "platform/detach.h"
#include "skills/skill_registry.h"
#include "skills/skill_runner.h"
#include "telemetry/firebase_analytics_manager.h"
#include "widgets/desktop_surfaces.h"
#include "widgets/drawn_icon.h"

#include <QContextMenuEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>

#include <stdexcept>

namespace corvelle::app {

namespace {

// The chip's icons, drawn in the primary colour: bookmark-add, alarm-add, reply, and a bolt
// for any other name.
QPixmap chipIcon(const QString& name, const QColor& color, int size, qreal dpr) {
  // The bitmap holds real pixels while the painter works in logical ones: size 18 at a ratio of 2
  // gives 36 by 36 pixels that are drawn on as 18 by 18.
  QPixmap pixmap(QSize(size, size) * dpr);
  pixmap.setDevicePixelRatio(dpr);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // The shapes below are laid out on a 24 by 24 grid. At size 18 the factor is 0.75, so the 2.0
  // pen comes out 1.5 logical pixels wide.
  p.scale(size / 24.0, size / 24.0);
  QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  if (name == QLatin1String("bookmark_add")) {
    QPainterPath ribbon;
    ribbon.moveTo(6, 3);
    ribbon.lineTo(14, 3);
    ribbon.moveTo(6, 3);
    ribbon.lineTo(6, 21);
    ribbon.lineTo(12, 17);
    ribbon.lineTo(18, 21);
    ribbon.lineTo(18, 12);
    p.drawPath(ribbon);
    p.drawLine(QPointF(19, 2), QPointF(19, 8));
    p.drawLine(QPointF(16, 5), QPointF(22, 5));
  } else if (name == QLatin1String("alarm_add")) {
    p.drawEllipse(QPointF(12, 13), 8, 8);
    p.drawLine(QPointF(12, 9.5), QPointF(12, 16.5));
    p.drawLine(QPointF(8.5, 13), QPointF(15.5, 13));
    p.drawLine(QPointF(3, 5), QPointF(6, 2.5));
    p.drawLine(QPointF(21, 5), QPointF(18, 2.5));
  } else if (name == QLatin1String("reply")) {
    QPainterPath arrow;
    arrow.moveTo(9, 5);
    arrow.lineTo(3, 11);
    arrow.lineTo(9, 17);
    arrow.moveTo(3, 11);
    arrow.cubicTo(12, 11, 19, 12, 21, 20);
    p.drawPath(arrow);
  } else {
    QPainterPath bolt;
    bolt.moveTo(13, 2);
    bolt.lineTo(4, 14);
    bolt.lineTo(11, 14);
    bolt.lineTo(10, 22);
    bolt.lineTo(20, 9);
    bolt.lineTo(13, 9);
    bolt.closeSubpath();
    // Only the bolt is filled; the other shapes are drawn with no brush and stay outlines.
    p.setBrush(color);
    p.drawPath(bolt);
  }
  return pixmap;
}

QPixmap closeIcon(const QColor& color, int size, qreal dpr) {
  QPixmap pixmap(QSize(size, size) * dpr);
  pixmap.setDevicePixelRatio(dpr);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap));
  // The margin grows with the size: at 14 it is 3.92, so the strokes of the cross run from 3.92 to
  // 10.08.
  const qreal m = size * 0.28;
  p.drawLine(QPointF(m, m), QPointF(size - m, size - m));
  p.drawLine(QPointF(size - m, m), QPointF(m, size - m));
  return pixmap;
}

// The label a person reads, in their language; the table's label for a skill it does not know.
QString shownLabel(const Suggestion& s) {
  const auto& l = AppLocalizations::current();
  if (s.skillId == QLatin1String("quick-capture")) return l.skillSuggesterQuickCapture();
  if (s.skillId == QLatin1String("inbox-reply-draft")) return l.skillSuggesterInboxReplyDraft();
  if (s.skillId == QLatin1String("smart-reminder")) return l.skillSuggesterSmartReminder();
  if (s.skillId == QLatin1String("llm-wiki")) return l.skillSuggesterBuildWiki();
  return s.label;
}

// Gives the enumerator's own name, untranslated, for the message about a tier too low. The switch
// has no default, so a compiler that checks enum switches can point out a tier added later.
QString tierName(AgentModelTier tier) {
  switch (tier) {
    case AgentModelTier::notSupported:
      return QStringLiteral("notSupported");
    case AgentModelTier::skillCapable:
      return QStringLiteral("skillCapable");
    case AgentModelTier::agentCapable:
      return QStringLiteral("agentCapable");
  }
  return QString();
}

void notify(const QPointer<QWidget>& context, const QString& text) {
  // The launch calls this after it has waited, when the widget may already be gone; the message is
  // then dropped.
  if (!context) return;
  if (QWidget* focused = context->window()->focusWidget()) focused->clearFocus();
  showSnackBarIfPossible(context, SnackBar{text, 4000, QString(), {}});
}

}  // namespace

// The suggester is kept by reference and must outlive the chip.
SkillSuggesterChip::SkillSuggesterChip(SkillSuggester& suggester, Launch onLaunch, QWidget* parent)
    : ComposerChipSlot(parent), _suggester(suggester), _onLaunch(std::move(onLaunch)) {
  setObjectName(QStringLiteral("skillSuggesterChip"));
  // Lets the style sheet from refresh() paint the chip's background and border, which a custom
  // widget does not do by itself.
  setAttribute(Qt::WA_StyledBackground, true);
  // Tab reaches the chip but a click does not focus it, so clicking leaves the keyboard focus
  // where it was.
  setFocusPolicy(Qt::TabFocus);
  setCursor(Qt::PointingHandCursor);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(10, 4, 4, 4);
  row->setSpacing(8);
  _icon = new QLabel(this);
  _icon->setObjectName(QStringLiteral("skillSuggesterChipIcon"));
  _icon->setFixedSize(18, 18);
  _text = new QLabel(this);
  _text->setObjectName(QStringLiteral("skillSuggesterChipText"));
  _text->setTextFormat(Qt::PlainText);
  _text->setMinimumWidth(40);
  // The text's own width is ignored, so a long label cannot widen the chip and setting a cut text
  // does not move the layout. The minimum of 40 still holds.
  _text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  QFont font = _text->font();
  // That makes 9.75 points, which is 13 pixels at 96 dots per inch.
  font.setPointSizeF(13 * 0.75);  // 13 logical points of the mobile scale
  _text->setFont(font);
  _close = new QToolButton(this);
  _close->setObjectName(QStringLiteral("skillSuggesterChipClose"));
  _close->setAutoRaise(true);
  _close->setFixedSize(24, 24);
  _close->setIconSize(QSize(14, 14));
  _close->setCursor(Qt::PointingHandCursor);
  connect(_close, &QToolButton::clicked, this, [this]() { dismissCurrent(); });
  row->addWidget(_icon);
  row->addWidget(_text, 1);
  row->addWidget(_close);
  // A chip that is gone receives nothing more.
  connect(&_suggester, &SkillSuggester::published, this, [this](const std::optional<Suggestion>& v) { received(v); });
  // These come last because refresh() uses the child widgets made above.
  hide();
  refresh();
}

// Logs a showing only when the skill differs from the one on show. The same skill published again
// with other parameters replaces _current without a second event; after a launch or a dismissal
// _current is empty, so the same skill counts as shown anew. An empty value hides the chip.
void SkillSuggesterChip::received(const std::optional<Suggestion>& value) {
  if (value && (!_current || _current->skillId != value->skillId))
    FirebaseAnalyticsManager::instance().logSkillSuggesterShown(value->skillId);
  _current = value;
  refresh();
}

// This is the full text, for the tooltip, the accessible name and the menu; the label itself may
// hold a shortened one.
QString SkillSuggesterChip::shownText() const {
  return _current ? AppLocalizations::current().skillSuggesterRunSkill(shownLabel(*_current)) : QString();
}

void SkillSuggesterChip::launchCurrent() {
  if (_disabled || !_current) return;
  // Copied first, because the reset below destroys the value that the log and the callback need.
  const Suggestion chosen = *_current;
  FirebaseAnalyticsManager::instance().logSkillSuggesterLaunched(chosen.skillId);
  _current.reset();
  refresh();
  if (_onLaunch) _onLaunch(chosen);
}

void SkillSuggesterChip::dismissCurrent() {
  if (_disabled || !_current) return;
  // The id is saved and the chip emptied before the suggester is told, so anything published in
  // reply is not wiped by a later reset.
  const QString id = _current->skillId;
  _current.reset();
  refresh();
  _suggester.dismiss(id);
}

// The result tells the caller whether there was something to dismiss: it is false when the chip is
// empty or disabled.
bool SkillSuggesterChip::dismissShown() {
  if (_disabled || !_current) return false;
  dismissCurrent();
  return true;
}

// A disabled chip stays visible in muted colours, but launch, dismissal and menu do nothing.
// Suggestions published meanwhile still replace the one on show.
void SkillSuggesterChip::setLaunchDisabled(bool disabled) {
  if (_disabled == disabled) return;
  _disabled = disabled;
  refresh();
}

// Rebuilds the look from _current, _disabled, the palette and the language. Style and close button
// are updated even while the chip is hidden; icon and text need a suggestion.
void SkillSuggesterChip::refresh() {
  const auto& l = AppLocalizations::current();
  // With nothing on show the chip takes no space.
  setVisible(_current.has_value());
  const QPalette pal = palette();
  const QColor primary = pal.color(QPalette::Highlight);
  const QColor textColor =
      _disabled ? pal.color(QPalette::Disabled, QPalette::WindowText) : pal.color(QPalette::WindowText);
  // The selectors go by object name, so the menu, which inherits this sheet as a child of the
  // chip, matches none of them. A colour's name() is written as #rrggbb and drops its alpha.
  const QString sheet =
      (QStringLiteral("#skillSuggesterChip{background:%1;border:1px solid %2;border-radius:12px;}"
                      "#skillSuggesterChip:focus{border:2px solid %3;}"
                      "#skillSuggesterChipText{color:%4;background:transparent;}"
                      "#skillSuggesterChipClose{border:none;border-radius:12px;background:transparent;}"
                      "#skillSuggesterChipClose:hover{background:%5;}")
           .arg(pal.color(QPalette::AlternateBase).name(), pal.color(QPalette::Mid).name(), primary.name(),
                textColor.name(), pal.color(QPalette::Midlight).name()));
  // A style sheet changes the palette again: set only a new one, so the change settles.
  if (styleSheet() != sheet) {
    // Setting the sheet can send a palette change back at once; the flag makes changeEvent() pass
    // over it, so refresh() does not call itself.
    _restyling = true;
    setStyleSheet(sheet);
    _restyling = false;
  }
  _close->setToolTip(l.skillSuggesterDismiss());
  _close->setAccessibleName(l.skillSuggesterDismiss());
  _close->setIcon(drawnIcon([c = pal.color(QPalette::WindowText)](qreal dpr) { return closeIcon(c, 14, dpr); }, 14));
  if (!_current) return;
  // A suggestion without an icon gives an empty name, which chipIcon() draws as the bolt.
  const QString icon = _current->icon.value_or(QString());
  const qreal dpr = devicePixelRatioF();
  _icon->setPixmap(chipIcon(icon, _disabled ? textColor : primary, 18, dpr));
  const QString text = shownText();
  setAccessibleName(text);
  setToolTip(text);
  // Cut to the label's present width; resizeEvent() cuts again whenever the chip's size changes.
  _text->setText(_text->fontMetrics().elidedText(text, Qt::ElideRight, std::max(0, _text->width())));
}

// The launch happens on release inside the chip, so a press can be dragged off to cancel it. The
// close button handles its own clicks.
void SkillSuggesterChip::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    launchCurrent();
    event->accept();
    return;
  }
  ComposerChipSlot::mouseReleaseEvent(event);
}

// Return, Enter and Space act as the tap, Escape and Delete as the close button. These keys stop
// here even when the chip is disabled and nothing happens.
void SkillSuggesterChip::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      launchCurrent();
      return;
    case Qt::Key_Escape:
    case Qt::Key_Delete:
      dismissCurrent();
      return;
    default:
      ComposerChipSlot::keyPressEvent(event);
  }
}

void SkillSuggesterChip::contextMenuEvent(QContextMenuEvent* event) {
  if (!_current || _disabled) return;
  const auto& l = AppLocalizations::current();
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("skillSuggesterChipMenu"));
  // popup() returns at once, so the menu lives on the heap and deletes itself when closed. Its
  // actions go through methods that check _current and _disabled again, as both can change while
  // it is open.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  connect(menu->addAction(shownText()), &QAction::triggered, this, [this]() { launchCurrent(); });
  connect(menu->addAction(l.skillSuggesterDismiss()), &QAction::triggered, this, [this]() { dismissCurrent(); });
  // The menu key has no useful pointer position, so the menu then opens at the chip's centre.
  menu->popup(event->reason() == QContextMenuEvent::Mouse ? event->globalPos() : mapToGlobal(rect().center()));
}

void SkillSuggesterChip::changeEvent(QEvent* event) {
  ComposerChipSlot::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || (event->type() == QEvent::PaletteChange && !_restyling)) refresh();
}

void SkillSuggesterChip::resizeEvent(QResizeEvent* event) {
  ComposerChipSlot::resizeEvent(event);
  // Starts from the full text, not from the label's shortened one, so a chip that grows shows more
  // again.
  if (_current)
    _text->setText(_text->fontMetrics().elidedText(shownText(), Qt::ElideRight, std::max(0, _text->width())));
}

// Both arguments are taken by value: the coroutine goes on after its caller has returned, when a
// reference could be dangling.
QCoro::Task<> launchSuggestion(QPointer<QWidget> context, Suggestion suggestion) {
  const auto& l = AppLocalizations::current();
  std::optional<Skill> skill;
  try {
    // The registry is needed only for this lookup; the skill is declared outside the block so that
    // it outlives it.
    SkillRegistry registry;
    registry.initialize();
    skill = registry.get(suggestion.skillId);
  } catch (const std::runtime_error& e) {
    notify(context, QString::fromUtf8(e.what()));
    co_return;
  }
  if (!skill) {
    notify(context, l.skillSuggesterNotInstalled(suggestion.skillId));
    co_return;
  }
  QString ref = co_await AgentModelCatalog::currentModelRef();
  if (ref.isEmpty()) ref = QStringLiteral("mock");
  // The options serve only to find the tier of ref.
  const QList<AgentModelOption> options = co_await AgentModelCatalog::load(AgentModelTier::notSupported);
  const AgentModelTier tier = AgentModelCatalog::tierForRef(ref, options);
  const QStringList names = AgentToolRegistry::installedToolNames();
  const QSet<QString> installed(names.begin(), names.end());
  std::optional<AgentTask> task;
  try {
    // Only the two exceptions below become messages; any other passes to whoever awaits this
    // coroutine.
    task = co_await SkillRunner::launch(AgentRuntime::instance(), *skill, suggestion.params, installed, ref, tier);
  } catch (const AgentLaunchRejected& rejected) {
    notify(context, l.skillSuggesterTierTooLow(tierName(rejected.decision().modelTier),
                                               tierName(rejected.decision().requiredTier)));
    co_return;
  } catch (const AgentRuntimeError& refused) {
    notify(context, QString::fromUtf8(refused.what()));
    co_return;
  }
  // Each failure has returned by now, so task holds a value. If the widget is gone, the task has
  // still been launched and only its detail is not opened.
  if (context) co_await openTaskDetail(context, task->id);
}

void installSkillSuggester() {
  auto& hooks = composerSkillHooks();
  hooks.enabled = []() { return SkillSuggester::enabled(); };
  // An empty result is published too, so the chip disappears once the text no longer suggests
  // anything.
  hooks.textSettled = [](const QString& text) {
    auto& suggester = SkillSuggester::instance();
    suggester.publish(suggester.evaluate(SuggesterSignal::textChange(text)));
  };
  // Only a hit is published here: focusing a composer with an unrelated clipboard must not clear a
  // suggestion that came from the text.
  hooks.clipboardOnFocus = [](const QString& text) {
    auto& suggester = SkillSuggester::instance();
    if (auto found = suggester.evaluate(SuggesterSignal::clipboardSnapshot(text))) suggester.publish(found);
  };
  hooks.makeChip = [](MessageInputArea* composer) -> ComposerChipSlot* {
    // The composer is both the chip's parent and the launch's context, and the weak pointer covers
    // a composer closed during a launch.
    QPointer<QWidget> context(composer);
    return new SkillSuggesterChip(
        SkillSuggester::instance(),
        [context](const Suggestion& s) { platform::detach(launchSuggestion(context, s), "skill suggestion"); },
        composer);
  };
}

void installSkillSuggesterRoutes(ChatColumn& column) {
  QPointer<QWidget> context(column.composer());
  column.router().routes().interceptOnSend = [context](const QString& text) {
    // Asked on each send, so switching the suggester off works without installing the route again.
    // False lets the message go on as usual.
    if (!SkillSuggester::enabled()) return false;
    std::optional<Suggestion> reminder = SkillSuggester::instance().interceptOnSend(text);
    if (!reminder) return false;
    platform::detach(launchSuggestion(context, std::move(*reminder)), "skill launch on send");
    // The message counts as handled as soon as the launch starts; a launch that fails later
    // reports it in a snack bar.
    return true;
  };
}

}  // namespace corvelle::app
