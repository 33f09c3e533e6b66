/*
 * Shows a code block of a message with its syntax coloured, and runs the code on request.
 * CodeBlockWidget hands each new text to a HighlightedCodeView, which redraws from the first
 * changed line on, and to a CodeRunPanel, which asks for consent, runs the code and shows the
 * output. The panel owns the run state and emits stateChanged, which the run button follows.
 * MaximizedCodeDialog puts a second view and panel into a full-window frame, with the code as it
 * was when opened. Finished results go into CodeRunResults under the code's text, so a rebuilt
 * block finds its output again. A run can outlast its panel, so its callbacks and waits check a
 * shared flag before they touch the panel.
 */
#include "conversation/ui/message/code_block_widget.h"

#include "chat_session/session_state.h"
#include "conversation/ui/message/markdown_body.h"
#include "conversation/ui/message/message_texts.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "widgets/copied_bubble.h"
#include "widgets/desktop_surfaces.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCoroSignal>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

namespace corvelle::app {

namespace {

// While this is empty the consent dialog is shown. The first value of the answer is allow, the
// second is always allow.
std::function<std::pair<bool, bool>(const QString&)>& consentOverride() {
  static std::function<std::pair<bool, bool>(const QString&)> answer;
  return answer;
}

platform::Preferences* prefs() { return &platform::Preferences::instance(); }

// Running code counts as enabled until the preference is stored as false.
bool execEnabled() {
  const auto* p = prefs();
  return !p || p->getBool(QStringLiteral("code_exec_enabled"), true);
}

// The name from here goes to the runner and is also the end of the consent key, so languages that
// normalise to one name share one remembered consent.
QString normalised(const QString& language) {
  const auto& support = codeRunSupport();
  return support.normalise ? support.normalise(language) : language;
}

QToolButton* headerButton(const QString& glyph, const QString& tooltip, const QString& name, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setText(glyph);
  b->setToolTip(tooltip);
  b->setObjectName(name);
  b->setAutoRaise(true);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

QString monoFamily() { return QStringLiteral("DejaVu Sans Mono"); }

}  // namespace

// Four lines give the first three and a line of dots; three lines come back unchanged. A line end
// after the third line counts as the start of a fourth, so that text gets the dots too.
QString runPreviewText(const QString& code) {
  const QStringList lines = code.split(QLatin1Char('\n'));
  QString out = lines.mid(0, 3).join(QLatin1Char('\n'));
  if (lines.size() > 3) out += QStringLiteral("\n...");
  return out;
}

HighlightedCodeView::HighlightedCodeView(const QString& language, bool dark, QWidget* parent)
    : QTextEdit(parent), _highlighter(language), _theme(highlightTheme(dark)) {
  setReadOnly(true);
  setFrameShape(QFrame::NoFrame);
  setLineWrapMode(QTextEdit::NoWrap);
  // Inline, the view is kept as tall as its document, so there is nothing to scroll vertically.
  // setFullView() turns this bar on again.
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  QFont f(monoFamily());
  f.setStyleHint(QFont::Monospace);
  f.setPixelSize(14);
  setFont(f);
  document()->setDocumentMargin(12);
  QPalette p = palette();
  p.setColor(QPalette::Text, _theme.root);
  setPalette(p);
  viewport()->setAutoFillBackground(false);
  setStyleSheet(QStringLiteral("QTextEdit { background: transparent; }"));
}

void HighlightedCodeView::setCode(const QString& code) {
  const int first = _highlighter.update(code);
  _codeSize = code.size();
  renderPiece(std::min(first, _renderedLines));
}

// Keeps the first lines of the document, as many as keep says, and draws from there until the text
// or the budget for this turn is used up. A queued timer then calls it again with _renderedLines.
void HighlightedCodeView::renderPiece(int keep) {
  const auto& lines = _highlighter.lines();
  // A long code goes in in pieces, one an event-loop turn, so that the screen answers
  // while a megabyte of it is classed, inserted and laid out; a short one at once. A very
  // long line (it stays plain) is itself split over pieces.
  const qsizetype piece = _codeSize <= 64 * 1024 ? std::numeric_limits<qsizetype>::max() : 16 * 1024;
  // The line partly in goes on where it stopped while what is in of it is still its start.
  const bool resume = _partial > 0 && keep == _renderedLines && keep < int(lines.size()) &&
                      lines[size_t(keep)].text.size() > CodeHighlighter::kLongLine &&
                      lines[size_t(keep)].text.size() > _partial &&
                      QStringView(lines[size_t(keep)].text).left(_partial) == QStringView(_partialLine).left(_partial);
  // The character of line keep at which to go on, or 0 when that line is drawn from its start.
  const qsizetype resumeFrom = resume ? _partial : 0;
  // Cleared only after resume has compared the old values. The loop below sets them again if it
  // stops inside a line.
  _partial = 0;
  _partialLine.clear();
  QTextCursor cursor(document());
  // Groups the removal and all insertions, so the document is laid out for them together when the
  // block ends.
  cursor.beginEditBlock();
  // The lines before the last kept one stay as they were drawn (that one is laid out again).
  _unchangedAbove = 0;
  const int lastKept = resume ? keep : keep - 1;
  if (lastKept > 0 && !_full) {
    const QTextBlock kept = document()->findBlockByNumber(lastKept);
    _unchangedAbove =
        std::max(0, int(document()->documentLayout()->blockBoundingRect(kept).top()) - verticalScrollBar()->value());
  }
  // The first changed line's block stays (emptied) when there is one: the edit then starts on
  // it, and the line before it is not laid out again.
  const bool reuseBlock = !resume && keep > 0 && keep < document()->blockCount() && keep < int(lines.size());
  // Four ways to reach the insertion point: go on at the end of a half-drawn line, empty the whole
  // document, empty the first changed block and all after it, or cut everything after the last
  // kept line.
  if (resume) {
    cursor.movePosition(QTextCursor::End);
  } else if (keep == 0) {
    cursor.select(QTextCursor::Document);
    cursor.removeSelectedText();
  } else if (reuseBlock) {
    cursor.setPosition(document()->findBlockByNumber(keep).position());
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
  } else {
    // From the end of the last kept line to the end of the document.
    const QTextBlock last = document()->findBlockByNumber(keep - 1);
    // A block's length counts its separator, so this is the end of its text. For a five-letter
    // line at position 20 the length is 6 and the cursor lands on 25; the removal then takes the
    // separator and all that follows.
    cursor.setPosition(last.position() + last.length() - 1);
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
  }
  QTextBlockFormat lineFormat;
  lineFormat.setLineHeight(150, QTextBlockFormat::ProportionalHeight);
  QTextCharFormat plain;
  plain.setForeground(_theme.root);
  // One block a line: a carriage return (a CRLF line end) or a paragraph separator would
  // start another, and every later line would then be found one block off.
  const auto insert = [&cursor](QString text, const QTextCharFormat& format) {
    text.remove(QLatin1Char('\r'));
    text.replace(QChar::ParagraphSeparator, QLatin1Char(' '));
    cursor.insertText(text, format);
  };
  // Each piece of a long line lays the whole line out again: a piece as long as what is in
  // keeps every turn at about one layout of the line, with a few turns in all, not hundreds.
  // The lines after it keep the usual piece.
  const qsizetype resumed = resume ? std::max(piece, resumeFrom) : piece;
  // Runs over the lines and becomes _renderedLines, the number of lines that are completely in.
  int end = keep;
  qsizetype chars = 0;
  // The first line is let in whatever its size, so each turn makes progress and the chain of
  // timers comes to an end.
  while (end < int(lines.size()) && (end == keep || chars < piece)) {
    // Lines are classed only as far as they are drawn, which spreads that work over the turns as
    // well. The runs of a line must not be read before this call.
    _highlighter.tokenizeTo(end + 1);
    const auto& line = lines[size_t(end)];
    const qsizetype from = end == keep ? resumeFrom : 0;
    if (from == 0) {
      // A new block is needed for each line except the document's first and the reused one, as
      // those blocks are already there. A resumed line skips this whole step.
      if (end > 0 && !(reuseBlock && end == keep))
        cursor.insertBlock(lineFormat);
      else
        cursor.setBlockFormat(lineFormat);
    }
    qsizetype to = line.text.size();
    const qsizetype budget = end == keep ? resumed : piece;
    // Only a line over kLongLine is split; a shorter one goes in whole even if it overshoots the
    // budget. If a split would fall inside a surrogate pair it moves back by one, or forward when
    // only one character was being taken, so that to stays above from.
    if (line.text.size() > CodeHighlighter::kLongLine && to - from > budget - chars) {
      // Example with a piece of 16384: after 6000 counted characters, a 50000 character line over
      // the limit gets 10384. The next turn adds 16384, up to 26768, and the turn after may add
      // 26768, which covers the remaining 23232.
      to = from + std::max<qsizetype>(1, budget - chars);
      // Never between the halves of a surrogate pair.
      if (line.text.at(to - 1).isHighSurrogate() && line.text.at(to).isLowSurrogate()) to += to - 1 > from ? -1 : 1;
    }
    // The extra one stands for the line end, so that empty lines use up the budget too.
    chars += to - from + 1;
    if (to < line.text.size()) {
      insert(line.text.mid(from, to - from), plain);
      // Keeps the whole text of the line, so the next turn can tell whether the part already drawn
      // is still its beginning. Since end is not raised, the line does not count as rendered.
      _partial = to;
      _partialLine = line.text;
      break;
    }
    // The last part of a resumed line goes in without token colours, to match the parts before it.
    if (from > 0) {
      insert(line.text.mid(from), plain);
      ++end;
      continue;
    }
    // Draws the runs and fills the gaps between them in the plain format. For "return 1" with a
    // run over the first six characters and one over the digit, the space between is plain and
    // nothing is left for the tail. The runs must come in order and not overlap.
    int at = 0;
    for (const auto& run : line.runs) {
      if (run.start > at) insert(line.text.mid(at, run.start - at), plain);
      QTextCharFormat f;
      f.setForeground(_theme.forClass(run.cls));
      if (run.cls == TokenClass::Comment && _theme.italicComments) f.setFontItalic(true);
      if (run.cls == TokenClass::Keyword && !_theme.dark) f.setFontWeight(QFont::DemiBold);
      insert(line.text.mid(run.start, run.length), f);
      at = run.start + run.length;
    }
    if (at < line.text.size()) insert(line.text.mid(at), plain);
    ++end;
  }
  // The lines keep their shaped glyphs after layout: a streamed block is drawn again at every
  // piece, and shaping the lines in view each time cost more than drawing them. Not for a
  // block of many thousand lines, where the glyphs would take tens of megabytes, nor for a few
  // very long lines (kept glyphs take about 34 bytes a character: 70 MB for a 2 MB line).
  if (lines.size() <= 4000 && _codeSize <= 256 * 1024) {
    // Starts one line before the first changed one, as that line may have been laid out again.
    for (QTextBlock block = document()->findBlockByNumber(std::max(0, keep - 1)); block.isValid(); block = block.next())
      block.layout()->setCacheEnabled(true);
  }
  // Must come before the height is read below, so that sizeHint() measures the document with the
  // new lines in it.
  cursor.endEditBlock();
  _renderedLines = end;
  updateGeometry();
  if (!_full) {
    // Inline, the view grows with its text, and the message list does the scrolling.
    setFixedHeight(sizeHint().height());
  } else if (keep == 0 && !resume) {
    // Typing moved the view's own cursor to the end: start at the top left.
    setTextCursor(QTextCursor(document()));
    horizontalScrollBar()->setValue(0);
    verticalScrollBar()->setValue(0);
  }
  // At most one timer is waiting, even if setCode() is called several times before it fires. The
  // timer goes on from whatever _renderedLines is by then, and asks isPending() because a call in
  // between may have drawn the rest. With the view as its context, it does not fire once the view
  // is gone.
  if (end < int(lines.size()) && !_pieceQueued) {
    _pieceQueued = true;
    QTimer::singleShot(0, this, [this]() {
      _pieceQueued = false;
      if (isPending()) renderPiece(_renderedLines);
    });
  }
}

// Keeps a layout from squeezing the inline view below its content, which has no vertical scroll
// bar to reach the rest.
QSize HighlightedCodeView::minimumSizeHint() const { return _full ? QTextEdit::minimumSizeHint() : sizeHint(); }

// Switches from growing with the text to filling the space given and scrolling inside it. The
// height limits are lifted because an earlier setFixedHeight() may have set them. Spacing is the
// document margin at zoom 1. Call it before setCode(), so that the first drawing does not fix the
// height.
void HighlightedCodeView::setFullView(int spacing) {
  _full = true;
  _spacing = spacing;
  setMinimumHeight(0);
  setMaximumHeight(QWIDGETSIZE_MAX);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setZoom(_zoom);
}

void HighlightedCodeView::setZoom(double zoom) {
  _zoom = std::clamp(zoom, 0.5, 4.0);
  QFont f = font();
  f.setPixelSize(std::max(1, int(std::lround(14 * _zoom))));
  setFont(f);
  document()->setDefaultFont(f);
  document()->setDocumentMargin(_spacing * _zoom);
}

QSize HighlightedCodeView::sizeHint() const {
  if (_full) return QTextEdit::sizeHint();
  const int h = int(std::ceil(document()->size().height()));
  // A viewport without a width has not been laid out yet, so no room is reserved for the bar then.
  // resizeEvent() corrects this once the width is known.
  const bool scroll = document()->idealWidth() > viewport()->width() && viewport()->width() > 0;
  // A document 120.4 high gives 121 and 2 more, so 123, plus the height of the sideways bar when
  // the longest line does not fit.
  return {400, h + (scroll ? horizontalScrollBar()->sizeHint().height() : 0) + 2};
}

void HighlightedCodeView::resizeEvent(QResizeEvent* event) {
  QTextEdit::resizeEvent(event);
  if (_full) return;
  // Whether the sideways scroll bar is needed depends on the width.
  const int h = sizeHint().height();
  // Setting the height sends another resize event, and the comparison ends that round as soon as
  // the height fits.
  if (h != height()) setFixedHeight(h);
}

void HighlightedCodeView::wheelEvent(QWheelEvent* event) {
  if (_full) {
    if (event->modifiers() & Qt::ControlModifier) {
      // One step up and one step down cancel out, as the factors are 1.1 and its inverse.
      setZoom(_zoom * (event->angleDelta().y() > 0 ? 1.1 : 1 / 1.1));
      event->accept();
      return;
    }
    QTextEdit::wheelEvent(event);
    return;
  }
  // Inline, only a sideways movement is handled here.
  if (event->angleDelta().x() != 0) {
    QTextEdit::wheelEvent(event);
    return;
  }
  event->ignore();  // vertical scrolling belongs to the message list
}

// The order matters at the end: the view, the panel and all buttons must exist before setCode()
// and refreshHeader() use them.
CodeBlockWidget::CodeBlockWidget(const QString& language, const QString& code, bool dark, QWidget* parent)
    : QWidget(parent), _language(language), _code(code), _dark(dark) {
  setObjectName(QStringLiteral("codeBlock"));
  // A plain widget paints the background and border of its style sheet only with this attribute.
  setAttribute(Qt::WA_StyledBackground);
  const MessageColors c = MessageColors::from(parent ? parent : this);
  const QColor background = dark ? c.surfaceHigh : c.surface;
  const QColor header = dark ? c.surfaceLow : c.surfaceHigh;
  setStyleSheet(QStringLiteral("#codeBlock { background: %1; border: 1px solid %2; border-radius: 12px; } "
                               "#codeHeader { background: %3; border-top-left-radius: 12px; "
                               "border-top-right-radius: 12px; border-bottom: 1px solid %2; } "
                               "#codeHeader QToolButton { color: %4; border: none; padding: 2px 6px; }")
                    .arg(background.name(), c.outline.name(), header.name(), c.text.name()));
  auto* layout = new QVBoxLayout(this);
  // Leaves the one pixel border of the block uncovered by its children.
  layout->setContentsMargins(1, 1, 1, 1);
  layout->setSpacing(0);

  auto* headerWidget = new QWidget(this);
  headerWidget->setObjectName(QStringLiteral("codeHeader"));
  headerWidget->setAttribute(Qt::WA_StyledBackground);
  auto* headerRow = new QHBoxLayout(headerWidget);
  headerRow->setContentsMargins(12, 4, 6, 4);
  _languageLabel = new QLabel(displayLanguage(), headerWidget);
  _languageLabel->setTextFormat(Qt::PlainText);
  _languageLabel->setObjectName(QStringLiteral("codeLanguage"));
  _languageLabel->setStyleSheet(QStringLiteral("color: %1; font-family: '%2'; font-size: 12px; font-weight: 600;")
                                    .arg(c.primary.name(), monoFamily()));
  headerRow->addWidget(_languageLabel);
  headerRow->addStretch();
  const auto& t = messageTexts();
  _runButton = headerButton(QStringLiteral("▶"), t.run, QStringLiteral("codeRun"), headerWidget);
  _maximizeButton = headerButton(QStringLiteral("⤢"), t.maximize, QStringLiteral("codeMaximize"), headerWidget);
  _downloadButton = headerButton(QStringLiteral("⤓"), t.download, QStringLiteral("codeDownload"), headerWidget);
  _copyButton = headerButton(QStringLiteral("⧉"), t.copyCode, QStringLiteral("codeCopy"), headerWidget);
  for (auto* b : {_runButton, _maximizeButton, _downloadButton, _copyButton}) headerRow->addWidget(b);
  layout->addWidget(headerWidget);

  _view = new HighlightedCodeView(displayLanguage(), dark, this);
  _view->setObjectName(QStringLiteral("codeView"));
  layout->addWidget(_view);

  // The cache is on, so a block built again with the same code shows its last result at once.
  _panel = new CodeRunPanel(displayLanguage(), code, dark, true, this);
  layout->addWidget(_panel);
  _panel->bindRunButton(_runButton);

  connect(_maximizeButton, &QToolButton::clicked, this, [this] { openMaximized(); });
  // Reads _code at the time of the click, so a block that is still streaming copies what has
  // arrived so far.
  connect(_copyButton, &QToolButton::clicked, this, [this] {
    QApplication::clipboard()->setText(_code);
    showCopiedBubble(_copyButton, messageTexts().codeCopied);
  });
  connect(_downloadButton, &QToolButton::clicked, this, [this] {
    const auto& hooks = messageActionHooks();
    if (!hooks.exportFiles || _code.trimmed().isEmpty()) return;
    // The code is wrapped in a fence again because the name is inferred from message text. An
    // inferred name that starts with "snippet-" lends only its ending: "snippet-x.py" is exported
    // as "code.py", while "main.py" is kept. When nothing is inferred the name is "code.txt".
    const auto inferred = InferredFilesCache::get(QStringLiteral("```") + displayLanguage() + QLatin1Char('\n') +
                                                  _code + QStringLiteral("\n```"));
    QString name = QStringLiteral("code.") +
                   (inferred.empty() ? QStringLiteral("txt") : inferred.front().name.section(QLatin1Char('.'), -1));
    if (!inferred.empty() && !inferred.front().name.startsWith(QLatin1String("snippet-"))) name = inferred.front().name;
    hooks.exportFiles(this, {CodeFile{name, _code, displayLanguage()}});
  });

  _view->setCode(code);
  refreshHeader();
}

CodeBlockWidget::~CodeBlockWidget() = default;

// Shared by all panels. Passing an empty function brings the dialog back.
void CodeBlockWidget::setConsentForTesting(std::function<std::pair<bool, bool>(const QString&)> answer) {
  consentOverride() = std::move(answer);
}

// This lower-case form, or "text" when the message names no language, is used for the label, the
// highlighter, the panel and the export alike.
QString CodeBlockWidget::displayLanguage() const {
  return _language.isEmpty() ? QStringLiteral("text") : _language.toLower();
}

void CodeBlockWidget::setCode(const QString& code) {
  if (code == _code) {
    // Nothing will be drawn again, so the unchanged part has no lower end.
    _unchangedAbove = INT_MAX;
    return;
  }
  _code = code;
  _view->setCode(code);
  _panel->setCode(code);
  // Visibility is asked relative to this block, so the answer holds even while the block itself is
  // hidden. If the button comes or goes the header has changed and nothing counts as unchanged;
  // otherwise the view's own figure is moved down by its place below the header.
  const bool download = _downloadButton->isVisibleTo(this);
  refreshHeader();
  // The header changes only when the download button comes or goes.
  _unchangedAbove = download == _downloadButton->isVisibleTo(this) ? _view->y() + _view->unchangedAbove() : 0;
}

// This and the next four only pass on to the panel, which holds the state of the run.
bool CodeBlockWidget::runOffered() const { return _panel->runOffered(); }
bool CodeBlockWidget::running() const { return _panel->running(); }
QCoro::Task<> CodeBlockWidget::runCode() { return _panel->runCode(); }
void CodeBlockWidget::stop() { _panel->stop(); }
void CodeBlockWidget::clearOutput() { _panel->clearOutput(); }

QDialog* CodeBlockWidget::openMaximized() {
  // Parented to the window: the dialog outlives the block when the message list is rebuilt.
  auto* dialog = new MaximizedCodeDialog(_code, displayLanguage(), _dark, window());
  // Returns at once and does not wait for the dialog to close. The dialog deletes itself then, so
  // a caller must not keep the pointer past that.
  dialog->open();
  return dialog;
}

void CodeBlockWidget::refreshHeader() {
  // Blank code has nothing to export, and without the hook there is nobody to take the file.
  _downloadButton->setVisible(!_code.trimmed().isEmpty() && messageActionHooks().exportFiles != nullptr);
}

// Sets up the frame shared by full-window dialogs and returns two empty layouts for the caller to
// fill: the body and the action buttons at the right of the bar. The dialog must be created with
// new, as it is deleted when it closes.
FullWindowFrame buildFullWindowDialog(QDialog* dialog, const QString& title, bool dark, QWidget* parent) {
  const MessageColors c = MessageColors::from(parent ? parent : dialog);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAttribute(Qt::WA_StyledBackground);
  dialog->setWindowTitle(title);
  dialog->setObjectName(QStringLiteral("fullWindowDialog"));
  dialog->setPalette(parent ? parent->palette() : dialog->palette());
  // Over the whole window, without a margin of its own.
  if (QWidget* window = parent ? parent->window() : nullptr) {
    dialog->setWindowFlag(Qt::FramelessWindowHint);
    // Both are top-level windows, so the geometry is in screen coordinates and can be taken over
    // as it is.
    dialog->setGeometry(window->geometry());
  } else {
    dialog->resize(1000, 700);
  }
  const QColor surface = dark ? c.surfaceHigh : c.surface;
  dialog->setStyleSheet(QStringLiteral("#fullWindowDialog { background: %1; } "
                                       "#fullWindowBar QToolButton { color: %2; border: none; padding: 4px 8px; "
                                       "font-size: 18px; }")
                            .arg(surface.name(), c.text.name()));
  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* bar = new QWidget(dialog);
  bar->setObjectName(QStringLiteral("fullWindowBar"));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(8, 6, 8, 6);
  auto* close = headerButton(QStringLiteral("✕"), messageTexts().close, QStringLiteral("fullWindowClose"), bar);
  QObject::connect(close, &QToolButton::clicked, dialog, &QDialog::reject);
  row->addWidget(close);
  auto* label = new QLabel(title, bar);
  label->setObjectName(QStringLiteral("fullWindowTitle"));
  label->setStyleSheet(
      QStringLiteral("color: %1; font-family: '%2'; font-size: 14px;").arg(c.primary.name(), monoFamily()));
  row->addWidget(label);
  row->addStretch();
  auto* actions = new QHBoxLayout;
  actions->setSpacing(2);
  row->addLayout(actions);
  layout->addWidget(bar);
  auto* body = new QVBoxLayout;
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(0);
  // The stretch gives the body all the height that the bar leaves.
  layout->addLayout(body, 1);
  return {body, actions};
}

MaximizedCodeDialog::MaximizedCodeDialog(const QString& code, const QString& displayLanguage, bool dark,
                                         QWidget* parent)
    : QDialog(parent) {
  const FullWindowFrame frame = buildFullWindowDialog(this, displayLanguage, dark, parent);
  const auto& t = messageTexts();
  auto* run = headerButton(QStringLiteral("▶"), t.run, QStringLiteral("codeRun"), this);
  auto* copy = headerButton(QStringLiteral("⧉"), t.copyCode, QStringLiteral("codeCopy"), this);
  frame.actions->addWidget(run);
  frame.actions->addWidget(copy);
  _view = new HighlightedCodeView(displayLanguage, dark, this);
  _view->setObjectName(QStringLiteral("maximizedCodeView"));
  // Comes before setCode(), so the text is drawn with the full view's font and margin, and the
  // height is never fixed.
  _view->setFullView(16);
  _view->setCode(code);
  frame.body->addWidget(_view, 1);
  // The cache is off, so the dialog opens without an earlier result. A run finished here is still
  // stored for blocks built later.
  _panel = new CodeRunPanel(displayLanguage, code, dark, false, this);
  _panel->setObjectName(QStringLiteral("maximizedCodeOutput"));
  frame.body->addWidget(_panel);
  _panel->bindRunButton(run);
  const MessageColors c = MessageColors::from(parent ? parent : this);
  // Repeated on each stateChanged, so the line goes away again when a result is cleared or a new
  // run starts. It selects the panel by the object name set above.
  const auto edge = [this, c] {
    // A thin line above the output once a result is shown.
    _panel->setStyleSheet(
        _panel->hasResult() ? QStringLiteral("#maximizedCodeOutput { border-top: 1px solid %1; }").arg(c.outline.name())
                            : QString());
  };
  _panel->setAttribute(Qt::WA_StyledBackground);
  connect(_panel, &CodeRunPanel::stateChanged, this, edge);
  edge();
  connect(copy, &QToolButton::clicked, this, [copy, code] {
    QApplication::clipboard()->setText(code);
    showCopiedBubble(copy, messageTexts().codeCopied);
  });
  auto* zoomIn = new QShortcut(QKeySequence::ZoomIn, this);
  auto* zoomOut = new QShortcut(QKeySequence::ZoomOut, this);
  // setZoom() clamps the value, so from zoom 1 the sixth press gives about 3.81 and the seventh
  // stops at 4.
  connect(zoomIn, &QShortcut::activated, this, [this] { _view->setZoom(_view->zoom() * 1.25); });
  connect(zoomOut, &QShortcut::activated, this, [this] { _view->setZoom(_view->zoom() / 1.25); });
}

// The closing refresh() hides the panel when there is no stored result, so an unused one takes no
// space.
CodeRunPanel::CodeRunPanel(const QString& displayLanguage, const QString& code, bool dark, bool useCache,
                           QWidget* parent)
    : QWidget(parent), _displayLanguage(displayLanguage), _code(code), _dark(dark) {
  setObjectName(QStringLiteral("codeOutput"));
  _layout = new QVBoxLayout(this);
  _layout->setContentsMargins(12, 8, 12, 12);
  if (useCache)
    if (auto cached = CodeRunResults::get(code)) _result = cached;
  refresh();
}

// The flag goes down before cancel(), so output or a result that still arrives is dropped and does
// not reach a panel that is being destroyed.
CodeRunPanel::~CodeRunPanel() {
  *_alive = false;
  // A closed view keeps nothing running: the program is stopped, and the run ends on its own
  // (removing its folder) without holding up the window.
  if (_runner && _running) _runner->cancel();
}

// Needs both hooks and the preference before the language is asked about, so an unset hook is
// never called.
bool CodeRunPanel::runOffered() const {
  const auto& support = codeRunSupport();
  if (!support.create || !support.available || !execEnabled()) return false;
  return support.available(_displayLanguage);
}

// Makes the button follow this panel: its look changes with each stateChanged, and a click starts
// or stops the run. The updates end with the button, which is the context of that connection.
void CodeRunPanel::bindRunButton(QToolButton* button) {
  const auto update = [this, button] {
    const auto& t = messageTexts();
    // Stays visible during a run even if running code is switched off meanwhile, as it is then the
    // stop button.
    button->setVisible(runOffered() || _running);
    button->setText(_running ? QStringLiteral("■") : QStringLiteral("▶"));
    button->setToolTip(_running ? t.stop : t.run);
    button->setStyleSheet(_running ? QStringLiteral("color: #D32F2F;") : QString());
  };
  connect(this, &CodeRunPanel::stateChanged, button, update);
  connect(button, &QToolButton::clicked, this, [this] {
    if (_running) {
      stop();
      return;
    }
    // The click handler cannot wait for the run, so the coroutine is left to go on by itself.
    platform::detach(runCode(), "code run");
  });
  update();
}

// Resolves to whether this run may go ahead. "Always" is stored per language and only together
// with an allow; a refusal is not remembered, so the next run asks again.
QCoro::Task<bool> CodeRunPanel::askConsent(const QString& language) {
  if (consentOverride()) {
    const auto [allow, always] = consentOverride()(language);
    if (allow && always && prefs()) prefs()->setBool(QStringLiteral("code_exec_allow_") + language, true);
    co_return allow;
  }
  const auto& t = messageTexts();
  // The dialog is a child of the panel and can be destroyed with it during the wait, which a plain
  // pointer would not show.
  QPointer<QDialog> dialog = new QDialog(this);
  dialog->setObjectName(QStringLiteral("runConsentDialog"));
  dialog->setWindowTitle(t.runTitle.arg(language));
  auto* layout = new QVBoxLayout(dialog);
  auto* title = new QLabel(t.runTitle.arg(language), dialog);
  title->setTextFormat(Qt::PlainText);
  title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 600;"));
  layout->addWidget(title);
  auto* body = new QLabel(t.runBody.arg(language), dialog);
  body->setTextFormat(Qt::PlainText);
  body->setWordWrap(true);
  layout->addWidget(body);
  auto* preview = new QLabel(runPreviewText(_code), dialog);
  // Code may look like markup; as plain text it is shown just as it will run.
  preview->setTextFormat(Qt::PlainText);
  preview->setObjectName(QStringLiteral("runPreview"));
  preview->setStyleSheet(QStringLiteral("font-family: '%1'; font-size: 12px; padding: 8px; border-radius: 8px; "
                                        "background: rgba(127,127,127,40);")
                             .arg(monoFamily()));
  // Room for four lines of 18 and the padding of 8 above and below, 88 in all: the most
  // runPreviewText() gives is three lines and the dots.
  preview->setMaximumHeight(4 * 18 + 16);
  layout->addWidget(preview);
  auto* always = new QCheckBox(t.alwaysAllow.arg(language), dialog);
  layout->addWidget(always);
  auto* hint = new QLabel(t.alwaysAllowSubtitle, dialog);
  hint->setStyleSheet(QStringLiteral("font-size: 12px; color: gray;"));
  layout->addWidget(hint);
  auto* buttons = new QDialogButtonBox(dialog);
  buttons->addButton(t.deny, QDialogButtonBox::RejectRole);
  buttons->addButton(t.allow, QDialogButtonBox::AcceptRole);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  dialog->open();
  // The event loop goes on during the wait, so the rest of the window is still served.
  const int result = co_await qCoro(dialog.data(), &QDialog::finished);
  // A vanished dialog counts as a refusal. The check comes before the check box is read, since
  // that belongs to the dialog.
  if (!dialog) co_return false;
  const bool allowed = result == QDialog::Accepted;
  if (allowed && always->isChecked() && prefs()) prefs()->setBool(QStringLiteral("code_exec_allow_") + language, true);
  dialog->deleteLater();
  co_return allowed;
}

// Goes from consent to the running state to the stored result. Each wait can outlast the panel, so
// no member is touched after one until the flag has been checked.
QCoro::Task<> CodeRunPanel::runCode() {
  if (!execEnabled() || _running || !codeRunSupport().create) co_return;
  // A copy owned by the coroutine, still readable once the panel and its member are gone.
  const std::shared_ptr<bool> alive = _alive;
  const QString language = normalised(_displayLanguage);
  const bool remembered = prefs() && prefs()->getBool(QStringLiteral("code_exec_allow_") + language, false);
  if (!remembered) {
    auto consent = askConsent(language);
    const bool allowed = co_await std::move(consent);
    if (!*alive || !allowed) co_return;
  }
  // Set only after consent, so a refusal leaves the old result on show. From here until the run
  // ends, another call returns at the first check.
  _running = true;
  _result.reset();
  _live.clear();
  _runner = codeRunSupport().create();
  // Shows the running notice and the stop button before the program starts.
  refresh();
  // setCode() may change _code during the run, so the result is stored under the text that was
  // really run.
  const QString code = _code;
  std::function<void(const QString&, bool)> onOutput = [this, alive](const QString& chunk, bool fromStderr) {
    if (!*alive) return;
    _live.emplace_back(chunk, fromStderr);
    refresh();
  };
  // Keeps the runner alive until run() has finished, even if the panel is destroyed first.
  const std::shared_ptr<CodeRunner> runner = _runner;
  auto run = runner->run(code, language, std::move(onOutput));
  const CodeRunResult result = co_await std::move(run);
  if (!*alive) co_return;  // the view is gone: the result is dropped
  // The state is complete before refresh(), which picks what to show from _running and _result.
  _running = false;
  _result = result;
  CodeRunResults::put(code, result);
  refresh();
}

// Only asks the runner to end. The panel stays in its running state until run() returns with a
// result.
void CodeRunPanel::stop() {
  if (_runner && _running) _runner->cancel();
}

void CodeRunPanel::clearOutput() {
  _result.reset();
  _live.clear();
  // Also dropped from the store, or a rebuilt block would show the cleared output again.
  CodeRunResults::remove(_code);
  refresh();
}

// Builds the whole panel again from _running, _live and _result. Callers set these first, as the
// signal sent at the start makes the listeners read them.
void CodeRunPanel::refresh() {
  Q_EMIT stateChanged();
  while (QLayoutItem* item = _layout->takeAt(0)) {
    // Hidden at once: until it is deleted it would still be drawn where it stood.
    if (QWidget* w = item->widget()) {
      w->hide();
      // Deferred, because a click on the clear button leads here while that button's handler is
      // still running. Widgets inside the result row go with the row.
      w->deleteLater();
    }
    delete item;
  }
  setVisible(_running || _result.has_value());
  if (!_running && !_result) return;
  const auto& t = messageTexts();
  const MessageColors c = MessageColors::from(this);
  const auto mono = [&](const QString& text, const QColor& color, int px = 13) {
    auto* l = new QLabel(text, this);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    l->setWordWrap(true);
    l->setStyleSheet(
        QStringLiteral("color: %1; font-family: '%2'; font-size: %3px;").arg(color.name(), monoFamily()).arg(px));
    return l;
  };
  if (_running) {
    auto* l = mono(QStringLiteral("⏳ ") + t.running, c.primary);
    l->setObjectName(QStringLiteral("codeRunning"));
    _layout->addWidget(l);
    QString html;
    // Each chunk is coloured by its stream, in the order of arrival. Its text is escaped before
    // line ends become breaks; the other way round, the breaks would be escaped and shown as text.
    for (const auto& [chunk, err] : _live)
      html += QStringLiteral("<span style=\"color:%1\">%2</span>")
                  .arg((err ? c.warning : c.text).name(),
                       chunk.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br/>")));
    if (!html.isEmpty()) {
      auto* live = mono(html, c.text);
      live->setTextFormat(Qt::RichText);
      // Limits the height of live output, so a talkative program does not push the messages away
      // while it runs.
      live->setMaximumHeight(200);
      _layout->addWidget(live);
    }
    return;
  }
  const CodeRunResult& r = *_result;
  // An exit code of 0 is not enough for the check mark: a timeout, a cancel or an error also
  // counts as failed.
  const bool failed = r.exitCode != 0 || r.timedOut || r.cancelled || r.error.has_value();
  auto* row = new QWidget(this);
  auto* rowLayout = new QHBoxLayout(row);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  auto* icon = new QLabel(failed ? QStringLiteral("✖") : QStringLiteral("✔"), row);
  icon->setObjectName(QStringLiteral("codeStatusIcon"));
  icon->setStyleSheet(QStringLiteral("color: %1;").arg((failed ? c.error : c.success).name()));
  rowLayout->addWidget(icon);
  auto* title = new QLabel(t.output, row);
  title->setStyleSheet(QStringLiteral("font-size: 12px; font-weight: 600;"));
  rowLayout->addWidget(title);
  rowLayout->addStretch();
  if (!r.stdoutText.isEmpty() || !r.stderrText.isEmpty()) {
    auto* copy = headerButton(QStringLiteral("⧉"), t.copyOutput, QStringLiteral("codeCopyOutput"), row);
    connect(copy, &QToolButton::clicked, this, [this, copy] {
      // The result may have been cleared since the button was built.
      if (!_result) return;
      QString text = _result->stdoutText;
      // The marker line separates the streams, and is left out when there is no error output.
      if (!_result->stderrText.isEmpty()) text += QStringLiteral("\n--- stderr ---\n") + _result->stderrText;
      QApplication::clipboard()->setText(text);
      showCopiedBubble(copy, messageTexts().outputCopied);
    });
    rowLayout->addWidget(copy);
  }
  auto* clear = headerButton(QStringLiteral("✕"), t.clearOutput, QStringLiteral("codeClearOutput"), row);
  connect(clear, &QToolButton::clicked, this, [this] { clearOutput(); });
  rowLayout->addWidget(clear);
  _layout->addWidget(row);
  if (r.error) _layout->addWidget(mono(*r.error, c.error));
  if (!r.stdoutText.isEmpty()) _layout->addWidget(mono(r.stdoutText, c.text));
  if (!r.stderrText.isEmpty()) _layout->addWidget(mono(r.stderrText, c.warning));
  QString status;
  QColor color = c.muted;
  // A timeout wins over a cancel, and both win over the exit code. The timeout is given in whole
  // seconds, so a count of 30250 shows 30, while the normal line keeps two decimals, so 1234 shows
  // 1.23.
  if (r.timedOut) {
    status = t.timedOutAfter.arg(r.duration.count() / 1000);
    color = c.warning;
  } else if (r.cancelled) {
    status = t.cancelled;
    color = c.warning;
  } else {
    status = QStringLiteral("exit %1 · %2s").arg(r.exitCode).arg(double(r.duration.count()) / 1000.0, 0, 'f', 2);
    // An error turns the line red even when the exit code is 0.
    if (r.exitCode != 0 || r.error) color = c.error;
  }
  auto* line = mono(status, color, 11);
  line->setObjectName(QStringLiteral("codeStatus"));
  _layout->addWidget(line);
}

}  // namespace corvelle::app
