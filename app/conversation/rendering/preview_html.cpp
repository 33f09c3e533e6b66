#include "conversation/rendering/preview_html.h"

#include <QRegularExpression>

namespace corvelle::app {

QString normalizeSvgDimensions(const QString& svg) {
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

QString inertHtml(const QString& html) {
  static const QRegularExpression blocks(
      QStringLiteral("<(script|iframe|object|embed|applet|frameset|frame|form|link|meta|base|audio|video|source|"
                     "track|canvas)\\b[^>]*>(?:[\\s\\S]*?</\\1\\s*>)?"),
      QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression handlers(QStringLiteral("\\s+on[a-z]+\\s*=\\s*(\"[^\"]*\"|'[^']*'|[^\\s>]+)"),
                                           QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression refs(QStringLiteral("\\s+(src|href|srcset|background|action|formaction|poster|xlink:"
                                                      "href)\\s*=\\s*(\"(?!#)[^\"]*\"|'(?!#)[^']*'|(?![#\"'])[^"
                                                      "\\s>]+)"),
                                       QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression cssUrls(QStringLiteral("url\\s*\\([^)]*\\)|@import[^;]*;?"),
                                          QRegularExpression::CaseInsensitiveOption);
  QString out = html;
  out.replace(blocks, QString());
  out.replace(handlers, QString());
  out.replace(refs, QString());
  out.replace(cssUrls, QStringLiteral("none"));
  return out;
}

}  // namespace corvelle::app
