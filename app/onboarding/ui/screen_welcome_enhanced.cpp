#include "onboarding/ui/screen_welcome_enhanced.h"

namespace corvelle::app {

namespace {

ScreenWelcomeEnhanced::ScreenFactory& instantStartFactory() {
  static ScreenWelcomeEnhanced::ScreenFactory f;
  return f;
}

}  // namespace

ScreenWelcomeEnhanced::ScreenWelcomeEnhanced(QWidget* parent) : QWidget(parent) {}

ScreenWelcomeEnhanced::~ScreenWelcomeEnhanced() = default;

void ScreenWelcomeEnhanced::setInstantStartFactory(ScreenFactory factory) {
  instantStartFactory() = std::move(factory);
}

}  // namespace corvelle::app
