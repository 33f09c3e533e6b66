#pragma once

// Reads the chat model's answer to the gate question (does this message need a tool?): one
// marker line "TOOL: <action>" asks for a tool, anything else is a normal answer. A weak
// tool answer can be overruled by the token log-probabilities the back end supplies.

#include "local_inference/decision/decision.h"

#include <QString>

namespace corvelle::app {

struct GateDecision {
  bool useTool = false;
  // The action the chat model asked for; empty without a tool.
  QString request;
  // The normal answer to show; empty with a tool.
  QString prose;

  bool operator==(const GateDecision&) const = default;
};

class SnorrelGate {
 public:
  // The three lines appended to the persona's system prompt for the gate call.
  static QString instruction();
  static GateDecision parse(const QString& answer);
  static bool hasMarkerLine(const QString& text);
  // The answer without stray tag-like marker lines, as long as something is left.
  static QString displayProse(const QString& text);
  // The probability of "T" among the "T"/"N" candidates of the gate response JSON.
  static Decision<bool> toolProbabilityFrom(const QString& responseJson);
  static GateDecision applyConfidence(const GateDecision& decision, const Decision<bool>& confidence,
                                      const QString& answer);
};

}  // namespace corvelle::app
