#pragma once

// The chip above the composer that offers a skill for what was typed or copied, the launch it
// starts, and the hooks that join the suggester to every composer and to the send path.

#include "conversation/ui/message_input_area.h"
#include "skills/skill_suggester.h"

#include <QCoroTask>
#include <QPointer>

#include <functional>
#include <optional>

class QLabel;
class QToolButton;

namespace corvelle::app {

class ChatColumn;

class SkillSuggesterChip : public ComposerChipSlot {
  Q_OBJECT
 public:
  using Launch = std::function<void(const Suggestion& suggestion)>;
  SkillSuggesterChip(SkillSuggester& suggester, Launch onLaunch, QWidget* parent = nullptr);

  const std::optional<Suggestion>& current() const { return _current; }
  bool launchDisabled() const { return _disabled; }
  // The bar's tap: launches what is on show and hides it.
  void launchCurrent();
  // The close button: snoozes the skill and hides the chip.
  void dismissCurrent();
  // The text the bar shows ("Run skill: " and the label).
  QString shownText() const;

  void setLaunchDisabled(bool disabled) override;
  bool dismissShown() override;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void received(const std::optional<Suggestion>& value);
  void refresh();

  SkillSuggester& _suggester;
  Launch _onLaunch;
  std::optional<Suggestion> _current;
  bool _disabled = false;
  bool _restyling = false;
  QLabel* _icon;
  QLabel* _text;
  QToolButton* _close;
};

// Runs a suggestion as an agent task over `context`: a fresh registry's skill, the current
// chat model ("mock" when none) at its own tier, then the task's detail. A missing skill, a
// tier too low or a refused launch is told in a snack bar.
QCoro::Task<> launchSuggestion(QPointer<QWidget> context, Suggestion suggestion);

// Joins the process-wide suggester to every composer: the debounced text, the clipboard on
// focus and the chip. Start-up calls it once.
void installSkillSuggester();
// A message that reads as an imperative reminder launches the reminder skill instead of
// being sent.
void installSkillSuggesterRoutes(ChatColumn& column);

}  // namespace corvelle::app
