#pragma once

#include "chat_turns/chat_turn.h"
#include "servers/ollama_profiles.h"

#include <QCoroTask>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace corvelle::app::openai_compatible_turn {

// A reply is cut off by the token limit when its answer does not end a sentence or a code
// fence and the estimated tokens (characters ÷ 4, rounded up) reach 90 % of the limit.
bool isCutOff(const QString& reply, int maxTokens);

// The back end for an OpenAI-compatible server profile: one pass of tool calls when tools
// are on, else (and when the model calls none) the streamed reply.
QCoro::Task<QString> sendOpenAICompat(TurnRequest request);

// One pass of tool calls: a non-streamed request with the enabled tools, each call run
// through the tool host, then a request without tools for the final text. None when the
// model called no tool. Failures reach the caller.
QCoro::Task<std::optional<QString>> runCompatToolLoop(TurnView view, HeaderMap headers, QString baseUrl, int maxTokens,
                                                      nlohmann::ordered_json messages, QString model,
                                                      double temperature);

// Start-up: the dispatcher sends online turns for an OpenAI-compatible profile here.
void install();

}  // namespace corvelle::app::openai_compatible_turn
