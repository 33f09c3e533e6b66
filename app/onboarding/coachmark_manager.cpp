/*
 * Holds the fixed table of onboarding tips and turns its rows into translated tip data on request.
 * Whether a tip was already shown is not kept here: those questions and marks are passed on to the
 * tutorial manager. A second class reports to Firebase Analytics when a tip is shown or dismissed.
 * Marking and reporting are separate calls that do not trigger each other, so a caller that wants
 * both must make both.
 */
#include "onboarding/coachmark_manager.h"

#include "l10n/localization.h"
#include "onboarding/tutorial_manager.h"
#include "telemetry/firebase_analytics_manager.h"

#include <nlohmann/json.hpp>

namespace corvelle::app {

namespace {

using CatalogueText = QString (AppLocalizations::*)() const;

// Title and text are pointers to localization methods, not strings, so the table can be constant
// while the words are looked up in the current language each time a row is used.
struct TipRow {
  const char* id;
  CatalogueText title;
  CatalogueText text;
  const char* icon;
  int level;
};

// The order here is the order in which definitions() returns the tips, grouped by rising level
// from 1 to 3. Ids must be unique, because a lookup stops at the first match. They also go to the
// tutorial manager and into analytics events, so renaming one cuts it off from anything recorded
// under the old id.
const TipRow kTips[] = {
    {"cm_slash", &AppLocalizations::onboardingTutorialsTipSlashTitle,
     &AppLocalizations::onboardingTutorialsTipSlashText, "terminal_prompt", 1},
    {"cm_voice", &AppLocalizations::onboardingTutorialsTipVoiceTitle,
     &AppLocalizations::onboardingTutorialsTipVoiceText, "microphone", 1},
    {"cm_attach", &AppLocalizations::onboardingTutorialsTipAttachTitle,
     &AppLocalizations::onboardingTutorialsTipAttachText, "paperclip", 1},
    {"cm_templates", &AppLocalizations::onboardingTutorialsTipTemplatesTitle,
     &AppLocalizations::onboardingTutorialsTipTemplatesText, "article_outlined", 1},
    {"cm_actions", &AppLocalizations::onboardingTutorialsTipActionsTitle,
     &AppLocalizations::onboardingTutorialsTipActionsText, "tapping_hand", 1},
    {"cm_reactions", &AppLocalizations::onboardingTutorialsTipReactionsTitle,
     &AppLocalizations::onboardingTutorialsTipReactionsText, "smiling_face_outlined", 1},
    {"cm_folders", &AppLocalizations::onboardingTutorialsTipFoldersTitle,
     &AppLocalizations::onboardingTutorialsTipFoldersText, "folder_outlined", 2},
    {"cm_presets", &AppLocalizations::onboardingTutorialsTipPresetsTitle,
     &AppLocalizations::onboardingTutorialsTipPresetsText, "tuning_sliders", 2},
    {"cm_export", &AppLocalizations::onboardingTutorialsTipExportTitle,
     &AppLocalizations::onboardingTutorialsTipExportText, "download_arrow_outlined", 2},
    {"cm_kb", &AppLocalizations::onboardingTutorialsTipKbTitle, &AppLocalizations::onboardingTutorialsTipKbText,
     "stacked_books", 2},
    {"cm_analytics", &AppLocalizations::onboardingTutorialsTipAnalyticsTitle,
     &AppLocalizations::onboardingTutorialsTipAnalyticsText, "chart_outlined", 2},
    {"cm_offline", &AppLocalizations::onboardingTutorialsTipOfflineTitle,
     &AppLocalizations::onboardingTutorialsTipOfflineText, "crossed_out_wireless_signal", 2},
    {"cm_tools", &AppLocalizations::onboardingTutorialsTipToolsTitle,
     &AppLocalizations::onboardingTutorialsTipToolsText, "wrench_outlined", 3},
    {"cm_benchmark", &AppLocalizations::onboardingTutorialsTipBenchmarkTitle,
     &AppLocalizations::onboardingTutorialsTipBenchmarkText, "speedometer", 3},
    {"cm_servers", &AppLocalizations::onboardingTutorialsTipServersTitle,
     &AppLocalizations::onboardingTutorialsTipServersText, "server_rack_outlined", 3},
    {"cm_config", &AppLocalizations::onboardingTutorialsTipConfigTitle,
     &AppLocalizations::onboardingTutorialsTipConfigText, "settings_window", 3},
    {"cm_podcast", &AppLocalizations::onboardingTutorialsTipPodcastTitle,
     &AppLocalizations::onboardingTutorialsTipPodcastText, "podcast", 3},
};

// Calls the row's two method pointers on the current localization: for the row "cm_slash" that
// yields the slash tip's title and text. The result holds finished strings, so data kept over a
// language change stays in the old language and must be fetched again.
CoachmarkData tipOf(const TipRow& row) {
  const AppLocalizations& l = AppLocalizations::current();
  return CoachmarkData{QString::fromLatin1(row.id), (l.*row.title)(), (l.*row.text)(), QString::fromLatin1(row.icon),
                       row.level};
}

}  // namespace

// The single instance is created on the first call, and C++ makes that safe even if several
// threads arrive at once.
CoachmarkManager& CoachmarkManager::instance() {
  static CoachmarkManager manager;
  return manager;
}

// Builds a new list on each call, so the caller may change it freely and gets texts in the
// language of that moment.
QList<CoachmarkData> CoachmarkManager::definitions() const {
  QList<CoachmarkData> all;
  for (const TipRow& row : kTips) all.append(tipOf(row));
  return all;
}

// The id is not checked against the table, so the answer for an unknown one is up to the tutorial
// manager.
bool CoachmarkManager::shouldShow(const QString& id) const {
  return TutorialManager::instance().shouldShowCoachmark(id);
}

// Walks the table from the top and translates only the row that matches. The comparison is exact
// and case-sensitive, and an unknown or empty id gives no value, so callers must test the result.
std::optional<CoachmarkData> CoachmarkManager::getCoachmarkData(const QString& id) const {
  for (const TipRow& row : kTips)
    if (id == QLatin1String(row.id)) return tipOf(row);
  return std::nullopt;
}

void CoachmarkManager::markAsShown(const QString& id) { TutorialManager::instance().markCoachmarkAsShown(id); }

TutorialAnalytics& TutorialAnalytics::instance() {
  static TutorialAnalytics analytics;
  return analytics;
}

// The event parameters hold standard strings, so the id is converted to UTF-8 first.
void TutorialAnalytics::logCoachmarkShown(const QString& id) {
  FirebaseAnalyticsManager::instance().logEvent(QStringLiteral("coachmark_shown"),
                                                AnalyticsParams{{"coachmark_id", id.toStdString()}});
}

// The action is always "got_it", whatever way the tip was closed; telling other ways apart would
// need a further parameter here.
void TutorialAnalytics::logCoachmarkDismissed(const QString& id) {
  FirebaseAnalyticsManager::instance().logEvent(
      QStringLiteral("coachmark_dismissed"), AnalyticsParams{{"coachmark_id", id.toStdString()}, {"action", "got_it"}});
}

}  // namespace corvelle::app
