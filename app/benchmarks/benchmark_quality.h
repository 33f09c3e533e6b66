#pragma once

#include <QByteArray>
#include <QChar>
#include <QList>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>

namespace corvelle::app {

// One multiple-choice question of the quality set.
struct MmluQuestion {
  QString question;
  QStringList choices;
  QString answer;  // the letter of the right choice

  // Needs "id", "subject", "question", "choices" and "answer" with their types; throws
  // std::invalid_argument otherwise.
  static MmluQuestion fromJson(const nlohmann::ordered_json& json);
};

// The event of a quality pass.
struct QualityProgress {
  int answered = 0;  // asked so far, the current one included
  int total = 0;
  int correct = 0;
};

// Limits on what the question file may choose.
inline constexpr qsizetype kMaxQualitySetBytes = 1024 * 1024;
inline constexpr int kMaxQualityQuestions = 500;
inline constexpr int kMaxQualityChoices = 10;
inline constexpr int kMaxQualityTextLength = 2000;
// Only the start of a reply is looked at; the model is asked for five tokens.
inline constexpr int kMaxQualityReplyLength = 1000;

inline constexpr const char* kQualitySetResource = ":/corvelle/assets/benchmark/mmlu_50.json";

// The question set from its JSON text; throws std::runtime_error when it is not a list of
// readable questions.
QList<MmluQuestion> parseQualityQuestions(const QByteArray& text);
// The set shipped with the app.
QList<MmluQuestion> loadQualityQuestions();

// The prompt sent for one question.
QString qualityPrompt(const MmluQuestion& question);

// The answer letter of a reply: the first A–D that stands alone ("The answer is B" gives B),
// else the first A–D anywhere; none when the reply holds neither.
std::optional<QChar> extractAnswerLetter(const QString& reply);

// correct ÷ the set size; none unless every question of the set was asked.
std::optional<double> qualityScore(int correct, int answered, int total);

}  // namespace corvelle::app
