#pragma once

#include <QWidget>

#include <functional>

namespace corvelle::app::onboarding_flow {

// The main chat screen is made by the shell, which sits above the onboarding: start-up sets
// the factory before the first onboarding screen shows.
using ScreenFactory = std::function<QWidget*()>;
// The factory answers the main screen still standing as the root, else a new one.
void setMainScreenFactory(ScreenFactory factory);
QWidget* makeMainScreen();
// Whether a factory is set: without one, no first-run screen could hand the window back.
bool canShowMainScreen();

// The window's own bar (title, drag region, window buttons) around a first-run screen that
// becomes the root, as the main screen draws one itself; the shell sets it. None: no frame.
using RootFrame = std::function<QWidget*(QWidget* page)>;
void setRootFrame(RootFrame frame);

// Shows `next` where the onboarding screen `current` stands: as the new root when `current`
// is (inside) its navigator's root (in the root frame, unless it is the main screen), else in
// place of its page. When `next` is already the root (the factory's main screen while it
// stands), the page of `current` is popped back to it. Takes ownership of `next`.
void replace(QWidget* current, QWidget* next);
// replace(current, the main screen); does nothing when no factory is set. A page pushed over
// the main screen is popped instead, back to that main screen.
void showMainScreen(QWidget* current);

}  // namespace corvelle::app::onboarding_flow
