#include "conversation/ui/message/markdown_body.h"

#include "conversation/rendering/link_policy.h"
#include "conversation/ui/message/code_block_widget.h"
#include "conversation/ui/message/html_svg_preview.h"
#include "conversation/ui/message/message_texts.h"
#include "widgets/desktop_surfaces.h"

#include <QAbstractTextDocumentLayout>
#include <QDesktopServices>
#include <QFontMetricsF>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <climits>
#include <cmath>

namespace corvelle::app {

namespace {

std::function<void(const QUrl&)>& linkOpenerOverride() {
  static std::function<void(const QUrl&)> opener;
  return opener;
}

}  // namespace

MessageColors MessageColors::from(const QWidget* widget) {
  const QPalette p = widget ? widget->palette() : QPalette();
  MessageColors c;
  c.dark = p.color(QPalette::Window).lightness() < 128;
  c.text = c.dark ? QColor(Qt::white) : QColor(Qt::black);
  c.muted = p.color(QPalette::PlaceholderText);
  c.primary = p.color(QPalette::Highlight);
  c.surface = p.color(QPalette::Base);
  c.surfaceHigh = c.dark ? p.color(QPalette::Base).lighter(125) : p.color(QPalette::Base).darker(104);
  c.surfaceLow = c.dark ? p.color(QPalette::Base).lighter(145) : p.color(QPalette::Base).darker(108);
  c.outline = c.dark ? QColor(0x44, 0x47, 0x4E) : QColor(0xC4, 0xC6, 0xD0);
  c.error = QColor(0xD3, 0x2F, 0x2F);
  c.success = QColor(0x2E, 0x7D, 0x32);
  c.warning = QColor(0xEF, 0x6C, 0x00);
  return c;
}

TextBlockView::TextBlockView(QWidget* parent) : QTextBrowser(parent) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  viewport()->setAutoFillBackground(false);
  // Inside a reply's body the body's own sheet does this once for all its blocks: a sheet of
  // each block's own was parsed and given a style of its own for every block of every reply.
  bool inBody = false;
  for (QWidget* w = parent; w && !inBody; w = w->parentWidget()) inBody = qobject_cast<MarkdownBody*>(w) != nullptr;
  if (!inBody) setStyleSheet(plainFrameRule());
  document()->setDocumentMargin(0);
}

QString TextBlockView::plainFrameRule() {
  return QStringLiteral("QTextBrowser { background: transparent; border: none; padding: 0px; margin: 0px; }");
}

void TextBlockView::setBlockHtml(const QString& html) {
  _pending.reset();
  setHtml(html);
  document()->setDocumentMargin(0);
  updateGeometry();
}

void TextBlockView::setBlockNode(const MdNode& root, const MarkdownStyle& style) {
  _pending.reset();
  // The view has no frame: its own width is the text's, also before a resize event has
  // given the viewport its size. Set first, so that new text is laid out once, at that width.
  const int width = this->width() > 0 ? this->width() : 400;
  if (document()->textWidth() != width) document()->setTextWidth(width);
  if (!_block.render(root, style)) document()->setDocumentMargin(0);
  const int h = heightForWidth(width);
  if (h != height()) setFixedHeight(h);
  updateGeometry();
}

void TextBlockView::setPendingNode(const MdNode& root, const MarkdownStyle& style,
                                   std::function<int(int width)> estimate) {
  _pending.emplace(root, style);
  _estimate = std::move(estimate);
  const int h = heightForWidth(width() > 0 ? width() : 400);
  if (h != height()) setFixedHeight(h);
  updateGeometry();
}

void TextBlockView::renderPending() {
  if (!_pending) return;
  const auto [root, style] = std::move(*_pending);
  setBlockNode(root, style);
}

int TextBlockView::heightForWidth(int width) const {
  if (_pending) return _estimate ? _estimate(width) : 0;
  QTextDocument* doc = document();
  if (doc->textWidth() != width) doc->setTextWidth(width);
  return int(std::ceil(doc->size().height())) + 2;
}

void TextBlockView::paintEvent(QPaintEvent* event) {
  if (_pending) {
    // Drawn for the first time: the part is rendered now and drawn at the height it had;
    // its own height follows once the drawing is done.
    const auto [root, style] = std::move(*_pending);
    _pending.reset();
    const int width = this->width() > 0 ? this->width() : 400;
    if (document()->textWidth() != width) document()->setTextWidth(width);
    if (!_block.render(root, style)) document()->setDocumentMargin(0);
    QTimer::singleShot(0, this, &TextBlockView::fitHeight);
  }
  QTextBrowser::paintEvent(event);
}

void TextBlockView::fitHeight() {
  const int h = heightForWidth(width() > 0 ? width() : 400);
  if (h == height()) return;
  setFixedHeight(h);
  updateGeometry();
}

QMimeData* TextBlockView::createMimeDataFromSelection() const {
  const QTextCursor cursor = textCursor();
  auto* data = new QMimeData;
  data->setHtml(selectionHtml(cursor));
  data->setText(selectionPlainText(cursor));
  return data;
}

QSize TextBlockView::sizeHint() const {
  const int w = width() > 0 ? width() : 400;
  return {w, heightForWidth(w)};
}

QSize TextBlockView::minimumSizeHint() const { return {50, heightForWidth(width() > 0 ? width() : 400)}; }

QVariant TextBlockView::loadResource(int, const QUrl&) { return {}; }

void TextBlockView::resizeEvent(QResizeEvent* event) {
  // The text is already laid out at this width when the height was asked for it: the text
  // view would lay it all out again (seconds for a reply of megabytes).
  if (document()->textWidth() == viewport()->width()) {
    QAbstractScrollArea::resizeEvent(event);
    // What the text view would still do: fit its scroll range, so that selecting never
    // scrolls the text inside its row.
    const int overflow = _pending ? 0 : int(std::ceil(document()->size().height())) - viewport()->height();
    verticalScrollBar()->setPageStep(viewport()->height());
    verticalScrollBar()->setRange(0, std::max(0, overflow));
    horizontalScrollBar()->setRange(0, 0);
  } else {
    QTextBrowser::resizeEvent(event);
  }
  const int h = heightForWidth(viewport()->width());
  if (h != height()) setFixedHeight(h);
}

// The text view would bring its cursor into view when first shown, which measures the
// whole first paragraph again (seconds for one line of megabytes); this view never scrolls.
void TextBlockView::showEvent(QShowEvent* event) { QAbstractScrollArea::showEvent(event); }

void TextBlockView::wheelEvent(QWheelEvent* event) { event->ignore(); }

RunPartsView::RunPartsView(std::function<TextBlockView*(QWidget*)> makeView, QWidget* parent)
    : QWidget(parent), _makeView(std::move(makeView)), _layout(new QVBoxLayout(this)), _background(new QTimer(this)) {
  _layout->setContentsMargins(0, 0, 0, 0);
  _layout->setSpacing(0);
  setObjectName(QStringLiteral("markdownRunParts"));
  _background->setSingleShot(true);
  _background->setInterval(0);
  connect(_background, &QTimer::timeout, this, &RunPartsView::renderNext);
}

void RunPartsView::setParts(std::vector<MdNode> parts, const MarkdownStyle& style) {
  for (size_t i = 0; i < parts.size(); ++i) {
    const qsizetype chars = shownLength(parts[i]);
    if (i < _views.size()) {
      if (_parts[i] == parts[i]) continue;
      _chars[i] = chars;
      // A part already drawn takes the change (most often a streamed piece at its end).
      if (_views[i]->isPending())
        _views[i]->setPendingNode(parts[i], style,
                                  [this, i](int w) { return i < _chars.size() ? estimate(_chars[i], w) : 0; });
      else
        _views[i]->setBlockNode(parts[i], style);
      continue;
    }
    TextBlockView* view = _makeView(this);
    _views.push_back(view);
    _chars.push_back(chars);
    view->setPendingNode(parts[i], style, [this, i](int w) { return i < _chars.size() ? estimate(_chars[i], w) : 0; });
    _layout->addWidget(view);
  }
  while (_views.size() > parts.size()) {
    _layout->removeWidget(_views.back());
    _views.back()->hide();
    _views.back()->deleteLater();
    _views.pop_back();
    _chars.pop_back();
  }
  _parts = std::move(parts);
  // A chat shows the end of a reply first: the last part or two, enough to fill a view, now.
  qsizetype atEnd = 0;
  for (size_t i = _views.size(); i-- > 0 && atEnd < kRunPartChars;) {
    _views[i]->renderPending();
    atEnd += _chars[i];
  }
  fitPending();
  if (!_background->isActive()) _background->start();
}

int RunPartsView::estimate(qsizetype chars, int width) const {
  // The area a character takes in the parts drawn so far; before any, from the font.
  double area = 0, drawn = 0;
  for (size_t i = 0; i < _views.size(); ++i) {
    if (_views[i]->isPending() || _views[i]->width() <= 0) continue;
    area += double(_views[i]->height()) * _views[i]->width();
    drawn += double(_chars[i]);
  }
  double perChar = 0;
  if (drawn > 0) {
    perChar = area / drawn;
  } else {
    const QFontMetricsF metrics(_views.empty() ? font() : _views.front()->font());
    perChar = metrics.averageCharWidth() * metrics.height() * 1.5;
  }
  return int(std::ceil(perChar * double(chars) / std::max(width, 50))) + 2;
}

void RunPartsView::renderNext() {
  // One part a turn of the event loop, so that it stays free.
  const auto next = std::find_if(_views.begin(), _views.end(), [](TextBlockView* v) { return v->isPending(); });
  if (next == _views.end()) return;
  (*next)->renderPending();
  fitPending();
  _background->start();
}

void RunPartsView::fitPending() {
  for (TextBlockView* view : _views) {
    if (!view->isPending()) continue;
    const int h = view->heightForWidth(view->width() > 0 ? view->width() : width());
    if (h != view->height()) view->setFixedHeight(h);
  }
  _layout->invalidate();
  updateGeometry();
}

void RunPartsView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fitPending();
}

MarkdownBody::MarkdownBody(QWidget* parent) : QWidget(parent), _layout(new QVBoxLayout(this)) {
  _layout->setContentsMargins(0, 0, 0, 0);
  _layout->setSpacing(6);
  setObjectName(QStringLiteral("markdownBody"));
  // Its text blocks keep no frame or padding from the app's style, so their last line is not cut.
  setStyleSheet(TextBlockView::plainFrameRule());
}

void MarkdownBody::setLinkOpenerForTesting(std::function<void(const QUrl&)> opener) {
  linkOpenerOverride() = std::move(opener);
}

void MarkdownBody::setMarkdownStyle(const MarkdownStyle& style) {
  _style = style;
  // Colours live in the generated text: render every block again.
  const QString text = _model.raw();
  for (QWidget* w : _widgets) w->deleteLater();
  _widgets.clear();
  _kinds.clear();
  _model = StreamingMarkdown();
  if (!text.isEmpty()) setMarkdown(text, true);
}

int MarkdownBody::blockWidgetCount() const { return int(_widgets.size()); }

void MarkdownBody::setMarkdown(const QString& text, bool force) {
  const size_t first = force ? 0 : _model.update(text);
  if (force) _model.update(text);
  const auto& blocks = _model.blocks();
  // The blocks before the first one set again stay where they are, as they were drawn; in that
  // one, a code block knows which of its lines it kept.
  _unchangedAbove = INT_MAX;
  if (force) {
    _unchangedAbove = 0;
  } else if (first < _widgets.size()) {
    _unchangedAbove = _widgets[first]->y();
  } else if (first < blocks.size()) {
    _unchangedAbove = first > 0 ? _widgets[first - 1]->geometry().bottom() + 1 : 0;
  }
  for (size_t i = first; i < blocks.size(); ++i) {
    if (i < _widgets.size() && _kinds[i] == blocks[i].node.kind && updateBlock(_widgets[i], blocks[i])) {
      if (i == first && !force)
        if (auto* code = qobject_cast<CodeBlockWidget*>(_widgets[i]); code && code->unchangedAbove() != INT_MAX)
          _unchangedAbove = code->y() + code->unchangedAbove();
      continue;
    }
    QWidget* w = makeBlock(blocks[i]);
    if (i < _widgets.size()) {
      _layout->replaceWidget(_widgets[i], w);
      _widgets[i]->deleteLater();
      _widgets[i] = w;
      _kinds[i] = blocks[i].node.kind;
    } else {
      _layout->addWidget(w);
      _widgets.push_back(w);
      _kinds.push_back(blocks[i].node.kind);
    }
  }
  while (_widgets.size() > blocks.size()) {
    _layout->removeWidget(_widgets.back());
    _widgets.back()->deleteLater();
    _widgets.pop_back();
    _kinds.pop_back();
  }
}

QWidget* MarkdownBody::makeBlock(const MarkdownBlock& block) {
  using K = MdNode::Kind;
  const MessageColors colors = MessageColors::from(this);
  switch (block.node.kind) {
    case K::CustomCodeBlock:
      return new CodeBlockWidget(block.node.language, block.node.text, colors.dark, this);
    case K::HtmlPreview:
    case K::SvgPreview:
      if (!_live) return new CodeBlockWidget(QString(), block.node.text, colors.dark, this);
      return new HtmlSvgPreviewWidget(block.node.text,
                                      block.node.kind == K::SvgPreview ? QStringLiteral("svg") : QStringLiteral("html"),
                                      colors.dark, this);
    default:
      break;
  }
  if (block.node.kind == K::Document && shownLength(block.node) > kRunPartChars) {
    std::vector<MdNode> parts = splitRun(block.node);
    if (!parts.empty()) {
      auto* run = new RunPartsView([this](QWidget* parent) { return makeTextView(parent); }, this);
      run->resize(std::max(width(), 100), 30);
      run->setParts(std::move(parts), _style);
      return run;
    }
  }
  TextBlockView* view = makeTextView(this);
  updateBlock(view, block);
  return view;
}

TextBlockView* MarkdownBody::makeTextView(QWidget* parent) {
  auto* view = new TextBlockView(parent);
  view->setObjectName(QStringLiteral("markdownText"));
  // The body's width until the layout places it, so the text is laid out once.
  view->resize(std::max(width(), 100), 30);
  QFont f = font();
  if (!_style.serifFamily.isEmpty()) f.setFamily(_style.serifFamily);
  f.setPixelSize(_style.fontPx);
  f.setWeight(QFont::Medium);
  view->setFont(f);
  QPalette p = view->palette();
  p.setColor(QPalette::Text, _style.text);
  view->setPalette(p);
  view->document()->setDefaultStyleSheet(
      QStringLiteral("p, li { margin-top: 0px; margin-bottom: 6px; line-height: 150%; } "
                     "h1 { font-size: %1px; } h2 { font-size: %2px; } h3 { font-size: %3px; } "
                     "h1, h2, h3, h4, h5, h6 { margin-top: 4px; margin-bottom: 6px; } "
                     "ul, ol { margin-top: 0px; margin-bottom: 0px; } th { font-weight: 600; } a { color: %4; }")
          .arg(int(_style.fontPx * 1.6))
          .arg(int(_style.fontPx * 1.35))
          .arg(int(_style.fontPx * 1.15))
          .arg(_style.link.name()));
  connect(view, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) { openLink(url); });
  return view;
}

bool MarkdownBody::updateBlock(QWidget* widget, const MarkdownBlock& block) {
  using K = MdNode::Kind;
  switch (block.node.kind) {
    case K::CustomCodeBlock:
      if (auto* code = qobject_cast<CodeBlockWidget*>(widget); code && code->language() == block.node.language) {
        code->setCode(block.node.text);
        return true;
      }
      return false;
    case K::HtmlPreview:
    case K::SvgPreview:
      if (auto* preview = qobject_cast<HtmlSvgPreviewWidget*>(widget)) {
        preview->setCode(block.node.text);
        return true;
      }
      if (auto* code = qobject_cast<CodeBlockWidget*>(widget)) {
        code->setCode(block.node.text);
        return true;
      }
      return false;
    default:
      if (block.node.kind == K::Document && shownLength(block.node) > kRunPartChars) {
        std::vector<MdNode> parts = splitRun(block.node);
        if (!parts.empty()) {
          auto* run = qobject_cast<RunPartsView*>(widget);
          if (run) run->setParts(std::move(parts), _style);
          return run != nullptr;
        }
      }
      if (auto* view = qobject_cast<TextBlockView*>(widget)) {
        MdNode doc;
        const MdNode* root = &block.node;
        if (block.node.kind != K::Document) {
          doc.kind = K::Document;
          doc.children.push_back(block.node);
          root = &doc;
        }
        view->setBlockNode(*root, _style);
        return true;
      }
      return false;
  }
}

void MarkdownBody::openLink(const QUrl& url) {
  if (_linkHandler) {
    _linkHandler(url);
    return;
  }
  if (linkOpenerOverride()) {
    linkOpenerOverride()(url);
    return;
  }
  openReplyLink(this, url);
}

void openReplyLink(QWidget* context, const QUrl& url) {
  const auto& t = messageTexts();
  QUrl parsed;
  switch (linkActionFor(url.toString(QUrl::FullyEncoded), &parsed)) {
    case LinkAction::Invalid:
      showSnackBarIfPossible(context, {t.invalidUrl, 4000, {}, {}});
      return;
    case LinkAction::Ask: {
      QMessageBox box(QMessageBox::Question, t.openLinkTitle, t.openLinkBody.arg(parsed.toDisplayString()),
                      QMessageBox::NoButton, context);
      QPushButton* open = box.addButton(t.open, QMessageBox::AcceptRole);
      box.addButton(t.cancel, QMessageBox::RejectRole);
      box.exec();
      if (box.clickedButton() != static_cast<QAbstractButton*>(open)) return;
      break;
    }
    case LinkAction::Open:
      break;
  }
  if (!QDesktopServices::openUrl(parsed)) showSnackBarIfPossible(context, {t.invalidUrl, 4000, {}, {}});
}

}  // namespace corvelle::app
