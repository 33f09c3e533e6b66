/*
 * Keeps the one process-wide progress value and signals its changes. copyWith derives the next
 * value from the current one; set stores it and emits changed().
 */
#include "tool_turns/orvik_progress.h"

namespace corvelle::app {

OrvikTurnProgress OrvikTurnProgress::copyWith(std::optional<QString> newStatus, std::optional<int> newStep,
                                              std::optional<bool> newStopping) const {
  OrvikTurnProgress copy = *this;
  if (newStatus) copy.status = std::move(*newStatus);
  if (newStep) copy.step = *newStep;
  if (newStopping) copy.stopping = *newStopping;
  return copy;
}

OrvikProgress& OrvikProgress::instance() {
  static OrvikProgress progress;
  return progress;
}

void OrvikProgress::set(std::optional<OrvikTurnProgress> value) {
  // An equal value returns early, so changed() means a real difference.
  if (value == _value) return;
  _value = std::move(value);
  Q_EMIT changed();
}

}  // namespace corvelle::app
