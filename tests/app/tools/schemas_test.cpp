/*
 * Pins the JSON that the schema tables give for tool names, and the answers to queries about
 * arguments and descriptions. Lists of names keep their order and repeats, and unknown names drop
 * out without an error. A composed argument is text that the chat model writes, such as an email
 * body, so it is missing from the required names and has its own query. Schemas are compared as
 * dumped text, which makes key order part of the contract.
 */
#include "l10n/localization.h"
#include "tools/tool_prefs.h"
#include "tools/tool_schemas.h"

#include <gtest/gtest.h>

namespace corvelle::test {
namespace {

using app::SnorrelToolSchemas;
using app::ToolArgs;

TEST(ToolSchemasTest, ForToolsSkipsUnknownNamesAndLeavesTheComposedArgumentOut) {
  // Four names go in and three schemas come out: the unknown name leaves no gap, and the repeated
  // kb_list appears again at index 2.
  const auto tools = SnorrelToolSchemas::forTools({"kb_list", "no_such_tool", "write_file", "kb_list"});
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].dump(),
            R"({"name":"kb_list","description":"List the user's knowledge bases","parameters":{"type":"object",)"
            R"("properties":{},"required":[]}})");
  // The text to write is the composed argument, so only path is described and required.
  EXPECT_EQ(tools[1].dump(),
            R"({"name":"write_file","description":"Write content to a file","parameters":{"type":"object",)"
            R"("properties":{"path":{"type":"string","description":"absolute path"}},"required":["path"]}})");
  EXPECT_EQ(tools[2]["name"], "kb_list");
}

TEST(ToolSchemasTest, EnumeratedArgumentsKeepTheirKeyOrder) {
  const auto tools = SnorrelToolSchemas::forTools({"note_get", "set_ringer_mode", "notes_list"});
  ASSERT_EQ(tools.size(), 3u);
  // Here enum comes before description, while in set_ringer_mode below it comes after. Building
  // both in one fixed order would break one of the two.
  EXPECT_EQ(tools[0]["parameters"]["properties"]["part"].dump(),
            R"({"type":"string","enum":["summary","action_items","key_points","transcript"],)"
            R"("description":"which part to read; defaults to summary"})");
  EXPECT_EQ(tools[1]["parameters"]["properties"]["mode"].dump(),
            R"({"type":"string","description":"the ringer mode to set","enum":["normal","vibrate","silent"]})");
  EXPECT_EQ(tools[2]["parameters"]["properties"]["limit"]["type"], "integer");
  // An optional argument such as limit is described but not required, and the required list is
  // still present, only empty.
  EXPECT_TRUE(tools[2]["parameters"]["required"].empty());
}

TEST(ToolSchemasTest, QueriesOverBothTables) {
  EXPECT_EQ(SnorrelToolSchemas::eligibleNames({"grep", "rm_rf", "notify_user", "grep"}),
            QStringList({"grep", "notify_user", "grep"}));

  EXPECT_TRUE(SnorrelToolSchemas::takesNoArguments("clipboard_read"));
  EXPECT_FALSE(SnorrelToolSchemas::takesNoArguments("notify_user"));  // composed by the chat model
  EXPECT_FALSE(SnorrelToolSchemas::takesNoArguments("read_file"));
  // An unknown name answers false, so a caller cannot mistake it for a tool that runs without
  // arguments.
  EXPECT_FALSE(SnorrelToolSchemas::takesNoArguments("no_such_tool"));

  EXPECT_EQ(SnorrelToolSchemas::composedArgFor("send_email"), QString("body"));
  EXPECT_EQ(SnorrelToolSchemas::composedArgFor("wiki_write"), QString("content"));
  EXPECT_EQ(SnorrelToolSchemas::composedArgFor("read_file"), std::nullopt);

  EXPECT_EQ(SnorrelToolSchemas::enforceableRequiredArgs("app_create"), QStringList({"slug", "name", "template"}));
  EXPECT_EQ(SnorrelToolSchemas::enforceableRequiredArgs("find_files"), QStringList({"path"}));
  // Only the recipient is listed, because body is the composed argument of this tool, as checked
  // above.
  EXPECT_EQ(SnorrelToolSchemas::enforceableRequiredArgs("send_email"), QStringList({"to"}));
  EXPECT_EQ(SnorrelToolSchemas::enforceableRequiredArgs("currency_convert"), QStringList({"amount", "from", "to"}));
  EXPECT_TRUE(SnorrelToolSchemas::enforceableRequiredArgs("no_such_tool").isEmpty());

  EXPECT_EQ(SnorrelToolSchemas::descriptionFor("share_text"), QString("Share text to another app"));
  // An unknown name gives no value rather than an empty text, so callers must check before using
  // it.
  EXPECT_EQ(SnorrelToolSchemas::descriptionFor("no_such_tool"), std::nullopt);
}

// The tools page shows translatable copies of the schema descriptions; in English they must
// say exactly what the router model reads.
TEST(ToolSchemasTest, EnglishCatalogueTextsEqualTheSchemaDescriptions) {
  // Catalogue texts are translated, so English has to be in force before they are read. The
  // setting belongs to a shared instance.
  app::Localization::instance().apply(QLocale(QLocale::English));
  // Keeps only the catalogued names that have a schema. That filter is why value() below can be
  // called without a check.
  const QStringList known = SnorrelToolSchemas::eligibleNames(app::tool_catalog::catalogedTools());
  EXPECT_EQ(known.size(), 56) << "every planned tool is on the tools page";
  for (const QString& name : known)
    EXPECT_EQ(app::tool_catalog::toolDescription(name), SnorrelToolSchemas::descriptionFor(name).value())
        << name.toStdString();
}

}  // namespace
}  // namespace corvelle::test
