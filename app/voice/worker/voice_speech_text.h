#pragma once

#include <QList>
#include <QRegularExpression>
#include <QString>

namespace corvelle::app {

// One run of a caption: a stage direction (text between single asterisks) or spoken text.
struct CaptionSpan {
  QString text;  // trimmed, never empty
  bool isStageDirection = false;
  bool operator==(const CaptionSpan&) const = default;
};

// A reply as the voice call speaks and shows it. Pure; none fails.
namespace voice_speech_text {

// One asterisk, a run without asterisks or line breaks, one asterisk; group 1 is the direction.
const QRegularExpression& _stageDirection();

// Markdown, code and symbols removed; stage directions dropped with their words when asked.
QString cleanTextForSpeech(const QString& text, bool stripStageDirections = false);
// Like speech text, but each stage direction stays between asterisks for the caption pane.
QString cleanTextForCaption(const QString& text);
QList<CaptionSpan> parseCaption(const QString& caption);

}  // namespace voice_speech_text

namespace voice_prompt {

// The system-prompt addition of a voice turn.
QString buildVoiceSystemPrompt(bool characterCall, bool limitLanguage, const std::optional<QString>& modeText,
                               const QString& language);

}  // namespace voice_prompt

}  // namespace corvelle::app
