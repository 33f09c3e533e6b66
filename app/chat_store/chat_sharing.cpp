/*
 * Turns message text into plain text by running regular expressions over it one after another, and
 * picks out an inline SVG. The order of the passes matters, since a later pattern would also match
 * what an earlier one is meant to take. Replacements that need captured text go through
 * replaceMatches(), the others through Qt's own replace. The patterns are static, so they are
 * built once.
 */
#include "chat_store/chat_sharing.h"

#include <QRegularExpression>

namespace corvelle::app {

QString replaceMatches(const QString& text, const QRegularExpression& re,
                       const std::function<QString(const QRegularExpressionMatch&)>& make) {
  QString out;
  qsizetype last = 0;
  auto it = re.globalMatch(text);
  while (it.hasNext()) {
    const auto m = it.next();
    // Copies the gap since the last match, then the replacement. Matching runs on the input, so
    // replaced text is not scanned again.
    out += QStringView(text).mid(last, m.capturedStart() - last);
    out += make(m);
    last = m.capturedEnd();
  }
  out += QStringView(text).mid(last);
  return out;
}

namespace chat_sharing {

namespace {

using Re = QRegularExpression;

// For patterns with two alternatives, each with its own group: just one of them takes part in a
// match.
QString eitherGroup(const QRegularExpressionMatch& m) { return m.hasCaptured(1) ? m.captured(1) : m.captured(2); }

}  // namespace

QString stripMarkdown(const QString& input) {
  static const Re heading(QStringLiteral(R"(^#{1,6}\s+(.*)$)"), Re::MultilineOption);
  static const Re bold(QStringLiteral(R"(\*\*(.+?)\*\*|__(.+?)__)"));
  // The lookarounds leave underscores within words alone, so snake_case_name stays whole.
  static const Re italic(QStringLiteral(R"((?<!\w)\*(.+?)\*(?!\w)|(?<!\w)_(.+?)_(?!\w))"));
  static const Re code(QStringLiteral("`([^`]+)`"));
  static const Re bullet(QStringLiteral(R"(^[\s]*[-*]\s+)"), Re::MultilineOption);
  static const Re link(QStringLiteral(R"(\[([^\]]+)\]\([^)]+\))"));
  static const Re rule(QStringLiteral(R"(^---+$)"), Re::MultilineOption);
  static const Re breaks(QStringLiteral(R"(\n{3,})"));
  QString text = replaceMatches(input, heading, [](const auto& m) { return m.captured(1); });
  // Bold has to go before italic: the italic pattern run first on **a** would leave *a*.
  text = replaceMatches(text, bold, eitherGroup);
  text = replaceMatches(text, italic, eitherGroup);
  text = replaceMatches(text, code, [](const auto& m) { return m.captured(1); });
  text.replace(bullet, QStringLiteral("• "));
  text = replaceMatches(text, link, [](const auto& m) { return m.captured(1); });
  text.replace(rule, QString());
  // Runs after the rules are removed, since a rule between blank lines leaves four line breaks in
  // a row, which become two.
  text.replace(breaks, QStringLiteral("\n\n"));
  return text.trimmed();
}

QString stripHtmlTags(const QString& input) {
  static const Re lineBreak(QStringLiteral(R"(<br\s*/?>)"));
  static const Re tag(QStringLiteral("<[^>]*>"));
  static const Re entity(QStringLiteral("&(amp|lt|gt|quot|#39|nbsp);"));
  static const Re breaks(QStringLiteral(R"(\n{3,})"));
  QString text = input;
  // Must come before the tag pass, which would delete line-break tags without leaving a break.
  text.replace(lineBreak, QStringLiteral("\n"));
  text.replace(tag, QString());
  // One pass, so an escaped entity ("&amp;lt;") stays the entity's text ("&lt;").
  text = replaceMatches(text, entity, [](const QRegularExpressionMatch& m) {
    const QString name = m.captured(1);
    if (name == QLatin1String("amp")) return QStringLiteral("&");
    if (name == QLatin1String("lt")) return QStringLiteral("<");
    if (name == QLatin1String("gt")) return QStringLiteral(">");
    if (name == QLatin1String("quot")) return QStringLiteral("\"");
    if (name == QLatin1String("#39")) return QStringLiteral("'");
    return QStringLiteral(" ");
  });
  text.replace(breaks, QStringLiteral("\n\n"));
  return text;
}

std::optional<QString> extractInlineSvg(const QString& text) {
  // The lazy match stops at the first closing tag, so two pictures in a text are not joined, and
  // [\s\S] lets it span lines.
  static const Re svg(QStringLiteral(R"(<svg[\s\S]*?</svg>)"), Re::CaseInsensitiveOption);
  const auto m = svg.match(text);
  if (!m.hasMatch()) return std::nullopt;
  return m.captured(0);
}

}  // namespace chat_sharing

}  // namespace corvelle::app
