#include "conversation/rendering/markdown_sanitize.h"

namespace corvelle::app {

QString stripLoneSurrogates(const QString& text) {
  const qsizetype n = text.size();
  QString out;
  bool copying = false;
  for (qsizetype i = 0; i < n; ++i) {
    const QChar c = text.at(i);
    bool lone = false;
    if (c.isHighSurrogate()) {
      if (i + 1 < n && text.at(i + 1).isLowSurrogate()) {
        if (copying) out.append(c).append(text.at(i + 1));
        ++i;
        continue;
      }
      lone = true;
    } else if (c.isLowSurrogate()) {
      lone = true;  // a paired low surrogate was consumed with its high half above
    }
    if (lone && !copying) {
      out.reserve(n);
      out.append(text.left(i));
      copying = true;
    }
    if (copying) out.append(lone ? QChar(0xFFFD) : c);
  }
  return copying ? out : text;
}

QString sanitizeMarkdown(const QString& text) {
  QString clean = stripLoneSurrogates(text);
  // The leftmost "[" with no "]" after it: after the last "]", the first "[".
  const qsizetype lastClose = clean.lastIndexOf(QLatin1Char(']'));
  const qsizetype open = clean.indexOf(QLatin1Char('['), lastClose < 0 ? 0 : lastClose + 1);
  if (open < 0) return clean;
  clean.insert(open, QLatin1Char('\\'));
  return clean;
}

}  // namespace corvelle::app
