/*
 * Lays out the message composer and routes what happens in it to the callbacks in ComposerInputs.
 * Typed keys go from the field to handleKey, edits go to onEdited, and sendCurrent empties the
 * field before it hands the text out. The button lambdas read _inputs when they are clicked, so
 * setInputs can replace the callbacks without connecting anything again. updateControls derives
 * the look of the buttons from the inputs, the theme, the dictation state and the current text,
 * and has to run after a change to one of these. Dictation reads and writes the same field through
 * small functions set in the constructor.
 */
#include "conversation/ui/message_input_area.h"

#include "conversation/composer_send.h"
#include "conversation/ui/conversation_icons.h"
#include "l10n/gen/app_localizations.h"
#include "platform/detach.h"
#include "prompt_aids/ui/polish_sheet.h"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace corvelle::app {

namespace {

QToolButton* toolButton(QWidget* parent, const char* name) {
  auto* b = new QToolButton(parent);
  b->setObjectName(QLatin1String(name));
  b->setAutoRaise(true);
  b->setCursor(Qt::PointingHandCursor);
  b->setIconSize(QSize(20, 20));
  // Clicking a tool leaves the keyboard focus, and with it the caret, in the text field.
  b->setFocusPolicy(Qt::NoFocus);
  return b;
}

// The alpha is kept: Qt::transparent becomes #00000000, where the default name() would drop the
// alpha and give opaque black.
QString css(const QColor& c) { return c.name(QColor::HexArgb); }

// The composer is refreshed with every streamed piece; restyling only on a change keeps that cheap.
void restyle(QWidget* w, const QString& sheet) {
  if (w->styleSheet() != sheet) w->setStyleSheet(sheet);
}

// The hook may be unset, and calling an empty std::function throws, so it is tested before it is
// asked.
bool suggesterOn() {
  const auto& hooks = composerSkillHooks();
  return hooks.enabled && hooks.enabled();
}

}  // namespace

// One set of hooks for the whole process, made at the first call. The reference is writable, which
// is how start-up fills it in.
ComposerSkillHooks& composerSkillHooks() {
  static ComposerSkillHooks hooks;
  return hooks;
}

ComposerTextEdit::ComposerTextEdit(QWidget* parent) : QPlainTextEdit(parent) {
  setObjectName(QStringLiteral("composerField"));
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setTabChangesFocus(true);
  // With a fixed vertical policy the layout gives the field exactly its sizeHint height. That is
  // why each text change below calls updateGeometry: without it the layout would keep the old
  // height.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(this, &QPlainTextEdit::textChanged, this, [this]() { updateGeometry(); });
  document()->setDocumentMargin(4);
}

// The height follows the wrapped lines, not the paragraphs. With a line spacing of 20, a document
// margin of 4 and no contents margins, three lines give 3 * 20 + 8 = 68, and nine lines are held
// at six, 128. A block that has no layout lines yet counts as one.
QSize ComposerTextEdit::sizeHint() const {
  const QFontMetrics fm(font());
  // Lines as laid out (a long line wraps), between one and six.
  int lines = 0;
  for (QTextBlock b = document()->begin(); b.isValid(); b = b.next())
    lines += std::max(1, b.layout() ? b.layout()->lineCount() : 1);
  lines = std::clamp(lines, 1, 6);
  const int margins =
      static_cast<int>(document()->documentMargin() * 2) + contentsMargins().top() + contentsMargins().bottom();
  return {QPlainTextEdit::sizeHint().width(), lines * fm.lineSpacing() + margins};
}

// The minimum equals the hint, so a tight layout cannot squeeze the field below its lines.
QSize ComposerTextEdit::minimumSizeHint() const { return sizeHint(); }

// Tab moves the focus before a key press is delivered; the handler may take it first.
bool ComposerTextEdit::event(QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Only a Tab without Shift, Ctrl or Alt is offered here. If the handler declines it, the base
    // class moves the focus as usual.
    if (key->key() == Qt::Key_Tab &&
        !(key->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier)) && keyHandler &&
        keyHandler(key))
      return true;
  }
  return QPlainTextEdit::event(event);
}

void ComposerTextEdit::keyPressEvent(QKeyEvent* event) {
  // A key the handler takes never reaches the editor, so an Enter that sends does not also insert
  // a line break.
  if (keyHandler && keyHandler(event)) return;
  QPlainTextEdit::keyPressEvent(event);
}

MessageInputArea::MessageInputArea(QWidget* parent, const ChatColumnTheme& theme) : QWidget(parent), _theme(theme) {
  setObjectName(QStringLiteral("messageInputArea"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(12, 6, 12, 10);
  _panel = new QWidget(this);
  _panel->setObjectName(QStringLiteral("composerPanel"));
  _panel->setAttribute(Qt::WA_StyledBackground, true);
  // The panel's style sheet comes before its controls: set after them, it would style each again.
  applyStyle();
  outer->addWidget(_panel);
  auto* column = new QVBoxLayout(_panel);
  _column = column;
  column->setContentsMargins(10, 8, 10, 8);
  column->setSpacing(4);

  auto* rowOne = new QHBoxLayout;
  rowOne->setSpacing(6);
  _attach = toolButton(_panel, "composerAttach");
  // The callback is looked up at the click and may be unset, here and in the buttons below.
  connect(_attach, &QToolButton::clicked, this, [this]() {
    if (_inputs.onAttach) _inputs.onAttach();
  });
  _field = new ComposerTextEdit(_panel);
  _field->keyHandler = [this](QKeyEvent* e) { return handleKey(e); };
  connect(_field, &QPlainTextEdit::textChanged, this, [this]() { onEdited(); });
  _field->installEventFilter(this);
  rowOne->addWidget(_attach, 0, Qt::AlignBottom);
  rowOne->addWidget(_field, 1);
  column->addLayout(rowOne);

  auto* rowTwo = new QHBoxLayout;
  rowTwo->setSpacing(4);
  _templates = toolButton(_panel, "composerTemplates");
  _templates->setToolTip(AppLocalizations::current().templatesButtonTooltip());
  connect(_templates, &QToolButton::clicked, this, [this]() {
    if (_inputs.onOpenTemplates) _inputs.onOpenTemplates();
  });
  _localSettings = toolButton(_panel, "composerLocalSettings");
  _localSettings->setToolTip(AppLocalizations::current().columnLocalSettings());
  connect(_localSettings, &QToolButton::clicked, this, [this]() {
    if (_inputs.onOpenLocalSettings) _inputs.onOpenLocalSettings();
  });
  _think = toolButton(_panel, "composerThink");
  _think->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  _think->setIconSize(QSize(16, 16));
  connect(_think, &QToolButton::clicked, this, [this]() {
    if (_inputs.onToggleThinking) _inputs.onToggleThinking();
  });
  _mic = toolButton(_panel, "composerMic");
  connect(_mic, &QToolButton::clicked, this, [this]() {
    // The tap can change whether dictation is listening, and updateControls colours the icon by
    // that.
    _dictation.micTapped();
    updateControls();
  });
  _polish = toolButton(_panel, "composerPolish");
  connect(_polish, &QToolButton::clicked, this, [this]() {
    const QString text = _field->toPlainText().trimmed();
    // Tested again at the click with the trimmed text, as the button's visibility dates from the
    // last updateControls.
    if (!polishOffered(text, _inputs.isIdle)) return;
    // The rewrite replaces the whole text, caret at its end; the field's change handling runs.
    platform::detach(openPolishSheet(this, text,
                                     [field = QPointer<ComposerTextEdit>(_field)](const QString& rewritten) {
                                       // The sheet runs detached and may deliver its text after
                                       // the composer is gone; the QPointer is null by then.
                                       if (!field) return;
                                       field->setPlainText(rewritten);
                                       field->moveCursor(QTextCursor::End);
                                     }),
                     "polish sheet");
  });
  _send = toolButton(_panel, "composerSend");
  _send->setAutoRaise(false);
  _send->setFixedSize(36, 36);
  // One button serves both actions: while a reply runs it stops that reply and leaves the typed
  // text in the field.
  connect(_send, &QToolButton::clicked, this, [this]() {
    if (!_inputs.isIdle) {
      if (_inputs.onStop) _inputs.onStop();
      return;
    }
    sendCurrent();
  });
  rowTwo->addWidget(_templates);
  rowTwo->addWidget(_localSettings);
  rowTwo->addWidget(_think);
  rowTwo->addStretch(1);
  rowTwo->addWidget(_polish);
  rowTwo->addWidget(_mic);
  rowTwo->addWidget(_send);
  column->addLayout(rowTwo);

  _dictation.readField = [this]() { return FieldEdit{_field->toPlainText(), _field->textCursor().position()}; };
  // setPlainText puts the caret at the start, so the position is set after it. The clamp keeps it
  // inside the text: position 12 in a text of 5 characters lands at 5.
  _dictation.writeField = [this](const FieldEdit& edit) {
    _field->setPlainText(edit.text);
    auto cursor = _field->textCursor();
    cursor.setPosition(std::clamp(edit.cursor, 0, static_cast<int>(edit.text.size())));
    _field->setTextCursor(cursor);
  };
  // The memo's text comes from dictation, so it goes straight to onSend and leaves the field's own
  // text as it is.
  _dictation.sendMemo = [this](const QString& text) {
    if (_inputs.onSend) _inputs.onSend(text);
  };
  _memoSilence.setSingleShot(true);
  _memoSilence.setInterval(5000);
  connect(&_memoSilence, &QTimer::timeout, this, [this]() { _dictation.memoSilenceElapsed(); });
  // Single shot and restarted by each edit, so it fires once the typing has paused. The text is
  // read when it fires, not when it was started.
  _suggestDebounce.setSingleShot(true);
  _suggestDebounce.setInterval(kSuggestDebounceMs);
  connect(&_suggestDebounce, &QTimer::timeout, this, [this]() {
    const auto& hooks = composerSkillHooks();
    // Asked again here, as suggestions may have been switched off during the wait.
    if (suggesterOn() && hooks.textSettled) hooks.textSettled(_field->toPlainText());
  });

  // The buttons exist only now, so this is the first point at which updateControls can draw their
  // icons.
  setTheme(_theme);
}

void MessageInputArea::setInputs(ComposerInputs inputs) {
  _inputs = std::move(inputs);
  // Comes before updateControls, which shows the microphone only if dictation is available.
  _dictation.setRecognizer(_inputs.speech);
  _field->setPlaceholderText(_inputs.placeholder);
  // The chip is made once and then kept. If the hook returns null, the next setInputs asks it
  // again.
  if (!_chip && composerSkillHooks().makeChip) {
    _chip = composerSkillHooks().makeChip(this);
    if (_chip) _column->insertWidget(0, _chip);
  }
  updateControls();
}

// The icons are drawn in theme colours, so they are redone along with the style sheet.
void MessageInputArea::setTheme(const ChatColumnTheme& theme) {
  _theme = theme;
  applyStyle();
  updateControls();
}

void MessageInputArea::applyStyle() {
  // Only a desktop layout without an active shell lets the background show through; otherwise the
  // panel paints its own surface.
  const QColor surface =
      (_inputs.desktopLayout && !_inputs.shellActive) ? QColor(Qt::transparent) : _theme.composerSurface;
  // A factor below 100 makes lighter() darken. An outline of brightness 100 becomes 60 in the dark
  // theme and 160 in the light one, so the border moves towards the background in both.
  restyle(_panel, QStringLiteral("#composerPanel{background:%1;border:1px solid %2;border-radius:22px;}"
                                 "#composerField{background:transparent;color:%3;}"
                                 "QToolButton{border:none;border-radius:8px;padding:4px;color:%3;}"
                                 "QToolButton:hover{background:%4;}")
                      .arg(css(surface), css(_theme.outline.lighter(_theme.dark ? 60 : 160)), css(_theme.onSurface),
                           css(_theme.surfaceContainerHighest)));
}

void MessageInputArea::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // updateControls fetches the translated think label and the templates and polish tooltips again.
  if (event->type() == QEvent::LanguageChange) updateControls();
}

bool MessageInputArea::eventFilter(QObject* watched, QEvent* event) {
  // A copied text is offered when the person comes back to the field.
  if (watched == _field && event->type() == QEvent::FocusIn && suggesterOn() && composerSkillHooks().clipboardOnFocus) {
    const QString copied = QGuiApplication::clipboard()->text();
    if (!copied.isEmpty()) composerSkillHooks().clipboardOnFocus(copied);
  }
  // The focus event is only observed; the field still handles it itself.
  return QWidget::eventFilter(watched, event);
}

void MessageInputArea::focusField() { _field->setFocus(Qt::OtherFocusReason); }

QString MessageInputArea::text() const { return _field->toPlainText(); }
// Emits textChanged, so the owner is told and the suggestion wait restarts, just as for typing.
void MessageInputArea::setText(const QString& text) { _field->setPlainText(text); }
void MessageInputArea::setTemplatesOpen(bool open) {
  _templatesOpen = open;
  updateControls();
}

bool MessageInputArea::sendable() const { return !_field->toPlainText().trimmed().isEmpty(); }

// Does nothing for blank text or while a reply runs. The order matters: the field is emptied and
// the controls are updated first, and onSend comes last, so text that its handler puts into the
// field is not wiped.
void MessageInputArea::sendCurrent() {
  if (!sendable() || !_inputs.isIdle) return;
  const QString text = _field->toPlainText().trimmed();
  {
    // Keeps onEdited from running for the clear. The field's own updateGeometry connection is
    // silenced too, so the steps below do that work by hand.
    const QSignalBlocker block(_field);
    _field->clear();
  }
  // The emptied field hides a chip that was offered for the text.
  if (suggesterOn()) _suggestDebounce.start();
  _field->updateGeometry();
  if (_inputs.onTextChanged) _inputs.onTextChanged(QString());
  updateControls();
  if (_inputs.onSend) _inputs.onSend(text);
}

// The owner's onKey comes first, then Escape for an open chip, then sending. True means the key is
// used up. An Escape with nothing to close falls through to the send test.
bool MessageInputArea::handleKey(QKeyEvent* event) {
  if (_inputs.onKey && _inputs.onKey(event)) return true;
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && _chip && _chip->dismissShown())
    return true;
  if (!composerKeySends(_inputs.shellActive, event->key(), event->modifiers(), event->isAutoRepeat())) return false;
  // With nothing to send this has no effect, yet the key is still taken and adds no line break.
  sendCurrent();
  return true;
}

void MessageInputArea::onEdited() {
  if (_inputs.onTextChanged) _inputs.onTextChanged(_field->toPlainText());
  if (suggesterOn()) _suggestDebounce.start();
  updateControls();
}

// Sets each control from the present state and not from what changed, so it can be called at any
// time and repeatedly once the constructor has made the buttons.
void MessageInputArea::updateControls() {
  using Icon = ConversationIcon;
  const QColor fg = _theme.onSurface;
  const Icon attachIcon = _inputs.attachIcon == ComposerInputs::AttachIcon::AddPhoto     ? Icon::AddPhoto
                          : _inputs.attachIcon == ComposerInputs::AttachIcon::Headphones ? Icon::Headphones
                                                                                         : Icon::Plus;
  _attach->setIcon(conversationIcon(attachIcon, fg, 20));
  _templates->setVisible(static_cast<bool>(_inputs.onOpenTemplates));
  _templates->setToolTip(AppLocalizations::current().templatesButtonTooltip());
  _templates->setIcon(conversationIcon(_templatesOpen ? Icon::ArrowUp : Icon::ArrowDown, fg, 20));
  _localSettings->setIcon(conversationIcon(Icon::Tune, fg, 20));
  _localSettings->setVisible(_inputs.showLocalSettings);

  _think->setVisible(_inputs.showThinkToggle);
  _think->setText(AppLocalizations::current().inputThink());
  const QColor thinkColor = _inputs.thinkingEnabled ? _theme.primary : _theme.onSurfaceVariant;
  _think->setIcon(conversationIcon(Icon::Think, thinkColor, 16));
  restyle(_think, _inputs.thinkingEnabled
                      ? QStringLiteral("QToolButton{color:%1;background:%2;border-radius:12px;padding:3px 8px;}")
                            .arg(css(_theme.primary), css(_theme.primaryContainer))
                      : QStringLiteral("QToolButton{color:%1;padding:3px 8px;}").arg(css(_theme.onSurfaceVariant)));

  const bool polishShown = polishOffered(_field->toPlainText(), _inputs.isIdle);
  _polish->setVisible(polishShown);
  // Drawn when it is first shown and again only in a new colour: this runs at every keystroke.
  if (polishShown && _polishIconColor != fg) {
    _polish->setIcon(polishIcon(fg, 20));
    _polishIconColor = fg;
  }
  _polish->setToolTip(AppLocalizations::current().polishTooltip());
  _mic->setVisible(_dictation.available());
  _mic->setIcon(conversationIcon(Icon::Mic, _dictation.listening() ? QColor(0xE5, 0x39, 0x35) : fg, 20));

  // The send button is 36 pixels square, so a radius of 18 makes it a circle and 10 a rounded
  // square.
  const int radius = _inputs.desktopLayout ? 10 : 18;
  if (!_inputs.isIdle) {
    _send->setIcon(conversationIcon(Icon::Stop, Qt::white, 20));
    _send->setToolTip(QString());
    restyle(_send, QStringLiteral("QToolButton{background:#E53935;border-radius:%1px;}").arg(radius));
    // The button may have been disabled for an empty field; stopping a reply must work without any
    // text.
    _send->setEnabled(true);
  } else {
    const bool on = sendable();
    _send->setIcon(conversationIcon(Icon::ArrowUp, on ? _theme.onPrimary : _theme.onSurfaceVariant, 20));
    restyle(_send,
            on ? QStringLiteral("QToolButton{background:%1;border-radius:%2px;}").arg(css(_theme.primary)).arg(radius)
               : QStringLiteral("QToolButton{background:%1;border-radius:%2px;}")
                     .arg(css(_theme.surfaceContainerHighest))
                     .arg(radius));
    // With nothing to send the button is off, not a button that does nothing.
    _send->setEnabled(on);
  }
  _send->setProperty("stop", !_inputs.isIdle);
  if (_chip) _chip->setLaunchDisabled(!_inputs.isIdle);
  _send->setProperty("sendable", sendable());
}

}  // namespace corvelle::app
