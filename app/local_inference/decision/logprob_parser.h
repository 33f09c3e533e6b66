#pragma once

#include "local_inference/decision/decision.h"

#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace corvelle::app {

// The candidates of a completion's JSON ("choices"[0]."logprobs"."candidates" and
// "logZ"); nothing for anything malformed. Never throws.
std::optional<CandidateLogprobs> parseDecisionLogprobs(const QString& completionJson);

// Probabilities in the same order; nothing for an empty map or one without a finite
// largest value.
std::optional<std::vector<std::pair<QString, double>>> softmaxFromLogprobs(
    const std::vector<std::pair<QString, double>>& logprobs);

// Whether a model's log-probabilities may be read as decisions (exact id match).
bool decisionReadAllowed(const QString& modelId);

}  // namespace corvelle::app
