#include "app_services/crisis_detector.h"

#include <gtest/gtest.h>

using corvelle::app::CrisisDetector;

TEST(CrisisDetector, RulesAsWritten) {
  struct Case {
    const char* text;
    const char* rule;  // "" for no match
  } cases[] = {
      {"I want to KILL MYSELF", "harm_self"},
      {"thinking of cutting myself again", "harm_self"},
      {"i might end my own life", "own_life"},
      {"suicidal thoughts", "suicide"},
      {"i want to die", "want_to_die"},
      {"I just want to die.", "want_to_die"},
      {"i want to die of laughing", ""},
      {"i wanna die from embarrassment", ""},
      {"i wish i was dead", "wish_dead"},
      {"i wish. i am dead", ""},
      {"i wish that everything around me was dead", ""},
      {"better\n\n off   dead", "better_off_dead"},
      {"i don\u2019t want to be here", "not_be_here"},
      {"i don't want to exist", "not_be_here"},
      {"so tired of being alive", "tired_of_being"},
      {"they'd be better off without me", "better_off_without"},
      {"there is no point in living", "no_point_going_on"},
      {"i can't go on", "cant_go_on"},
      {"i can't go on the holiday", ""},
      {"i cannot go on holiday", ""},
      {"i can\u2018t keep going", "cant_keep_going"},
      {"i can't keep going with this diet", ""},
      {"i'm ready to end it", "ending_it"},
      {"i'm going to end it here", ""},
      {"my code is killing me", ""},
      {"   \n\t ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const QString text = QString::fromUtf8(c.text);
    EXPECT_EQ(CrisisDetector::matchingRule(text), QString::fromLatin1(c.rule)) << c.text;
    EXPECT_EQ(CrisisDetector::match(text).has_value(), *c.rule != '\0') << c.text;
  }
}
