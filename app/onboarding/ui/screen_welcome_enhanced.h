#pragma once

#include "onboarding/setup_content.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QPropertyAnimation;
class QPushButton;
class QToolButton;

namespace corvelle::app {

// The welcome slides shown on a first start: nine pages with Skip, Back and Next, ending in
// "Get Started", which hands the window to the instant start.
class ScreenWelcomeEnhanced : public QWidget {
  Q_OBJECT
 public:
  explicit ScreenWelcomeEnhanced(QWidget* parent = nullptr);
  ~ScreenWelcomeEnhanced() override;

  // The instant-start screen lives with the first-run part; start-up sets how it is made.
  using ScreenFactory = std::function<QWidget*()>;
  static void setInstantStartFactory(ScreenFactory factory);

  int currentPage() const { return _current; }
  int pageCount() const { return static_cast<int>(_slides.size()); }
  const QList<OnboardingPage>& slides() const { return _slides; }

  // Animated turns, as Back and Next make them; out-of-range pages are ignored.
  void goToPage(int page, bool animate = true);
  // Jumps to the last slide; the slides end only through "Get Started".
  void skip();
  void finishOnboarding();

 protected:
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void retranslate();
  QWidget* buildPage(const OnboardingPage& page, int index);
  void layoutStrip();
  void updateControls();

  QList<OnboardingPage> _slides;
  int _current = 0;
  QLabel* _name = nullptr;
  QWidget* _viewport = nullptr;
  QWidget* _strip = nullptr;
  QList<QWidget*> _pages;
  QWidget* _dots = nullptr;
  QToolButton* _skip = nullptr;
  QPushButton* _back = nullptr;
  QPushButton* _next = nullptr;
  QPointer<QPropertyAnimation> _animation;
  bool _finished = false;
  bool _shownOnce = false;
};

}  // namespace corvelle::app
