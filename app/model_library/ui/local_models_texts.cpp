/*
 * Copies the model screens' messages from the catalogue into one struct and keeps that copy until
 * the language changes. A call compares the current locale name with the one the copy was made
 * for, and refills the struct when they differ. Callers share a single instance, so a text fetched
 * by a new call after a language switch is in the new language, while a string copied earlier
 * keeps the old wording.
 */
#include "model_library/ui/local_models_texts.h"

#include "l10n/localization.h"

namespace corvelle::app {

// The reference stays valid for the life of the program, though a later call may replace the
// strings behind it. The check and the refill take no lock, so calls belong on one thread.
const LocalModelsTexts& localModelsTexts() {
  static LocalModelsTexts texts;
  static QString language;
  const QString now = Localization::instance().locale().name();
  // An empty stored name means nothing has been filled yet, which forces the first fill whatever
  // the locale reports.
  if (language != now || language.isEmpty()) {
    const AppLocalizations& c = AppLocalizations::current();
    // Filling a fresh struct means a field with no line below comes out empty instead of keeping
    // the former language's text.
    LocalModelsTexts t;
    t.title = c.settingsTitleLocalModels();
    t.hfToken = c.localModelsHfToken();
    t.advancedConfiguration = c.localModelsAdvancedConfiguration();
    t.gettingStarted = c.localModelsGettingStarted();
    t.freeForever = c.localModelsFreeForever();
    t.storageUsed = c.localModelsStorageUsed();
    t.searchHint = c.localModelsSearchHint();
    t.sortBy = c.localModelsSortBy();
    t.sortDeviceScore = c.localModelsSortDeviceScore();
    t.sortSizeSmallest = c.localModelsSortSizeSmallest();
    t.sortNameAZ = c.localModelsSortNameAZ();
    t.customModels = c.localModelsCustomModels();
    t.downloadedModels = c.localModelsDownloadedModels();
    t.availableForDownload = c.localModelsAvailableForDownload();
    t.clearFilters = c.localModelsClearFilters();
    t.loadModel = c.localModelsLoadModel();
    t.unloadModel = c.localModelsUnloadModel();
    t.setDefault = c.localModelsSetDefault();
    t.unsetDefault = c.localModelsUnsetDefault();
    t.remove = c.localModelsRemove();
    t.reportModel = c.localModelsReportModel();
    t.modelDetails = c.localModelsModelDetails();
    t.pause = c.localModelsPause();
    t.resume = c.localModelsResume();
    t.retry = c.localModelsRetry();
    t.download = c.localModelsDownload();
    t.recommended = c.localModelsRecommended();
    t.loaded = c.localModelsLoaded();
    t.performance = c.localModelsPerformance();
    t.about = c.localModelsAbout();
    t.downloadTips = c.localModelsDownloadTips();
    t.ok = c.localModelsOk();
    t.licenseTermsRequired = c.localModelsLicenseTermsRequired();
    t.reviewTerms = c.localModelsReviewTerms();
    t.acceptDownload = c.localModelsAcceptDownload();
    t.largeModelWarning = c.localModelsLargeModelWarning();
    t.downloadAnyway = c.localModelsDownloadAnyway();
    t.cancelDownloadTitle = c.localModelsCancelDownloadTitle();
    t.no = c.localModelsNo();
    t.yes = c.localModelsYes();
    t.deleteModelTitle = c.localModelsDeleteModelTitle();
    t.deleteCustomTitle = c.localModelsDeleteCustomTitle();
    t.loadingModel = c.localModelsLoadingModel();
    t.hfApiToken = c.localModelsHfApiToken();
    t.getTokenFrom = c.localModelsGetTokenFrom();
    t.apiToken = c.localModelsApiToken();
    t.tokenStoredSecurely = c.localModelsTokenStoredSecurely();
    t.save = c.localModelsSave();
    t.hfTokenSaved = c.localModelsHfTokenSaved();
    t.hfTokenRemoved = c.localModelsHfTokenRemoved();
    t.redownloadUnlock = c.localModelsRedownloadUnlock();
    t.redownload = c.localModelsRedownload();
    t.onboardingTitle = c.modelLibOnboardingTitle();
    t.gettingStartedBody = c.modelLibGettingStartedBody();
    t.byMaker = c.modelLibByMaker();
    t.noMatch = c.modelLibNoMatch();
    t.noModels = c.modelLibNoModels();
    t.cancel = c.modelLibCancel();
    // The field cannot be called delete, which is a C++ keyword.
    t.deleteLabel = c.modelLibDelete();
    t.aboutBody = c.modelLibAboutBody();
    t.downloadTipsBody = c.modelLibDownloadTipsBody();
    t.chooseFormatBody = c.modelLibChooseFormatBody();
    // The shared copy is replaced in one step, after all the messages have been fetched.
    texts = t;
    language = now.isEmpty() ? QStringLiteral("-") : now;
  }
  return texts;
}

}  // namespace corvelle::app
