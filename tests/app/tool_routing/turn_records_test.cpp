/*
 * Checks that the wrapper methods of ChatTurnCallbacks work whether or not a callback is set, and
 * that set ones receive the values passed in.
 */
#include "tool_routing/chat_turn_records.h"

#include <gtest/gtest.h>

namespace corvelle::app {
namespace {

TEST(ChatTurnCallbacksTest, MissingCallbacksAreSkippedAndPresentOnesForwarded) {
  ChatTurnCallbacks none;
  EXPECT_FALSE(none.cancelled());
  none.progress(QStringLiteral("Thinking…"), 1);
  none.toolEvent(ToolCall{}, ToolEventRefused{});

  QList<ChatProgress> progress;
  QList<ToolEventOutcome> events;
  bool stop = false;
  ChatTurnCallbacks some;
  // Captures stop by reference, so the change made further down is what cancelled() reports.
  some.isCancelled = [&] { return stop; };
  some.onProgress = [&](ChatProgress p) { progress.append(p); };
  some.onToolEvent = [&](ToolCall, ToolEventOutcome outcome) { events.append(outcome); };
  some.progress(QStringLiteral("Wrapping up…"), 2);
  some.toolEvent(ToolCall{QStringLiteral("1"), QStringLiteral("calculator"), ToolArgs::object()},
                 ToolEventOutput{QStringLiteral("Result: 4")});
  stop = true;
  EXPECT_TRUE(some.cancelled());
  // ASSERT ends the test on a wrong count, since at(0) on an empty list is invalid.
  ASSERT_EQ(progress.size(), 1);
  EXPECT_EQ(progress.at(0).status, QStringLiteral("Wrapping up…"));
  EXPECT_EQ(progress.at(0).step, 2);
  ASSERT_EQ(events.size(), 1);
  EXPECT_EQ(std::get<ToolEventOutput>(events.at(0)).text, QStringLiteral("Result: 4"));
}

}  // namespace
}  // namespace corvelle::app
