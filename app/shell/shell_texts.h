#pragma once

#include <QString>

namespace corvelle::app {

// The texts of the shell's own screens in one place. The first four come from the message
// catalogue; the others are fixed English texts of these screens.
struct ShellTexts {
  QString appTitle = QStringLiteral("Corvelle");
  QString loadingModelTitle = QStringLiteral("Loading Model");
  QString noSelectedModel = QStringLiteral("No model selected");
  QString noHostSelected = QStringLiteral("No host selected, open setting to set one");
  QString showSidebar = QStringLiteral("Show sidebar");
  QString hideSidebar = QStringLiteral("Hide sidebar");
  QString openSidebar = QStringLiteral("Open sidebar");
  QString minimize = QStringLiteral("Minimize");
  QString maximize = QStringLiteral("Maximize");
  QString restore = QStringLiteral("Restore");
  QString close = QStringLiteral("Close");
  QString imageStudio = QStringLiteral("Image Studio");
  QString radio = QStringLiteral("Radio");
  QString offline = QStringLiteral("Offline");
  QString offlineTooltip = QStringLiteral("Offline - some features may be limited");
  QString generatedOnDevice = QStringLiteral("Generated on-device");
  QString keyboardShortcuts = QStringLiteral("Keyboard Shortcuts");
  QString initializing = QStringLiteral("Initializing...");
  QString errorLoadingModel = QStringLiteral("Error loading model: ");
  QString cloudNotConfigured = QStringLiteral("Cloud AI (not configured)");
  QString nowRunningPrivately = QStringLiteral("Now running privately on your device 🔒");
  QString resumingResponse = QStringLiteral("Resuming response...");
  QString notNow = QStringLiteral("Not now");
  QString enableSafeMode = QStringLiteral("Enable Safe Mode");
  QString chooseYourTheme = QStringLiteral("Choose Your Theme");
  QString chooseYourThemeLine = QStringLiteral("Customize Corvelle with beautiful color schemes");
  QString themes = QStringLiteral("Themes");
  QString back = QStringLiteral("Back");
  QString primary = QStringLiteral("Primary");
  QString surface = QStringLiteral("Surface");
  QString accent = QStringLiteral("Accent");
  QString restart = QStringLiteral("Restart");
  QString scheduledPrompt = QStringLiteral("Scheduled Prompt");
  QString dismiss = QStringLiteral("Dismiss");
  QString sendNow = QStringLiteral("Send Now");
  QString selectModelFirst = QStringLiteral("Please select a model first to execute the prompt");
  QString waitForReply = QStringLiteral("A reply is still running: the prompt stays pending until it is done");
  QString startupProblem = QStringLiteral("Some parts of Corvelle did not start: %1");
  QString settings = QStringLiteral("Settings");
  QString sectionComingTitle = QStringLiteral("%1 settings");
  QString sectionComing = QStringLiteral("This section will hold: %1.");
  QString sectionNotInBuild = QStringLiteral("These settings are not part of this build yet.");
};

const ShellTexts& shellTexts();

}  // namespace corvelle::app
