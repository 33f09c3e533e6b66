/*
 * Turns one agent step into a widget. makeAgentStepCard picks the label, colours and body by the
 * step's type and wraps them in a StepBlock, whose chip folds and unfolds the body. Tool results
 * go into a StepResultView, which shows a shortened head and builds the full view on first
 * expansion. Folding and expanding both end in the caller's `changed` callback, so a list can
 * follow the new height. Sanitising and markdown drawing come from the hooks in
 * stepCardRendering(), which are read each time a summary is drawn.
 */
#include "agents/ui/agent_step_card.h"

#include "agents/task_detail_model.h"
#include "l10n/localization.h"
#include "widgets/copied_bubble.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>

namespace corvelle::app {

namespace {

const AppLocalizations& stepCardTexts() { return AppLocalizations::current(); }

// Lightness runs from 0 to 255, so the lower half counts as dark. A card may be built without a
// parent; the application palette then decides.
bool cardIsDark(const QWidget* widget) {
  const QPalette p = widget ? widget->palette() : QApplication::palette();
  return p.color(QPalette::Window).lightness() < 128;
}

struct LabelColours {
  QColor background;
  QColor text;
};

// Warning uses one pair of colours in both themes, which is why it ignores `dark`.
LabelColours coloursFor(StepLabelVariant variant, bool dark) {
  switch (variant) {
    case StepLabelVariant::neutral:
      return dark ? LabelColours{QColor(0x3A, 0x3D, 0x44), QColor(0xE2, 0xE2, 0xE6)}
                  : LabelColours{QColor(0xE4, 0xE5, 0xEA), QColor(0x30, 0x32, 0x38)};
    case StepLabelVariant::primary:
      return dark ? LabelColours{QColor(0x1E, 0x3A, 0x66), QColor(0xD6, 0xE3, 0xFF)}
                  : LabelColours{QColor(0xD6, 0xE3, 0xFF), QColor(0x0B, 0x2E, 0x5C)};
    case StepLabelVariant::secondary:
      return dark ? LabelColours{QColor(0x3C, 0x44, 0x58), QColor(0xDA, 0xE2, 0xF9)}
                  : LabelColours{QColor(0xDA, 0xE2, 0xF9), QColor(0x13, 0x1C, 0x2B)};
    case StepLabelVariant::success:
      return dark ? LabelColours{QColor(0x1F, 0x4D, 0x2E), QColor(0xC3, 0xEF, 0xCB)}
                  : LabelColours{QColor(0xC8, 0xEE, 0xD0), QColor(0x0F, 0x3D, 0x1E)};
    case StepLabelVariant::error:
      return dark ? LabelColours{QColor(0x8C, 0x1D, 0x18), QColor(0xFF, 0xDA, 0xD6)}
                  : LabelColours{QColor(0xFF, 0xDA, 0xD6), QColor(0x41, 0x00, 0x02)};
    case StepLabelVariant::warning:
      return {QColor(0xE6, 0x4A, 0x19), QColor(Qt::white)};
  }
  // Reached only by a value outside the enumerators. The colours are then invalid, and
  // RoundedFrame draws no fill for an invalid colour.
  return {};
}

// The style hint lets Qt substitute another fixed-width font where no family has this name. The
// widget must not be null.
QFont monospace(const QWidget* widget) {
  QFont font = widget->font();
  font.setFamily(QStringLiteral("monospace"));
  font.setStyleHint(QFont::Monospace);
  return font;
}

// QLabel detects rich text by default; the plain format shows any markup in a step's text as the
// characters it is made of.
QLabel* bodyText(const QString& text, QWidget* parent = nullptr) {
  auto* label = new QLabel(parent);
  label->setObjectName(QStringLiteral("agentStepBodyText"));
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  return label;
}

// Shows the whole `copied` text on the clipboard from a right-click, as a long press would.
class CopyableLabel : public QLabel {
 public:
  // The text to copy is kept apart from the label's own text, which may be cut and contain
  // inserted break characters.
  CopyableLabel(QString copied, QWidget* parent) : QLabel(parent), _copied(std::move(copied)) {
    setContextMenuPolicy(Qt::DefaultContextMenu);
  }

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override {
    QMenu menu(this);
    menu.addAction(stepCardTexts().agentDetailCopy(), this, [this]() { QApplication::clipboard()->setText(_copied); });
    menu.exec(event->globalPos());
  }

 private:
  QString _copied;
};

QWidget* argsView(const ToolArgs& args) {
  if (!args.is_object() || args.empty()) return bodyText(stepCardTexts().agentStepNoArguments());
  // The replace handler writes a substitute for invalid UTF-8, where the default one would throw
  // and leave the step without a card.
  const QString json =
      QString::fromStdString(args.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  auto* label = new CopyableLabel(json, nullptr);
  label->setObjectName(QStringLiteral("agentStepArgs"));
  label->setTextFormat(Qt::PlainText);
  // Only the display is cut: JSON of 5000 characters shows 4000 and an ellipsis, while Copy still
  // gives all 5000.
  label->setText(breakLongRuns(json.size() > 4000 ? json.left(4000) + QStringLiteral("…") : json));
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  label->setFont(monospace(label));
  return label;
}

// Falls back to plain text when there is no markdown hook, when the hook returns null or when it
// throws a std::exception. The fallback shows the summary as it came, not the sanitised form,
// because a plain label interprets no markup.
QWidget* resultMarkdown(const QString& summary) {
  const auto& rendering = stepCardRendering();
  const QString clean = rendering.sanitize ? rendering.sanitize(summary) : summary;
  if (rendering.markdownView) {
    try {
      if (QWidget* view = rendering.markdownView(clean, nullptr)) {
        view->setObjectName(QStringLiteral("agentStepMarkdown"));
        return view;
      }
    } catch (const std::exception& e) {
      qWarning("Agent step card: the summary could not be rendered - %s", e.what());
    }
  }
  return bodyText(summary);
}

// One draft of the inbox-reply skill: a click or Enter copies it.
class DraftCard : public QFrame {
 public:
  // Both texts are copied into the members rather than moved, because the title and body labels
  // below still read the parameters.
  DraftCard(QString label, QString draft, QWidget* parent) : QFrame(parent), _label(label), _draft(draft) {
    setObjectName(QStringLiteral("agentDraftCard"));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 8, 10, 8);
    auto* title = new QLabel(label, this);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    layout->addWidget(title);
    auto* body = new QLabel(this);
    body->setTextFormat(Qt::PlainText);
    body->setText(draft);
    body->setWordWrap(true);
    layout->addWidget(body);
    setToolTip(stepCardTexts().agentDetailCopy());
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool dark = cardIsDark(this);
    // Keyboard focus shows only in the border colour, so this is the one sign of which draft Enter
    // would copy.
    painter.setPen(QPen(hasFocus() ? palette().color(QPalette::Highlight)
                        : dark     ? QColor(0x55, 0x58, 0x60)
                                   : QColor(0xC4, 0xC6, 0xD0),
                        1));
    painter.setBrush(dark ? QColor(0x22, 0x24, 0x29) : QColor(0xFA, 0xFA, 0xFC));
    // The half-pixel inset centres the one-pixel border on whole pixels and keeps it inside the
    // widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    // Releasing outside the card copies nothing, so a press can be called off by dragging away.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) copy();
    QFrame::mouseReleaseEvent(event);
  }
  void keyPressEvent(QKeyEvent* event) override {
    // Returning here leaves the key accepted; other keys go to the base class, which lets them
    // travel on to the parent.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) return copy();
    QFrame::keyPressEvent(event);
  }

 private:
  void copy() {
    QApplication::clipboard()->setText(_draft);
    showCopiedBubble(this, stepCardTexts().agentStepDraftCopied(_label));
  }
  QString _label;
  QString _draft;
};

// Pairs the drafts with their labels by position: terse, friendly, formal. The summary has to
// yield three drafts, since three are read without a check; the caller tests looksLikeThreeDrafts
// first.
QWidget* draftCards(const QString& summary) {
  const auto drafts = splitOnLabels(summary);
  const QString labels[3] = {stepCardTexts().agentStepDraftTerse(), stepCardTexts().agentStepDraftFriendly(),
                             stepCardTexts().agentStepDraftFormal()};
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("agentDraftCards"));
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  for (int i = 0; i < 3; ++i) layout->addWidget(new DraftCard(labels[i], drafts[size_t(i)], box));
  return box;
}

// A rounded box: filled (the label chip) or outlined (the body).
class RoundedFrame : public QFrame {
 public:
  // An invalid colour leaves that part out: the chip passes no stroke, the body frame no fill.
  RoundedFrame(QColor fill, QColor stroke, QWidget* parent) : QFrame(parent), _fill(fill), _stroke(stroke) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(_stroke.isValid() ? QPen(_stroke, 1) : Qt::NoPen);
    painter.setBrush(_fill.isValid() ? QBrush(_fill) : Qt::NoBrush);
    painter.drawRoundedRect(box, 6, 6);
  }

 private:
  QColor _fill;
  QColor _stroke;
};

// The translated text takes an int, so a longer count is held at INT_MAX instead of wrapping to a
// negative number.
QString countHint(qsizetype chars) { return stepCardTexts().agentStepChars(int(std::min<qsizetype>(chars, INT_MAX))); }

}  // namespace

// The target travels in linkActivated, QLabel's own signal, which this class emits itself because
// plain text has no anchors to click.
StepLinkLabel::StepLinkLabel(const QString& text, QString target, QWidget* parent)
    : QLabel(parent), _target(std::move(target)) {
  setTextFormat(Qt::PlainText);
  setText(text);
  setWordWrap(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  QFont underlined = font();
  underlined.setUnderline(true);
  setFont(underlined);
  recolour();
}

void StepLinkLabel::recolour() {
  QPalette p = palette();
  p.setColor(QPalette::WindowText, cardIsDark(this) ? QColor(0x8A, 0xB4, 0xF8) : QColor(0x1A, 0x5F, 0xB4));
  setPalette(p);
}

void StepLinkLabel::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) Q_EMIT linkActivated(_target);
  QLabel::mouseReleaseEvent(event);
}

void StepLinkLabel::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)
    return Q_EMIT linkActivated(_target);
  QLabel::keyPressEvent(event);
}

// The colour depends on the palette inherited from the parent, so it is chosen again after a move
// to another one. Setting the palette brings another change event here, but of a different type,
// so this does not recurse.
void StepLinkLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::ParentChange) recolour();
}

// Puts a zero-width space into long unbroken runs so that word wrap has somewhere to break. A run
// of 150 characters is broken after the 60th and the 120th; white space restarts the count. When
// the limit falls inside a surrogate pair, the break waits for the next character.
QString breakLongRuns(const QString& text) {
  constexpr int kLongestRun = 60;
  QString out;
  int run = 0;
  for (const QChar c : text) {
    run = c.isSpace() ? 0 : run + 1;
    if (run > kLongestRun && !c.isLowSurrogate()) {
      out += QChar(0x200B);
      run = 1;
    }
    out += c;
  }
  return out;
}

// One set of hooks shared by all cards. Changing it affects summaries drawn afterwards, not the
// cards already built.
StepCardRendering& stepCardRendering() {
  static StepCardRendering rendering;
  return rendering;
}

// A collapsible block starts folded, any other stays open. `body` must not be null: it is moved
// into the outlined frame, which then owns it.
StepBlock::StepBlock(const QString& label, StepLabelVariant variant, QWidget* body, bool collapsible,
                     std::optional<QString> hint, QWidget* parent)
    : QFrame(parent), _body(body), _collapsible(collapsible), _collapsed(collapsible) {
  setObjectName(QStringLiteral("agentStepBlock"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // Painted rather than styled: a style sheet per card makes a long run slow to show.
  const LabelColours colours = coloursFor(variant, cardIsDark(parent));
  QColor faint = colours.text;
  faint.setAlphaF(0.7);
  _chip = new RoundedFrame(colours.background, QColor(), this);
  _chip->setObjectName(QStringLiteral("agentStepChip"));
  QPalette chipPalette = _chip->palette();
  chipPalette.setColor(QPalette::WindowText, colours.text);
  _chip->setPalette(chipPalette);
  auto* row = new QHBoxLayout(_chip);
  row->setContentsMargins(8, 3, 8, 3);
  row->setSpacing(8);
  _label = new QLabel(label, _chip);
  _label->setObjectName(QStringLiteral("agentStepLabel"));
  QFont small = _label->font();
  small.setBold(true);
  // A 10-point font becomes 8.2 points; an 8-point one would be 6.56 and is held at 7.
  small.setPointSizeF(std::max(7.0, small.pointSizeF() * 0.82));
  _label->setFont(small);
  row->addWidget(_label);
  _hint = new QLabel(hint.value_or(QString()), _chip);
  _hint->setObjectName(QStringLiteral("agentStepHint"));
  QFont hintFont = small;
  hintFont.setBold(false);
  _hint->setFont(hintFont);
  QPalette hintPalette = chipPalette;
  hintPalette.setColor(QPalette::WindowText, faint);
  _hint->setPalette(hintPalette);
  row->addWidget(_hint);
  if (!hint) _hint->setVisible(false);
  _chevron = new QLabel(_chip);
  _chevron->setObjectName(QStringLiteral("agentStepChevron"));
  row->addWidget(_chevron);
  _chevron->setVisible(collapsible);
  // The alignment keeps the chip as wide as its content instead of stretching it across the
  // column.
  column->addWidget(_chip, 0, Qt::AlignLeading);

  auto* frame =
      new RoundedFrame(QColor(), cardIsDark(parent) ? QColor(0x44, 0x47, 0x4E) : QColor(0xD4, 0xD6, 0xDE), this);
  frame->setObjectName(QStringLiteral("agentStepBody"));
  auto* inner = new QVBoxLayout(frame);
  inner->setContentsMargins(10, 8, 10, 8);
  body->setParent(frame);
  inner->addWidget(body);
  column->addWidget(frame);
  // From here on _body is the frame around the content, so folding hides the outline and its
  // margins as well.
  _body = frame;

  if (collapsible) {
    _chip->setFocusPolicy(Qt::StrongFocus);
    _chip->setCursor(Qt::PointingHandCursor);
    // The chip has no handlers of its own, so eventFilter reads its clicks and keys. The labels
    // inside leave mouse events unhandled, which passes them up to the chip.
    _chip->installEventFilter(this);
  }
  refresh();
}

// A fixed block, or a state already in force, returns without a signal, so toggled() reports real
// changes only.
void StepBlock::setCollapsed(bool collapsed) {
  if (!_collapsible || collapsed == _collapsed) return;
  _collapsed = collapsed;
  refresh();
  Q_EMIT toggled();
}

void StepBlock::refresh() {
  // The hint stands in for the hidden body: it shows only while the block is folded and has hint
  // text.
  _hint->setVisible(_collapsible && _collapsed && !_hint->text().isEmpty());
  _chevron->setText(_collapsed ? QStringLiteral("▾") : QStringLiteral("▴"));
  _body->setVisible(!_collapsed);
}

bool StepBlock::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _chip) {
    if (event->type() == QEvent::MouseButtonRelease) {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::LeftButton && _chip->rect().contains(mouse->position().toPoint())) {
        setCollapsed(!_collapsed);
        // Returning true ends the event here, so the chip and its parents do not handle it a
        // second time.
        return true;
      }
    } else if (event->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
        setCollapsed(!_collapsed);
        return true;
      }
    }
  }
  return QFrame::eventFilter(watched, event);
}

namespace {

// A line of a million characters is laid out whole on every show; lines of at most a thousand
// are laid out only when they scroll into view. Copy still takes the text as it came.
QString stepResultViewLines(const QString& text) {
  constexpr qsizetype kLongestLine = 1000;
  QString out;
  // Leaves room for one added line break per thousand characters, so the string need not grow
  // while it is filled.
  out.reserve(text.size() + text.size() / kLongestLine + 1);
  qsizetype run = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    if (c == QLatin1Char('\n')) {
      // A line of 2500 characters becomes lines of 1000, 1000 and 500; a break that would split a
      // surrogate pair moves one character on.
      run = 0;
    } else if (++run > kLongestLine && !c.isLowSurrogate()) {
      out += QLatin1Char('\n');
      run = 1;
    }
    out += c;
  }
  return out;
}

}  // namespace

// A text up to kWholeUpTo is shown whole and gets no link; _action then stays null, which
// setExpanded takes as "nothing to expand". A longer one gets its head, an ellipsis and the link.
StepResultView::StepResultView(QString text, QWidget* parent) : QWidget(parent), _text(std::move(text)) {
  setObjectName(QStringLiteral("agentStepResult"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  _short = new QLabel(this);
  _short->setObjectName(QStringLiteral("agentStepResultText"));
  _short->setTextFormat(Qt::PlainText);
  _short->setWordWrap(true);
  _short->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // With this policy a right-click on the label is left to the parent, so contextMenuEvent below
  // can offer the full text.
  _short->setContextMenuPolicy(Qt::NoContextMenu);
  _short->setFont(monospace(this));
  layout->addWidget(_short);
  if (_text.size() <= kWholeUpTo) {
    _short->setText(breakLongRuns(_text));
    return;
  }
  QString head = _text.left(kHeadChars);
  // The cut may fall between the halves of a surrogate pair; a lone first half would show as a
  // broken character.
  if (head.back().isHighSurrogate()) head.chop(1);
  _short->setText(breakLongRuns(head) + QStringLiteral("…"));
  _action = new StepLinkLabel(QString(), QString(), this);
  _action->setObjectName(QStringLiteral("agentStepShowFull"));
  connect(_action, &QLabel::linkActivated, this, [this]() { setExpanded(!_expanded); });
  layout->addWidget(_action);
  // Gives the link its text, which only setExpanded writes.
  setExpanded(false);
}

void StepResultView::setExpanded(bool expanded) {
  if (!_action) return;
  const bool changed = expanded != _expanded;
  _expanded = expanded;
  // The full view is built on the first expansion and afterwards only hidden and shown, so its
  // text is laid out just for readers who ask for it.
  if (expanded && !_full) {
    // A long response goes into a scrolling view: a label of megabytes would stall the window.
    auto* full = new QPlainTextEdit(this);
    full->setObjectName(QStringLiteral("agentStepResultFull"));
    full->setReadOnly(true);
    full->setPlainText(stepResultViewLines(_text));
    full->setFont(monospace(this));
    full->setFixedHeight(320);
    full->setContextMenuPolicy(Qt::NoContextMenu);
    // Index 1 is between the short label and the link, so the link stays below whichever text is
    // visible.
    static_cast<QVBoxLayout*>(layout())->insertWidget(1, full);
    _full = full;
  }
  _short->setVisible(!expanded);
  if (_full) _full->setVisible(expanded);
  const QString text =
      expanded ? stepCardTexts().agentStepCollapse() : stepCardTexts().agentStepShowFull(int(_text.size()));
  _action->setText(text);
  // Emitted last, when visibility and link text are already settled, so a receiver that measures
  // the widget sees the new state.
  if (changed) Q_EMIT heightChanged();
}

void StepResultView::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  // The whole response, never the shortened form.
  menu.addAction(stepCardTexts().agentDetailCopy(), this, [this]() { QApplication::clipboard()->setText(_text); });
  menu.exec(event->globalPos());
}

// Returns null for a step that has no card, so the caller has to check before adding it. `changed`
// may be empty; otherwise it receives the block after each fold or expansion.
QWidget* makeAgentStepCard(const AgentStep& step, const std::optional<QString>& skillId, QWidget* parent,
                           std::function<void(QWidget*)> changed) {
  const auto& t = stepCardTexts();
  QString label;
  StepLabelVariant variant = StepLabelVariant::neutral;
  QWidget* body = nullptr;
  bool collapsible = false;
  std::optional<QString> hint;
  StepResultView* result = nullptr;

  if (const auto* thought = step.as<ThoughtStep>()) {
    label = t.agentStepText();
    body = bodyText(thought->content);
  } else if (const auto* action = step.as<ActionStep>()) {
    label = t.agentStepTool(action->call.toolName);
    variant = StepLabelVariant::primary;
    collapsible = true;
    // Arguments that are not an object count as 0, in line with argsView, which shows them as no
    // arguments.
    const int count = action->call.arguments.is_object() ? int(action->call.arguments.size()) : 0;
    hint = count == 1 ? t.agentStepArg(count) : t.agentStepArgs(count);
    body = argsView(action->call.arguments);
  } else if (const auto* observation = step.as<ObservationStep>()) {
    collapsible = true;
    if (observation->success) {
      label = t.agentStepResponse();
      variant = StepLabelVariant::success;
      hint = countHint(observation->result.result.size());
      // The same widget is kept in both variables: the block takes it as its body, while `result`
      // allows its heightChanged signal to be connected below.
      body = result = new StepResultView(observation->result.result);
    } else {
      label = t.agentStepResponseFailed();
      variant = StepLabelVariant::error;
      const QString error = observation->result.error.value_or(QString());
      // The hint counts the error as received: an empty one reads as 0 characters although a
      // substitute text is displayed.
      hint = countHint(error.size());
      body = result = new StepResultView(error.isEmpty() ? t.agentStepUnknownError() : error);
    }
  } else if (const auto* approval = step.as<ApprovalStep>()) {
    label = t.agentStepApproval();
    variant = StepLabelVariant::warning;
    body = bodyText(t.agentStepApprovalBody(approval->call.toolName, approval->reason));
  } else if (const auto* plan = step.as<PlanStep>()) {
    label = t.agentStepPlan();
    variant = StepLabelVariant::secondary;
    QStringList lines;
    for (const auto& a : plan->actions)
      lines << (a.ifNeeded ? t.agentStepPlanActionIfNeeded(a.tool) : t.agentStepPlanAction(a.tool));
    body = bodyText(lines.join(QLatin1Char('\n')));
  } else if (const auto* complete = step.as<CompleteStep>()) {
    label = t.agentStepDone();
    variant = StepLabelVariant::success;
    // The draft cards need both the skill and a summary in the expected form; an absent skill id
    // compares unequal, so the summary is then drawn as markdown.
    if (skillId == QLatin1String(kInboxReplySkillId) && looksLikeThreeDrafts(complete->summary))
      body = draftCards(complete->summary);
    else
      body = resultMarkdown(complete->summary);
  } else if (const auto* rejected = step.as<DoneRejectedStep>()) {
    label = t.agentStepNotAccepted();
    variant = StepLabelVariant::warning;
    body = bodyText(t.agentStepNotAcceptedBody(rejected->unmet.join(QStringLiteral("; "))));
  } else if (const auto* error = step.as<ErrorStep>()) {
    label = t.agentStepError();
    variant = StepLabelVariant::error;
    body = bodyText(error->message);
  } else if (const auto* cancelled = step.as<CancelledStep>()) {
    label = t.agentStepCancelled();
    body = bodyText(cancelled->reason);
  } else if (const auto* pressure = step.as<ContextPressureStep>()) {
    // This label is returned as it is, without a StepBlock: it has no stepType property and does
    // not call `changed`.
    auto* chip = new QLabel(parent);
    chip->setObjectName(QStringLiteral("agentStepContextCompacted"));
    chip->setTextFormat(Qt::PlainText);
    chip->setText(QStringLiteral("⇲ ") +
                  t.agentStepContextCompacted(pressure->messagesBefore, pressure->messagesAfter));
    QFont italic = chip->font();
    italic.setItalic(true);
    chip->setFont(italic);
    chip->setForegroundRole(QPalette::PlaceholderText);
    return chip;
  } else {
    return nullptr;  // goal progress is shown above the list
  }

  auto* block = new StepBlock(label, variant, body, collapsible, hint, parent);
  block->setProperty("stepType", step.typeName());
  if (changed) {
    // The block is the context object, so the connection ends with it and the captured pointer is
    // not used afterwards.
    QObject::connect(block, &StepBlock::toggled, block, [block, changed]() { changed(block); });
    if (result) QObject::connect(result, &StepResultView::heightChanged, block, [block, changed]() { changed(block); });
  }
  return block;
}

}  // namespace corvelle::app
