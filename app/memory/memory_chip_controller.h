#pragma once

#include "memory/memory_extractor.h"

#include <QObject>
#include <QString>

namespace corvelle::app {

// One proposal waiting as a chip in the chat it came from ("default" for a chat without id).
struct PendingChip {
  QString chatId;
  ExtractedCandidate candidate;
};

// Where post-turn extraction publishes its proposals; the chip bay of the open chat listens.
// A chip published while no bay listens is lost.
class MemoryChipController : public QObject {
  Q_OBJECT
 public:
  static MemoryChipController& instance();
  void add(const PendingChip& chip) { Q_EMIT published(chip); }

 Q_SIGNALS:
  void published(const corvelle::app::PendingChip& chip);

 private:
  MemoryChipController() = default;
};

}  // namespace corvelle::app
