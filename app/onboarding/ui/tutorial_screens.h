#pragma once

#include "onboarding/tutorial_manager.h"

#include <QWidget>

#include <functional>

namespace corvelle::app {

// The pages a walkthrough step's button opens. The areas that own the pages enter their
// openers at start-up; a screen nobody entered cannot be opened (the button is then hidden).
using TutorialScreenOpener = std::function<void(QWidget* context)>;
void setTutorialScreenOpener(TutorialScreen screen, TutorialScreenOpener opener);
bool hasTutorialScreenOpener(TutorialScreen screen);
// False when no opener was entered for `screen`.
bool openTutorialScreen(TutorialScreen screen, QWidget* context);

}  // namespace corvelle::app
