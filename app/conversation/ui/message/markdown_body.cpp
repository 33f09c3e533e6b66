#include "conversation/ui/message/markdown_body.h"

#include "conversation/rendering/link_policy.h"
#include "conversation/ui/message/code_block_widget.h"
#include "conversation/ui/message/html_svg_preview.h"
#include "conversation/ui/message/message_texts.h"
#include "widgets/desktop_surfaces.h"

#include <QAbstractTextDocumentLayout>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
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

TextBlockView::TextBlockView(QWidget* parent) : QTextBrowser(parent), _slices(new QTimer(this)) {
  _slices->setSingleShot(true);
  _slices->setInterval(0);
  connect(_slices, &QTimer::timeout, this, &TextBlockView::layoutSlice);
  // The document lays itself out in steps too, and the text view sets its scroll range from
  // each step: the height shown covers what is laid out, and the view never scrolls inside.
  connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
          [this](const QSizeF& size) {
            _reported = size.height();
            if (layoutComplete()) return;
            verticalScrollBar()->setRange(0, std::max(0, textHeight() - viewport()->height()));
          });
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  viewport()->setAutoFillBackground(false);
  setStyleSheet(QStringLiteral("QTextBrowser { background: transparent; border: none; padding: 0px; margin: 0px; }"));
  document()->setDocumentMargin(0);
}

void TextBlockView::setBlockHtml(const QString& html) {
  setHtml(html);
  document()->setDocumentMargin(0);
  updateGeometry();
}

void TextBlockView::setBlockNode(const MdNode& root, const MarkdownStyle& style) {
  // The view has no frame: its own width is the text's, also before a resize event has
  // given the viewport its size. Set first, so that new text is laid out once, at that width.
  const int width = this->width() > 0 ? this->width() : 400;
  if (document()->textWidth() != width) document()->setTextWidth(width);
  if (!_block.render(root, style)) {
    document()->setDocumentMargin(0);
    _laidTo = 0;
    _laidBottom = 0;
    _reported = 0;
  }
  const int h = heightForWidth(width);
  if (h != height()) setFixedHeight(h);
  updateGeometry();
}

int TextBlockView::heightForWidth(int width) const {
  QTextDocument* doc = document();
  if (doc->textWidth() != width) {
    doc->setTextWidth(width);
    _laidTo = 0;
    _laidBottom = 0;
    _reported = 0;
  }
  return textHeight() + 2;
}

bool TextBlockView::layoutComplete() const {
  const QTextDocument* doc = document();
  return doc->characterCount() <= kSlicedLayoutChars || _laidTo >= doc->characterCount();
}

int TextBlockView::textHeight() const {
  QTextDocument* doc = document();
  const int total = doc->characterCount();
  if (total <= kSlicedLayoutChars) return int(std::ceil(doc->size().height()));
  if (_laidTo < std::min(total, kDisplayBlockChars)) {
    // The first slice now: what a row shows first.
    const QTextBlock block = doc->findBlock(std::min(total - 1, kDisplayBlockChars));
    _laidBottom = std::max(_laidBottom, doc->documentLayout()->blockBoundingRect(block).bottom());
    _laidTo = block.position() + block.length();
  }
  if (_laidTo >= total) return int(std::ceil(doc->size().height()));
  // The rest is as tall as the part laid out, for its number of characters.
  if (!_slices->isActive()) _slices->start();
  const qreal rest = _laidTo > 0 ? _laidBottom * (total - _laidTo) / _laidTo : 0;
  return int(std::ceil(std::max(_laidBottom + rest, _reported)));
}

void TextBlockView::layoutSlice() {
  QTextDocument* doc = document();
  const int total = doc->characterCount();
  QElapsedTimer clock;
  clock.start();
  // A few milliseconds at a time, so that the event loop keeps running.
  while (_laidTo < total && clock.elapsed() < 25) {
    const QTextBlock block = doc->findBlock(std::min(total - 1, _laidTo + kDisplayBlockChars));
    if (!block.isValid()) break;
    _laidBottom = std::max(_laidBottom, doc->documentLayout()->blockBoundingRect(block).bottom());
    _laidTo = std::max(_laidTo + 1, block.position() + block.length());
  }
  fitHeight();
}

void TextBlockView::fitHeight() {
  const int h = heightForWidth(document()->textWidth() > 0 ? int(document()->textWidth()) : width());
  // An estimate moves its row only when it changed noticeably; the exact height always does.
  if (h == height() || (!layoutComplete() && std::abs(h - height()) * 100 < height())) return;
  setFixedHeight(h);
  updateGeometry();
}

QMimeData* TextBlockView::createMimeDataFromSelection() const {
  const QTextCursor cursor = textCursor();
  auto* data = new QMimeData;
  data->setHtml(cursor.selection().toHtml());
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
    const int overflow = textHeight() - viewport()->height();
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

MarkdownBody::MarkdownBody(QWidget* parent) : QWidget(parent), _layout(new QVBoxLayout(this)) {
  _layout->setContentsMargins(0, 0, 0, 0);
  _layout->setSpacing(6);
  setObjectName(QStringLiteral("markdownBody"));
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
  for (size_t i = first; i < blocks.size(); ++i) {
    if (i < _widgets.size() && _kinds[i] == blocks[i].node.kind && updateBlock(_widgets[i], blocks[i])) continue;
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
  auto* view = new TextBlockView(this);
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
  updateBlock(view, block);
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
