#pragma once

#include "conversation/rendering/code_highlighter.h"
#include "conversation/rendering/message_hooks.h"

#include <QCoroTask>
#include <QDialog>
#include <QTextEdit>
#include <QWidget>

#include <memory>
#include <optional>

class QHBoxLayout;
class QLabel;
class QToolButton;
class QVBoxLayout;

namespace corvelle::app {

// Highlighted code that never wraps, scrolls sideways and sizes itself to its lines. A
// longer code re-highlights only from its first changed line.
class HighlightedCodeView : public QTextEdit {
  Q_OBJECT
 public:
  HighlightedCodeView(const QString& language, bool dark, QWidget* parent = nullptr);
  void setCode(const QString& code);
  // Lines of a long code still to go in (they follow, a piece an event-loop turn).
  bool isPending() const { return _renderedLines < int(_highlighter.lines().size()); }
  // After the last `setCode`: the y above which it changed nothing (the lines it kept).
  int unchangedAbove() const { return _unchangedAbove; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  // A view that fills its place and scrolls both ways (the maximised dialog), with the
  // given inner spacing, zoomable between 0.5x and 4x (Ctrl+wheel).
  void setFullView(int spacing);
  void setZoom(double zoom);
  double zoom() const { return _zoom; }

 protected:
  void wheelEvent(QWheelEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void renderPiece(int keep);

  CodeHighlighter _highlighter;
  HighlightTheme _theme;
  qsizetype _codeSize = 0;
  bool _pieceQueued = false;
  int _renderedLines = 0;
  // How much of line `_renderedLines` is in when a very long line is partly in, and its text.
  qsizetype _partial = 0;
  QString _partialLine;
  int _unchangedAbove = 0;
  bool _full = false;
  int _spacing = 12;
  double _zoom = 1.0;
};

// The run part of a code view: the consent, one run at a time with its live output, and
// the result panel. The inline block and its maximised dialog each have their own.
class CodeRunPanel : public QWidget {
  Q_OBJECT
 public:
  // With `useCache`, the panel starts with the cached result of the code.
  CodeRunPanel(const QString& displayLanguage, const QString& code, bool dark, bool useCache,
               QWidget* parent = nullptr);
  ~CodeRunPanel() override;

  void setCode(const QString& code) { _code = code; }
  bool runOffered() const;
  bool running() const { return _running; }
  bool hasResult() const { return _result.has_value(); }
  QCoro::Task<> runCode();
  void stop();
  void clearOutput();
  // The run or stop control of a header, kept in step with the panel.
  void bindRunButton(QToolButton* button);

 Q_SIGNALS:
  void stateChanged();

 private:
  void refresh();
  QCoro::Task<bool> askConsent(const QString& language);

  QString _displayLanguage;
  QString _code;
  bool _dark;
  bool _running = false;
  std::optional<CodeRunResult> _result;
  std::vector<std::pair<QString, bool>> _live;
  // Shared with the run: a run outlives its closed view until its program has ended and its
  // folder is gone.
  std::shared_ptr<CodeRunner> _runner;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
  QVBoxLayout* _layout;
};

// A fenced code block: language, run or stop, download and copy above the highlighted code,
// and the live output and the result of a run below it.
class CodeBlockWidget : public QWidget {
  Q_OBJECT
 public:
  CodeBlockWidget(const QString& language, const QString& code, bool dark, QWidget* parent = nullptr);
  ~CodeBlockWidget() override;

  QString language() const { return _language; }
  QString displayLanguage() const;
  QString code() const { return _code; }
  void setCode(const QString& code);
  // After the last `setCode`: the y above which it changed nothing.
  int unchangedAbove() const { return _unchangedAbove; }
  bool runOffered() const;
  bool running() const;

  // Starts a run after the consent the language needs; a denied consent starts nothing.
  QCoro::Task<> runCode();
  void stop();
  void clearOutput();
  // Opens the code in a full-window dialog with runs of its own.
  QDialog* openMaximized();

  // Tests: answers the consent dialog instead of showing it (allow, always).
  static void setConsentForTesting(std::function<std::pair<bool, bool>(const QString& language)> answer);

 private:
  void refreshHeader();

  QString _language;
  QString _code;
  bool _dark;
  int _unchangedAbove = 0;

  QLabel* _languageLabel;
  QToolButton* _runButton;
  QToolButton* _maximizeButton;
  QToolButton* _downloadButton;
  QToolButton* _copyButton;
  HighlightedCodeView* _view;
  CodeRunPanel* _panel;
};

// The same code over the whole window: the language, run or stop and copy on a top bar,
// the code zoomable and scrolling both ways, and the output panel at the bottom. It starts
// without a result.
class MaximizedCodeDialog : public QDialog {
  Q_OBJECT
 public:
  MaximizedCodeDialog(const QString& code, const QString& displayLanguage, bool dark, QWidget* parent);
  HighlightedCodeView* view() const { return _view; }
  CodeRunPanel* panel() const { return _panel; }

 private:
  HighlightedCodeView* _view;
  CodeRunPanel* _panel;
};

// Shared by the maximised dialogs: a dialog that covers the window of `parent`, with its
// close button, the title in the primary colour and room for actions on a top bar.
struct FullWindowFrame {
  QVBoxLayout* body;
  QHBoxLayout* actions;
};
FullWindowFrame buildFullWindowDialog(QDialog* dialog, const QString& title, bool dark, QWidget* parent);

// The confirmation before a run: a preview of at most three lines, "\n..." when longer.
QString runPreviewText(const QString& code);

}  // namespace corvelle::app
