/*
 * Shows the welcome slides one at a time, by moving a wide strip of equally sized pages behind a
 * viewport one page wide. The current page index is the shared state: buttons, dots and arrow keys
 * all change it through the same page turn, which updates the controls first and then moves the
 * strip. Resizing or a change of reading direction places the strip again from that index, and a
 * language change also rebuilds the slides. The last page's forward button stores that the slides
 * were shown and hands over to the next screen.
 */
#include "onboarding/ui/screen_welcome_enhanced.h"

#include "l10n/gen/app_localizations.h"
#include "onboarding/ui/onboarding_flow.h"
#include "onboarding/ui/setup_views.h"

#include <platform/preferences.h>

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <functional>

namespace corvelle::app {

namespace {

using namespace setup_views;

// Held in a function so that it is constructed on first use, whatever the order in which other
// statics start. It is empty until set, and finishing then goes to the main screen.
ScreenWelcomeEnhanced::ScreenFactory& instantStartFactory() {
  static ScreenWelcomeEnhanced::ScreenFactory f;
  return f;
}

constexpr int kTurnMs = 300;

// The switch has no default, so a compiler that warns about switches can point out an icon added
// later; a value outside the list gives an empty string.
QString glyph(SlideIcon icon) {
  switch (icon) {
    case SlideIcon::Brain:
      return QStringLiteral("🧠");
    case SlideIcon::Storage:
      return QStringLiteral("💾");
    case SlideIcon::Server:
      return QStringLiteral("🖥️");
    case SlideIcon::Tune:
      return QStringLiteral("🎛️");
    case SlideIcon::NoteAdd:
      return QStringLiteral("📝");
    case SlideIcon::Analytics:
      return QStringLiteral("📊");
    case SlideIcon::Image:
      return QStringLiteral("🖼️");
    case SlideIcon::Build:
      return QStringLiteral("🔧");
    case SlideIcon::Rocket:
      return QStringLiteral("🚀");
  }
  return {};
}

// The page dots: the current one three times as wide, the others faded.
class PageDots : public QWidget {
 public:
  PageDots(int count, QWidget* parent) : QWidget(parent), _count(count) {
    setObjectName(QStringLiteral("pageDots"));
    setFixedHeight(16);
  }
  // Only the index is stored: painting and hit testing both work out the dots from it, so they
  // can't disagree.
  void setCurrent(int page) {
    _current = page;
    update();
  }
  int current() const { return _current; }
  // A click on a dot turns to its page: the mouse's way of swiping.
  std::function<void(int)> onPick;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QColor primary = palette().color(QPalette::Highlight);
    QColor faded = primary;
    faded.setAlphaF(0.3);
    for (int index = 0; index < _count; ++index) {
      p.setBrush(index == _current ? primary : faded);
      const QRectF r = dotRect(index);
      // The dot's rectangle spans the full height for easy clicking, while the drawn part is 8
      // high and centred: in 16 pixels it starts at 4. A radius of half the height rounds the ends
      // fully.
      p.drawRoundedRect(QRectF(r.x(), (height() - kDot) / 2.0, r.width(), kDot), kDot / 2.0, kDot / 2.0);
    }
  }
  // A plain widget ignores a press, which would pass it and the release that follows to the
  // parent. Accepting it brings the release here.
  void mousePressEvent(QMouseEvent* event) override { event->accept(); }
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton || !onPick) return;
    // Each dot answers for half the gap on either side, so a near miss still counts.
    for (int index = 0; index < _count; ++index)
      if (dotRect(index).adjusted(-kGap / 2, 0, kGap / 2, 0).contains(event->position().toPoint())) onPick(index);
  }

 private:
  static constexpr int kDot = 8, kGap = 8;
  // The dot of a page across the whole height, in reading order.
  QRect dotRect(int index) const {
    // The total counts one triple-width dot and the rest single. Three dots need 2 * 16 + 24 = 56,
    // so in a width of 200 they start at 72; with the first one current, they lie at 72, 104 and
    // 120.
    const int total = (_count - 1) * (kDot + kGap) + kDot * 3;
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    int x = (width() - total) / 2;
    for (int i = 0; i < _count; ++i) {
      // Turns a place counted from the left into a page: with three pages read right to left,
      // place 0 holds page 2. Places are walked in order because the wide dot shifts those after
      // it.
      const int at = rtl ? _count - 1 - i : i;
      const int w = at == _current ? kDot * 3 : kDot;
      if (at == index) return QRect(x, 0, w, height());
      x += w + kGap;
    }
    return {};
  }

  int _count;
  int _current = 0;
};

}  // namespace

// The slides must be built before the dots and the controls, which depend on their number. The
// forward button gets its text only from updateControls(), so that call comes last, when the
// widgets it touches exist.
ScreenWelcomeEnhanced::ScreenWelcomeEnhanced(QWidget* parent) : QWidget(parent), _slides(welcomeSlides()) {
  setObjectName(QStringLiteral("screenWelcomeEnhanced"));
  pressButtonsOnEnter(this);
  const AppLocalizations& l = AppLocalizations::current();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 16, 24, 20);
  column->setSpacing(12);

  auto* top = new QHBoxLayout();
  top->addWidget(logoTile(36, this));
  _name = textLabel(l.appTitle(), "titleLarge", this);
  _name->setWordWrap(false);
  QFont bold = _name->font();
  bold.setBold(true);
  _name->setFont(bold);
  top->addWidget(_name);
  top->addStretch(1);
  _skip = new QToolButton(this);
  _skip->setObjectName(QStringLiteral("skipButton"));
  _skip->setText(l.onboardingSetupSkip());
  _skip->setFocusPolicy(Qt::StrongFocus);
  connect(_skip, &QToolButton::clicked, this, &ScreenWelcomeEnhanced::skip);
  top->addWidget(_skip);
  column->addLayout(top);

  // The slides side by side in a strip that slides under a clipping viewport.
  _viewport = new QWidget(this);
  _viewport->setObjectName(QStringLiteral("slidesViewport"));
  _strip = new QWidget(_viewport);
  for (int i = 0; i < _slides.size(); ++i) _pages.append(buildPage(_slides[i], i));
  column->addWidget(_viewport, 1);

  auto* dots = new PageDots(static_cast<int>(_slides.size()), this);
  dots->setCursor(Qt::PointingHandCursor);
  // Capturing the bare pointer is fine here, as the dots are a child of this screen and go with
  // it.
  dots->onPick = [this](int page) { goToPage(page); };
  _dots = dots;
  column->addWidget(dots);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(12);
  _back = new QPushButton(withBackArrow(l.onboardingSetupBack()), this);
  _back->setAccessibleName(l.onboardingSetupBack());
  _back->setObjectName(QStringLiteral("backButton"));
  _back->setMinimumHeight(40);
  // No range check is needed: goToPage() ignores a page before the first.
  connect(_back, &QPushButton::clicked, this, [this]() { goToPage(_current - 1); });
  _next = new QPushButton(this);
  _next->setObjectName(QStringLiteral("nextButton"));
  _next->setProperty("emphasis", QStringLiteral("primary"));
  _next->setMinimumHeight(40);
  _next->setDefault(true);
  // The page is compared at click time, so one connection serves both turning the page and
  // finishing.
  connect(_next, &QPushButton::clicked, this, [this]() {
    if (_current == pageCount() - 1) {
      finishOnboarding();
    } else {
      goToPage(_current + 1);
    }
  });
  buttons->addWidget(_back, 1);
  buttons->addWidget(_next, 1);
  column->addLayout(buttons);

  // Arrow keys turn pages wherever the focus is on this screen, in reading order.
  auto* left = new QShortcut(QKeySequence(Qt::Key_Left), this);
  // Limits the shortcut to times when this screen or a child has the focus, so the arrows stay
  // free for other widgets in the window.
  left->setContext(Qt::WidgetWithChildrenShortcut);
  connect(left, &QShortcut::activated, this,
          [this]() { goToPage(_current + (layoutDirection() == Qt::RightToLeft ? 1 : -1)); });
  auto* right = new QShortcut(QKeySequence(Qt::Key_Right), this);
  right->setContext(Qt::WidgetWithChildrenShortcut);
  connect(right, &QShortcut::activated, this,
          [this]() { goToPage(_current + (layoutDirection() == Qt::RightToLeft ? -1 : 1)); });

  setTabOrder(_skip, _back);
  setTabOrder(_back, _next);
  updateControls();
}

// Stops a turn in progress before the child widgets, the moving strip among them, are torn down.
ScreenWelcomeEnhanced::~ScreenWelcomeEnhanced() {
  if (_animation) _animation->stop();
}

// The factory is shared by all instances, and setting an empty one brings back the main screen as
// the next step.
void ScreenWelcomeEnhanced::setInstantStartFactory(ScreenFactory factory) {
  instantStartFactory() = std::move(factory);
}

// Returns a scroll area parented to the strip but without a position: layoutStrip() places it.
// Text too tall for the window scrolls, while the stretches at top and bottom centre a shorter
// slide.
QWidget* ScreenWelcomeEnhanced::buildPage(const OnboardingPage& page, int index) {
  auto* scroll = new QScrollArea(_strip);
  scroll->setObjectName(QStringLiteral("slide%1").arg(index + 1));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Keeps the keyboard with the buttons. Retranslating relies on this, since it deletes the slides
  // and would otherwise lose the focus with them.
  scroll->setFocusPolicy(Qt::NoFocus);
  auto* content = new QWidget();
  content->setObjectName(QStringLiteral("slideContent"));
  auto* outer = new QHBoxLayout(content);
  auto* body = new QWidget(content);
  body->setMaximumWidth(560);
  outer->addStretch(1);
  // The weight of 100 against 1 on each side gives the body nearly the full width in a narrow
  // window. Beyond its maximum of 560 the side stretches share the rest and keep it centred.
  outer->addWidget(body, 100);
  outer->addStretch(1);
  auto* v = new QVBoxLayout(body);
  v->setSpacing(10);
  v->addStretch(1);

  auto* icon = iconCircle(glyph(page.icon), page.color, 112, body);
  v->addWidget(icon, 0, Qt::AlignHCenter);
  v->addSpacing(8);

  auto* titleRow = new QHBoxLayout();
  titleRow->addStretch(1);
  auto* title = textLabel(page.title, "headlineSmall", body);
  title->setObjectName(QStringLiteral("slideTitle"));
  title->setAlignment(Qt::AlignCenter);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  titleRow->addWidget(title);
  if (!page.badge.isEmpty()) {
    auto* badge = badgeChip(page.badge, 0xFFFF9800, body);
    badge->setObjectName(QStringLiteral("slideBadge"));
    titleRow->addWidget(badge, 0, Qt::AlignVCenter);
  }
  titleRow->addStretch(1);
  v->addLayout(titleRow);

  auto* subtitle = textLabel(page.subtitle, "titleMedium", body);
  subtitle->setObjectName(QStringLiteral("slideSubtitle"));
  subtitle->setAlignment(Qt::AlignCenter);
  subtitle->setForegroundRole(QPalette::Highlight);
  v->addWidget(subtitle);
  auto* description = textLabel(page.description, "bodyMedium", body, true);
  description->setObjectName(QStringLiteral("slideDescription"));
  description->setAlignment(Qt::AlignCenter);
  v->addWidget(description);
  v->addSpacing(6);

  for (const QString& feature : page.features) {
    auto* row = new QHBoxLayout();
    auto* check = new QLabel(QStringLiteral("✓"), body);
    check->setStyleSheet(QStringLiteral("color:%1;font-weight:700;font-size:16px;").arg(css(page.color)));
    check->setAlignment(Qt::AlignTop);
    row->addWidget(check, 0, Qt::AlignTop);
    auto* text = textLabel(feature, "bodyMedium", body);
    text->setObjectName(QStringLiteral("slideFeature"));
    row->addWidget(text, 1);
    v->addLayout(row);
  }

  if (!page.tips.isEmpty()) {
    auto* box = new QFrame(body);
    box->setObjectName(QStringLiteral("tipsBox"));
    box->setStyleSheet(
        QStringLiteral("#tipsBox{background:rgba(255,193,7,30);border:1px solid rgba(255,193,7,110);"
                       "border-radius:10px;}"));
    auto* tips = new QVBoxLayout(box);
    tips->setContentsMargins(12, 10, 12, 10);
    for (const SlideTip& tip : page.tips) {
      auto* row = new QHBoxLayout();
      auto* mark = new QLabel(box);
      if (tip.note) {
        mark->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(16, 16));
      } else {
        mark->setText(QStringLiteral("💡"));
      }
      mark->setObjectName(QStringLiteral("tipIcon"));
      mark->setProperty("tipKind", tip.note ? QStringLiteral("info") : QStringLiteral("bulb"));
      row->addWidget(mark, 0, Qt::AlignTop);
      auto* text = textLabel(tip.text, "bodySmall", box);
      text->setObjectName(QStringLiteral("slideTip"));
      row->addWidget(text, 1);
      tips->addLayout(row);
    }
    v->addSpacing(6);
    v->addWidget(box);
  }
  v->addStretch(1);
  // The scroll area takes ownership of the content, which was made without a parent. It is handed
  // over once its layout is filled, as Qt asks for the layout to be set first.
  scroll->setWidget(content);
  return scroll;
}

void ScreenWelcomeEnhanced::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The keyboard starts on the way forward, so the arrow keys turn pages from the first frame.
  // Here rather than at construction: the screen is put into its window after it is made.
  if (!_shownOnce) {
    // Later show events, such as after the window was hidden, leave the focus where the person had
    // put it.
    _shownOnce = true;
    _next->setFocus(Qt::OtherFocusReason);
  }
}

void ScreenWelcomeEnhanced::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange)
    retranslate();
  else if (event->type() == QEvent::LayoutDirectionChange)
    layoutStrip();
}

void ScreenWelcomeEnhanced::retranslate() {
  const AppLocalizations& l = AppLocalizations::current();
  _name->setText(inReadingOrder(l.appTitle()));
  _skip->setText(l.onboardingSetupSkip());
  _back->setText(withBackArrow(l.onboardingSetupBack()));
  _back->setAccessibleName(l.onboardingSetupBack());
  // The slides are built from their texts: build them again at the same page. Nothing on a
  // slide takes the keyboard, so the focus stays on the button that had it.
  QList<OnboardingPage> slides = welcomeSlides();
  // Pages are swapped only when the number of slides is unchanged, so the current index and the
  // dots still fit; otherwise the old slides stay.
  if (slides.size() == _slides.size()) {
    _slides = std::move(slides);
    for (int i = 0; i < _slides.size(); ++i) {
      QWidget* old = _pages[i];
      _pages[i] = buildPage(_slides[i], i);
      // The strip has no layout to show its children, and a page made under a visible parent
      // starts hidden.
      _pages[i]->show();
      delete old;
    }
    layoutStrip();
  }
  updateControls();
}

void ScreenWelcomeEnhanced::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutStrip();
}

// With five pages of width 400 and page 1 current, the strip is 2000 wide and sits at -400. Read
// right to left, page 1 lies at (5 - 1 - 1) * 400 = 1200, so the strip sits at -1200.
void ScreenWelcomeEnhanced::layoutStrip() {
  // A running turn aims at a position worked out from the old width or direction, so it must not
  // go on moving the strip after it is placed here.
  if (_animation) _animation->stop();
  const int w = _viewport->width(), h = _viewport->height();
  const int n = pageCount();
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  _strip->setGeometry(0, 0, w * n, h);
  for (int i = 0; i < n; ++i) _pages[i]->setGeometry((rtl ? n - 1 - i : i) * w, 0, w, h);
  _strip->move(-(rtl ? n - 1 - _current : _current) * w, 0);
}

// Pages outside the range and the current page are ignored, which lets callers pass the current
// index plus or minus one unchecked.
void ScreenWelcomeEnhanced::goToPage(int page, bool animate) {
  if (page < 0 || page >= pageCount() || page == _current) return;
  // Set before the strip moves, so a second press during the animation counts from the page being
  // turned to.
  _current = page;
  updateControls();
  const int w = _viewport->width();
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  const QPoint target(-(rtl ? pageCount() - 1 - page : page) * w, 0);
  if (_animation) _animation->stop();
  if (!animate || !isVisible()) {
    _strip->move(target);
    return;
  }
  // No start value is given, so the turn begins wherever the strip is now, even halfway through
  // one that was just stopped.
  auto* animation = new QPropertyAnimation(_strip, "pos", this);
  animation->setDuration(kTurnMs);
  animation->setEasingCurve(QEasingCurve::InOutCubic);
  animation->setEndValue(target);
  _animation = animation;
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// Goes straight to the last slide but doesn't finish: the forward button there still has to be
// pressed.
void ScreenWelcomeEnhanced::skip() { goToPage(pageCount() - 1, false); }

void ScreenWelcomeEnhanced::updateControls() {
  const AppLocalizations& l = AppLocalizations::current();
  const bool last = _current == pageCount() - 1;
  // A button that goes away while it has the focus would drop the focus to nowhere.
  if ((last && _skip->hasFocus()) || (_current == 0 && _back->hasFocus())) _next->setFocus(Qt::OtherFocusReason);
  // Runs after the focus has moved, since hiding a focused button first would let Qt choose
  // another widget for it.
  _skip->setVisible(!last);
  _back->setVisible(_current > 0);
  const QString next = last ? l.onboardingSetupGetStarted() : l.onboardingSetupNext();
  _next->setText(withForwardArrow(next, last));
  _next->setAccessibleName(next);
  // The cast holds because the constructor puts a PageDots into this field. The index counts from
  // 0 and the spoken page number from 1.
  static_cast<PageDots*>(_dots)->setCurrent(_current);
  _dots->setAccessibleName(l.onboardingSetupPageOf(_current + 1, pageCount()));
}

void ScreenWelcomeEnhanced::finishOnboarding() {
  // A second press while this screen is still around must not open the next screen twice.
  if (_finished) return;
  _finished = true;
  // Stored before the hand-over, because this screen is being replaced from then on and shouldn't
  // be used after that call.
  platform::Preferences::instance().setBool(QString::fromLatin1(kWelcomeSlidesShownKey), true);
  if (auto& make = instantStartFactory()) {
    onboarding_flow::replace(this, make());
  } else {
    onboarding_flow::showMainScreen(this);
  }
}

}  // namespace corvelle::app
