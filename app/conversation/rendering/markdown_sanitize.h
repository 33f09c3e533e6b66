#pragma once

#include <QString>

namespace corvelle::app {

// Every high surrogate not followed by a low one, and every low surrogate not preceded by
// a high one, becomes U+FFFD. A text with nothing to replace comes back as the same object.
QString stripLoneSurrogates(const QString& text);

// Lone surrogates stripped, then a backslash before the first "[" that no "]" follows
// anywhere later: a streamed reply that has opened a link text shows its "[" literally.
QString sanitizeMarkdown(const QString& text);

}  // namespace corvelle::app
