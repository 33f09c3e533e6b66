#pragma once

#include <QString>

#include <functional>
#include <optional>

class QRegularExpression;
class QRegularExpressionMatch;

namespace corvelle::app {

// The text with every match of `re` replaced by what `make` returns for it.
QString replaceMatches(const QString& text, const QRegularExpression& re,
                       const std::function<QString(const QRegularExpressionMatch&)>& make);

// Plain text for the chat-as-image export.
namespace chat_sharing {
QString stripMarkdown(const QString& text);
// Tags removed, line-break tags as line breaks, entities decoded once; not trimmed.
QString stripHtmlTags(const QString& text);
// The first inline SVG picture of a text.
std::optional<QString> extractInlineSvg(const QString& text);
}  // namespace chat_sharing

}  // namespace corvelle::app
