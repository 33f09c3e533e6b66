/*
 * Shows the HTML or SVG source of a message block and draws it on request, inline in the message
 * or over the whole window. Text passes through inertHtml before it is drawn. The inline widget
 * keeps its source page but replaces its preview page on each rebuild, working from the current
 * _code. The dialog takes its own copy of the text, builds both pages once, and from then on
 * recomputes sizes from _zoom and the size of the box. Both switch pages through setShowPreview
 * and use an event filter: the inline one follows the height of the source, the dialog's refits
 * and zooms the drawing.
 */
#include "conversation/ui/message/html_svg_preview.h"

#include "conversation/rendering/preview_html.h"
#include "conversation/ui/message/code_block_widget.h"
#include "conversation/ui/message/markdown_body.h"
#include "conversation/ui/message/message_texts.h"
#include "widgets/copied_bubble.h"
#include "widgets/desktop_surfaces.h"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedWidget>
#include <QSvgRenderer>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QXmlStreamReader>

#include <algorithm>
#include <cmath>

namespace corvelle::app {

namespace {

// The inline header and the dialog both use the names previewToggle and previewCopy, so a lookup
// by name has to start from the right one of the two.
QToolButton* button(const QString& glyph, const QString& tip, const QString& name, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setText(glyph);
  b->setToolTip(tip);
  b->setObjectName(name);
  b->setAutoRaise(true);
  return b;
}

QLabel* errorBox(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QStringLiteral("previewError"));
  l->setWordWrap(true);
  l->setStyleSheet(
      QStringLiteral("color: #D32F2F; background: rgba(211,47,47,26); border-radius: 4px; padding: 8px; "
                     "font-family: 'DejaVu Sans Mono'; font-size: 12px;"));
  return l;
}

}  // namespace

SafeSvgView::SafeSvgView(QWidget* parent) : QWidget(parent), _renderer(new QSvgRenderer(this)) {
  setObjectName(QStringLiteral("svgView"));
  setMinimumHeight(40);
}

// The text is parsed twice, once by the XML reader and, when that finds no error, by the renderer.
// A failure at either step fills _error, which callers see through hasError().
void SafeSvgView::setSvg(const QString& svg) {
  // The same text is skipped once its outcome is known, drawn or failed. A first call with an
  // empty text still goes through, because _svg starts out empty with neither outcome.
  if (svg == _svg && (_renderer->isValid() || !_error.isEmpty())) return;
  _svg = svg;
  _error.clear();
  // Well-formedness first: the renderer only logs what it cannot parse.
  QXmlStreamReader xml(inertHtml(svg));
  while (!xml.atEnd()) xml.readNext();
  if (xml.hasError()) {
    _error = xml.errorString() + QStringLiteral(" (line %1)").arg(xml.lineNumber());
  } else if (!_renderer->load(inertHtml(svg).toUtf8())) {
    _error = QStringLiteral("the SVG could not be drawn");
  }
  // The size hint comes from the renderer's default size, so the layout has to ask for it again
  // after a load.
  updateGeometry();
  update();
}

// The width is the drawing's own, at least 1, and the height is held between 40 and 276. A 600 x
// 900 drawing hints 600 x 276, and paintEvent then draws it 184 x 276 in the middle of that.
QSize SafeSvgView::sizeHint() const {
  if (!_renderer->isValid()) return {200, 40};
  const QSize s = _renderer->defaultSize();
  return {std::max(1, s.width()), std::min(276, std::max(40, s.height()))};
}

QSizeF SafeSvgView::naturalSize() const {
  const QSizeF s = _renderer->isValid() ? QSizeF(_renderer->defaultSize()) : QSizeF();
  return s.isEmpty() ? QSizeF(100, 100) : s;
}

// The drawing is scaled up or down to the largest size that fits, then centred. A 200 x 100
// drawing in a 300 x 300 widget is painted 300 x 150, starting at y 75.
void SafeSvgView::paintEvent(QPaintEvent*) {
  if (!_renderer->isValid()) return;
  QPainter p(this);
  QSizeF s = _renderer->defaultSize();
  if (s.isEmpty()) s = QSizeF(100, 100);
  s.scale(size(), Qt::KeepAspectRatio);
  const QRectF target((width() - s.width()) / 2, (height() - s.height()) / 2, s.width(), s.height());
  p.setClipRect(rect());
  _renderer->render(&p, target);
}

HtmlSvgPreviewWidget::HtmlSvgPreviewWidget(const QString& code, const QString& language, bool dark, QWidget* parent)
    : QWidget(parent), _code(code), _language(language), _dark(dark) {
  setObjectName(QStringLiteral("htmlSvgPreview"));
  // A QWidget subclass does not paint a style sheet background or border without this attribute.
  setAttribute(Qt::WA_StyledBackground);
  // The colours are written into the style sheets here and not refreshed later in this class, so
  // another theme needs a new widget.
  const MessageColors c = MessageColors::from(parent ? parent : this);
  setStyleSheet(QStringLiteral("#htmlSvgPreview { background: %1; border: 1px solid %2; border-radius: 12px; } "
                               "#previewHeader { background: %3; border-top-left-radius: 12px; "
                               "border-top-right-radius: 12px; border-bottom: 1px solid %2; } "
                               "#previewHeader QToolButton { color: %4; border: none; padding: 2px 6px; }")
                    .arg(c.surfaceHigh.name(), c.outline.name(),
                         (dark ? c.surfaceLow : c.surfaceHigh.darker(103)).name(), c.text.name()));
  auto* layout = new QVBoxLayout(this);
  // One pixel on each side keeps the header and the pages from covering the border.
  layout->setContentsMargins(1, 1, 1, 1);
  layout->setSpacing(0);
  auto* header = new QWidget(this);
  header->setObjectName(QStringLiteral("previewHeader"));
  header->setAttribute(Qt::WA_StyledBackground);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(12, 4, 6, 4);
  auto* label = new QLabel(language, header);
  // The language is shown as written, so characters that look like markup are not interpreted.
  label->setTextFormat(Qt::PlainText);
  label->setStyleSheet(QStringLiteral("color: %1; font-family: 'DejaVu Sans Mono'; font-size: 12px; font-weight: 600;")
                           .arg(c.primary.name()));
  row->addWidget(label);
  row->addStretch();
  const auto& t = messageTexts();
  auto* maximize = button(QStringLiteral("⤢"), t.maximize, QStringLiteral("previewMaximize"), header);
  row->addWidget(maximize);
  connect(maximize, &QToolButton::clicked, this, [this] { openMaximized(); });
  _toggle = button(QStringLiteral("◉"), t.preview, QStringLiteral("previewToggle"), header);
  auto* download = button(QStringLiteral("⤓"), t.download, QStringLiteral("previewDownload"), header);
  auto* copy = button(QStringLiteral("⧉"), t.copyCode, QStringLiteral("previewCopy"), header);
  row->addWidget(_toggle);
  row->addWidget(download);
  row->addWidget(copy);
  // Visibility is settled once, here. The click handler looks the hook up again, so a hook that
  // has gone by then does nothing.
  download->setVisible(messageActionHooks().exportFiles != nullptr);
  layout->addWidget(header);

  _stack = new QStackedWidget(this);
  _source = new HighlightedCodeView(language, dark, _stack);
  _source->setCode(code);
  _stack->addWidget(_source);
  // An empty page that holds index 1 until the first rebuildPreview replaces it.
  _previewBox = new QWidget(_stack);
  _stack->addWidget(_previewBox);
  layout->addWidget(_stack);

  connect(_toggle, &QToolButton::clicked, this, [this] { setShowPreview(!_showPreview); });
  // _code is read at the click, so the copy follows later setCode calls.
  connect(copy, &QToolButton::clicked, this, [this, copy] {
    QApplication::clipboard()->setText(_code);
    showCopiedBubble(copy, messageTexts().codeCopied);
  });
  connect(download, &QToolButton::clicked, this, [this] {
    if (const auto& hooks = messageActionHooks(); hooks.exportFiles)
      hooks.exportFiles(
          this, {CodeFile{QStringLiteral("code.") +
                              (_language == QLatin1String("svg") ? QStringLiteral("svg") : QStringLiteral("html")),
                          _code, _language}});
  });
  _stack->setCurrentWidget(_source);
  // A stacked widget asks for the height of its tallest page. Fixing the height to the page on
  // show keeps a short one from leaving a gap below it.
  _stack->setFixedHeight(_source->sizeHint().height());
  _source->installEventFilter(this);
}

// While the preview is up the height belongs to the preview page, so resizes of the hidden source
// are ignored. The event is passed on in either case.
bool HtmlSvgPreviewWidget::eventFilter(QObject* watched, QEvent* event) {
  // The source's height follows its width (a sideways scroll bar comes and goes).
  if (watched == _source && event->type() == QEvent::Resize && !_showPreview) _stack->setFixedHeight(_source->height());
  return QWidget::eventFilter(watched, event);
}

// A hidden preview is left stale, because setShowPreview rebuilds it before showing it.
void HtmlSvgPreviewWidget::setCode(const QString& code) {
  if (code == _code) return;
  _code = code;
  _source->setCode(code);
  if (_showPreview) rebuildPreview();
  _stack->setFixedHeight(_stack->currentWidget()->sizeHint().height());
}

// The order matters: the page is rebuilt first, then made current, and the height is read last
// because it comes from the current page.
void HtmlSvgPreviewWidget::setShowPreview(bool show) {
  _showPreview = show;
  const auto& t = messageTexts();
  _toggle->setText(show ? QStringLiteral("</>") : QStringLiteral("◉"));
  _toggle->setToolTip(show ? t.showCode : t.preview);
  if (show) rebuildPreview();
  _stack->setCurrentIndex(show ? 1 : 0);
  _stack->setFixedHeight(_stack->currentWidget()->sizeHint().height());
}

// The dialog gets the code as it is now and does not follow later setCode calls. open() returns at
// once, so the caller receives a dialog that is already showing.
QDialog* HtmlSvgPreviewWidget::openMaximized() {
  // Parented to the window: the dialog outlives the block when the message list is rebuilt.
  auto* dialog = new MaximizedPreviewDialog(_code, _language, _dark, window());
  dialog->open();
  return dialog;
}

// Builds a complete new page at index 1 and drops the old one. Callers set the height of the stack
// afterwards.
void HtmlSvgPreviewWidget::rebuildPreview() {
  auto* fresh = new QWidget(_stack);
  auto* outer = new QVBoxLayout(fresh);
  outer->setContentsMargins(8, 8, 8, 8);
  // A white box whatever the theme, at most 300 high, scrolling inside.
  auto* scroll = new QScrollArea(fresh);
  scroll->setObjectName(QStringLiteral("previewBox"));
  scroll->setWidgetResizable(true);
  scroll->setStyleSheet(
      QStringLiteral("#previewBox { background: white; border: 1px solid #C4C6D0; border-radius: 8px; }"));
  scroll->setMaximumHeight(300);
  auto* inner = new QWidget;
  inner->setStyleSheet(QStringLiteral("background: white;"));
  auto* innerLayout = new QVBoxLayout(inner);
  innerLayout->setContentsMargins(12, 12, 12, 12);
  if (_language == QLatin1String("svg")) {
    auto* svg = new SafeSvgView(inner);
    svg->setSvg(normalizeSvgDimensions(_code));
    if (svg->hasError()) {
      QXmlStreamReader xml(_code);
      while (!xml.atEnd()) xml.readNext();
      innerLayout->addWidget(errorBox(messageTexts().svgError.arg(xml.errorString()), inner));
      delete svg;
    } else {
      innerLayout->addWidget(svg);
    }
  } else {
    auto* view = new TextBlockView(inner);
    view->setObjectName(QStringLiteral("htmlPreview"));
    QPalette p = view->palette();
    // The box stays white in a dark theme, where the palette's own text colour could be
    // unreadable.
    p.setColor(QPalette::Text, Qt::black);
    view->setPalette(p);
    view->setBlockHtml(inertHtml(_code));
    innerLayout->addWidget(view);
  }
  innerLayout->addStretch();
  // The content was made without a parent; the scroll area takes ownership here. Its layout is
  // filled first, so its size hint is ready for the height below.
  scroll->setWidget(inner);
  outer->addWidget(scroll);
  // The hint includes the inner margins of 12 + 12, and the page adds the outer 8 + 8. An SVG that
  // hints 100 high gives 124, a box of 128 and a page of 144.
  const int contentHeight = std::min(300, inner->sizeHint().height() + 4);
  scroll->setFixedHeight(contentHeight);
  fresh->setFixedHeight(contentHeight + 16);
  // Inserting before removing keeps the preview on show during an update. The old page moves to
  // index 2, and when it is removed as the current page, the stack falls back to index 1, the new
  // one. Removing it first would switch to the source.
  _stack->insertWidget(1, fresh);
  _stack->removeWidget(_previewBox);
  _previewBox->deleteLater();
  _previewBox = fresh;
}

// The scroll box, its content and the content's layout have to exist before the closing
// setShowPreview call, which runs the first layoutPreview.
MaximizedPreviewDialog::MaximizedPreviewDialog(const QString& code, const QString& language, bool dark, QWidget* parent)
    : QDialog(parent), _code(code), _language(language) {
  const FullWindowFrame frame = buildFullWindowDialog(this, language, dark, parent);
  const auto& t = messageTexts();
  _toggle = button(QStringLiteral("</>"), t.showCode, QStringLiteral("previewToggle"), this);
  auto* copy = button(QStringLiteral("⧉"), t.copyCode, QStringLiteral("previewCopy"), this);
  frame.actions->addWidget(_toggle);
  frame.actions->addWidget(copy);
  const MessageColors c = MessageColors::from(parent ? parent : this);

  _stack = new QStackedWidget(this);
  frame.body->addWidget(_stack, 1);
  // The preview: a white box whatever the theme, 12 from the edges.
  auto* page = new QWidget(_stack);
  auto* pageLayout = new QVBoxLayout(page);
  pageLayout->setContentsMargins(12, 12, 12, 12);
  _scroll = new QScrollArea(page);
  _scroll->setObjectName(QStringLiteral("maximizedPreviewBox"));
  _scroll->setWidgetResizable(true);
  // The padding keeps the square viewport inside the rounded border.
  _scroll->setStyleSheet(QStringLiteral("#maximizedPreviewBox { background: white; border: 1px solid %1; "
                                        "border-radius: 12px; padding: 4px; }")
                             .arg(c.outline.name()));
  _content = new QWidget;
  _content->setObjectName(QStringLiteral("maximizedPreviewContent"));
  _content->setStyleSheet(QStringLiteral("#maximizedPreviewContent { background: white; }"));
  auto* contentLayout = new QVBoxLayout(_content);
  if (language == QLatin1String("svg")) {
    _svg = new SafeSvgView(_content);
    _svg->setSvg(normalizeSvgDimensions(code));
    if (_svg->hasError()) {
      QXmlStreamReader xml(code);
      while (!xml.atEnd()) xml.readNext();
      contentLayout->addWidget(errorBox(t.svgError.arg(xml.errorString()), _content));
      delete _svg;
      // layoutPreview takes a non-null _svg as a live drawing. With both _svg and _html null, it
      // scales just the margins around the error box.
      _svg = nullptr;
    } else {
      contentLayout->addWidget(_svg, 0, Qt::AlignHCenter | Qt::AlignTop);
    }
  } else {
    auto* view = new TextBlockView(_content);
    view->setObjectName(QStringLiteral("htmlPreview"));
    QPalette p = view->palette();
    p.setColor(QPalette::Text, Qt::black);
    view->setPalette(p);
    view->setBlockHtml(inertHtml(code));
    contentLayout->addWidget(view);
    _html = view;
  }
  contentLayout->addStretch();
  _scroll->setWidget(_content);
  // Two filters, because the resize is watched on the box itself while wheel events arrive at its
  // viewport.
  _scroll->installEventFilter(this);
  _scroll->viewport()->installEventFilter(this);
  pageLayout->addWidget(_scroll);
  _stack->addWidget(page);

  _source = new HighlightedCodeView(language, dark, _stack);
  _source->setObjectName(QStringLiteral("maximizedSource"));
  _source->setFullView(16);
  _source->setCode(code);
  _stack->addWidget(_source);

  connect(_toggle, &QToolButton::clicked, this, [this] { setShowPreview(!_showPreview); });
  connect(copy, &QToolButton::clicked, this, [this, copy] {
    QApplication::clipboard()->setText(_code);
    showCopiedBubble(copy, messageTexts().codeCopied);
  });
  auto* zoomIn = new QShortcut(QKeySequence::ZoomIn, this);
  auto* zoomOut = new QShortcut(QKeySequence::ZoomOut, this);
  // The shortcuts act on the page on show. The preview and the source each keep a zoom of their
  // own.
  connect(zoomIn, &QShortcut::activated, this, [this] {
    if (_showPreview)
      setZoom(_zoom * 1.25);
    else
      _source->setZoom(_source->zoom() * 1.25);
  });
  connect(zoomOut, &QShortcut::activated, this, [this] {
    if (_showPreview)
      setZoom(_zoom / 1.25);
    else
      _source->setZoom(_source->zoom() / 1.25);
  });
  setShowPreview(true);
}

void MaximizedPreviewDialog::setShowPreview(bool show) {
  _showPreview = show;
  const auto& t = messageTexts();
  _toggle->setText(show ? QStringLiteral("</>") : QStringLiteral("◉"));
  _toggle->setToolTip(show ? t.showCode : t.preview);
  // The pages are the other way round from the inline widget: here the preview is index 0 and the
  // source index 1.
  _stack->setCurrentIndex(show ? 0 : 1);
  if (show) layoutPreview();
}

// Steps are clamped, so zooming in and out need not retrace the same values. From 1.0, the seventh
// step of 1.25 would give 4.77 and stops at 4.0; one step back is then 3.2, not 3.81.
void MaximizedPreviewDialog::setZoom(double zoom) {
  _zoom = std::clamp(zoom, 0.5, 4.0);
  layoutPreview();
}

bool MaximizedPreviewDialog::eventFilter(QObject* watched, QEvent* event) {
  // The viewport also resizes when a scroll bar appears or goes, so the box is watched instead.
  if (watched == _scroll && event->type() == QEvent::Resize) {
    layoutPreview();
  } else if (watched == _scroll->viewport()) {
    if (event->type() == QEvent::Wheel) {
      auto* wheel = static_cast<QWheelEvent*>(event);
      if (wheel->modifiers() & Qt::ControlModifier) {
        setZoom(_zoom * (wheel->angleDelta().y() > 0 ? 1.1 : 1 / 1.1));
        // Consuming the event keeps the box from scrolling while it zooms. A wheel turn without
        // Ctrl falls through and scrolls as usual.
        return true;
      }
    }
  }
  return QDialog::eventFilter(watched, event);
}

// Each size is worked out from fixed 1x values times _zoom, never from the previous result, so
// repeated calls do not drift.
void MaximizedPreviewDialog::layoutPreview() {
  const int spacing = int(std::lround(16 * _zoom));
  _content->layout()->setContentsMargins(spacing, spacing, spacing, spacing);
  if (_svg) {
    // At 1x the drawing fits the box; zooming scales that size.
    QSizeF base = _svg->naturalSize();
    // The box's own size, so that scroll bars coming and going do not change the drawing.
    const int frame = 2 * _scroll->frameWidth();
    // 32 is the 1x margin of 16 on both sides. It is not scaled by the zoom, so the fitted base
    // size stays the same at each zoom level.
    const QSize room = _scroll->size() - QSize(32 + frame, 32 + frame);
    // A box too small to leave room keeps the natural size. With room for 800 x 600, a 200 x 100
    // drawing gets a base of 800 x 400, and at 2x becomes 1600 x 800.
    if (room.width() > 0 && room.height() > 0) base.scale(QSizeF(room), Qt::KeepAspectRatio);
    // The fixed size forces the content to grow past the viewport, which is what brings up the
    // scroll bars.
    _svg->setFixedSize((base * _zoom).toSize());
  } else if (_html) {
    QFont f = _html->font();
    // 14 pixels at 1x, so 7 at 0.5x, 18 at 1.25x (17.5 rounded) and 56 at 4x. Qt requires a pixel
    // size above zero.
    f.setPixelSize(std::max(1, int(std::lround(14 * _zoom))));
    _html->setFont(f);
    // The cast holds because _html is only ever set to a TextBlockView, in the constructor.
    static_cast<TextBlockView*>(_html)->document()->setDefaultFont(f);
    _html->updateGeometry();
  }
}

}  // namespace corvelle::app
