#include "tool_test_support.h"

#include "tools/builtin/mem0.h"
#include "tools/tools_init.h"

#include <QFile>

namespace corvelle::test {
namespace {

using app::ToolRegistry;

class InitTest : public ToolTest {
 protected:
  void TearDown() override {
    app::setMcpStarter({});
    ToolTest::TearDown();
  }
};

QString categoryName(app::ToolCategory c) {
  return app::toolCategoryText(c).mid(QStringLiteral("ToolCategory.").size());
}

TEST_F(InitTest, BuiltInListMatchesTheGoldenText) {
  QFile file(QStringLiteral(TOOLS_GOLDEN_DIR "/builtin_tools.json"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const auto golden = nlohmann::ordered_json::parse(file.readAll().toStdString());
  const auto tools = app::builtinTools();
  ASSERT_EQ(tools.size(), golden.size());
  for (qsizetype i = 0; i < tools.size(); ++i) {
    const auto& expected = golden[size_t(i)];
    const auto& tool = *tools[i];
    SCOPED_TRACE(tool.name.toStdString());
    EXPECT_EQ(tool.name.toStdString(), expected["name"].get<std::string>());
    EXPECT_EQ(categoryName(tool.category).toStdString(), expected["category"].get<std::string>());
    EXPECT_EQ(tool.requiresConfirmation, expected["requiresConfirmation"].get<bool>());
    EXPECT_EQ(tool.requiresNetwork, expected["requiresNetwork"].get<bool>());
    EXPECT_EQ(tool.iconOrDefault().toStdString(), expected["icon"].get<std::string>());
    EXPECT_EQ(tool.toOllamaFormat().dump(), expected["ollama"].dump());
  }
}

TEST_F(InitTest, FirstRunRegistersFifteenAndKeepsMemoryOffWithoutAKey) {
  bool mcpStarted = false;
  app::setMcpStarter([&mcpStarted]() -> QCoro::Task<> {
    mcpStarted = true;
    throw std::runtime_error("server down");
    co_return;
  });
  finish(app::initializeTools());
  auto& reg = ToolRegistry::instance();
  EXPECT_TRUE(mcpStarted);
  EXPECT_EQ(reg.getAllTools().size(), 15);
  EXPECT_EQ(reg.enabledToolCount(), 11);
  EXPECT_FALSE(reg.isToolEnabled("mem0_add_memory"));
  EXPECT_EQ(prefs().getStringList("enabled_tools")->size(), 11);
  // A memory tool called anyway answers with its configuration message.
  const auto r = runTool("mem0_list_memories");
  EXPECT_FALSE(r.success);
}

TEST_F(InitTest, FirstRunWithAKeyEnablesAllFifteen) {
  finish(app::Mem0Config::setApiKey("k"));
  finish(app::initializeTools());
  EXPECT_EQ(ToolRegistry::instance().enabledToolCount(), 15);
  EXPECT_EQ(prefs().getStringList("enabled_tools").value(),
            QStringList({"calculator", "advanced_calculator", "get_current_datetime", "calculate_date", "web_search",
                         "wikipedia_search", "get_weather", "get_weather_forecast", "get_air_quality",
                         "currency_convert", "convert_units", "mem0_add_memory", "mem0_search_memory",
                         "mem0_list_memories", "mem0_delete_memory"}));
}

}  // namespace
}  // namespace corvelle::test
