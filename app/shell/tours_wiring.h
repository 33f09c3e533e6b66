#pragma once

class QWidget;

namespace corvelle::app {

// Enters what the tours need from above the onboarding area: the pages a walkthrough step
// opens, the shortcut rows of the keyboard guide and the Help & Tutorial page of the settings.
// Calling it again does nothing new.
void wireTours();

// The main screen's part: the discovery panel of its empty chat, with the actions that open
// the three features.
void wireToursForMainScreen(QWidget* mainScreen);

}  // namespace corvelle::app
