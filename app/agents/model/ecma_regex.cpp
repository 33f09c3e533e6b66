/*
 * Rewrites a pattern written for ECMAScript into one that PCRE2 reads the same way, and offers a
 * matching trim. The rewrite is a single left-to-right scan that tracks whether it is inside a
 * character class, because the same escape needs different text there.
 */
#include "agents/model/ecma_regex.h"

namespace corvelle::app {

namespace {

bool isHex(QChar c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

}  // namespace

bool isEcmaWhiteSpace(QChar c) {
  const char16_t u = c.unicode();
  return (u >= 0x09 && u <= 0x0D) || u == 0x20 || u == 0xA0 || u == 0x1680 || (u >= 0x2000 && u <= 0x200A) ||
         u == 0x2028 || u == 0x2029 || u == 0x202F || u == 0x205F || u == 0x3000 || u == 0xFEFF;
}

// Text made up only of white space gives an empty string, as the second loop stops at begin.
QString ecmaTrimmed(const QString& text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && isEcmaWhiteSpace(text.at(begin))) ++begin;
  while (end > begin && isEcmaWhiteSpace(text.at(end - 1))) --end;
  return text.mid(begin, end - begin);
}

QRegularExpression ecmaRegex(const QString& pattern, QRegularExpression::PatternOptions options, EcmaFlags flags) {
  // Kept without brackets so that it can be dropped into an existing class or wrapped as a new
  // one.
  static const QString ws = QStringLiteral(
      "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}");
  const bool dollarEndOnly =
      flags.testFlag(EcmaFlag::dollarEndOnly) && !options.testFlag(QRegularExpression::MultilineOption);
  QString source = pattern;
  // Done before the scan, which would otherwise leave the \S of this class untranslated.
  source.replace(QLatin1String("[\\s\\S]"), QLatin1String("(?s:.)"));
  QString out;
  bool inClass = false;
  for (qsizetype i = 0; i < source.size(); ++i) {
    const QChar c = source.at(i);
    if (c == QLatin1Char('\\') && i + 1 < source.size()) {
      const QChar n = source.at(i + 1);
      if (n == QLatin1Char('s')) {
        out += inClass ? ws : QLatin1Char('[') + ws + QLatin1Char(']');
      } else if (n == QLatin1Char('S') && !inClass) {
        out += QStringLiteral("[^") + ws + QLatin1Char(']');
      } else if (n == QLatin1Char('u') && i + 5 < source.size() && isHex(source.at(i + 2)) && isHex(source.at(i + 3)) &&
                 isHex(source.at(i + 4)) && isHex(source.at(i + 5))) {
        // PCRE2 has no \u escape; \x{…} names the same code unit.
        out += QStringLiteral("\\x{") + source.mid(i + 2, 4) + QLatin1Char('}');
        i += 4;
      } else {
        // Other escapes are copied as a pair, so an escaped bracket or dollar sign never reaches
        // the tests below.
        out += QString(c) + n;
      }
      ++i;
      continue;
    }
    if (c == QLatin1Char('[') && !inClass)
      inClass = true;
    else if (c == QLatin1Char(']') && inClass)
      inClass = false;
    // With the flag set, "a$" becomes "a\z"; in multi-line mode or within a class the dollar sign
    // is kept.
    if (c == QLatin1Char('$') && !inClass && dollarEndOnly) {
      out += QStringLiteral("\\z");
      continue;
    }
    out += c;
  }
  return QRegularExpression(out, options);
}

}  // namespace corvelle::app
