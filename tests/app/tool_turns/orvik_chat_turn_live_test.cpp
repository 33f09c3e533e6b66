// One persona turn through the real router library on a tiny router model: the chat model's
// gate asks for a tool, the router plans the call, the real calculator runs behind the agent
// tool registry and the reply is rendered from its result without the chat model.

#include "common/await_result.h"
#include "common/temp_home.h"
#include "tiny_gguf.h"
#include "tool_routing/live_snorrel_backend.h"
#include "tool_routing/snorrel_engine.h"
#include "tool_turns/orvik_chat_turn.h"
#include "tools/tool_prefs.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace corvelle::app {
namespace {

TEST(OrvikChatTurnLive, GatePlannerRegistryToolAndRenderedReply) {
  test::TempHome home;
  AgentToolPrefs::resetForTesting();
  QTemporaryDir dir;
  test::TinyGgufOptions options;
  options.contextLength = 4096;
  options.extraPieces = {"{\"function_calls\":[", "{\"name\":\"calculator\",\"arguments\":{\"expression\":\"6*7\"}}",
                         "]}"};
  const int first = test::tinyGgufVocabSize();
  options.script = {first, first + 1, first + 2};
  const std::string model = dir.filePath(QStringLiteral("router.gguf")).toStdString();
  std::string error;
  ASSERT_TRUE(test::writeTinyGguf(model, options, &error)) << error;
  qputenv("SNORREL_MODEL_PATH", QByteArray::fromStdString(model));

  SnorrelEngine engine({QStringLiteral(SNORREL_LIB)});
  LiveSnorrelBackend backend(engine);
  ASSERT_TRUE(LiveSnorrelBackend::toolIndexPath());
  ASSERT_TRUE(test::waitUntil([&] { return backend.isAvailable(); }));

  OrvikChatTurnInput input;
  input.card = defaultChatCard();
  input.chatId = QStringLiteral("c1");
  input.history = {{QStringLiteral("user"), QStringLiteral("Could you multiply six by seven for me, friend?")}};
  input.isLocal = true;
  input.modelId = QStringLiteral("tiny-chat");
  input.systemPrompt = QStringLiteral("You are Orvik.");
  input.tier = AgentModelTier::skillCapable;
  input.approve = [](ToolCall, QString) -> QCoro::Task<ApprovalOutcome> { co_return ApprovalOutcome::deny; };
  input.router = &backend;
  input.snorrelEnabled = true;

  int chatCalls = 0;
  QStringList events;
  ChatTurnCallbacks callbacks;
  callbacks.invoke = [&](ChatTurnMessages) -> QCoro::Task<QString> {
    ++chatCalls;
    co_return QStringLiteral("TOOL: calculate six times seven");
  };
  callbacks.onToolEvent = [&](ToolCall call, ToolEventOutcome outcome) {
    events.append(call.toolName + (std::holds_alternative<ToolEventOutput>(outcome) ? QStringLiteral(":ok")
                                                                                    : QStringLiteral(":other")));
  };
  const auto result = test::resultOf(OrvikChatTurn::run(input, callbacks));
  ASSERT_TRUE(result);
  EXPECT_EQ(chatCalls, 1);  // the gate; the reply is rendered
  EXPECT_EQ(events, QStringList{QStringLiteral("calculator:ok")});
  ASSERT_EQ(result->toolCalls.size(), 1);
  EXPECT_EQ(result->toolCalls.first().toolName, QStringLiteral("calculator"));
  EXPECT_TRUE(result->reply.contains(QStringLiteral("42"))) << result->reply.toStdString();
}

}  // namespace
}  // namespace corvelle::app
