// The quality set shipped with the app, the prompt, reading a reply's letter and the score.
#include "benchmarks/benchmark_quality.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace corvelle::test {
namespace {

using namespace corvelle::app;
using json = nlohmann::ordered_json;

// Returns a record that is valid in every field, so a test can spoil one thing and know that this
// alone causes the refusal.
json question(int id) {
  return {{"id", id},
          {"subject", "maths"},
          {"question", "What is 2 + 2?"},
          {"choices", {"A) 3", "B) 4", "C) 5", "D) 22"}},
          {"answer", "B"}};
}

TEST(QualitySet, TheShippedSetHasFiftyQuestionsOfFourChoicesAndOneAnswerLetter) {
  const auto questions = loadQualityQuestions();
  ASSERT_EQ(questions.size(), 50);
  for (const auto& q : questions) {
    EXPECT_EQ(q.choices.size(), 4) << q.question.toStdString();
    EXPECT_TRUE(q.answer == "A" || q.answer == "B" || q.answer == "C" || q.answer == "D") << q.question.toStdString();
    EXPECT_FALSE(q.question.isEmpty());
  }
}

TEST(QualitySet, PromptJoinsTheChoicesAsTheyAre) {
  // Each choice already carries its own "A) " label, so the expected prompt shows a doubled label
  // if the builder ever adds one.
  const auto q = MmluQuestion::fromJson(question(1));
  EXPECT_EQ(qualityPrompt(q),
            "Question: What is 2 + 2?\n\nA) 3\nB) 4\nC) 5\nD) 22\n\nAnswer with a single letter (A, B, C, or D):");
}

TEST(QualitySet, ABadFileIsRefusedBeforeAnyQuestion) {
  std::vector<json> bad;
  bad.push_back(json::object());
  // A good record stands before the broken one, so the parser has to refuse the whole document and
  // not return the part it could read.
  for (const char* key : {"id", "subject", "question", "choices", "answer"}) {
    json q = question(1);
    q.erase(key);
    bad.push_back(json::array({question(0), q}));
  }
  json wrongType = question(1);
  wrongType["choices"] = "A) 3";
  bad.push_back(json::array({wrongType}));
  json longText = question(1);
  longText["question"] = std::string(kMaxQualityTextLength + 1, 'x');
  bad.push_back(json::array({longText}));
  json many = json::array();
  // The `<=` makes one record more than the limit; each is valid alone, so only the count can
  // cause the refusal.
  for (int i = 0; i <= kMaxQualityQuestions; ++i) many.push_back(question(i));
  bad.push_back(many);
  for (const auto& doc : bad)
    EXPECT_ANY_THROW(parseQualityQuestions(QByteArray::fromStdString(doc.dump()))) << doc.dump().substr(0, 80);
  EXPECT_ANY_THROW(parseQualityQuestions("[{"));
  EXPECT_ANY_THROW(parseQualityQuestions(QByteArray(kMaxQualitySetBytes + 1, ' ')));
  EXPECT_EQ(parseQualityQuestions(QByteArray::fromStdString(json::array({question(1), question(2)}).dump())).size(), 2);
}

TEST(QualityAnswer, TheFirstStandaloneLetterCountsThenAnyLetter) {
  // In "The answer is B" an "a" comes earlier, inside a word, yet the standalone B wins. "Bad" has
  // no standalone letter, so its first letter from A to D counts. Lower case is accepted and
  // returned as upper case.
  const std::vector<std::pair<QString, std::optional<QChar>>> cases = {
      {QStringLiteral(" b) because"), QChar('B')},
      {QStringLiteral("The answer is B"), QChar('B')},
      {QStringLiteral("Answer: (d)"), QChar('D')},
      {QStringLiteral("C."), QChar('C')},
      {QStringLiteral("\nA\n"), QChar('A')},
      {QStringLiteral("Bad"), QChar('B')},
      {QStringLiteral("I think"), std::nullopt},
      {QStringLiteral("42"), std::nullopt},
      {QString(), std::nullopt},
      {QStringLiteral("B2"), QChar('B')},
  };
  for (const auto& [reply, letter] : cases) EXPECT_EQ(extractAnswerLetter(reply), letter) << reply.toStdString();
}

// The arguments are correct, answered and set size. 15 of 20 gives 0.75, while 12 correct after 30
// of 50 questions gives no score, since the pass was not finished. An empty set and more correct
// answers than questions give none either.
TEST(QualityScore, DividesByTheSetSizeAndOnlyForAFullPass) {
  EXPECT_EQ(qualityScore(31, 50, 50), 31.0 / 50.0);
  EXPECT_EQ(qualityScore(15, 20, 20), 0.75);
  EXPECT_EQ(qualityScore(0, 50, 50), 0.0);
  EXPECT_EQ(qualityScore(12, 30, 50), std::nullopt);
  EXPECT_EQ(qualityScore(0, 0, 0), std::nullopt);
  EXPECT_EQ(qualityScore(51, 50, 50), std::nullopt);
}

}  // namespace
}  // namespace corvelle::test
