/*
 * Drives a conversation with a model that may call tools, growing one message list from round to
 * round. Each round either ends the stream with the model's text or runs its calls and appends the
 * calls and their results for the next request. Only the last record carries a finishReason:
 * "stop" for an answer, "length" when the rounds run out.
 */
#include "cloud_providers/cloud_tool_loop.h"

namespace corvelle::app {

CloudToolLoop::CloudToolLoop(TurnFunction turn, ToolExecutor executor, int maxRounds, int maxCallsPerRound,
                             int maxEmptyRetries)
    : _turn(std::move(turn)),
      _executor(std::move(executor)),
      _maxRounds(maxRounds),
      _maxCallsPerRound(maxCallsPerRound),
      _maxEmptyRetries(maxEmptyRetries) {}

QCoro::AsyncGenerator<CloudToolLoopRecord> CloudToolLoop::run(QList<CloudMessage> messages) {
  CloudToolTurn turn;
  for (int round = 1; round <= _maxRounds; ++round) {
    // An empty reply is not added to the list, so a retry sends the same messages again. With
    // _maxEmptyRetries at 2, a round makes up to three requests.
    for (int request = 0; request <= _maxEmptyRetries; ++request) {
      auto asked = _turn(messages);
      turn = co_await std::move(asked);
      if (!turn.toolCalls.isEmpty() || !turn.content.trimmed().isEmpty()) break;
    }
    if (turn.toolCalls.isEmpty()) {
      CloudToolLoopRecord answer;
      answer.content = turn.content.trimmed().isEmpty()
                           ? QStringLiteral(
                                 "_(The model didn't return a response after using the tools. Please try "
                                 "again.)_")
                           : turn.content;
      answer.finishReason = QStringLiteral("stop");
      co_yield answer;
      co_return;
    }
    CloudMessage assistant;
    assistant.role = QStringLiteral("assistant");
    assistant.content = turn.content;
    assistant.toolCalls = turn.toolCalls;
    // The calls must go into the list before their results, which refer back to them by id.
    messages.append(assistant);

    QList<CloudToolResult> results;
    for (qsizetype i = 0; i < turn.toolCalls.size(); ++i) {
      const CloudToolCall call = turn.toolCalls[i];
      // With a limit of 10, indexes 0 to 9 run and the eleventh call gets an error result without
      // a progress record.
      if (i >= _maxCallsPerRound) {
        // Every call the model made needs an answer, or the next request is refused.
        results.append(
            {call.id, call.name,
             QStringLiteral("Tool error: not run, more than %1 tool calls in one round").arg(_maxCallsPerRound), true});
        continue;
      }
      CloudToolLoopRecord progress;
      progress.content = QStringLiteral("\U0001F527 Using ") + call.name + QStringLiteral("\u2026\n");
      co_yield progress;
      std::optional<CloudToolResult> result;
      QString failure;
      // A std::exception from the executor becomes an error result, so the remaining calls still
      // run and the model learns of the failure.
      try {
        auto running = _executor(call);
        result = co_await std::move(running);
      } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
      }
      if (!result) result = CloudToolResult{call.id, call.name, QStringLiteral("Tool error: ") + failure, true};
      results.append(*result);
    }
    CloudMessage tool;
    tool.role = QStringLiteral("tool");
    tool.toolResults = results;
    messages.append(tool);
  }
  // Reached when the last round still asked for tools. Those calls have run, but their results are
  // not sent to the model; the text shown is what accompanied the calls.
  CloudToolLoopRecord stopped;
  stopped.content = turn.content + QStringLiteral("\n\n_(stopped after %1 tool rounds)_").arg(_maxRounds);
  stopped.finishReason = QStringLiteral("length");
  co_yield stopped;
}

}  // namespace corvelle::app
