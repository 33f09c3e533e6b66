#pragma once

#include <QString>

#include <map>
#include <optional>
#include <vector>

namespace corvelle::app {

// Candidate token texts with their log-probabilities, in the order the engine reported
// them, and the log of the normaliser over the whole vocabulary when it was usable.
struct CandidateLogprobs {
  std::vector<std::pair<QString, double>> candidates;
  std::optional<double> logZ;

  std::optional<double> valueOf(const QString& text) const {
    for (const auto& [key, value] : candidates) {
      if (key == text) return value;
    }
    return std::nullopt;
  }
};

// A decided value with the probability behind it; isConfident says whether it rests on
// log-probabilities at all.
template <typename T>
struct Decision {
  T value{};
  double probability = 0.0;
  bool isConfident = false;

  static Decision none() { return Decision{}; }
};

}  // namespace corvelle::app
