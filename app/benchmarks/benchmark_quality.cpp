/*
 * Covers a quality pass apart from the model: questions are read and checked, each is turned into
 * a prompt, a letter is picked from the reply, and the tally becomes a score. loadQualityQuestions
 * feeds parseQualityQuestions, which hands each element to MmluQuestion::fromJson. One bad
 * question rejects the whole set, so the number of questions never shrinks silently.
 */
#include "benchmarks/benchmark_quality.h"

#include "platform/json_depth.h"

#include <QFile>
#include <QRegularExpression>

#include <stdexcept>
#include <string>

namespace corvelle::app {

namespace {

using json = nlohmann::ordered_json;

[[noreturn]] void fail(const std::string& what) { throw std::invalid_argument("quality question: " + what); }

QString boundedText(const json& v, const char* key) {
  if (!v.is_string()) fail(std::string(key) + " is not text");
  const QString text = QString::fromStdString(v.get_ref<const std::string&>());
  // The length counts UTF-16 units after decoding, not bytes; exactly 2000 still passes.
  if (text.size() > kMaxQualityTextLength) fail(std::string(key) + " is too long");
  return text;
}

// The reference points into the given object and is valid only while that object lives.
const json& member(const json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end()) fail(std::string(key) + " is missing");
  return *it;
}

}  // namespace

MmluQuestion MmluQuestion::fromJson(const json& o) {
  if (!o.is_object()) fail("not an object");
  if (!member(o, "id").is_number_integer()) fail("id is not an integer");
  // The subject is checked like the other texts but not kept, and neither is the id.
  boundedText(member(o, "subject"), "subject");
  MmluQuestion q;
  q.question = boundedText(member(o, "question"), "question");
  const json& choices = member(o, "choices");
  if (!choices.is_array()) fail("choices is not a list");
  if (choices.size() > std::size_t(kMaxQualityChoices)) fail("too many choices");
  for (const auto& c : choices) q.choices << boundedText(c, "choice");
  q.answer = boundedText(member(o, "answer"), "answer");
  return q;
}

QList<MmluQuestion> parseQualityQuestions(const QByteArray& text) {
  if (text.size() > kMaxQualitySetBytes) throw std::runtime_error("quality set: the file is too large");
  const std::string_view view(text.constData(), std::size_t(text.size()));
  // Depth is checked before the parser builds anything. The expected shape nests three deep: the
  // list, a question, its choices.
  if (platform::jsonNestsDeeperThan(view, 4)) throw std::runtime_error("quality set: nested too deeply");
  // With exceptions switched off, a syntax error gives a discarded value, which must be tested
  // before any other use.
  const json doc = json::parse(view, nullptr, false);
  if (doc.is_discarded()) throw std::runtime_error("quality set: not JSON");
  if (!doc.is_array()) throw std::runtime_error("quality set: not a list");
  if (doc.size() > std::size_t(kMaxQualityQuestions)) throw std::runtime_error("quality set: too many questions");
  QList<MmluQuestion> questions;
  // Errors in a single question arrive as std::invalid_argument, not as the std::runtime_error
  // thrown above.
  for (const auto& element : doc) questions << MmluQuestion::fromJson(element);
  return questions;
}

QList<MmluQuestion> loadQualityQuestions() {
  QFile file(QString::fromLatin1(kQualitySetResource));
  if (!file.open(QIODevice::ReadOnly))
    throw std::runtime_error("quality set: cannot open " + file.fileName().toStdString());
  // Reading one byte past the limit makes an oversized file fail the size check instead of being
  // cut to fit.
  return parseQualityQuestions(file.read(kMaxQualitySetBytes + 1));
}

QString qualityPrompt(const MmluQuestion& q) {
  return QStringLiteral("Question: ") + q.question + QStringLiteral("\n\n") + q.choices.join(QLatin1Char('\n')) +
         QStringLiteral("\n\nAnswer with a single letter (A, B, C, or D):");
}

std::optional<QChar> extractAnswerLetter(const QString& reply) {
  // Upper-casing lets "b)" count as B.
  const QString text = reply.left(kMaxQualityReplyLength).trimmed().toUpper();
  // A letter with no letter or digit beside it, so the A of "ANSWER" does not count.
  static const QRegularExpression standalone(QStringLiteral("(?<![\\p{L}\\p{N}])[ABCD](?![\\p{L}\\p{N}])"));
  if (const auto m = standalone.match(text); m.hasMatch()) return m.captured(0).at(0);
  // Reached when every such letter touches another letter or digit: "option2b" gives B.
  for (const QChar c : text)
    if (c == QLatin1Char('A') || c == QLatin1Char('B') || c == QLatin1Char('C') || c == QLatin1Char('D')) return c;
  return std::nullopt;
}

std::optional<double> qualityScore(int correct, int answered, int total) {
  // Ruling out a total of 0 also prevents a division by zero. An unfinished pass has no score; 37
  // right out of 50 gives 0.74.
  if (total <= 0 || answered < total || correct < 0 || correct > total) return std::nullopt;
  return double(correct) / double(total);
}

}  // namespace corvelle::app
