#pragma once

#include <QRegularExpression>
#include <QString>

namespace corvelle::app {

// A pattern written for ECMAScript, compiled for PCRE2: \s takes ECMAScript's white-space
// set (PCRE2 without Unicode properties knows only the ASCII blanks) and [\s\S] any
// character. \w, \d and \b stay ASCII in both.
QRegularExpression ecmaRegex(const QString& pattern,
                             QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption);

}  // namespace corvelle::app
