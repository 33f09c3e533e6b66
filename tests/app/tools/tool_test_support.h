/*
 * Gives the tool tests a common fixture, a factory for fake tools and a way to run a tool by name
 * and wait for its result. The registry, executor and agent switches are shared by the whole
 * process, so they are reset before each test to keep one test's tools out of the next.
 */
#pragma once

#include "common/await_result.h"
#include "common/temp_home.h"
#include "platform/preferences.h"
#include "tools/tool_executor.h"
#include "tools/tool_prefs.h"
#include "tools/tool_registry.h"

#include <QCoroTimer>
#include <QTimer>

#include <gtest/gtest.h>

namespace corvelle::test {

// A fresh home and empty registry, executor and switches for each test.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app::ToolRegistry::instance().resetForTesting();
    app::ToolExecutor::resetForTesting();
    app::AgentToolPrefs::resetForTesting();
  }
  void TearDown() override {
    app::ToolRegistry::instance().resetForTesting();
    app::ToolExecutor::resetForTesting();
  }
  platform::Preferences& prefs() { return platform::Preferences::instance(); }
  // As a member, the home exists before SetUp runs and is removed after TearDown, so both resets
  // happen while it is in place.
  TempHome home;
};

// A tool answering `answer` (or throwing when `error` is set).
inline app::ToolPtr fakeTool(const QString& name, QString answer = QStringLiteral("ok"), bool confirm = false) {
  // The answer lives in the closure, not in the coroutine's frame, so the tool holding the closure
  // must outlive a run.
  auto run = [answer](app::ToolArgs) -> QCoro::Task<QString> { co_return answer; };
  return std::make_shared<app::Tool>(name, QStringLiteral("desc ") + name, app::toolParameters({}), run,
                                     app::ToolCategory::utility, confirm);
}

inline app::ToolResult runTool(const QString& name, app::ToolArgs args = app::ToolArgs::object(),
                               app::ToolConfirmation confirm = {}) {
  // Goes through the executor by name instead of calling the tool directly, so a missing tool can
  // be tried as well.
  auto task = app::ToolExecutor::executeTool(name, std::move(args), std::move(confirm));
  return resultOf(std::move(task));
}

}  // namespace corvelle::test
