/*
 * Draws the running walkthrough as a dimming layer over the main screen's window and steers it.
 * syncWalkthroughOverlay() creates, refreshes or removes the layer; the layer's sync() reads the
 * current step from TutorialManager and rebuilds the card if the step changed, while
 * followWindow() and layoutCard() size and place everything. Next and Back go through
 * fadeOutThen(), whose callback moves the manager's step once the layer has faded out, then syncs
 * and fades in again. The manager holds the progress; the `_shown` fields only remember what the
 * card displays.
 */
#include "onboarding/ui/walkthrough_overlay.h"

#include "l10n/gen/app_localizations.h"
#include "onboarding/ui/tutorial_icons.h"
#include "onboarding/ui/tutorial_screens.h"
#include "onboarding/ui/tutorial_targets.h"
#include "onboarding/walkthrough_catalogue.h"
#include "onboarding/walkthrough_geometry.h"
#include "widgets/navigator.h"
#include "widgets/plain_label.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QFrame>
#include <QGraphicsEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QVBoxLayout>

namespace corvelle::app {

namespace geo = walkthrough_geometry;

namespace {

// One overlay per window at most: the main screen's.
QPointer<WalkthroughOverlay>& currentOverlay() {
  // The function hands out a reference so that callers can replace the pointer in place. The
  // window owns the layer as its child, and the QPointer turns null by itself when the window
  // deletes it.
  static QPointer<WalkthroughOverlay> overlay;
  return overlay;
}

}  // namespace

// `mainScreen` must not be null: its window becomes the parent, so that the layer also covers what
// the window shows beside the main screen. The fade starts at 0 and sync() builds the first card
// at that opacity, so fadeIn() has to come last.
WalkthroughOverlay::WalkthroughOverlay(QWidget* mainScreen, std::function<void()> onComplete,
                                       std::function<void()> onSkip)
    : QWidget(mainScreen->window()),
      _mainScreen(mainScreen),
      _onComplete(std::move(onComplete)),
      _onSkip(std::move(onSkip)),
      _animation(new QPropertyAnimation(this, "fade", this)) {
  setObjectName(QStringLiteral("walkthroughOverlay"));
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::StrongFocus);
  _animation->setDuration(kFadeMs);
  _animation->setEasingCurve(QEasingCurve::InOutCubic);
  connect(_animation, &QPropertyAnimation::finished, this, [this]() {
    // Both fades run between the values 0 and 1 and differ only in direction, so the direction
    // tells a finished fade-out from a finished fade-in, which has nothing to run.
    if (_animation->direction() != QAbstractAnimation::Backward) return;
    // Only the last tap's change runs: a tap during a fade-out replaced the earlier one.
    auto then = std::move(_afterFadeOut);
    // Emptied before the call, because the callback may start a new fade-out that stores its own
    // follow-up here; clearing it afterwards would lose that one.
    _afterFadeOut = nullptr;
    if (then) then();
  });
  // The layer is in no layout of the window, so it learns of size changes, new children and the
  // main screen's showing or hiding through these filters alone.
  parentWidget()->installEventFilter(this);
  _mainScreen->installEventFilter(this);
  followWindow();
  sync();
  fadeIn();
}

WalkthroughOverlay::~WalkthroughOverlay() = default;

void WalkthroughOverlay::setFade(qreal value) {
  _fade = value;
  if (_card) {
    // The card fades with the layer; an effect would conflict with the card's shadow, so
    // the card's window opacity follows through a wrapper effect instead.
    if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(_card->parentWidget()->graphicsEffect()))
      effect->setOpacity(value);
  }
  update();
}

// Brings geometry, visibility, stacking and card placement in line together. The layer shows only
// if the main screen still exists and is visible and a walkthrough is active. layoutCard() comes
// after setGeometry() because it works with the new size.
void WalkthroughOverlay::followWindow() {
  QWidget* window = parentWidget();
  setGeometry(window->rect());
  setVisible(_mainScreen && _mainScreen->isVisible() && TutorialManager::instance().isActive());
  raise();
  layoutCard();
}

bool WalkthroughOverlay::eventFilter(QObject* watched, QEvent* event) {
  // A LayoutRequest counts as much as a Resize: the target can move while the window keeps its
  // size, and the spotlight would then frame the old place.
  if (watched == parentWidget() && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest)) {
    followWindow();
  } else if (watched == parentWidget() && event->type() == QEvent::ChildAdded) {
    // Whatever the window gains later (a bar, a banner) stays under the layer.
    QMetaObject::invokeMethod(
        this, [this]() { raise(); }, Qt::QueuedConnection);
  } else if (watched == _mainScreen.data() && (event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
    followWindow();
    // The step may have changed while the main screen was hidden, so on its return the card is
    // compared with the manager again.
    if (event->type() == QEvent::Show) sync();
  }
  return QWidget::eventFilter(watched, event);
}

bool WalkthroughOverlay::event(QEvent* event) {
  // Escape belongs to the walkthrough while it shows: the window's own Escape shortcut (close
  // dialogs, stop a reply) must not take it.
  if (event->type() == QEvent::ShortcutOverride) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Escape) {
      // An accepted override makes Qt send the key as an ordinary press instead of firing the
      // shortcut. That press reaches keyPressEvent(), which skips the walkthrough.
      event->accept();
      return true;
    }
  }
  return QWidget::event(event);
}

void WalkthroughOverlay::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) {
    // The steps were built in the language of the start: build the running one again.
    auto& manager = TutorialManager::instance();
    // The steps are swapped before sync() reads them. A walkthrough that getAllWalkthroughs() does
    // not list at this moment keeps the steps it has.
    if (const auto id = manager.activeWalkthroughId()) {
      for (const WalkthroughConfig& walkthrough : getAllWalkthroughs())
        if (walkthrough.id == *id) manager.replaceSteps(walkthrough.steps);
    }
    // A new language leaves index, count and step ids as they were, so sync() would keep the old
    // card; an emptied id no longer matches the running one and forces a rebuild.
    _shownId.clear();  // the card's own buttons change language too
    sync();
  } else if (event->type() == QEvent::LayoutDirectionChange) {
    layoutCard();
  }
  QWidget::changeEvent(event);
}

void WalkthroughOverlay::sync() {
  auto& manager = TutorialManager::instance();
  const auto step = manager.currentStep();
  if (!manager.isActive() || !step) {
    hide();
    return;
  }
  const int index = manager.stepIndex();
  const int count = int(manager.steps().size());
  const QString id = manager.activeWalkthroughId().value_or(QString());
  // The missing card is tested first: `_shownStep` is filled together with the first card, and
  // reading its id earlier would dereference an empty optional. A redraw at index 2 keeps the
  // card, while a move to index 3 replaces it.
  if (!_card || index != _shownIndex || count != _shownCount || id != _shownId || step->id != _shownStep->id) {
    _shownIndex = index;
    _shownCount = count;
    _shownId = id;
    // Must be set before buildCard(), which ends in layoutCard() and takes the target and position
    // from here.
    _shownStep = step;
    buildCard(*step, index, count);
  }
  followWindow();
  if (isVisible()) {
    raise();
    // Focus goes to the Next button only if it lies outside the card, so a redraw does not pull it
    // away from Back or Skip.
    if (!_card->isAncestorOf(QApplication::focusWidget())) {
      if (auto* primary = _card->findChild<QPushButton*>(QStringLiteral("walkthroughNext"))) primary->setFocus();
    }
  }
}

void WalkthroughOverlay::buildCard(const WalkthroughStep& step, int index, int count) {
  if (_card) {
    QWidget* wrapper = _card->parentWidget();
    // Deletion waits for the event loop, so the old card is hidden at once; otherwise both cards
    // would be seen together.
    wrapper->hide();
    wrapper->deleteLater();
    _card = nullptr;
  }
  const auto& l = AppLocalizations::current();
  const QPalette pal = QApplication::palette();
  const QColor surface = pal.color(QPalette::Window);
  const QColor text = pal.color(QPalette::WindowText);
  const QColor primary = pal.color(QPalette::Highlight);
  const QColor muted = pal.color(QPalette::PlaceholderText);

  auto* wrapper = new QWidget(this);
  wrapper->setObjectName(QStringLiteral("walkthroughCardWrapper"));
  auto* fadeEffect = new QGraphicsOpacityEffect(wrapper);
  // A new card takes on the layer's present opacity. After a fade-out that is 0, so the card does
  // not flash up before fadeIn() starts.
  fadeEffect->setOpacity(_fade);
  wrapper->setGraphicsEffect(fadeEffect);
  auto* wrapperLayout = new QVBoxLayout(wrapper);
  wrapperLayout->setContentsMargins(0, 0, 0, 0);
  _card = new QFrame(wrapper);
  _card->setObjectName(QStringLiteral("walkthroughCard"));
  _card->setStyleSheet(QStringLiteral("#walkthroughCard{background:%1;border-radius:16px;}"
                                      "#walkthroughCard QLabel{color:%2;background:transparent;}")
                           .arg(surface.name(), text.name()));
  wrapperLayout->addWidget(_card);
  auto* column = new QVBoxLayout(_card);
  column->setContentsMargins(20, 18, 20, 14);
  column->setSpacing(10);

  auto* header = new QHBoxLayout;
  header->setSpacing(12);
  auto* icon = new QLabel(_card);
  icon->setObjectName(QStringLiteral("walkthroughIcon"));
  icon->setPixmap(tutorialIcon(step.icon, 24).pixmap(24, 24));
  QColor iconFill = primary;
  // Alpha 30 of 255 is about 12 % of the accent. The name is written as HexArgb because the
  // default form drops the alpha, and the tint would come out solid.
  iconFill.setAlpha(30);
  icon->setFixedSize(40, 40);
  icon->setAlignment(Qt::AlignCenter);
  icon->setStyleSheet(QStringLiteral("background:%1;border-radius:10px;").arg(iconFill.name(QColor::HexArgb)));
  header->addWidget(icon, 0, Qt::AlignTop);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  auto* counter =
      plainLabel(l.onboardingToursStepCounter(index + 1, count), _card, QStringLiteral("walkthroughCounter"));
  counter->setStyleSheet(QStringLiteral("color:%1;font-size:9pt;").arg(muted.name()));
  titles->addWidget(counter);
  auto* title = plainLabel(step.title, _card, QStringLiteral("walkthroughTitle"));
  QFont bold = title->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.15);
  title->setFont(bold);
  titles->addWidget(title);
  header->addLayout(titles, 1);
  column->addLayout(header);

  auto* progress = new QProgressBar(_card);
  progress->setObjectName(QStringLiteral("walkthroughProgress"));
  // With 10 steps, index 0 fills a tenth of the bar and index 9 all of it. The lower limit of 1
  // avoids a range of 0 to 0, which QProgressBar shows as a busy indicator.
  progress->setRange(0, std::max(1, count));
  progress->setValue(index + 1);
  progress->setTextVisible(false);
  progress->setFixedHeight(4);
  QColor track = primary;
  track.setAlpha(40);
  progress->setStyleSheet(QStringLiteral("QProgressBar{background:%1;border:none;border-radius:2px;}"
                                         "QProgressBar::chunk{background:%2;border-radius:2px;}")
                              .arg(track.name(QColor::HexArgb), primary.name()));
  column->addWidget(progress);

  column->addWidget(plainLabel(step.body, _card, QStringLiteral("walkthroughBody")));
  if (step.hint) {
    auto* hintBox = new QFrame(_card);
    hintBox->setObjectName(QStringLiteral("walkthroughHintBox"));
    QColor tint = primary;
    tint.setAlpha(26);
    hintBox->setStyleSheet(
        QStringLiteral("#walkthroughHintBox{background:%1;border-radius:8px;}").arg(tint.name(QColor::HexArgb)));
    auto* hintRow = new QHBoxLayout(hintBox);
    hintRow->setContentsMargins(10, 8, 10, 8);
    auto* tap = new QLabel(hintBox);
    tap->setPixmap(tutorialIcon(QStringLiteral("tapping_hand"), 16).pixmap(16, 16));
    hintRow->addWidget(tap, 0, Qt::AlignTop);
    auto* hint = plainLabel(*step.hint, hintBox, QStringLiteral("walkthroughHint"));
    hint->setStyleSheet(QStringLiteral("color:%1;").arg(primary.name()));
    hintRow->addWidget(hint, 1);
    column->addWidget(hintBox);
  }

  const QString flat = QStringLiteral(
                           "QPushButton{background:transparent;border:none;color:%1;padding:6px 10px;}"
                           "QPushButton:hover{background:%2;border-radius:8px;}")
                           .arg(primary.name(), surface.darker(108).name());
  // The chat itself is always there; a page that is not part of this build has no button.
  if (step.screen && (*step.screen == TutorialScreen::Main || hasTutorialScreenOpener(*step.screen))) {
    auto* open = new QPushButton(tutorialIcon(QStringLiteral("share_box_with_up_arrow_outlined"), 16),
                                 step.effectiveButtonLabel().value_or(QString()), _card);
    open->setObjectName(QStringLiteral("walkthroughOpenScreen"));
    open->setStyleSheet(QStringLiteral("QPushButton{background:transparent;border:1px solid %1;border-radius:8px;"
                                       "color:%1;padding:7px 10px;}QPushButton:hover{background:%2;}")
                            .arg(primary.name(), surface.darker(108).name()));
    connect(open, &QPushButton::clicked, this, &WalkthroughOverlay::openStepScreen);
    column->addWidget(open);
  }

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(6);
  auto* skipButton = new QPushButton(l.onboardingToursSkip(), _card);
  skipButton->setObjectName(QStringLiteral("walkthroughSkip"));
  skipButton->setStyleSheet(flat);
  connect(skipButton, &QPushButton::clicked, this, &WalkthroughOverlay::skip);
  buttons->addWidget(skipButton);
  buttons->addStretch(1);
  if (index > 0) {
    auto* backButton = new QPushButton(l.onboardingToursBack(), _card);
    backButton->setObjectName(QStringLiteral("walkthroughBack"));
    backButton->setStyleSheet(flat);
    connect(backButton, &QPushButton::clicked, this, &WalkthroughOverlay::back);
    buttons->addWidget(backButton);
  }
  // On the last step only the label differs: with 10 steps, index 9 gives 9 + 1 >= 10. The button
  // still calls next(), which learns from the manager whether the walkthrough is over.
  const bool last = index + 1 >= count;
  auto* nextButton = new QPushButton(last ? l.onboardingToursDone() : l.onboardingToursNext(), _card);
  nextButton->setObjectName(QStringLiteral("walkthroughNext"));
  nextButton->setDefault(true);
  nextButton->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:%2;border:none;border-radius:8px;"
                                           "padding:7px 16px;font-weight:600;}")
                                .arg(primary.name(), pal.color(QPalette::HighlightedText).name()));
  connect(nextButton, &QPushButton::clicked, this, &WalkthroughOverlay::next);
  buttons->addWidget(nextButton);
  column->addLayout(buttons);
  // Has to follow the creation of the last button, so that the optional ones are included.
  for (auto* b : _card->findChildren<QPushButton*>()) {
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::StrongFocus);
    b->setAutoDefault(false);
  }

  auto* shadow = new QGraphicsDropShadowEffect(_card);
  shadow->setBlurRadius(28);
  shadow->setOffset(0, 6);
  shadow->setColor(QColor(0, 0, 0, 90));
  _card->setGraphicsEffect(shadow);
  // A child added to a parent already on screen stays hidden until it is shown explicitly.
  wrapper->show();
  layoutCard();
}

// Works out the spotlight first and the card second, because the card is placed in relation to the
// spotlight.
void WalkthroughOverlay::layoutCard() {
  _spotlight.reset();
  if (_shownStep && _shownStep->targetKey) {
    // The target's box in this widget's own coordinates, whatever lies between it and the window.
    QWidget* target = TutorialTargetKeys::target(*_shownStep->targetKey);
    // mapTo() needs both widgets in the same window, and a hidden or empty target would put a hole
    // around nothing. If one test fails, the spotlight stays empty and the whole window is dimmed.
    if (target && target->isVisible() && target->window() == window() && !target->size().isEmpty()) {
      const QPoint topLeft = mapFrom(window(), target->mapTo(window(), QPoint(0, 0)));
      _spotlight = geo::spotlightRect(QRectF(topLeft, QSizeF(target->size())));
    }
  }
  if (_card) {
    QWidget* wrapper = _card->parentWidget();
    const QSizeF window = size();
    // The card's height follows its width: measure at the width it will get.
    const double width = std::min(geo::kCardMaxWidth, std::max(0.0, window.width() - 2 * geo::kCardGap));
    // The width cannot fall below 0, even in a window narrower than two gaps. It is fixed before
    // measuring because wrapped text grows taller as the card gets narrower.
    wrapper->setFixedWidth(int(width));
    const int height =
        wrapper->hasHeightForWidth() ? wrapper->heightForWidth(int(width)) : wrapper->sizeHint().height();
    const QRectF place =
        geo::placeTooltipCard(_shownStep ? _shownStep->position : WalkthroughPosition::Center, _spotlight, window,
                              QSizeF(width, height), layoutDirection() == Qt::RightToLeft);
    wrapper->setFixedSize(int(place.width()), height);
    wrapper->move(int(place.x()), int(place.y()));
  }
  update();
}

void WalkthroughOverlay::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The painter's opacity multiplies the colours' own alpha: at a fade of 0.5, the dimming of 178
  // out of 255 (about 70 %) comes down to about 35 %. The card fades through its wrapper's effect
  // instead.
  p.setOpacity(_fade);
  p.fillPath(geo::dimmedArea(size(), _spotlight), QColor(0, 0, 0, 178));
  if (_spotlight) {
    p.setPen(QPen(QColor(255, 255, 255, 128), 2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(geo::holeOutline(*_spotlight));
  }
}

// The layer takes every click and wheel turn that misses the card: nothing beneath it reacts
// while a walkthrough shows.
void WalkthroughOverlay::mousePressEvent(QMouseEvent* event) { event->accept(); }
void WalkthroughOverlay::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }
void WalkthroughOverlay::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }
void WalkthroughOverlay::wheelEvent(QWheelEvent* event) { event->accept(); }

// Keys that a focused card button ignores, Escape among them, travel up through its parents to
// this handler.
void WalkthroughOverlay::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    skip();
    return;
  }
  QWidget::keyPressEvent(event);
}

// The buttons come in the order buildCard() creates them: open page, Skip, Back, Next, without
// those the step lacks. While the layer is hidden, the list is empty.
QList<QWidget*> WalkthroughOverlay::cardFocusChain() const {
  QList<QWidget*> chain;
  if (!_card) return chain;
  for (auto* b : _card->findChildren<QPushButton*>())
    if (b->isVisible() && b->isEnabled()) chain << b;
  return chain;
}

bool WalkthroughOverlay::focusNextPrevChild(bool forward) {
  // Tab stays on the card's buttons: the screen beneath cannot be reached while it shows.
  const QList<QWidget*> chain = cardFocusChain();
  // Returning true without moving tells Qt that the Tab is used up, so focus stays where it is.
  if (chain.isEmpty()) return true;
  int at = int(chain.indexOf(QApplication::focusWidget()));
  // Adding the size keeps the modulo positive: with 3 buttons, back from 0 gives (0 - 1 + 3) % 3 =
  // 2, and forward from 2 gives (2 + 1 + 3) % 3 = 0. Focus outside the card yields -1 and starts
  // at the first button in both directions.
  at = at < 0 ? 0 : (at + (forward ? 1 : -1) + int(chain.size())) % int(chain.size());
  chain[at]->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

void WalkthroughOverlay::fadeIn() {
  _animation->stop();
  _animation->setDirection(QAbstractAnimation::Forward);
  _animation->setStartValue(0.0);
  _animation->setEndValue(1.0);
  _animation->setCurrentTime(int(_fade * kFadeMs));
  _animation->start();
}

void WalkthroughOverlay::fadeOutThen(std::function<void()> then) {
  // Replaces a follow-up still waiting. Stopping the animation midway emits no finished(), so the
  // replaced one never runs.
  _afterFadeOut = std::move(then);
  _animation->stop();
  _animation->setStartValue(0.0);
  _animation->setEndValue(1.0);
  _animation->setDirection(QAbstractAnimation::Backward);
  // A fade-out started anew runs its full length from where the layer stands now.
  _animation->setCurrentTime(int(_fade * kFadeMs));
  _animation->start();
}

// The step changes only at the end of the fade-out, when the layer is no longer seen. Two quick
// presses therefore move one step and not two.
void WalkthroughOverlay::next() {
  QPointer<WalkthroughOverlay> self(this);
  fadeOutThen([self]() {
    if (!self) return;
    auto& manager = TutorialManager::instance();
    if (manager.nextStep()) {
      self->sync();
      self->fadeIn();
      return;
    }
    // Copied first, since ending the walkthrough may lead to the removal of this layer; no member
    // is used after that.
    auto onComplete = self->_onComplete;
    manager.completeWalkthrough();
    if (onComplete) onComplete();
  });
}

void WalkthroughOverlay::back() {
  QPointer<WalkthroughOverlay> self(this);
  fadeOutThen([self]() {
    if (!self) return;
    TutorialManager::instance().previousStep();
    self->sync();
    self->fadeIn();
  });
}

void WalkthroughOverlay::skip() {
  // No fade: the layer stays until the manager has ended the walkthrough.
  _animation->stop();
  // A Next or Back still waiting for its fade must not move the steps once the walkthrough has
  // been skipped.
  _afterFadeOut = nullptr;
  auto onSkip = _onSkip;
  TutorialManager::instance().skipWalkthrough();
  if (onSkip) onSkip();
}

void WalkthroughOverlay::openStepScreen() {
  if (!_shownStep || !_shownStep->screen) return;
  if (*_shownStep->screen == TutorialScreen::Main) {
    closePagesAboveMainScreen();
    return;
  }
  // The step stays: the layer hides under the page and shows the same step on return.
  openTutorialScreen(*_shownStep->screen, _mainScreen ? _mainScreen.data() : parentWidget());
}

WalkthroughOverlay* syncWalkthroughOverlay(QWidget* mainScreen) {
  auto& overlay = currentOverlay();
  auto& manager = TutorialManager::instance();
  if (!mainScreen || !manager.isActive() || !manager.currentStep()) {
    if (overlay) {
      // deleteLater() keeps the layer alive until control returns to the event loop, which matters
      // when this call comes from the layer's own callback. Hiding takes it off the screen at
      // once, and the cleared pointer keeps the next call from reusing it.
      overlay->hide();
      overlay->deleteLater();
      overlay = nullptr;
    }
    return nullptr;
  }
  if (overlay && overlay->parentWidget() != mainScreen->window()) {
    overlay->deleteLater();
    overlay = nullptr;
  }
  if (!overlay) {
    // The layer stores the callback, so the screen is held weakly in case it goes first. Done and
    // Skip share it: the repeated call finds no active walkthrough and removes the layer.
    QPointer<QWidget> screen(mainScreen);
    auto redraw = [screen]() {
      if (screen) syncWalkthroughOverlay(screen);
    };
    overlay = new WalkthroughOverlay(mainScreen, redraw, redraw);
  } else {
    // A new layer has already synced in its constructor; an existing one has to catch up here.
    overlay->sync();
  }
  return overlay;
}

void closePagesAboveMainScreen() {
  if (Navigator* root = Navigator::rootNavigator())
    while (root->pop()) {
    }
  // Settings and screens shown as dialogs over the window close too.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QDialog*>(w);
    // This covers the visible dialogs of the whole application. reject() ends a dialog as
    // cancelled, so code waiting for its finished() signal goes on.
    if (dialog && dialog->isVisible()) dialog->reject();
  }
}

}  // namespace corvelle::app
