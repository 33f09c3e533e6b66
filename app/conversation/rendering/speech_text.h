#pragma once

#include <QString>
#include <QStringList>

namespace corvelle::app {

// A markdown reply as plain text a speech synthesizer can read: code dropped, markup
// removed, symbols spoken as words, lists and tables as sentences. Pure; never fails.
QString cleanTextForSpeech(const QString& text);

// The speech language for a wanted one ("pt_BR" or "pt-BR") among the engine's languages
// (tags like "pt-PT"): the same tag, else the first of the same language, else "en-US".
QString chooseSpeechLanguage(const QString& wanted, const QStringList& available);

}  // namespace corvelle::app
