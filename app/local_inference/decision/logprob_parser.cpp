/*
 * Reads candidate log-probabilities out of a completion's JSON and turns log-probabilities into
 * shares that add up to one, with nullopt standing for input that cannot be used.
 */
#include "local_inference/decision/logprob_parser.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace corvelle::app {

std::optional<CandidateLogprobs> parseDecisionLogprobs(const QString& completionJson) {
  if (completionJson.isEmpty()) return std::nullopt;
  // The false switches parse exceptions off, so bad text comes back as a discarded value.
  // ordered_json keeps the keys in the order of the text, which becomes the order of the
  // candidates.
  const auto json = nlohmann::ordered_json::parse(completionJson.toStdString(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  const auto choices = json.find("choices");
  if (choices == json.end() || !choices->is_array() || choices->empty()) return std::nullopt;
  const auto& first = (*choices)[0];
  if (!first.is_object()) return std::nullopt;
  const auto logprobs = first.find("logprobs");
  if (logprobs == first.end() || !logprobs->is_object()) return std::nullopt;
  const auto candidates = logprobs->find("candidates");
  if (candidates == logprobs->end() || !candidates->is_object() || candidates->empty()) return std::nullopt;

  CandidateLogprobs result;
  for (const auto& [key, value] : candidates->items()) {
    // One bad candidate rejects the whole set, because a softmax over the rest would overstate
    // their shares.
    if (!value.is_number()) return std::nullopt;
    const double v = value.get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    result.candidates.emplace_back(QString::fromStdString(key), v);
  }
  if (result.candidates.empty()) return std::nullopt;
  const auto logZ = logprobs->find("logZ");
  // An unusable logZ is only left out; the candidates still stand.
  if (logZ != logprobs->end() && logZ->is_number() && std::isfinite(logZ->get<double>())) {
    result.logZ = logZ->get<double>();
  }
  return result;
}

std::optional<std::vector<std::pair<QString, double>>> softmaxFromLogprobs(
    const std::vector<std::pair<QString, double>>& logprobs) {
  if (logprobs.empty()) return std::nullopt;
  double largest = logprobs.front().second;
  for (const auto& entry : logprobs) largest = std::max(largest, entry.second);
  if (!std::isfinite(largest)) return std::nullopt;
  std::vector<double> exps;
  double sum = 0.0;
  for (const auto& entry : logprobs) {
    // Subtracting the largest keeps exp from overflowing and makes the top term 1. For -1000 and
    // -1001 the terms are 1 and about 0.368, giving about 0.731 and 0.269, where a plain exp would
    // give 0 for both.
    const double e = std::exp(entry.second - largest);
    exps.push_back(e);
    sum += e;
  }
  // A NaN after the first entry slips past std::max but makes the sum NaN, which is refused here.
  if (!(sum > 0.0) || !std::isfinite(sum)) return std::nullopt;
  std::vector<std::pair<QString, double>> result;
  for (size_t i = 0; i < logprobs.size(); ++i) result.emplace_back(logprobs[i].first, exps[i] / sum);
  return result;
}

bool decisionReadAllowed(const QString& modelId) { return modelId == QLatin1String("qwen3.5-2b-q4_0"); }

}  // namespace corvelle::app
