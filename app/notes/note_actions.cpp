/*
 * Builds the prompts sent for a note and cleans the reply. A prompt is put together from an
 * instruction, the kOnlyOutput rule and the transcript, and withDirective() then appends the
 * language sentence if the code is known. stripReasoning() works on the other end, reducing a raw
 * reply to the answer itself.
 */
#include "notes/note_actions.h"

#include "chat_turns/thinking_parser.h"
#include "notes/note_languages.h"

namespace corvelle::app {

// Results are stored in notes under these strings, so changing one would leave results already
// saved under the old key unfound. The return after the switch covers a value outside the enum.
QString noteActionStorageKey(NoteActionKind kind) {
  switch (kind) {
    case NoteActionKind::summary:
      return QStringLiteral("summary");
    case NoteActionKind::actionItems:
      return QStringLiteral("action_items");
    case NoteActionKind::keyPoints:
      return QStringLiteral("key_points");
  }
  return QStringLiteral("summary");
}

namespace note_language {

// A missing code or one the note language table does not know gives none, and the prompt then says
// nothing about the language.
std::optional<QString> languageDirective(const std::optional<QString>& languageCode) {
  const auto language = noteLanguageByCode(languageCode);
  if (!language) return std::nullopt;
  return QStringLiteral("Write your entire answer in ") + language->englishName + QStringLiteral(" (") +
         language->nativeName + QStringLiteral(").");
}

}  // namespace note_language

namespace note_actions {

namespace {

QString instructionOf(NoteActionKind kind) {
  switch (kind) {
    case NoteActionKind::summary:
      return QStringLiteral(
          "Summarise this transcript in at most five sentences. Cover what was discussed and what was decided.");
    case NoteActionKind::actionItems:
      return QStringLiteral(
          "List every task, commitment or follow-up in this transcript. Use a dash bullet, one per line. When "
          "someone is named as responsible, start the line with their name and a colon. If there are none, reply "
          "exactly: None.");
    case NoteActionKind::keyPoints:
      return QStringLiteral("List the key points of this transcript as dash bullets, one per line, at most eight.");
  }
  return {};
}

// Added after the transcript, so the language sentence is the last thing in the prompt. The prompt
// is taken by value and extended in place.
QString withDirective(QString prompt, const std::optional<QString>& languageCode) {
  if (const auto directive = note_language::languageDirective(languageCode))
    prompt += QStringLiteral("\n\n") + *directive;
  return prompt;
}

}  // namespace

QString buildActionPrompt(NoteActionKind kind, const QString& transcript, const std::optional<QString>& languageCode) {
  QString prompt =
      instructionOf(kind) + u'\n' + QString::fromLatin1(kOnlyOutput) + QStringLiteral("\n\nTranscript:\n") + transcript;
  return withDirective(std::move(prompt), languageCode);
}

QString buildAskPrompt(const QString& question, const QString& transcript, const std::optional<QString>& languageCode) {
  QString prompt = QStringLiteral(
                       "Answer the question using only the transcript below. If the transcript does not contain the "
                       "answer, say so plainly.\n") +
                   QString::fromLatin1(kOnlyOutput) + QStringLiteral("\n\nQuestion: ") + question +
                   QStringLiteral("\n\nTranscript:\n") + transcript;
  return withDirective(std::move(prompt), languageCode);
}

QString stripReasoning(const QString& text) {
  const QString trimmed = text.trimmed();
  // End markers are tested before start markers. A complete reasoning block usually opens the
  // reply with a start marker as well, so in the other order the loop below would discard the
  // answer that follows it.
  for (const QString& end : ThinkingParser::thinkingEndMarkers())
    if (trimmed.contains(end)) return ThinkingParser::removeThinking(trimmed).trimmed();
  // No end marker was found, so a reply that opens with a start marker is reasoning that was never
  // closed and holds no answer. A start marker further inside the text does not count, and the
  // reply is kept.
  for (const QString& start : ThinkingParser::thinkingStartMarkers())
    if (trimmed.startsWith(start)) return {};
  return trimmed;
}

}  // namespace note_actions

}  // namespace corvelle::app
