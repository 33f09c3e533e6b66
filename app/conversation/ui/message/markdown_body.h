#pragma once

#include "conversation/rendering/block_document.h"
#include "conversation/rendering/markdown_html.h"
#include "conversation/rendering/streaming_markdown.h"

#include <QTextBrowser>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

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
// clicks to the caller.
class TextBlockView : public QTextBrowser {
  Q_OBJECT
 public:
  explicit TextBlockView(QWidget* parent = nullptr);
  // The rule that keeps the app's style from giving a block a frame, padding or background.
  static QString plainFrameRule();
  void setBlockHtml(const QString& html);
  // Renders a markdown node; a node that only grew at its end is appended.
  void setBlockNode(const MdNode& root, const MarkdownStyle& style);
  // Keeps a node to render when the view is first drawn (or `renderPending` runs); until then
  // the view is as tall as `estimate` says for a width.
  void setPendingNode(const MdNode& root, const MarkdownStyle& style, std::function<int(int width)> estimate);
  bool isPending() const { return _pending.has_value(); }
  void renderPending();
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  QVariant loadResource(int type, const QUrl& name) override;

 protected:
  QMimeData* createMimeDataFromSelection() const override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  void fitHeight();

  BlockDocument _block{document()};
  std::optional<std::pair<MdNode, MarkdownStyle>> _pending;
  std::function<int(int)> _estimate;
};

// A long run of markdown in parts (`splitRun`), one text view each: a part is rendered and
// laid out when it is first drawn, the others one at a time while the event loop is idle.
// Until then a part is as tall as the parts drawn so far make it, for its characters.
class RunPartsView : public QWidget {
  Q_OBJECT
 public:
  RunPartsView(std::function<TextBlockView*(QWidget*)> makeView, QWidget* parent);
  void setParts(std::vector<MdNode> parts, const MarkdownStyle& style);
  int partCount() const { return int(_views.size()); }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  int estimate(qsizetype chars, int width) const;
  void renderNext();
  void fitPending();

  std::function<TextBlockView*(QWidget*)> _makeView;
  QVBoxLayout* _layout;
  std::vector<TextBlockView*> _views;
  std::vector<MdNode> _parts;
  std::vector<qsizetype> _chars;
  QTimer* _background;
};

// A reply's markdown, rendered block by block; setting a longer text re-renders only the
// blocks from the one that holds the newest line.
class MarkdownBody : public QWidget {
  Q_OBJECT
 public:
  explicit MarkdownBody(QWidget* parent = nullptr);
  void setMarkdown(const QString& text, bool force = false);
  // After the last `setMarkdown`: the y above which it changed nothing (INT_MAX: nothing).
  int unchangedAbove() const { return _unchangedAbove; }
  void setMarkdownStyle(const MarkdownStyle& style);
  // Live previews for HTML and SVG fences (the chat); off shows them as code (wiki pages).
  void setLivePreviews(bool live) { _live = live; }
  // Link clicks go here instead of the reply link opener (the wiki page follows only its own).
  void setLinkHandler(std::function<void(const QUrl&)> handler) { _linkHandler = std::move(handler); }
  const StreamingMarkdown& model() const { return _model; }
  int blockWidgetCount() const;

  // Tests: the link handler used instead of the launcher.
  static void setLinkOpenerForTesting(std::function<void(const QUrl&)> opener);

 private:
  QWidget* makeBlock(const MarkdownBlock& block);
  TextBlockView* makeTextView(QWidget* parent);
  bool updateBlock(QWidget* widget, const MarkdownBlock& block);
  void openLink(const QUrl& url);

  StreamingMarkdown _model;
  MarkdownStyle _style;
  QVBoxLayout* _layout;
  std::vector<QWidget*> _widgets;
  std::vector<MdNode::Kind> _kinds;
  int _unchangedAbove = 0;
  bool _live = true;
  std::function<void(const QUrl&)> _linkHandler;
};

// Opens a link from a reply: web and mail links open, any other scheme asks first,
// a link that cannot be parsed says so.
void openReplyLink(QWidget* context, const QUrl& url);

}  // namespace corvelle::app
