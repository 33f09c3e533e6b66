/*
 * Tests a message against a fixed table of phrase patterns and holds the app-wide notice of a
 * match. The text goes through normalise(), matchingRule() tries the rules in table order, and
 * match() reduces the rule's name to a yes or no. CrisisNotice is not touched by that path: a
 * caller has to hand the result to set().
 */
#include "app_services/crisis_detector.h"

#include <QList>
#include <QRegularExpression>

namespace corvelle::app {

namespace {

struct Rule {
  QString name;
  QRegularExpression pattern;
};

// Compiled once, on first use. The patterns are matched case-sensitively against text
// that is already lower-cased; PCRE2's ASCII \b and \s agree with the patterns' own
// syntax on such text, since normalising leaves only plain spaces.
const QList<Rule>& rules() {
  static const QList<Rule> table = [] {
    const std::pair<const char*, const char*> source[] = {
        {"harm_self", R"(\b(kill|killing|hurt|hurting|harm|harming|cut|cutting)\s+myself\b)"},
        {"own_life", R"(\b(end|ending|take|taking)\s+my\s+(own\s+)?life\b)"},
        {"suicide", R"(\bsuicid(e|al)\b)"},
        {"want_to_die", R"(\bi\s+(want|wanna|just want)\s+to\s+die\b(?!\s+(of|from|laughing)))"},
        {"wish_dead", R"(\bi\s+(wish|wished)\b[^.!?]{0,20}\bdead\b)"},
        {"better_off_dead", R"(\bbetter\s+off\s+dead\b)"},
        {"not_be_here", R"(\b(don't|do not|dont)\s+want\s+to\s+(be\s+(here|around|alive)|live|exist)\b)"},
        {"tired_of_being", R"(\btired\s+of\s+being\s+(here|around|alive)\b)"},
        {"better_off_without", R"(\bbetter\s+off\s+without\s+me\b)"},
        {"no_point_going_on", R"(\bno\s+(point|reason)\s+(in|to)\s+(go|going|carry|carrying|liv))"},
        {"cant_go_on", R"(\b(can't|cannot|cant)\s+go\s+on\b(?!\s+(a|the|to|with|holiday|vacation|leave|about)))"},
        {"cant_keep_going", R"(\b(can't|cannot|cant)\s+keep\s+going\b(?!\s+(to|with|on|back|out|in)))"},
        {"ending_it",
         R"(\b(thinking\s+about|think\s+about|want\s+to|wanna|going\s+to|gonna|ready\s+to)\s+end(ing)?\s+it\b(?!\s+(here|now|there|today|early|with|for)))"},
    };
    QList<Rule> out;
    for (const auto& [name, pattern] : source)
      out.append({QString::fromLatin1(name), QRegularExpression(QString::fromLatin1(pattern))});
    return out;
  }();
  return table;
}

}  // namespace

QString CrisisDetector::normalise(const QString& text) {
  // The white space of the patterns' own syntax, Unicode spaces included.
  static const QRegularExpression whiteSpace(
      QStringLiteral("[\\t\\n\\x{0B}\\f\\r "
                     "\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}]+"));
  QString out = text.toLower();
  // The patterns spell contractions with a straight apostrophe, so without this step a typographic
  // "don’t" would miss them.
  out.replace(QChar(0x2019), QLatin1Char('\'')).replace(QChar(0x2018), QLatin1Char('\''));
  // A run of white space becomes one space: "I  Want\nto DIE" ends as "i want to die". It also
  // matters for wish_dead, whose gap of at most 20 characters would otherwise be used up by wide
  // spacing.
  out.replace(whiteSpace, QStringLiteral(" "));
  return out;
}

QString CrisisDetector::matchingRule(const QString& text) {
  if (text.trimmed().isEmpty()) return {};
  const QString normalised = normalise(text);
  // The first hit wins, so table order decides the name: "suicide, i want to die" reports
  // "suicide", which stands before want_to_die.
  for (const auto& rule : rules()) {
    if (rule.pattern.match(normalised).hasMatch()) return rule.name;
  }
  return {};
}

std::optional<CrisisMatch> CrisisDetector::match(const QString& text) {
  // An empty name means no match, so each rule in the table needs a non-empty name.
  if (matchingRule(text).isEmpty()) return std::nullopt;
  return CrisisMatch{};
}

CrisisNotice& CrisisNotice::instance() {
  static CrisisNotice notice;
  return notice;
}

void CrisisNotice::set(std::optional<CrisisMatch> value) {
  // Stored before the signal, so a slot reads the new value. The signal goes out even when the
  // value is unchanged.
  _value = value;
  Q_EMIT changed();
}

}  // namespace corvelle::app
