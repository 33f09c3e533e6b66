/*
 * Declares a plain record of translated strings and the one function that fills it and lends it
 * out. A field added to the record stays an empty string until shellTexts() assigns it as well,
 * because nothing ties the two lists together.
 */
#pragma once

#include <QString>

namespace corvelle::app {

// The texts of the shell's own screens in one place, read from the message catalogue.
struct ShellTexts {
  QString appTitle;
  QString loadingModelTitle;
  QString noSelectedModel;
  QString noHostSelected;
  QString showSidebar;
  QString hideSidebar;
  QString openSidebar;
  QString minimize;
  QString maximize;
  QString restore;
  QString close;
  QString imageStudio;
  QString radio;
  QString offline;
  QString offlineTooltip;
  QString generatedOnDevice;
  QString keyboardShortcuts;
  QString initializing;
  QString errorLoadingModel;
  QString cloudNotConfigured;
  QString nowRunningPrivately;
  QString resumingResponse;
  QString notNow;
  QString enableSafeMode;
  QString chooseYourTheme;
  QString chooseYourThemeLine;
  QString themes;
  QString back;
  QString primary;
  QString surface;
  QString accent;
  QString restart;
  QString scheduledPrompt;
  QString dismiss;
  QString sendNow;
  QString selectModelFirst;
  QString startupProblem;
  QString settings;
  QString sectionComingTitle;
  QString sectionComing;
  QString sectionNotInBuild;
};

// Refills the shared record before returning it, so fetch it again when building a view instead of
// relying on a reference taken earlier.
const ShellTexts& shellTexts();

}  // namespace corvelle::app
