// The walkthrough catalogue and the tips: which walkthroughs are listed, how the records share
// their steps, and every English text against golden copies.

#include "onboarding/walkthrough_catalogue.h"
#include "onboarding/coachmark_manager.h"

#include "characters/character_manager.h"
#include "l10n/localization.h"

#include <QFile>
#include <QLocale>

#include <gtest/gtest.h>

namespace corvelle::app {
namespace {

// Keeps the order, so comparing two of these lists checks the order of the catalogue as well as
// its contents.
QStringList idsOf(const QList<WalkthroughConfig>& walkthroughs) {
  QStringList ids;
  for (const auto& w : walkthroughs) ids << w.id;
  return ids;
}

// A file that can't be opened is reported with its name and gives an empty text, so the comparison
// fails too. EXPECT is used because ASSERT can't stand in a function that returns a value.
QString golden(const char* name) {
  QFile file(QStringLiteral(CORVELLE_TUTORIAL_GOLDEN_DIR "/") + QLatin1String(name));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
  return QString::fromUtf8(file.readAll());
}

// English is set before each test because texts and labels are compared. The characters switch is
// process-wide, so it goes back to off even when a test left it on.
struct WalkthroughCatalogue : ::testing::Test {
  void SetUp() override { Localization::instance().apply(QLocale(QStringLiteral("en_US"))); }
  void TearDown() override { CharacterFeature::setEnabledForTesting(false); }
};

TEST_F(WalkthroughCatalogue, TheCharactersTourIsListedOnlyWhileItsFeatureIsOn) {
  CharacterFeature::setEnabledForTesting(false);
  EXPECT_EQ(idsOf(getAllWalkthroughs()), QStringList({"first_chat", "voice_mode", "knowledge_bases", "local_models",
                                                      "image_studio", "voice_notes", "wiki"}));
  // The extra tour takes its place between local_models and image_studio rather than at the end.
  CharacterFeature::setEnabledForTesting(true);
  EXPECT_EQ(idsOf(getAllWalkthroughs()), QStringList({"first_chat", "voice_mode", "knowledge_bases", "local_models",
                                                      "characters", "image_studio", "voice_notes", "wiki"}));
}

TEST_F(WalkthroughCatalogue, NewRecordsShareOneStepListAndOnlyTheModelStepHasATarget) {
  // Both lists are const, so indexing them can't detach them and make copies that would spoil the
  // address checks below.
  const auto first = getAllWalkthroughs();
  const auto second = getAllWalkthroughs();
  ASSERT_EQ(first.size(), second.size());
  for (int i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(first[i].id.toStdString());
    EXPECT_NE(&first[i], &second[i]);
    // The same data address means that the two records share one list; equal contents in two
    // separate lists would fail here.
    EXPECT_EQ(first[i].steps.constData(), second[i].steps.constData());
    EXPECT_GE(first[i].steps.size(), 3);
  }
  QStringList targeted;
  // Switched on so that the steps of the characters tour are held to the rule too.
  CharacterFeature::setEnabledForTesting(true);
  for (const auto& w : getAllWalkthroughs()) {
    for (const auto& step : w.steps) {
      if (step.targetKey) {
        targeted << w.id + u'/' + step.id;
        EXPECT_EQ(*step.targetKey, QStringLiteral("tutorial_model_selector"));
        // A step with a target puts its card below it, and one without stands in the centre.
        EXPECT_EQ(step.position, WalkthroughPosition::Below);
      } else {
        EXPECT_EQ(step.position, WalkthroughPosition::Center);
      }
    }
  }
  EXPECT_EQ(targeted, QStringList{QStringLiteral("first_chat/model_selector")});
}

TEST_F(WalkthroughCatalogue, StepsWithAScreenButNoLabelShowTheScreensDefault) {
  // The first three rows expect the name of the page the step opens, the last a wording of its
  // own. The records are held in the array, so the reference to the steps taken in the loop stays
  // valid.
  struct Case {
    WalkthroughConfig walkthrough;
    const char* step;
    const char* label;
  } cases[] = {{getVoiceModeWalkthrough(), "voice_settings", "Open Voice Settings"},
               {getLocalModelsWalkthrough(), "local_models", "Open Local Models"},
               {getLocalModelsWalkthrough(), "local_switch", "Open Behavior Settings"},
               {getFirstChatWalkthrough(), "complete", "Start Chatting"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    const auto& steps = c.walkthrough.steps;
    auto it = std::find_if(steps.begin(), steps.end(), [&](const auto& s) { return s.id == QLatin1String(c.step); });
    // Must come before the iterator is used: a renamed step id would otherwise read past the end
    // of the list.
    ASSERT_NE(it, steps.end());
    EXPECT_EQ(it->effectiveButtonLabel(), QString::fromUtf8(c.label));
  }
  // A step without a screen has no button at all.
  EXPECT_FALSE(getFirstChatWalkthrough().steps.at(3).effectiveButtonLabel().has_value());
}

// The English texts as the catalogue gives them, in the golden files' layout.
TEST_F(WalkthroughCatalogue, EnglishTextsMatchTheGoldenCopies) {
  // The golden file covers the characters tour as well, so the test needs its feature on.
  CharacterFeature::setEnabledForTesting(true);
  QStringList blocks;
  for (const auto& w : getAllWalkthroughs()) {
    blocks << QStringLiteral("walkthrough %1\ntitle: %2\ndescription: %3").arg(w.id, w.title, w.description);
    for (const auto& s : w.steps) {
      QString body = s.body;
      // Line breaks become a visible backslash and n, so a body keeps to one line and can't be
      // taken for the start of another field.
      body.replace(u'\n', QStringLiteral("\\n"));
      // A label of the step's own wins; "(default)" stands for a screen without a label, and "-"
      // for a step with neither.
      const QString button =
          s.buttonLabel ? *s.buttonLabel : (s.screen ? QStringLiteral("(default)") : QStringLiteral("-"));
      // All six texts go in through one arg call, which replaces in a single pass, so a percent
      // sign and digit inside a text isn't taken for a place to fill.
      blocks << QStringLiteral("step %1/%2\ntitle: %3\nbody: %4\nhint: %5\nbutton: %6")
                    .arg(w.id, s.id, s.title, body, s.hint.value_or(QStringLiteral("-")), button);
    }
  }
  // Blocks are parted by one blank line and the text ends in one line break; the file is compared
  // to the byte, so its end matters too.
  EXPECT_EQ(blocks.join(QStringLiteral("\n\n")) + u'\n', golden("walkthrough_steps.txt"));

  QStringList tips;
  // The three strings fill places 1 to 3 together, and the level takes the fourth in a call of its
  // own.
  for (const auto& t : CoachmarkManager::instance().definitions())
    tips << QStringLiteral("tip %1\ntitle: %2\ntext: %3\nlevel: %4").arg(t.id, t.title, t.text).arg(t.level);
  EXPECT_EQ(tips.join(QStringLiteral("\n\n")) + u'\n', golden("coachmark_tips.txt"));
  EXPECT_EQ(CoachmarkManager::instance().getCoachmarkData(QStringLiteral("cm_presets"))->title,
            QStringLiteral("Model Presets"));
  // An unknown id gives an empty optional, not a tip without text.
  EXPECT_FALSE(CoachmarkManager::instance().getCoachmarkData(QStringLiteral("cm_unknown")).has_value());
}

// Guards the shared step list against outliving its language: a list kept from the first call
// would give the English title under German as well.
TEST_F(WalkthroughCatalogue, ALanguageChangeBuildsTheStepsInTheNewLanguage) {
  const QString english = getFirstChatWalkthrough().steps.at(0).title;
  Localization::instance().apply(QLocale(QStringLiteral("de")));
  const QString german = getFirstChatWalkthrough().steps.at(0).title;
  // English returns before the checks, and the first check reads the title again to show that
  // going back works as well as going away.
  Localization::instance().apply(QLocale(QStringLiteral("en_US")));
  EXPECT_EQ(getFirstChatWalkthrough().steps.at(0).title, english);
  EXPECT_NE(german, english);
}

}  // namespace
}  // namespace corvelle::app
