#pragma once

#include "conversation/rendering/block_document.h"
#include "conversation/rendering/markdown_html.h"
#include "conversation/rendering/streaming_markdown.h"

#include <QTextBrowser>
#include <QWidget>

#include <functional>

class QTimer;
class QVBoxLayout;

namespace corvelle::app {

// The colours a message view draws with, read from the widget's palette (the app theme
// sets it), so the views follow light and dark themes.
struct MessageColors {
  bool dark = false;
  QColor text, muted, primary, surface, surfaceHigh, surfaceLow, outline, error, success, warning;
  static MessageColors from(const QWidget* widget);
};

// Rich text that sizes itself to its content, never loads a resource, and hands link
// clicks to the caller. A long text is laid out in slices while the event loop runs: until
// the last slice its height is an estimate from the part laid out, and a frame lays out only
// as far down as it draws.
class TextBlockView : public QTextBrowser {
  Q_OBJECT
 public:
  explicit TextBlockView(QWidget* parent = nullptr);
  void setBlockHtml(const QString& html);
  // Renders a markdown node; a node that only grew at its end is appended.
  void setBlockNode(const MdNode& root, const MarkdownStyle& style);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  QVariant loadResource(int type, const QUrl& name) override;
  // False while a long text is still being laid out in slices.
  bool layoutComplete() const;

  // Texts with more characters than this are laid out in slices.
  static constexpr int kSlicedLayoutChars = 65536;

 protected:
  QMimeData* createMimeDataFromSelection() const override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  int textHeight() const;
  void layoutSlice();
  void fitHeight();

  BlockDocument _block{document()};
  QTimer* _slices;
  // How far the slices have laid the text out, and the bottom of that part.
  mutable int _laidTo = 0;
  mutable qreal _laidBottom = 0;
  mutable qreal _reported = 0;  // the height the document's own layout reported last
};

// A reply's markdown, rendered block by block; setting a longer text re-renders only the
// blocks from the one that holds the newest line.
class MarkdownBody : public QWidget {
  Q_OBJECT
 public:
  explicit MarkdownBody(QWidget* parent = nullptr);
  void setMarkdown(const QString& text, bool force = false);
  void setMarkdownStyle(const MarkdownStyle& style);
  // Live previews for HTML and SVG fences (the chat); off shows them as code (wiki pages).
  void setLivePreviews(bool live) { _live = live; }
  const StreamingMarkdown& model() const { return _model; }
  int blockWidgetCount() const;

  // Tests: the link handler used instead of the launcher.
  static void setLinkOpenerForTesting(std::function<void(const QUrl&)> opener);

 private:
  QWidget* makeBlock(const MarkdownBlock& block);
  bool updateBlock(QWidget* widget, const MarkdownBlock& block);
  void openLink(const QUrl& url);

  StreamingMarkdown _model;
  MarkdownStyle _style;
  QVBoxLayout* _layout;
  std::vector<QWidget*> _widgets;
  std::vector<MdNode::Kind> _kinds;
  bool _live = true;
};

// Opens a link from a reply: web and mail links open, any other scheme asks first,
// a link that cannot be parsed says so.
void openReplyLink(QWidget* context, const QUrl& url);

}  // namespace corvelle::app
