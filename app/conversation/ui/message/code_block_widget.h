#pragma once

#include "conversation/rendering/code_highlighter.h"
#include "conversation/rendering/message_hooks.h"

#include <QCoroTask>
#include <QTextEdit>
#include <QWidget>

#include <memory>
#include <optional>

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
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void wheelEvent(QWheelEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  CodeHighlighter _highlighter;
  HighlightTheme _theme;
  int _renderedLines = 0;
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
  bool runOffered() const;
  bool running() const { return _running; }

  // Starts a run after the consent the language needs; a denied consent starts nothing.
  QCoro::Task<> runCode();
  void stop();
  void clearOutput();

  // Tests: answers the consent dialog instead of showing it (allow, always).
  static void setConsentForTesting(std::function<std::pair<bool, bool>(const QString& language)> answer);

 private:
  void refreshHeader();
  void refreshOutput();
  QCoro::Task<bool> askConsent(const QString& language);

  QString _language;
  QString _code;
  bool _dark;
  bool _running = false;
  std::optional<CodeRunResult> _result;
  std::vector<std::pair<QString, bool>> _live;
  std::unique_ptr<CodeRunner> _runner;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

  QLabel* _languageLabel;
  QToolButton* _runButton;
  QToolButton* _downloadButton;
  QToolButton* _copyButton;
  HighlightedCodeView* _view;
  QWidget* _output;
  QVBoxLayout* _outputLayout;
};

// The confirmation before a run: a preview of at most three lines, "\n..." when longer.
QString runPreviewText(const QString& code);

}  // namespace corvelle::app
