#pragma once

#include <QString>

namespace corvelle::app {

// A markdown reply as plain text a speech synthesizer can read: code dropped, markup
// removed, symbols spoken as words, lists and tables as sentences. Pure; never fails.
QString cleanTextForSpeech(const QString& text);

}  // namespace corvelle::app
