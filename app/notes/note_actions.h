#pragma once

#include <QString>

#include <optional>

namespace corvelle::app {

// The texts derived from a transcript, in this order.
enum class NoteActionKind { summary, actionItems, keyPoints };

// "summary", "action_items", "key_points": the key of a stored result, the analytics action
// and the screen's busy marker.
QString noteActionStorageKey(NoteActionKind kind);

namespace note_actions {

inline constexpr auto kOnlyOutput =
    "Write only the requested output. No preamble, no closing remark, no restating of the instruction.";

// The kind's instruction over the transcript (or a part, or joined partial results),
// closed by the language sentence when the code names a note language.
QString buildActionPrompt(NoteActionKind kind, const QString& transcript, const std::optional<QString>& languageCode);
// A free question over the whole transcript.
QString buildAskPrompt(const QString& question, const QString& transcript, const std::optional<QString>& languageCode);

// The answer without its reasoning block; empty when the reply only opened one.
QString stripReasoning(const QString& text);

}  // namespace note_actions

namespace note_language {

// "Write your entire answer in German (Deutsch)." for a code of the note language table.
std::optional<QString> languageDirective(const std::optional<QString>& languageCode);

}  // namespace note_language

}  // namespace corvelle::app
