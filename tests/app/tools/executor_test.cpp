/*
 * Drives tool calls through the executor under a clock the tests set by hand, so that the spacing
 * and hourly limits can be checked to the millisecond without waiting. Each test registers fake or
 * lambda-backed tools in the shared registry, calls them by name through runTool and compares the
 * returned result or error text. The admission window and the statistics carry over from one call
 * to the next, so within a test the order of the calls is part of what is checked.
 */
#include "tool_test_support.h"

#include "tools/tool_http.h"

#include <QCoroSignal>

namespace corvelle::test {
namespace {

using app::ToolExecutor;
using app::ToolRegistry;

class ExecutorTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    clock = QDateTime(QDate(2026, 12, 15), QTime(10, 0));
    // The lambda reads the member on every call, so a test moves time just by assigning clock. It
    // captures this, so it must not be asked for the time once the fixture is gone.
    ToolExecutor::setClockForTesting([this] { return clock; });
  }
  QDateTime clock;
};

TEST_F(ExecutorTest, GateTable) {
  auto& reg = ToolRegistry::instance();
  reg.registerTool(fakeTool("plain"));
  reg.registerTool(fakeTool("off"));
  reg.registerTool(fakeTool("asks", "asked", true));
  finish(reg.setToolEnabled("off", false));

  int asked = 0;
  auto yes = [&asked](QString, app::ToolArgs) -> QCoro::Task<bool> {
    ++asked;
    co_return true;
  };
  auto no = [&asked](QString, app::ToolArgs) -> QCoro::Task<bool> {
    ++asked;
    co_return false;
  };

  // Rows share one executor state and cannot be reordered. "plain" runs at 0 ms, is refused at 200
  // ms with 500 - 200 = 300 ms left, and runs at 500 ms, so the refusal did not restart the
  // spacing. The three "asks" rows then happen at the same instant: a declined call takes a place
  // in the hour but does not start the spacing, or the next row would be refused as too quick.
  struct Case {
    const char* what;
    QString tool;
    app::ToolConfirmation confirm;
    int advanceMs;
    bool success;
    QString text;  // result, or error
    int asks;
    int window;  // admitted calls in the hour after the call
  } cases[] = {
      {"unknown name lists enabled tools",
       "nope",
       {},
       0,
       false,
       "Tool \"nope\" not found. The model may have hallucinated this tool. Available tools: plain, asks",
       0,
       0},
      {"disabled",
       "off",
       {},
       0,
       false,
       "Tool \"off\" is currently disabled. Enable it in Settings > Tools to use it.",
       0,
       0},
      {"runs", "plain", {}, 0, true, "ok", 0, 1},
      {"200 ms later is too soon",
       "plain",
       {},
       200,
       false,
       "Tool \"plain\" was called too quickly. Please wait 300ms before using this tool again. This prevents "
       "overwhelming external services.",
       0,
       1},
      {"500 ms later runs", "plain", {}, 300, true, "ok", 0, 2},
      {"confirm declined still used its place", "asks", no, 0, false, "User cancelled tool execution: asks", 1, 3},
      {"no callback counts as no", "asks", {}, 0, false, "User cancelled tool execution: asks", 0, 4},
      {"confirm accepted", "asks", yes, 0, true, "asked", 1, 5},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Zeroed for each row because both callbacks add to the same counter.
    asked = 0;
    clock = clock.addMSecs(c.advanceMs);
    const auto r = runTool(c.tool, app::ToolArgs::object(), c.confirm);
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(c.success ? r.result : r.error.value_or(""), c.text);
    EXPECT_EQ(asked, c.asks);
    EXPECT_EQ(ToolExecutor::admittedInWindowForTesting(), c.window);
  }

  // A tool that needs the network asks too.
  auto networked = std::make_shared<app::Tool>(*fakeTool("net"));
  // Set on a copy before it is registered. Nothing else about the fake asks for confirmation, so
  // the question must come from this flag.
  networked->requiresNetwork = true;
  reg.registerTool(networked);
  asked = 0;
  EXPECT_FALSE(runTool("net", app::ToolArgs::object(), no).success);
  EXPECT_EQ(asked, 1);

  // Always allowed: no question asked.
  prefs().setBool("tool_always_allow_asks", true);
  asked = 0;
  // "asks" last ran at 500 ms, so one more second clears the spacing. Passing the callback that
  // says no shows that the stored preference decides.
  clock = clock.addSecs(1);
  EXPECT_TRUE(runTool("asks", app::ToolArgs::object(), no).success);
  EXPECT_EQ(asked, 0);

  // Only completed runs count: "plain" at 0 and 500 ms, "asks" once accepted and once always
  // allowed. Declined calls were admitted to the window but are left out here.
  const auto stats = ToolExecutor::getStatistics();
  EXPECT_EQ(stats["total_executions"], 4);  // "net" was declined
  EXPECT_EQ(stats["tools_executed"], 2);
  EXPECT_EQ(QString::fromStdString(stats["executions_by_tool"].dump()), R"({"plain":2,"asks":2})");
  EXPECT_EQ(stats["last_execution_times"]["plain"], "2026-12-15T10:00:00.500");

  finish(ToolExecutor::clearAllAlwaysAllow());
  EXPECT_FALSE(prefs().containsKey("tool_always_allow_asks"));
}

TEST_F(ExecutorTest, HourlyCapCountsAdmittedCallsOnly) {
  auto& reg = ToolRegistry::instance();
  reg.registerTool(fakeTool("t"));
  const QDateTime start = clock;
  // One second between calls stays clear of the 500 ms spacing, so only the hourly cap can refuse
  // a call later.
  for (int i = 0; i < 100; ++i) {
    clock = start.addSecs(i);
    ASSERT_TRUE(runTool("t").success) << i;
  }
  const QString capped =
      "Hourly tool usage limit reached (100 calls). This limit prevents excessive API usage. Please wait an hour and "
      "try again.";
  clock = start.addSecs(200);
  EXPECT_EQ(runTool("t").error.value_or(""), capped);
  clock = start.addSecs(201);
  EXPECT_EQ(runTool("t").error.value_or(""), capped);
  EXPECT_EQ(ToolExecutor::admittedInWindowForTesting(), 100);
  // An hour after the first call one place frees up; the refusals did not push it back.
  clock = start.addSecs(3600).addMSecs(1);
  // The call made at 0 s is now older than an hour. That leaves 99 in the window, and this call
  // makes it 100 again.
  EXPECT_TRUE(runTool("t").success);
  // 599 ms after the last run the spacing is met, but the next oldest call was made at 1 s and
  // stays in the window until 3601 s, so the cap still holds.
  clock = start.addSecs(3600).addMSecs(600);
  EXPECT_EQ(runTool("t").error.value_or(""), capped);
}

TEST_F(ExecutorTest, TimeOutCancelsTheTool) {
  ToolExecutor::setTimeLimitForTesting(std::chrono::milliseconds(100));
  bool cancelled = false;
  auto hang = [&cancelled](app::ToolArgs) -> QCoro::Task<QString> {
    auto token = app::ToolCancelToken::current();
    EXPECT_TRUE(token);
    auto signal = &app::ToolCancelToken::cancelled;
    auto wait = qCoro(token.get(), signal);
    // Without cancellation this tool would never finish, so passing this point proves that the
    // executor signalled the token.
    co_await std::move(wait);
    cancelled = true;
    throw app::ToolError::general("stopped");
  };
  ToolRegistry::instance().registerTool(
      std::make_shared<app::Tool>("slow", "d", app::toolParameters({}), hang, app::ToolCategory::utility));
  const auto r = runTool("slow");
  // The 100 ms limit reads as "0 seconds" because the message gives whole seconds.
  EXPECT_EQ(r.error.value_or(""),
            "Tool \"slow\" timed out after 0 seconds. This may be due to slow network connection or the tool is taking "
            "too long to respond. Try again or check your internet connection.");
  // The timeout result can arrive before the tool's coroutine has resumed, so the flag is waited
  // for. The wait also lets the coroutine write to this local while it still exists.
  EXPECT_TRUE(waitUntil([&] { return cancelled; }, 15000));
  EXPECT_EQ(ToolExecutor::getStatistics()["total_executions"], 0);
}

TEST_F(ExecutorTest, ToolFailuresAreWordedByKind) {
  struct Case {
    app::ToolError error;
    QString expected;
  } cases[] = {
      {app::ToolError::argument("City cannot be empty"),
       "Tool \"t\" encountered an error: Invalid argument(s): City cannot be empty. This may be a temporary issue, "
       "please try again."},
      {app::ToolError::general("boom"),
       "Tool \"t\" encountered an error: Exception: boom. This may be a temporary issue, please try again."},
      {app::ToolError::format("bad json"),
       "Invalid data format received from \"t\". The tool may have returned unexpected data. Error: bad json"},
      {app::ToolError::timeout("slow"),
       "Tool \"t\" took too long to respond. Check your internet connection or try again later."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.expected.toStdString());
    // Every row calls the same tool name in quick succession, so the state of the previous row is
    // dropped first; otherwise the spacing could refuse the call before the tool throws.
    ToolExecutor::resetForTesting();
    auto error = c.error;
    auto fail = [error](app::ToolArgs) -> QCoro::Task<QString> {
      throw error;
      // Never reached, but the keyword makes the lambda a coroutine, so the exception travels in
      // the task instead of leaving the call itself.
      co_return QString();
    };
    ToolRegistry::instance().registerTool(
        std::make_shared<app::Tool>("t", "d", app::toolParameters({}), fail, app::ToolCategory::utility));
    const auto r = runTool("t", {{"x", 1}});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.result, "");
    EXPECT_EQ(r.error.value_or(""), c.expected);
    EXPECT_EQ(r.arguments["x"], 1);
  }
}

}  // namespace
}  // namespace corvelle::test
