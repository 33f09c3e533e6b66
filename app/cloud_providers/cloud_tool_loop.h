#pragma once

#include "cloud_providers/cloud_provider.h"

#include <QCoroAsyncGenerator>
#include <QCoroTask>

#include <functional>

namespace corvelle::app {

struct CloudToolLoopRecord {
  QString content;
  std::optional<QString> finishReason;
};

// The rounds of one tool-using chat turn: ask for a turn, run the tools it names, send the
// results back, until the model answers in text or the rounds run out.
class CloudToolLoop {
 public:
  using TurnFunction = std::function<QCoro::Task<CloudToolTurn>(QList<CloudMessage>)>;
  using ToolExecutor = std::function<QCoro::Task<CloudToolResult>(CloudToolCall)>;

  CloudToolLoop(TurnFunction turn, ToolExecutor executor, int maxRounds = 5, int maxCallsPerRound = 10,
                int maxEmptyRetries = 2);

  // Progress lines ("🔧 Using <tool>…\n") before each call, then one final record. The
  // caller's list is copied. The loop must outlive the stream.
  QCoro::AsyncGenerator<CloudToolLoopRecord> run(QList<CloudMessage> messages);

 private:
  TurnFunction _turn;
  ToolExecutor _executor;
  int _maxRounds;
  int _maxCallsPerRound;
  int _maxEmptyRetries;
};

}  // namespace corvelle::app
