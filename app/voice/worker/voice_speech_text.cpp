/*
 * Turns a reply's markdown into plain words for a voice or into a caption that keeps its stage
 * directions, and builds the extra prompt text of a voice turn. Speech cleaning runs one list of
 * regex replacements, an optional removal of stage directions, then a second list. Caption
 * cleaning cuts the text at its stage directions and sends each piece through speech cleaning.
 * parseCaption splits such a caption into spans with the same stage-direction pattern, so a change
 * to that pattern affects all three.
 */
#include "voice/worker/voice_speech_text.h"

#include "agents/model/ecma_regex.h"

#include <QStringList>

#include <utility>
#include <vector>

namespace corvelle::app {

namespace {

using Opt = QRegularExpression::PatternOption;

struct Step {
  QRegularExpression pattern;
  QString replacement;
};

QRegularExpression rx(const char* pattern, bool multiLine = false) {
  return ecmaRegex(QString::fromUtf8(pattern),
                   multiLine ? QRegularExpression::MultilineOption : QRegularExpression::NoPatternOption);
}

// The replacements before the stage-direction step, and those after it, in order.
const std::vector<Step>& stepsBefore() {
  // The order counts: cleanTextForCaption picks the two bold patterns by position, 3 and 4, so a
  // step added or moved in front of them changes what captions unwrap.
  static const std::vector<Step> steps = {
      {rx("```[\\s\\S]*?```"), QStringLiteral(" ")}, {rx("`[^`]+`"), QStringLiteral(" ")},
      {rx("^#{1,6}\\s+", true), QString()},          {rx("\\*\\*([^*]+?)\\*\\*"), QStringLiteral("\\1")},
      {rx("__([^_]+?)__"), QStringLiteral("\\1")},
  };
  return steps;
}

const std::vector<Step>& stepsAfter() {
  // The patterns anchored to line starts need the line breaks, so they stand before the step that
  // turns whitespace runs into one space. The dot steps follow it: "Wait... . ok" becomes "Wait. .
  // ok" and then "Wait. ok".
  static const std::vector<Step> steps = {
      {rx("\\*([^*]+?)\\*"), QStringLiteral("\\1")},
      {rx("_([^_]+?)_"), QStringLiteral("\\1")},
      {rx("~~([^~]+?)~~"), QStringLiteral("\\1")},
      {rx("\\[([^\\]]+)\\]\\([^\\)]+\\)"), QStringLiteral("\\1")},
      {rx("!\\[([^\\]]*)\\]\\([^\\)]+\\)"), QStringLiteral("\\1")},
      {rx("^\\s*[\\*\\-\\+\u2022]\\s+", true), QString()},
      {rx("^\\s*\\d+\\.\\s+", true), QString()},
      {rx("\\n\\s*[\\*\\-\\+\u2022]\\s+"), QStringLiteral("\n")},
      {rx("^\\s*>\\s+", true), QString()},
      {rx("^[-*_]{3,}$", true), QString()},
      {rx("\\([A-Z0-9]+\\)"), QStringLiteral(" ")},
      {rx("\\*+"), QString()},
      {rx("_+"), QString()},
      {rx("(\\w)\\s*-\\s*(\\w)"), QStringLiteral("\\1. \\2")},
      {rx("[#|<>\\[\\]{}]"), QStringLiteral(" ")},
      {rx("\\s+"), QStringLiteral(" ")},
      {rx("\\.{2,}"), QStringLiteral(".")},
      {rx("\\.\\s+\\."), QStringLiteral(".")},
  };
  return steps;
}

const QRegularExpression& whiteRuns() {
  static const QRegularExpression pattern = rx("\\s+");
  return pattern;
}

QString collapse(QString text) { return text.replace(whiteRuns(), QStringLiteral(" ")).trimmed(); }

}  // namespace

namespace voice_speech_text {

const QRegularExpression& _stageDirection() {
  static const QRegularExpression pattern = rx("\\*([^*\\n]+?)\\*");
  return pattern;
}

QString cleanTextForSpeech(const QString& text, bool stripStageDirections) {
  QString out = text;
  for (const Step& step : stepsBefore()) out.replace(step.pattern, step.replacement);
  // Bold text is unwrapped by now, so it is not taken for a direction. The second list unwraps
  // single asterisks but keeps their words, so this has to come before it: "*waves* Hi" gives "Hi"
  // with the flag and "waves Hi" without.
  if (stripStageDirections) out.replace(_stageDirection(), QStringLiteral(" "));
  for (const Step& step : stepsAfter()) out.replace(step.pattern, step.replacement);
  return out.trimmed();
}

QString cleanTextForCaption(const QString& text) {
  QString source = text;
  // Bold is unwrapped before the search, or the inner asterisks of "**Hi**" would match as a stage
  // direction.
  source.replace(stepsBefore()[3].pattern, QStringLiteral("\\1"));
  source.replace(stepsBefore()[4].pattern, QStringLiteral("\\1"));
  QString out;
  qsizetype last = 0;
  auto it = _stageDirection().globalMatch(source);
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    // Speech cleaning removes every asterisk from a piece, so the only ones in the caption are the
    // pairs added below, which parseCaption can rely on. The surplus spaces are collapsed at the
    // end.
    out += QLatin1Char(' ') + cleanTextForSpeech(source.mid(last, m.capturedStart() - last)) + QLatin1Char(' ');
    const QString direction = cleanTextForSpeech(m.captured(1));
    // A direction that cleans to nothing, such as a lone underscore, is left out rather than shown
    // as an empty pair.
    if (!direction.isEmpty()) out += QLatin1Char('*') + direction + QStringLiteral("* ");
    last = m.capturedEnd();
  }
  out += QLatin1Char(' ') + cleanTextForSpeech(source.mid(last));
  return collapse(out);
}

QList<CaptionSpan> parseCaption(const QString& caption) {
  QList<CaptionSpan> spans;
  qsizetype last = 0;
  auto it = _stageDirection().globalMatch(caption);
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    if (const QString before = caption.mid(last, m.capturedStart() - last).trimmed(); !before.isEmpty())
      spans.append({before, false});
    if (const QString direction = m.captured(1).trimmed(); !direction.isEmpty()) spans.append({direction, true});
    last = m.capturedEnd();
  }
  if (const QString rest = caption.mid(last).trimmed(); !rest.isEmpty()) spans.append({rest, false});
  return spans;
}

}  // namespace voice_speech_text

namespace voice_prompt {

QString buildVoiceSystemPrompt(bool characterCall, bool limitLanguage, const std::optional<QString>& modeText,
                               const QString& language) {
  QStringList parts;
  if (limitLanguage)
    parts << QStringLiteral("You must write in the following language: ") + language + QLatin1Char('!');
  if (characterCall) {
    parts << QString::fromUtf8(
        "This is a spoken conversation. Stay fully in character. Reply in one to three short sentences, the way the "
        "character would actually speak them out loud. Do not write stage directions or actions in *asterisks*, do "
        "not use emoji, and do not use markdown formatting \u2014 every word you write is read aloud by a voice.");
  } else {
    // The mode text is used only outside a character call.
    if (modeText) parts << *modeText;
    parts << QStringLiteral("Keep responses concise and conversational since they will be spoken aloud.");
  }
  return parts.join(QStringLiteral("\n\n"));
}

}  // namespace voice_prompt

}  // namespace corvelle::app
