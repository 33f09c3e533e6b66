#pragma once

#include "memory/memory_extractor.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace corvelle::app::post_turn_memory {

// Runs the extraction prompt on the back end in use (the loaded local model, the active cloud
// provider, or the active online server profile) and reads its facts.
QCoro::Task<QList<ExtractedCandidate>> liveFactSource(ExtractorPrompt prompt);

// With automatic memory on: extraction of the exchange, the usage of the facts it confirmed,
// then one chip per proposal for the chat ("default" without an id). Swallows every error.
QCoro::Task<> fireMemoryExtraction(QString reply, std::optional<QString> chatId, QString userText,
                                   FactSource source = liveFactSource);

// The post-turn work of a reply: the extraction, then in a character chat the relationship
// note; nothing when the loaded local runtime does not allow background generations after a turn.
QCoro::Task<> postTurnMemoryWork(QString reply, std::optional<QString> chatId, QString userText,
                                 FactSource source = liveFactSource);
bool backgroundWorkAllowed();

// Relationship notes are written by the local model only: offline, or auto with a model loaded.
bool canSummarizeWithActiveModel();
// One completion of the loaded local model (at most 200 tokens, temperature 0.3), taking a turn
// of the generation queue; throws outside the local modes or without a loaded model.
QCoro::Task<QString> summarizeWithActiveModel(QString prompt);
// A note's answer without its reasoning; none when all of it is reasoning.
std::optional<QString> stripReasoningForNote(const QString& text);

// Messages of the open chat that are not the person's, of every kind.
qint64 assistantTurnCount();
// The newest 12 of `linesNewestFirst`, oldest first.
QStringList recentTurnsForSummary(const QStringList& linesNewestFirst);
// Rewrites the open character chat's relationship note once 8 more replies came since the last
// one. Single-flight: a call while a rewrite runs returns at once. Swallows every error.
QCoro::Task<> maybeUpdateRelationship(QString chatId);
bool relationshipUpdateRunning();

// The memory block of the open chat's system prompt for this turn's text, or none.
QCoro::Task<std::optional<QString>> memoryBlock(QString turnText);
// The text of the newest message that has text and is not the person's.
std::optional<QString> lastAssistantTurnText();

}  // namespace corvelle::app::post_turn_memory
