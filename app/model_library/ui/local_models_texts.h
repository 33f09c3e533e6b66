/*
 * Holds the fixed wording of the model screens as plain strings, so a screen can read a field
 * without going to the message catalogue. The strings start empty and are filled together by
 * localModelsTexts(), which hands out one shared copy by const reference. Messages that take an
 * argument, such as a title with a model's name, are not kept here; the dialogs ask the catalogue
 * for those directly.
 */
#pragma once

#include <QString>

namespace corvelle::app {

// Every text the model screens show, in one place; localModelsTexts() fills them from the
// message catalogue in the current language.
struct LocalModelsTexts {
  // Each field needs its own assignment in localModelsTexts(); without one it shows as blank text.
  QString title;
  QString onboardingTitle;
  QString hfToken;
  QString advancedConfiguration;
  QString gettingStarted;
  QString gettingStartedBody;
  QString freeForever;
  QString storageUsed;
  QString searchHint;
  QString sortBy;
  QString sortDeviceScore;
  QString sortSizeSmallest;
  QString sortNameAZ;
  QString customModels;
  QString downloadedModels;
  QString byMaker;
  QString availableForDownload;
  QString noMatch;
  QString noModels;
  QString clearFilters;
  QString loadModel;
  QString unloadModel;
  QString setDefault;
  QString unsetDefault;
  QString remove;
  QString reportModel;
  QString deleteLabel;
  QString cancel;
  QString modelDetails;
  QString pause;
  QString resume;
  QString retry;
  QString download;
  QString recommended;
  QString loaded;
  QString performance;
  QString about;
  QString aboutBody;
  QString downloadTips;
  QString downloadTipsBody;
  QString ok;
  QString chooseFormatBody;
  QString licenseTermsRequired;
  QString reviewTerms;
  QString acceptDownload;
  QString largeModelWarning;
  QString downloadAnyway;
  QString cancelDownloadTitle;
  QString no;
  QString yes;
  QString deleteModelTitle;
  QString deleteCustomTitle;
  QString loadingModel;
  QString hfApiToken;
  QString getTokenFrom;
  QString apiToken;
  QString tokenStoredSecurely;
  QString save;
  QString hfTokenSaved;
  QString hfTokenRemoved;
  QString redownloadUnlock;
  QString redownload;
};

// The texts of the current language.
const LocalModelsTexts& localModelsTexts();

}  // namespace corvelle::app
