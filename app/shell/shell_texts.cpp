/*
 * Copies the message catalogue's wording for the shell screens into one static record and lends
 * out a reference to it. A call to shellTexts() looks up the current catalogue and overwrites the
 * fields one by one, so the record always holds the language of the latest call. Views therefore
 * share a single object: no view owns its texts, and a view picks up a new language by calling
 * again.
 */
#include "shell/shell_texts.h"

#include "l10n/localization.h"

namespace corvelle::app {

// The reference stays valid for the whole run, but the strings behind it are replaced by the next
// call from anywhere. Copy a QString that has to keep its wording. The fields are assigned without
// a lock, so calls have to stay on one thread.
const ShellTexts& shellTexts() {
  // The catalogue's texts are read again on each call, so a language change reaches the
  // next view that asks.
  static ShellTexts texts;
  const auto& catalogue = AppLocalizations::current();
  texts.appTitle = catalogue.appTitle();
  texts.loadingModelTitle = catalogue.loadingModelTitle();
  // Borrowed from the entry named for servers, so rewording that one changes this text too.
  texts.noSelectedModel = catalogue.serversSelectModel();
  texts.noHostSelected = catalogue.noHostSelected();
  texts.showSidebar = catalogue.shellShowSidebar();
  texts.hideSidebar = catalogue.shellHideSidebar();
  texts.openSidebar = catalogue.shellOpenSidebar();
  texts.minimize = catalogue.shellMinimize();
  texts.maximize = catalogue.shellMaximize();
  texts.restore = catalogue.shellRestore();
  texts.close = catalogue.shellClose();
  texts.imageStudio = catalogue.shellImageStudio();
  texts.radio = catalogue.shellRadio();
  texts.offline = catalogue.shellOffline();
  texts.offlineTooltip = catalogue.shellOfflineTooltip();
  texts.generatedOnDevice = catalogue.shellGeneratedOnDevice();
  texts.keyboardShortcuts = catalogue.shellKeyboardShortcuts();
  texts.initializing = catalogue.shellInitializing();
  texts.errorLoadingModel = catalogue.shellErrorLoadingModel();
  texts.cloudNotConfigured = catalogue.shellCloudNotConfigured();
  texts.nowRunningPrivately = catalogue.shellNowRunningPrivately();
  texts.resumingResponse = catalogue.shellResumingResponse();
  texts.notNow = catalogue.shellNotNow();
  texts.enableSafeMode = catalogue.shellEnableSafeMode();
  texts.chooseYourTheme = catalogue.shellChooseYourTheme();
  texts.chooseYourThemeLine = catalogue.shellChooseYourThemeLine();
  texts.themes = catalogue.shellThemes();
  texts.back = catalogue.shellBack();
  texts.primary = catalogue.shellPrimary();
  texts.surface = catalogue.shellSurface();
  texts.accent = catalogue.shellAccent();
  texts.restart = catalogue.shellRestart();
  texts.scheduledPrompt = catalogue.shellScheduledPrompt();
  texts.dismiss = catalogue.shellDismiss();
  texts.sendNow = catalogue.shellSendNow();
  texts.selectModelFirst = catalogue.shellSelectModelFirst();
  texts.startupProblem = catalogue.shellStartupProblem();
  texts.settings = catalogue.shellSettings();
  texts.sectionComingTitle = catalogue.shellSectionComingTitle();
  texts.sectionComing = catalogue.shellSectionComing();
  texts.sectionNotInBuild = catalogue.shellSectionNotInBuild();
  return texts;
}

}  // namespace corvelle::app
