#pragma once

#include "model_library/local_model.h"

#include <QList>

namespace corvelle::app {

// Whether the main screen offers re-downloading LiteRT-LM files that predate the built-in
// drafter, and what the person did with that offer.
class MtpUpgradeCheck {
 public:
  static QList<LocalModel> upgradableModels();
  static bool modelNeedsRedownload(const LocalModel& model);
  static bool shouldShowBanner();
  static void markActedOnForCurrentVersion();
  static void snooze();
  // The installed version; "unknown" when it cannot be read.
  static QString currentVersion();
};

}  // namespace corvelle::app
