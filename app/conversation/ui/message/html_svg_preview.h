#pragma once

#include <QDialog>
#include <QWidget>

class QScrollArea;
class QStackedWidget;
class QToolButton;
class QSvgRenderer;

namespace corvelle::app {

class HighlightedCodeView;

// An SVG drawn to fit its box, keeping its aspect ratio; a text that does not parse shows
// the error box instead. The renderer loads no outside files.
class SafeSvgView : public QWidget {
  Q_OBJECT
 public:
  explicit SafeSvgView(QWidget* parent = nullptr);
  void setSvg(const QString& svg);
  bool hasError() const { return !_error.isEmpty(); }
  QSize sizeHint() const override;
  // The drawing's own size (100 x 100 when it gives none).
  QSizeF naturalSize() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString _svg;
  QString _error;
  QSvgRenderer* _renderer;
};

// An HTML or SVG fence: its source first, a drawn preview on request. Previews run no
// script and load nothing from the network or the disk.
class HtmlSvgPreviewWidget : public QWidget {
  Q_OBJECT
 public:
  HtmlSvgPreviewWidget(const QString& code, const QString& language, bool dark, QWidget* parent = nullptr);
  void setCode(const QString& code);
  void setShowPreview(bool show);
  bool showingPreview() const { return _showPreview; }
  QString language() const { return _language; }
  // Opens the preview over the whole window, zoomable.
  QDialog* openMaximized();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuildPreview();

  QString _code;
  QString _language;
  bool _dark;
  bool _showPreview = false;
  QToolButton* _toggle;
  QStackedWidget* _stack;
  HighlightedCodeView* _source;
  QWidget* _previewBox;
};

// An HTML or SVG fence over the whole window: the preview first (zoomable between 0.5x and
// 4x, Ctrl+wheel or Ctrl +/-), the source on request. Full pages are drawn by the same inert
// renderer as fragments.
class MaximizedPreviewDialog : public QDialog {
  Q_OBJECT
 public:
  MaximizedPreviewDialog(const QString& code, const QString& language, bool dark, QWidget* parent);
  bool showingPreview() const { return _showPreview; }
  void setShowPreview(bool show);
  void setZoom(double zoom);
  double zoom() const { return _zoom; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void layoutPreview();

  QString _code;
  QString _language;
  bool _showPreview = true;
  double _zoom = 1.0;
  QToolButton* _toggle;
  QStackedWidget* _stack;
  QScrollArea* _scroll;
  QWidget* _content;
  SafeSvgView* _svg = nullptr;
  QWidget* _html = nullptr;
  HighlightedCodeView* _source;
};

}  // namespace corvelle::app
