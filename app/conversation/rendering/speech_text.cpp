#include "conversation/rendering/speech_text.h"

#include "conversation/rendering/markdown_sanitize.h"

#include <QRegularExpression>

#include <utility>
#include <vector>

namespace corvelle::app {

namespace {

// The patterns are written for ECMAScript without its Unicode mode; PCRE2 differs in three
// places that matter here, so they are spelt out: \s is the ECMAScript white-space set, and
// the multi-line ^ and $ see exactly LF, CR, U+2028 and U+2029 as line ends. \w and \d stay
// ASCII as PCRE2 has them without Unicode properties. \h here is that white space without the
// line ends: a line-anchored pattern that let \s run on over blank lines would try each of
// them again from every line start, quadratic on a reply of many empty lines.
QString ecma(QString pattern) {
  static const QString inLine =
      QStringLiteral("\\t\\x{0B}\\f \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}");
  static const QString ws = inLine + QStringLiteral("\\n\\r\\x{2028}\\x{2029}");
  pattern.replace(QLatin1String("[\\s\\S]"), QLatin1String("(?s:.)"));
  // Inside a class, \s becomes the set's members; elsewhere a class of them.
  QString out;
  bool inClass = false;
  for (qsizetype i = 0; i < pattern.size(); ++i) {
    const QChar c = pattern.at(i);
    if (c == QLatin1Char('\\') && i + 1 < pattern.size()) {
      const QChar n = pattern.at(i + 1);
      if (n == QLatin1Char('s') || n == QLatin1Char('h')) {
        const QString& set = n == QLatin1Char('s') ? ws : inLine;
        out += inClass ? set : QLatin1Char('[') + set + QLatin1Char(']');
      } else {
        out += c;
        out += n;
      }
      ++i;
      continue;
    }
    if (c == QLatin1Char('[') && !inClass)
      inClass = true;
    else if (c == QLatin1Char(']') && inClass)
      inClass = false;
    if (!inClass && c == QLatin1Char('^')) {
      out += QLatin1String("(?:(?<![\\s\\S])|(?<=[\\n\\r\\x{2028}\\x{2029}]))");
      continue;
    }
    if (!inClass && c == QLatin1Char('$')) {
      out += QLatin1String("(?=[\\n\\r\\x{2028}\\x{2029}]|(?![\\s\\S]))");
      continue;
    }
    out += c;
  }
  return out;
}

struct Step {
  QRegularExpression pattern;
  QString replacement;
};

const std::vector<Step>& patternSteps() {
  static const std::vector<Step> steps = [] {
    const std::pair<const char*, const char*> table[] = {
        {"[\\x{2000}-\\x{206F}]", " "},
        {"[\\x{2700}-\\x{27BF}]", " "},
        {"[\\x{2600}-\\x{26FF}]", " "},
        {"[\\x{FE00}-\\x{FE0F}]", ""},
        {"```[\\s\\S]*?```", " "},
        {"`[^`]+`", " "},
        {"^#{1,6}\\s+", ""},
        {"\\*\\*([^*]+?)\\*\\*", "\\1"},
        {"__([^_]+?)__", "\\1"},
        {"\\*([^*]+?)\\*", "\\1"},
        {"_([^_]+?)_", "\\1"},
        {"~~([^~]+?)~~", "\\1"},
        {"\\[([^\\]]+)\\]\\([^\\)]+\\)", "\\1"},
        {"!\\[([^\\]]*)\\]\\([^\\)]+\\)", "\\1"},
        {"^\\h*[\\*\\-\\+\\x{2022}]\\s+", ""},
        {"^\\h*\\d+\\.\\s+", ""},
        {"^\\h*>\\s+", ""},
        {"^[-*_]{3,}$", ""},
        {"^\\h*\\|[\\s\\-:|]+\\|\\s*$", ""},
        {"^\\h*[-:|]+\\s*$", ""},
        {"\\s*\\|\\s*", ", "},
        {"^,\\s*", ""},
        {",\\s*$", "."},
        {",\\s*,", ","},
        {"\\*+", ""},
        {"_+", ""},
        {"(\\w)\\s*-\\s*(\\w)", "\\1. \\2"},
        {"[<>\\[\\]{}]", " "},
        {"\\s+", " "},
        {"\\.{2,}", "."},
        {"\\.\\s+\\.", "."},
    };
    std::vector<Step> out;
    for (const auto& [pattern, replacement] : table) {
      QRegularExpression re(ecma(QString::fromUtf8(pattern)));
      Q_ASSERT(re.isValid());
      out.push_back({std::move(re), QString::fromUtf8(replacement)});
    }
    return out;
  }();
  return steps;
}

}  // namespace

QString cleanTextForSpeech(const QString& input) {
  // PCRE2 cannot read unpaired surrogates; they would be silence anyway.
  QString t = stripLoneSurrogates(input);
  t.replace(QChar(0x2018), QLatin1Char('\''));
  for (char16_t c : {u'\u201E', u'\u00AB', u'\u00BB'}) t.replace(QChar(c), QLatin1Char('"'));
  for (char16_t c : {u'\u2014', u'\u2013'}) t.replace(QChar(c), QLatin1String(", "));
  t.replace(QChar(0x2212), QLatin1Char('-'));
  t.replace(QChar(0x2026), QLatin1String("..."));
  t.replace(QChar(0x2022), QLatin1Char(','));
  t.replace(QChar(0x00B7), QLatin1Char(' '));
  static const std::pair<char16_t, const char*> words[] = {{u'\u00B0', " degrees "},
                                                           {u'\u20AC', " euros "},
                                                           {u'\u00A3', " pounds "},
                                                           {u'\u00A5', " yen "},
                                                           {u'\u00A9', " copyright "},
                                                           {u'\u00AE', " registered "},
                                                           {u'\u2122', " trademark "},
                                                           {u'\u00D7', " times "},
                                                           {u'\u00F7', " divided by "},
                                                           {u'\u2248', " approximately "},
                                                           {u'\u2260', " not equal to "},
                                                           {u'\u2264', " less than or equal to "},
                                                           {u'\u2265', " greater than or equal to "}};
  for (const auto& [c, word] : words) t.replace(QChar(c), QLatin1String(word));
  for (const auto& step : patternSteps()) t.replace(step.pattern, step.replacement);
  // Every run of white space is one blank by now.
  qsizetype from = 0, to = t.size();
  while (from < to && t.at(from) == QLatin1Char(' ')) ++from;
  while (to > from && t.at(to - 1) == QLatin1Char(' ')) --to;
  t = t.mid(from, to - from);
  return t;
}

QString chooseSpeechLanguage(const QString& wanted, const QStringList& available) {
  const QString tag = QString(wanted).replace(QLatin1Char('_'), QLatin1Char('-'));
  if (available.contains(tag)) return tag;
  const QString base = tag.section(QLatin1Char('-'), 0, 0).toLower();
  for (const QString& language : available)
    if (!base.isEmpty() && language.toLower().startsWith(base)) return language;
  return QStringLiteral("en-US");
}

}  // namespace corvelle::app
