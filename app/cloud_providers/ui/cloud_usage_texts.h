#pragma once

#include <QString>
#include <QStringList>

namespace corvelle::app {

// The usage dashboard's own texts, fixed English: the message catalogue has keys for none of
// them (its shared "Refresh" label is used where the screen needs one).
struct CloudUsageTexts {
  QString title = QStringLiteral("Cloud Usage");
  QString back = QStringLiteral("Back");
  QString today = QStringLiteral("Today");
  QString yesterday = QStringLiteral("Yesterday");
  QString estCost = QStringLiteral("Est. Cost");
  QString messages = QStringLiteral("Messages");
  QString tokens = QStringLiteral("Tokens");
  QString inPrefix = QStringLiteral("In: ");
  QString outSeparator = QStringLiteral("  \u00b7  Out: ");
  QString trendTitle = QStringLiteral("7-Day Trend");
  QString distributionTitle = QStringLiteral("Provider Distribution");
  QString modelTitle = QStringLiteral("Model Breakdown");
  QString noModels = QStringLiteral("No usage data yet. Start chatting with cloud models!");
  QString historyTitle = QStringLiteral("Daily History");
  QString noHistory = QStringLiteral("No daily history yet.");
  QString unknownDay = QStringLiteral("Unknown");
  QString msgsSuffix = QStringLiteral(" msgs");
  QString msAvg = QStringLiteral("ms avg");
  QString noData = QStringLiteral("No data");
  QString loadFailed = QStringLiteral("The usage log could not be read.");
  QString refreshFailed = QStringLiteral("The usage log could not be refreshed.");
  QString retry = QStringLiteral("Retry");
  QStringList weekdays = {QStringLiteral("Mon"), QStringLiteral("Tue"), QStringLiteral("Wed"), QStringLiteral("Thu"),
                          QStringLiteral("Fri"), QStringLiteral("Sat"), QStringLiteral("Sun")};
  QStringList months = {QStringLiteral("Jan"), QStringLiteral("Feb"), QStringLiteral("Mar"), QStringLiteral("Apr"),
                        QStringLiteral("May"), QStringLiteral("Jun"), QStringLiteral("Jul"), QStringLiteral("Aug"),
                        QStringLiteral("Sep"), QStringLiteral("Oct"), QStringLiteral("Nov"), QStringLiteral("Dec")};
};

inline const CloudUsageTexts& cloudUsageTexts() {
  static const CloudUsageTexts texts;
  return texts;
}

}  // namespace corvelle::app
