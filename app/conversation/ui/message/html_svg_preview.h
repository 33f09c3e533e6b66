#pragma once

#include <QWidget>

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

}  // namespace corvelle::app
