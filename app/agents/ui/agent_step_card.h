#pragma once

// The view of one step of an agent task in the detail screen's activity list: a coloured
// label naming the kind of step, a hint while the block is closed, and its content. Tool
// arguments and responses start closed and open on a click, Enter or Space.

#include "agents/agent_step.h"

#include <QFrame>
#include <QLabel>
#include <QString>

#include <functional>
#include <optional>

class QUrl;

namespace corvelle::app {

// Markdown and links of step cards are drawn by the chat's renderer, an area above agents:
// start-up fills these. Unset (tests that start no shell), a summary shows as plain text and
// links stay shut.
struct StepCardRendering {
  // The text made safe to render (lone surrogates, an unclosed link).
  std::function<QString(const QString& markdown)> sanitize;
  // A read-only view of sanitized markdown whose links go through `openLink`.
  std::function<QWidget*(const QString& markdown, QWidget* parent)> markdownView;
  // Web and mail links open; any other scheme is asked about; a link that cannot be parsed says so.
  std::function<void(QWidget* context, const QUrl& url)> openLink;
};
StepCardRendering& stepCardRendering();

// A link drawn as plain underlined text in the link colour: it follows the layout direction
// like any label, and a click, Enter or Space emits `linkActivated` with its target.
class StepLinkLabel : public QLabel {
  Q_OBJECT
 public:
  StepLinkLabel(const QString& text, QString target, QWidget* parent = nullptr);
  void setTarget(QString target) { _target = std::move(target); }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void recolour();
  QString _target;
};

// Text with a break opportunity inside every run of more than 60 characters without one, so a
// long token (a path, an address, encoded data) wraps instead of running off the card.
QString breakLongRuns(const QString& text);

enum class StepLabelVariant { neutral, primary, secondary, success, error, warning };

// A label, a body and, when collapsible, a chevron; `toggled` says the height changed.
class StepBlock : public QFrame {
  Q_OBJECT
 public:
  StepBlock(const QString& label, StepLabelVariant variant, QWidget* body, bool collapsible,
            std::optional<QString> hint, QWidget* parent = nullptr);
  bool collapsed() const { return _collapsed; }
  void setCollapsed(bool collapsed);
  QWidget* chip() const { return _chip; }

 Q_SIGNALS:
  void toggled();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refresh();
  QWidget* _chip;
  QLabel* _label;
  QLabel* _hint;
  QLabel* _chevron;
  QWidget* _body;
  bool _collapsible;
  bool _collapsed;
};

// A response: whole up to 500 characters, else its head with "Show full response".
class StepResultView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWholeUpTo = 500;
  static constexpr int kHeadChars = 300;
  explicit StepResultView(QString text, QWidget* parent = nullptr);
  bool expanded() const { return _expanded; }
  void setExpanded(bool expanded);
  const QString& text() const { return _text; }

 Q_SIGNALS:
  void heightChanged();

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  QString _text;
  QLabel* _short = nullptr;
  QWidget* _full = nullptr;
  QLabel* _action = nullptr;
  bool _expanded = false;
};

// The card of one step; nullptr for a step that shows nothing (goal progress).
// `changed` runs when the card's height changes after it was shown.
QWidget* makeAgentStepCard(const AgentStep& step, const std::optional<QString>& skillId, QWidget* parent,
                           std::function<void(QWidget* card)> changed = {});

}  // namespace corvelle::app
