#pragma once

#include "onboarding/tutorial_manager.h"

#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <functional>
#include <optional>

class QFrame;
class QPropertyAnimation;
class QPushButton;

namespace corvelle::app {

// The running walkthrough over the main screen: one widget over the whole window, which dims
// it (leaving a rounded hole around the step's target) and shows the step's card with its
// buttons. It reads the step from `TutorialManager` and moves through the steps with it;
// clicks beside the card go nowhere, and Escape ends the walkthrough. It shows only while the
// main screen is shown, so a page opened over it hides it until the person comes back.
class WalkthroughOverlay : public QWidget {
  Q_OBJECT
  Q_PROPERTY(qreal fade READ fade WRITE setFade)
 public:
  static constexpr int kFadeMs = 300;

  // A child of `mainScreen`'s window, kept over all of it. `onComplete` runs when "Done" ended
  // the walkthrough, `onSkip` when "Skip Tutorial" did.
  WalkthroughOverlay(QWidget* mainScreen, std::function<void()> onComplete, std::function<void()> onSkip);
  ~WalkthroughOverlay() override;

  // Shows the manager's current step (after a step change); nothing when none is running.
  void sync();

  qreal fade() const { return _fade; }
  void setFade(qreal value);
  // The widened target in the overlay's coordinates, none when the step spotlights nothing.
  std::optional<QRectF> spotlight() const { return _spotlight; }
  QFrame* card() const { return _card; }
  int shownStepIndex() const { return _shownIndex; }

  // The card's actions, as its buttons run them.
  void next();
  void back();
  void skip();
  void openStepScreen();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool event(QEvent* event) override;
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  void buildCard(const WalkthroughStep& step, int index, int count);
  void layoutCard();
  void followWindow();
  void fadeOutThen(std::function<void()> then);
  void fadeIn();
  QList<QWidget*> cardFocusChain() const;

  QPointer<QWidget> _mainScreen;
  std::function<void()> _onComplete;
  std::function<void()> _onSkip;
  QFrame* _card = nullptr;
  QPropertyAnimation* _animation;
  std::function<void()> _afterFadeOut;
  qreal _fade = 0;
  std::optional<QRectF> _spotlight;
  std::optional<WalkthroughStep> _shownStep;
  int _shownIndex = -1;
  int _shownCount = 0;
  QString _shownId;
};

// The main screen calls this after each redraw: it puts the overlay over the window while a
// walkthrough runs, and takes it away once none does. Returns the overlay, or null.
WalkthroughOverlay* syncWalkthroughOverlay(QWidget* mainScreen);

// Closes every page and dialog above the main screen, so that it alone is shown.
void closePagesAboveMainScreen();

}  // namespace corvelle::app
