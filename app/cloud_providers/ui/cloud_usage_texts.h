/*
 * Copies the dashboard's localized strings into one plain struct, read again from the current
 * localization at each call.
 */
#pragma once

#include "l10n/localization.h"

#include <QString>

namespace corvelle::app {

// The usage dashboard's texts in the current language (its shared "Refresh" label comes
// from the common texts).
struct CloudUsageTexts {
  QString title, back, today, yesterday, estCost, messages, tokens, trendTitle, distributionTitle, modelTitle, noModels,
      historyTitle, noHistory, unknownDay, noData, loadFailed, refreshFailed, retry;
};

inline CloudUsageTexts cloudUsageTexts() {
  const AppLocalizations& c = AppLocalizations::current();
  // The struct is filled by position, so this list must keep the order of the fields above. All of
  // them are QString, so two swapped entries would still compile and show the wrong text.
  return {c.cloudUsageTitle(),         c.cloudUsageBack(),       c.cloudUsageToday(),    c.cloudUsageYesterday(),
          c.cloudUsageEstCost(),       c.cloudUsageMessages(),   c.cloudUsageTokens(),   c.cloudUsageTrend(),
          c.cloudUsageDistribution(),  c.cloudUsageModels(),     c.cloudUsageNoModels(), c.cloudUsageHistory(),
          c.cloudUsageNoHistory(),     c.cloudUsageUnknownDay(), c.cloudUsageNoData(),   c.cloudUsageLoadFailed(),
          c.cloudUsageRefreshFailed(), c.cloudUsageRetry()};
}

}  // namespace corvelle::app
