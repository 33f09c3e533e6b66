#pragma once

#include <QString>

namespace corvelle::app {

// Which characters a cleaned text may keep. The chat PDF sets its text in fonts that cover
// the interface languages, so it keeps everything it does not map; Latin1 is for a document
// limited to the standard PDF fonts.
enum class PdfCharset { Latin1, Unicode };

// A LaTeX formula as readable plain text: commands become words and operators, braces go.
// Never fails; an empty formula gives an empty text.
QString latexToUnicode(const QString& formula);

// Maps symbols and emoji that PDF fonts show badly to short ASCII forms and removes invisible
// characters and the remaining emoji. With Latin1, every UTF-16 unit above 255 that is left
// becomes "?".
QString sanitizeForPdf(const QString& text, PdfCharset charset = PdfCharset::Latin1);

// The cleaning of the simpler wiki layout: a larger symbol table, and characters it does not
// map stay as they are.
QString sanitizePdfText(const QString& text);

}  // namespace corvelle::app
