/*
 * Supplies the content of the first-run screens as plain data: the welcome slides, the option
 * cards and two small display texts. Every call looks the texts up in the current language and
 * returns new values, so a screen has to call again after a language change. Nothing is cached or
 * stored here, and the calls may come in any order.
 */
#include "onboarding/setup_content.h"

#include "l10n/gen/app_localizations.h"

namespace corvelle::app {

namespace {

// QRgb is laid out as alpha, red, green, blue; the leading FF makes each colour opaque. kBlue, for
// instance, is red 33, green 150, blue 243. Several of these serve both slides and option cards,
// so changing one alters both screens.
constexpr QRgb kBlue = 0xFF2196F3, kTeal = 0xFF009688, kPurple = 0xFF9C27B0, kOrange = 0xFFFF9800, kPink = 0xFFE91E63,
               kIndigo = 0xFF3F51B5, kDeepPurple = 0xFF673AB7, kGreen = 0xFF4CAF50, kAmber = 0xFFFFC107,
               kCyan = 0xFF00BCD4;

QList<SlideTip> hints(const QStringList& texts) {
  QList<SlideTip> tips;
  // Every tip made here has `note` false; a caveat has to be appended separately, as the slide
  // with the beta badge does.
  for (const QString& t : texts) tips.append({t, false});
  return tips;
}

}  // namespace

QList<OnboardingPage> welcomeSlides() {
  const AppLocalizations& l = AppLocalizations::current();
  // The site and address are passed into the tip texts as arguments, so the third slide follows
  // the constants and the messages need not spell them out.
  const QString site = QString::fromLatin1(kOllamaSite);
  const QString address = QString::fromLatin1(kDefaultOllamaAddress);
  QList<SlideTip> toolTips = hints({l.onboardingSetupSlide8Tip1(), l.onboardingSetupSlide8Tip2()});
  // This slide mixes two hints with a caveat, which hints() cannot express, so its list is put
  // together before the slides. The caveat comes last.
  toolTips.append({l.onboardingSetupSlide8Tip3(), true});
  // List order is display order, and the number in each message name matches the slide's position.
  // The fields are positional: title, subtitle and description are all strings, so a swap would
  // still compile. The list lengths differ: the fourth slide has five features and the others
  // four, the first slide has no tips, and the eighth has three. An empty pair of braces stands
  // for no tips or no badge, and only the eighth slide has a badge.
  return {
      {SlideIcon::Brain,
       kBlue,
       l.onboardingSetupSlide1Title(),
       l.onboardingSetupSlide1Subtitle(),
       l.onboardingSetupSlide1Description(),
       {l.onboardingSetupSlide1Feature1(), l.onboardingSetupSlide1Feature2(), l.onboardingSetupSlide1Feature3(),
        l.onboardingSetupSlide1Feature4()},
       {},
       {}},
      {SlideIcon::Storage,
       kTeal,
       l.onboardingSetupSlide2Title(),
       l.onboardingSetupSlide2Subtitle(),
       l.onboardingSetupSlide2Description(),
       {l.onboardingSetupSlide2Feature1(), l.onboardingSetupSlide2Feature2(), l.onboardingSetupSlide2Feature3(),
        l.onboardingSetupSlide2Feature4()},
       hints({l.onboardingSetupSlide2Tip1(), l.onboardingSetupSlide2Tip2()}),
       {}},
      {SlideIcon::Server,
       kPurple,
       l.onboardingSetupSlide3Title(),
       l.onboardingSetupSlide3Subtitle(),
       l.onboardingSetupSlide3Description(),
       {l.onboardingSetupSlide3Feature1(), l.onboardingSetupSlide3Feature2(), l.onboardingSetupSlide3Feature3(),
        l.onboardingSetupSlide3Feature4()},
       hints({l.onboardingSetupSlide3Tip1(site), l.onboardingSetupSlide3Tip2(address)}),
       {}},
      {SlideIcon::Tune,
       kOrange,
       l.onboardingSetupSlide4Title(),
       l.onboardingSetupSlide4Subtitle(),
       l.onboardingSetupSlide4Description(),
       {l.onboardingSetupSlide4Feature1(), l.onboardingSetupSlide4Feature2(), l.onboardingSetupSlide4Feature3(),
        l.onboardingSetupSlide4Feature4(), l.onboardingSetupSlide4Feature5()},
       hints({l.onboardingSetupSlide4Tip1(), l.onboardingSetupSlide4Tip2()}),
       {}},
      {SlideIcon::NoteAdd,
       kPink,
       l.onboardingSetupSlide5Title(),
       l.onboardingSetupSlide5Subtitle(),
       l.onboardingSetupSlide5Description(),
       {l.onboardingSetupSlide5Feature1(), l.onboardingSetupSlide5Feature2(), l.onboardingSetupSlide5Feature3(),
        l.onboardingSetupSlide5Feature4()},
       hints({l.onboardingSetupSlide5Tip1(), l.onboardingSetupSlide5Tip2()}),
       {}},
      {SlideIcon::Analytics,
       kIndigo,
       l.onboardingSetupSlide6Title(),
       l.onboardingSetupSlide6Subtitle(),
       l.onboardingSetupSlide6Description(),
       {l.onboardingSetupSlide6Feature1(), l.onboardingSetupSlide6Feature2(), l.onboardingSetupSlide6Feature3(),
        l.onboardingSetupSlide6Feature4()},
       hints({l.onboardingSetupSlide6Tip1(), l.onboardingSetupSlide6Tip2()}),
       {}},
      {SlideIcon::Image,
       kDeepPurple,
       l.onboardingSetupSlide7Title(),
       l.onboardingSetupSlide7Subtitle(),
       l.onboardingSetupSlide7Description(),
       {l.onboardingSetupSlide7Feature1(), l.onboardingSetupSlide7Feature2(), l.onboardingSetupSlide7Feature3(),
        l.onboardingSetupSlide7Feature4()},
       hints({l.onboardingSetupSlide7Tip1(), l.onboardingSetupSlide7Tip2()}),
       {}},
      {SlideIcon::Build,
       kGreen,
       l.onboardingSetupSlide8Title(),
       l.onboardingSetupSlide8Subtitle(),
       l.onboardingSetupSlide8Description(),
       {l.onboardingSetupSlide8Feature1(), l.onboardingSetupSlide8Feature2(), l.onboardingSetupSlide8Feature3(),
        l.onboardingSetupSlide8Feature4()},
       toolTips,
       l.onboardingSetupBadgeBeta()},
      {SlideIcon::Rocket,
       kAmber,
       l.onboardingSetupSlide9Title(),
       l.onboardingSetupSlide9Subtitle(),
       l.onboardingSetupSlide9Description(),
       {l.onboardingSetupSlide9Feature1(), l.onboardingSetupSlide9Feature2(), l.onboardingSetupSlide9Feature3(),
        l.onboardingSetupSlide9Feature4()},
       hints({l.onboardingSetupSlide9Tip1(), l.onboardingSetupSlide9Tip2()}),
       {}},
  };
}

QList<SetupOptionCard> setupOptionCards() {
  const AppLocalizations& l = AppLocalizations::current();
  // Each card takes two colours of the same type, the badge's first and the accent later, so the
  // compiler cannot catch an exchange. The local card has a green badge and a blue accent, while
  // the cloud card uses cyan for both. Titles and buttons change with the language, so code that
  // reacts to a choice should test `option`. The feature texts are used as the messages give them,
  // with nothing put in front here.
  return {
      {SetupOption::LocalModels,
       l.onboardingSetupLocalTitle(),
       l.onboardingSetupLocalBadge(),
       kGreen,
       l.onboardingSetupLocalSubtitle(),
       l.onboardingSetupLocalDescription(),
       {l.onboardingSetupLocalFeature1(), l.onboardingSetupLocalFeature2(), l.onboardingSetupLocalFeature3(),
        l.onboardingSetupLocalFeature4()},
       kBlue,
       l.onboardingSetupLocalButton()},
      {SetupOption::Ollama,
       l.onboardingSetupOllamaTitle(),
       l.onboardingSetupOllamaBadge(),
       kOrange,
       l.onboardingSetupOllamaSubtitle(),
       l.onboardingSetupOllamaDescription(),
       {l.onboardingSetupOllamaFeature1(), l.onboardingSetupOllamaFeature2(), l.onboardingSetupOllamaFeature3(),
        l.onboardingSetupOllamaFeature4()},
       kPurple,
       l.onboardingSetupOllamaButton()},
      {SetupOption::Cloud,
       l.onboardingSetupCloudTitle(),
       l.onboardingSetupCloudBadge(),
       kCyan,
       l.onboardingSetupCloudSubtitle(),
       l.onboardingSetupCloudDescription(),
       {l.onboardingSetupCloudFeature1(), l.onboardingSetupCloudFeature2(), l.onboardingSetupCloudFeature3(),
        l.onboardingSetupCloudFeature4()},
       kCyan,
       l.onboardingSetupCloudButton()},
  };
}

QString modelsFoundText(qsizetype count) {
  const AppLocalizations& l = AppLocalizations::current();
  // Only exactly 1 takes the singular text, which needs no number. A count of 0 goes to the plural
  // one, just as 2 does.
  return count == 1 ? l.onboardingSetupModelsFoundOne() : l.onboardingSetupModelsFoundMany(count);
}

QString resumedModelName(const QString& modelId) {
  QString name = modelId;
  // "gemma-3-270m-q4" becomes "gemma 3 270m q4". The result is for display only: both characters
  // turn into the same blank, so the id cannot be recovered from it. Two separators in a row leave
  // two blanks.
  name.replace(QLatin1Char('_'), QLatin1Char(' ')).replace(QLatin1Char('-'), QLatin1Char(' '));
  return name;
}

}  // namespace corvelle::app
