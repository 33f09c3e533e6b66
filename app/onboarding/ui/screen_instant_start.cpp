/*
 * Offers two ways out of the welcome flow, each run as a coroutine from its button. Both share
 * _busy, so the first press decides and later ones do nothing, and both store welcomeFinished
 * before they move on. Chatting leads to the main screen when the free chat is active and
 * otherwise to the getting-started screen, where the own set-up goes too; finished() is emitted
 * just before the change of screen. Texts, colours and the icon are set in retranslate(), at
 * construction and again on a language or palette change.
 */
#include "onboarding/ui/screen_instant_start.h"

#include "l10n/gen/app_localizations.h"
#include "local_inference/inference_manager.h"
#include "onboarding/managed_onboarding_service.h"
#include "onboarding/ui/onboarding_flow.h"
#include "onboarding/ui/screen_getting_started.h"
#include "onboarding/ui/setup_views.h"
#include "platform/detach.h"
#include "platform/preferences.h"
#include "telemetry/firebase_analytics_manager.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace corvelle::app {

namespace {

// A four-pointed sparkle with a small one beside it, in `color`.
QPixmap sparkle(const QColor& color, int size, qreal dpr) {
  // The pixmap is made in device pixels but drawn in logical ones: size 72 at a ratio of 2 gives
  // 144 by 144 pixels, still painted in coordinates from 0 to 72.
  QPixmap pixmap(QSize(size, size) * dpr);
  pixmap.setDevicePixelRatio(dpr);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  auto star = [](QPointF c, qreal r) {
    QPainterPath path;
    // The control points lie 0.4 * w from the centre on each axis, which pulls the four sides
    // inwards. With r 28.8, w is about 8.06 and the offset about 3.2.
    const qreal w = r * 0.28;
    path.moveTo(c.x(), c.y() - r);
    path.quadTo(c.x() + w * 0.4, c.y() - w * 0.4, c.x() + r, c.y());
    path.quadTo(c.x() + w * 0.4, c.y() + w * 0.4, c.x(), c.y() + r);
    path.quadTo(c.x() - w * 0.4, c.y() + w * 0.4, c.x() - r, c.y());
    path.quadTo(c.x() - w * 0.4, c.y() - w * 0.4, c.x(), c.y() - r);
    return path;
  };
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawPath(star(QPointF(size * 0.44, size * 0.56), size * 0.40));
  // At size 72 the centre is (57.6, 14.4) and the radius 11.52, so the small star spans about 46
  // to 69 across and 3 to 26 down, inside the pixmap.
  p.drawPath(star(QPointF(size * 0.80, size * 0.20), size * 0.16));
  return pixmap;
}

platform::Preferences& instantStartPrefs() { return platform::Preferences::instance(); }

}  // namespace

ScreenInstantStart::ScreenInstantStart(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("screenInstantStart"));
  setup_views::pressButtonsOnEnter(this);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(32, 32, 32, 32);
  outer->addStretch(1);
  auto* column = new QVBoxLayout();
  column->setSpacing(16);
  auto* holder = new QWidget(this);
  holder->setMaximumWidth(440);
  holder->setLayout(column);

  _icon = new QLabel(holder);
  _icon->setObjectName(QStringLiteral("instantStartIcon"));
  _icon->setAlignment(Qt::AlignHCenter);
  column->addWidget(_icon);

  _headline = new QLabel(holder);
  _headline->setObjectName(QStringLiteral("instantStartHeadline"));
  _headline->setProperty("textStyle", QStringLiteral("headlineSmall"));
  _headline->setAlignment(Qt::AlignHCenter);
  _headline->setWordWrap(true);
  column->addWidget(_headline);

  _line = new QLabel(holder);
  _line->setObjectName(QStringLiteral("instantStartLine"));
  _line->setForegroundRole(QPalette::PlaceholderText);
  _line->setAlignment(Qt::AlignHCenter);
  _line->setWordWrap(true);
  column->addWidget(_line);
  column->addSpacing(16);

  _start = new QPushButton(holder);
  _start->setObjectName(QStringLiteral("instantStartChat"));
  _start->setProperty("emphasis", QStringLiteral("primary"));
  _start->setMinimumHeight(44);
  _start->setDefault(true);
  column->addWidget(_start);

  _own = new QPushButton(holder);
  _own->setObjectName(QStringLiteral("instantStartOwnSetup"));
  _own->setFlat(true);
  _own->setMinimumHeight(36);
  column->addWidget(_own);

  // Centred between stretches rather than by alignment: an aligned widget gets only its size
  // hint, and the wrapped lines would be cut to it.
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  // Ten of twelve shares: a row 480 wide gives the holder about 400, and from about 528 on it
  // stands at its maximum of 440.
  row->addWidget(holder, 10);
  row->addStretch(1);
  outer->addLayout(row);
  outer->addStretch(1);
  setTabOrder(_start, _own);

  QPointer<ScreenInstantStart> self(this);
  connect(_start, &QPushButton::clicked, this, [self]() {
    if (self) platform::detach(self->startChatting(), "instant start");
  });
  connect(_own, &QPushButton::clicked, this, [self]() {
    if (self) platform::detach(self->ownSetup(), "own model set-up");
  });
  retranslate();
}

ScreenInstantStart::~ScreenInstantStart() = default;

void ScreenInstantStart::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Here rather than at construction: the screen is put into its window after it is made,
  // and a focus given before that is lost with the move.
  if (!_shownOnce) {
    // Once only, so that showing the screen again does not move the focus.
    _shownOnce = true;
    _start->setFocus(Qt::OtherFocusReason);
  }
}

void ScreenInstantStart::retranslate() {
  const auto& l = AppLocalizations::current();
  setWindowTitle(l.appTitle());
  _headline->setText(l.onboardingFirstRunInstantTitle());
  _line->setText(l.onboardingFirstRunInstantLine());
  _start->setText(l.onboardingFirstRunStartChatting());
  _own->setText(l.onboardingFirstRunOwnSetup());
  // A text button: the primary colour, no fill.
  _own->setStyleSheet(QStringLiteral("QPushButton{background:transparent;border:none;color:%1;}")
                          .arg(palette().color(QPalette::Highlight).name()));
  // The colour and the pixel ratio are fixed in the pixmap when it is drawn, so a new palette
  // needs a new drawing.
  _icon->setPixmap(sparkle(palette().color(QPalette::Highlight), 72, devicePixelRatioF()));
}

void ScreenInstantStart::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) retranslate();
}

QCoro::Task<> ScreenInstantStart::startChatting() {
  // A second press while the first one's steps run would open two screens.
  if (_busy) co_return;
  // Not cleared again: after one press the screen is on its way out, and ownSetup() is refused
  // too.
  _busy = true;
  QPointer<ScreenInstantStart> self(this);
  auto& analytics = FirebaseAnalyticsManager::instance();
  analytics.logEvent(QStringLiteral("onboarding_instant_start"));
  // Stored before the co_await, so the welcome flow counts as finished even if the screen goes
  // while the mode is being switched.
  instantStartPrefs().setBool(QStringLiteral("welcomeFinished"), true);
  if (ManagedOnboardingService::instance().isFreeChatActive()) {
    auto entering = InferenceManager::instance().enterFreeOnboardingMode();
    co_await std::move(entering);
    // Set once the mode has been entered, whether or not the screen is still there; only the
    // signal and the change of screen need it.
    instantStartPrefs().setBool(QStringLiteral("onboarding_start_local_download"), true);
    if (self) {
      Q_EMIT self->finished();
      onboarding_flow::showMainScreen(self);
    }
    co_return;
  }
  analytics.logEvent(QStringLiteral("onboarding_fallback_download"));
  if (self) {
    Q_EMIT self->finished();
    onboarding_flow::replace(self, new ScreenGettingStarted());
  }
}

// Runs to its end without suspending, so it can use this directly where startChatting() needs a
// guarded pointer.
QCoro::Task<> ScreenInstantStart::ownSetup() {
  if (_busy) co_return;
  _busy = true;
  FirebaseAnalyticsManager::instance().logEvent(QStringLiteral("onboarding_byo_setup"));
  instantStartPrefs().setBool(QStringLiteral("welcomeFinished"), true);
  Q_EMIT finished();
  onboarding_flow::replace(this, new ScreenGettingStarted());
  co_return;
}

}  // namespace corvelle::app
