// One router turn through the real libsnorrel on a tiny router model: the gate asks for a
// tool, the planner asks the engine on its worker, the registry's stand-in runs the call and
// the reply is rendered from its result.

#include "common/await_result.h"
#include "common/temp_home.h"
#include "tiny_gguf.h"
#include "tool_routing/live_snorrel_backend.h"
#include "tool_routing/snorrel_engine.h"
#include "tool_routing/snorrel_turn.h"
#include "tool_routing/tool_renderer.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace corvelle::app {
namespace {

// The model's output is scripted, so the test depends on the path through library, worker and
// renderer and not on what a model would choose.
TEST(SnorrelTurnLive, PlansRunsAndRendersThroughTheRealLibrary) {
  test::TempHome home;
  QTemporaryDir dir;
  test::TinyGgufOptions options;
  options.contextLength = 4096;
  // Put together, the three pieces form one complete reply with a single memory_list call. None of
  // them is valid JSON alone.
  options.extraPieces = {"{\"function_calls\":[", "{\"name\":\"memory_list\",\"arguments\":{}}", "]}"};
  // The extra pieces follow the normal vocabulary, so their ids start at its size, and the script
  // emits them in the order listed above.
  const int first = test::tinyGgufVocabSize();
  options.script = {first, first + 1, first + 2};
  const std::string model = dir.filePath(QStringLiteral("router.gguf")).toStdString();
  std::string error;
  ASSERT_TRUE(test::writeTinyGguf(model, options, &error)) << error;
  // Set before the engine and the backend are built, so they find the path whenever they look. It
  // applies to the whole process and stays set after this test.
  qputenv("SNORREL_MODEL_PATH", QByteArray::fromStdString(model));

  SnorrelEngine engine({QStringLiteral(SNORREL_LIB)});
  // Declared after the engine it refers to, and therefore destroyed before it.
  LiveSnorrelBackend backend(engine);
  ASSERT_TRUE(LiveSnorrelBackend::toolIndexPath());
  // The backend may become available only some time after it is built, so this waits instead of
  // checking once.
  ASSERT_TRUE(corvelle::test::waitUntil([&] { return backend.isAvailable(); }));

  const QString output = QStringLiteral(R"({"facts":[{"content":"likes green tea"}]})");
  QList<ToolCall> ran;
  int chatCalls = 0;
  SnorrelTurnInput input;
  input.offered = {QStringLiteral("memory_list"), QStringLiteral("memory_search"), QStringLiteral("kb_list")};
  input.rendersReply = true;
  input.history = {{QStringLiteral("user"), QStringLiteral("Anything on file for me, friend?")}};
  input.systemPrompt = QStringLiteral("You are Orvik.");
  // The captures live in the lambda and not in the coroutine's frame, so the lambda and the locals
  // it refers to must outlast the call. They do, because the result is awaited within this test.
  input.runTool = [&](ToolCall call) -> QCoro::Task<QString> {
    ran.append(call);
    co_return output;
  };
  ChatTurnCallbacks callbacks;
  callbacks.invoke = [&](ChatTurnMessages) -> QCoro::Task<QString> {
    ++chatCalls;
    co_return QStringLiteral("TOOL: list what you remember about me");
  };

  SnorrelTurn turn(backend);
  const auto result = test::resultOf(turn.run(std::move(input), std::move(callbacks)));
  ASSERT_TRUE(result);
  EXPECT_EQ(chatCalls, 1);  // the gate; the reply is rendered
  ASSERT_EQ(ran.size(), 1);
  EXPECT_EQ(ran.first().toolName, QStringLiteral("memory_list"));
  EXPECT_EQ(ran.first().id, QStringLiteral("snorrel-0"));
  ToolResult expected;
  expected.toolName = QStringLiteral("memory_list");
  expected.result = output;
  EXPECT_EQ(result->reply, ToolRenderer::renderOne(expected).value_or(QStringLiteral("<none>")));
  EXPECT_EQ(result->toolCalls, ran);
}

}  // namespace
}  // namespace corvelle::app
