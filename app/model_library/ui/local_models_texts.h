#pragma once

#include <QString>

namespace corvelle::app {

// Every text the model screens show, in one place; localModelsTexts() fills the ones the
// message catalogue holds in the current language.
struct LocalModelsTexts {
  QString title = QStringLiteral("Local Models");
  QString onboardingTitle = QStringLiteral("Download Your First Model");
  QString hfToken = QStringLiteral("HuggingFace Token");
  QString advancedConfiguration = QStringLiteral("Advanced Configuration");
  QString gettingStarted = QStringLiteral("Getting Started");
  QString gettingStartedBody = QStringLiteral(
      "Download a local AI model to chat offline, right on your device. Browse the catalog below to pick one that fits "
      "your needs.");
  QString freeForever = QStringLiteral("✓ Free forever • ✓ Complete privacy • ✓ Works offline");
  QString storageUsed = QStringLiteral("Storage Used");
  QString searchHint = QStringLiteral("Search models...");
  QString sortBy = QStringLiteral("Sort by");
  QString sortDeviceScore = QStringLiteral("Device Score");
  QString sortSizeSmallest = QStringLiteral("Size (smallest)");
  QString sortNameAZ = QStringLiteral("Name (A-Z)");
  QString customModels = QStringLiteral("Custom Models");
  QString downloadedModels = QStringLiteral("Downloaded Models");
  QString byMaker = QStringLiteral("By Brennick Technologies");
  QString availableForDownload = QStringLiteral("Available for Download");
  QString noMatch = QStringLiteral("No models match your search");
  QString noModels = QStringLiteral("No models available");
  QString clearFilters = QStringLiteral("Clear filters");
  QString loadModel = QStringLiteral("Load Model");
  QString unloadModel = QStringLiteral("Unload Model");
  QString setDefault = QStringLiteral("Set as Default");
  QString unsetDefault = QStringLiteral("Unset Default");
  QString remove = QStringLiteral("Remove");
  QString reportModel = QStringLiteral("Report Model");
  QString deleteLabel = QStringLiteral("Delete");
  QString cancel = QStringLiteral("Cancel");
  QString modelDetails = QStringLiteral("Model Details");
  QString pause = QStringLiteral("Pause");
  QString resume = QStringLiteral("Resume");
  QString retry = QStringLiteral("Retry");
  QString download = QStringLiteral("Download");
  QString recommended = QStringLiteral("RECOMMENDED");
  QString loaded = QStringLiteral("Loaded");
  QString performance = QStringLiteral("Performance");
  QString about = QStringLiteral("About Local Models");
  QString aboutBody = QStringLiteral(
      "Local models run directly on your device without requiring an internet connection or Ollama server.\n\n• "
      "Download models to use offline\n• Smaller models work best on mobile\n• Storage space required varies by "
      "model\n• Performance depends on your device");
  QString downloadTips = QStringLiteral("Download Tips");
  QString downloadTipsBody = QStringLiteral(
      "For reliable downloads:\n• Keep app open during download\n• Use WiFi connection\n• Disable battery optimization "
      "for this app");
  QString ok = QStringLiteral("OK");
  QString chooseFormatBody =
      QStringLiteral("Different formats run on different inference runtimes. Pick the one that best fits your device.");
  QString licenseTermsRequired = QStringLiteral("License Terms Required");
  QString reviewTerms = QStringLiteral("Review Terms");
  QString acceptDownload = QStringLiteral("I Accept — Download");
  QString largeModelWarning = QStringLiteral("Large Model Warning");
  QString downloadAnyway = QStringLiteral("Download Anyway");
  QString cancelDownloadTitle = QStringLiteral("Cancel Download");
  QString no = QStringLiteral("No");
  QString yes = QStringLiteral("Yes");
  QString deleteModelTitle = QStringLiteral("Delete Model");
  QString deleteCustomTitle = QStringLiteral("Delete Custom Model");
  QString loadingModel = QStringLiteral("Loading model...");
  QString hfApiToken = QStringLiteral("HuggingFace API Token");
  QString getTokenFrom = QStringLiteral("Get your token from:");
  QString apiToken = QStringLiteral("API Token");
  QString tokenStoredSecurely = QStringLiteral("⚠️ Your token will be stored securely on your device.");
  QString save = QStringLiteral("Save");
  QString hfTokenSaved = QStringLiteral("HuggingFace token saved");
  QString hfTokenRemoved = QStringLiteral("HuggingFace token removed");
  QString redownloadUnlock = QStringLiteral("Re-download to unlock speculative decoding (up to 2x faster on GPU)");
  QString redownload = QStringLiteral("Re-download");
};

// The texts of the current language: catalogue texts where the catalogue has them, the
// fixed texts of the screens otherwise.
const LocalModelsTexts& localModelsTexts();

}  // namespace corvelle::app
