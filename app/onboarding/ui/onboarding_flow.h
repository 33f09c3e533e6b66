#pragma once

#include <QWidget>

#include <functional>

namespace corvelle::app::onboarding_flow {

// The main chat screen is made by the shell, which sits above the onboarding: start-up sets
// the factory before the first onboarding screen shows.
using ScreenFactory = std::function<QWidget*()>;
void setMainScreenFactory(ScreenFactory factory);
QWidget* makeMainScreen();

// Shows `next` where the onboarding screen `current` stands: as the new root when `current`
// is (inside) its navigator's root, else in place of its page. Takes ownership of `next`.
void replace(QWidget* current, QWidget* next);
// replace(current, the main screen); does nothing when no factory is set. A page pushed over
// the main screen is popped instead, back to that main screen.
void showMainScreen(QWidget* current);

}  // namespace corvelle::app::onboarding_flow
