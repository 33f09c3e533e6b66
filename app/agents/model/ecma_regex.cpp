#include "agents/model/ecma_regex.h"

namespace corvelle::app {

QRegularExpression ecmaRegex(const QString& pattern, QRegularExpression::PatternOptions options) {
  static const QString ws = QStringLiteral(
      "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}");
  QString source = pattern;
  source.replace(QLatin1String("[\\s\\S]"), QLatin1String("(?s:.)"));
  QString out;
  bool inClass = false;
  for (qsizetype i = 0; i < source.size(); ++i) {
    const QChar c = source.at(i);
    if (c == QLatin1Char('\\') && i + 1 < source.size()) {
      const QChar n = source.at(i + 1);
      if (n == QLatin1Char('s'))
        out += inClass ? ws : QLatin1Char('[') + ws + QLatin1Char(']');
      else
        out += QString(c) + n;
      ++i;
      continue;
    }
    if (c == QLatin1Char('[') && !inClass)
      inClass = true;
    else if (c == QLatin1Char(']') && inClass)
      inClass = false;
    out += c;
  }
  return QRegularExpression(out, options);
}

}  // namespace corvelle::app
