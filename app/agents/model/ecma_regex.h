#pragma once

#include <QFlags>
#include <QRegularExpression>
#include <QString>

namespace corvelle::app {

enum class EcmaFlag {
  none = 0,
  // "$" outside a class matches only at the very end of the subject, as ECMAScript's does
  // without the multi-line flag; PCRE2 also matches it before a final line feed.
  dollarEndOnly = 1,
};
Q_DECLARE_FLAGS(EcmaFlags, EcmaFlag)
Q_DECLARE_OPERATORS_FOR_FLAGS(EcmaFlags)

// A pattern written for ECMAScript, compiled for PCRE2: \s takes ECMAScript's white-space
// set (PCRE2 without Unicode properties knows only the ASCII blanks) and \S outside a class
// its complement, [\s\S] any character
// and \uXXXX the code unit it names. \w, \d and \b stay ASCII in both; lookahead and
// lookbehind of a fixed length pass through as written.
QRegularExpression ecmaRegex(const QString& pattern,
                             QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption,
                             EcmaFlags flags = EcmaFlag::none);

// ECMAScript's white space and line terminators, the set \s and String.prototype.trim use.
bool isEcmaWhiteSpace(QChar c);
// The text without that white space at either end.
QString ecmaTrimmed(const QString& text);

}  // namespace corvelle::app
