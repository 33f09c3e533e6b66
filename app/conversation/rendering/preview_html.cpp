/*
 * Rewrites markup as text, with regular expressions and no HTML parser, before it is previewed.
 * The inert form is made by capping the nesting first and then running four removal patterns over
 * the result, each on what the one before left. The SVG size fix and the full-page test stand
 * apart and keep no state.
 */
#include "conversation/rendering/preview_html.h"

#include "conversation/rendering/reply_limits.h"

#include <QRegularExpression>
#include <QSet>

#include <vector>

namespace corvelle::app {

QString normalizeSvgDimensions(const QString& svg) {
  // The old value is not used: width='62.5%' and width="100%" both become width="100".
  static const QRegularExpression width(QStringLiteral("width=[\"'][\\d.]+%[\"']"));
  static const QRegularExpression height(QStringLiteral("height=[\"'][\\d.]+%[\"']"));
  QString out = svg;
  out.replace(width, QStringLiteral("width=\"100\""));
  out.replace(height, QStringLiteral("height=\"100\""));
  return out;
}

bool isFullPageHtml(const QString& html) {
  const QString lower = html.toLower();
  return lower.contains(QLatin1String("<style")) || lower.contains(QLatin1String("<!doctype")) ||
         lower.contains(QLatin1String("<html"));
}

QString capElementDepth(const QString& markup, int maxDepth) {
  static const QSet<QString> empty{
      QStringLiteral("area"),  QStringLiteral("base"), QStringLiteral("br"),       QStringLiteral("col"),
      QStringLiteral("embed"), QStringLiteral("hr"),   QStringLiteral("img"),      QStringLiteral("input"),
      QStringLiteral("link"),  QStringLiteral("meta"), QStringLiteral("param"),    QStringLiteral("source"),
      QStringLiteral("track"), QStringLiteral("wbr"),  QStringLiteral("!doctype"), QStringLiteral("?xml")};
  // The lazy middle part leaves a closing slash to the third group, which is how <g/> is told from
  // <g>.
  static const QRegularExpression tag(QStringLiteral("<(/?)([!?]?[A-Za-z][\\w:.-]*)[^>]*?(/?)>"));
  // One pass: each opened element is kept or dropped, and its end tag goes the same way.
  std::vector<bool> open;  // kept, per open element
  // Equals the number of true entries in the stack. With a limit of 2, <a><b><c>x</c></b></a>
  // keeps a and b, drops both c tags and gives <a><b>x</b></a>.
  int keptDepth = 0;
  QString out;
  qsizetype last = 0;
  bool changed = false;
  for (auto it = tag.globalMatch(markup); it.hasNext();) {
    const auto m = it.next();
    const QString name = m.captured(2).toLower();
    bool keep = true;
    if (!m.captured(1).isEmpty()) {
      // An end tag closes the innermost element when it names it; a stray one stays as it is.
      if (!open.empty()) {
        keep = open.back();
        open.pop_back();
        if (keep) --keptDepth;
      }
    } else if (m.captured(3).isEmpty() && !empty.contains(name)) {
      keep = keptDepth < maxDepth;
      open.push_back(keep);
      if (keep) ++keptDepth;
    } else {
      // These have no end tag to wait for, so they are not pushed, but at the limit they are
      // dropped too.
      keep = keptDepth < maxDepth;
    }
    if (keep) continue;
    // Copies everything since the last dropped tag, kept tags included.
    out += QStringView(markup).mid(last, m.capturedStart() - last);
    last = m.capturedEnd();
    changed = true;
  }
  if (!changed) return markup;
  out += QStringView(markup).mid(last);
  return out;
}

QString inertHtml(const QString& html) {
  // The back-reference runs the match to the end tag of the same name, and that part is optional
  // so that a lone <link> goes too. The word boundary spares longer names such as <metadata>.
  static const QRegularExpression blocks(
      QStringLiteral("<(script|iframe|object|embed|applet|frameset|frame|form|link|meta|base|audio|video|source|"
                     "track|canvas)\\b[^>]*>(?:[\\s\\S]*?</\\1\\s*>)?"),
      QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression handlers(QStringLiteral("\\s+on[a-z]+\\s*=\\s*(\"[^\"]*\"|'[^']*'|[^\\s>]+)"),
                                           QRegularExpression::CaseInsensitiveOption);
  // The lookaheads spare values starting with #, so href="#a" stays while href="a.png" goes.
  static const QRegularExpression refs(QStringLiteral("\\s+(src|href|srcset|background|action|formaction|poster|xlink:"
                                                      "href)\\s*=\\s*(\"(?!#)[^\"]*\"|'(?!#)[^']*'|(?![#\"'])[^"
                                                      "\\s>]+)"),
                                       QRegularExpression::CaseInsensitiveOption);
  // Fragments are not spared here: fill="url(#g)" becomes fill="none".
  static const QRegularExpression cssUrls(QStringLiteral("url\\s*\\([^)]*\\)|@import[^;]*;?"),
                                          QRegularExpression::CaseInsensitiveOption);
  // Depth is counted before the removals, so elements taken out below still use up levels.
  QString out = capElementDepth(html, kMaxReplyDepth);
  out.replace(blocks, QString());
  out.replace(handlers, QString());
  out.replace(refs, QString());
  out.replace(cssUrls, QStringLiteral("none"));
  return out;
}

}  // namespace corvelle::app
