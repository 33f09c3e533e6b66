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

// The post-turn work of a reply; nothing when the loaded local runtime does not allow
// background generations after a turn.
QCoro::Task<> postTurnMemoryWork(QString reply, std::optional<QString> chatId, QString userText,
                                 FactSource source = liveFactSource);
bool backgroundWorkAllowed();

// The memory block of the open chat's system prompt for this turn's text, or none.
QCoro::Task<std::optional<QString>> memoryBlock(QString turnText);
// The text of the newest message that has text and is not the person's.
std::optional<QString> lastAssistantTurnText();

}  // namespace corvelle::app::post_turn_memory
