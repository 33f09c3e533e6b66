#include "onboarding/ui/screen_getting_started.h"

namespace corvelle::app {

ScreenGettingStarted::ScreenGettingStarted(QWidget* parent) : QWidget(parent) {}

ScreenGettingStarted::~ScreenGettingStarted() = default;

}  // namespace corvelle::app
