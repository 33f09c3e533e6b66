/*
 * Checks chatToMarkdown, which turns a list of stored chats, given as JSON strings, into one
 * Markdown text. The first test compares the whole output for complete, sparse and unreadable
 * chats, so even a changed blank line or separator makes it fail. The second covers choosing a
 * chat by uuid and what is left out when a field or message has the wrong type.
 */
#include "export/markdown_export.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvelle::app {
namespace {

QString entry(const nlohmann::ordered_json& j) { return QString::fromStdString(j.dump()); }

TEST(MarkdownExport, WholeDocumentText) {
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  messages.push_back({{"role", "system"}, {"content", "Be brief."}});
  messages.push_back({{"role", "user"}, {"content", "Hi"}, {"metadata", {{"thinking", "ignored"}}}});
  messages.push_back({{"role", "assistant"}, {"content", "Hello!"}, {"metadata", {{"thinking", "Greet back."}}}});
  // An empty thinking text adds no thinking block, so only the answer appears.
  messages.push_back({{"role", "assistant"}, {"content", "Again"}, {"metadata", {{"thinking", ""}}}});
  messages.push_back({{"role", "user"}, {"type", "image"}, {"size", "3"}, {"content", "AAA="}});
  // A tool message is printed under the Assistant heading, while the audio message after it leaves
  // no trace in the output.
  messages.push_back({{"role", "tool"}, {"content", "result"}});
  messages.push_back({{"role", "user"}, {"type", "audio"}, {"content", "x"}});
  // The message list may be JSON text inside the entry, as here, or a real array, as in the next
  // chat.
  const QString first = entry({{"uuid", "a"},
                               {"title", "First"},
                               {"model", "m1"},
                               {"timestamp", "2026-03-07T16:05:09"},
                               {"messages", messages.dump()}});
  const QString second = entry({{"uuid", "b"}, {"messages", nlohmann::ordered_json::array()}});
  const QString broken = QStringLiteral("{not json");
  // An empty title is kept as an empty heading, whereas a missing one becomes "Untitled Chat". A
  // date that cannot be parsed drops only the Created line.
  const QString third = entry({{"uuid", "c"}, {"title", ""}, {"timestamp", "not a date"}, {"messages", nullptr}});

  const QString expected = QStringLiteral(
      "# First\n"
      "Model: m1\n"
      "Created: 3/7/2026, 4:05:09 PM\n"
      "Exported from: Corvelle\n\n"
      "### System\nBe brief.\n\n"
      "### User\nHi\n\n"
      "### Assistant\nThinking Process:\n\nGreet back.\n\n</think>\n\nHello!\n\n"
      "### Assistant\nAgain\n\n"
      "### Image: Image\n\n"
      "### Assistant\nresult\n\n"
      "\n---\n\n"
      "# Untitled Chat\n"
      "Exported from: Corvelle\n\n"
      "*No messages in this chat*\n\n"
      "\n---\n\n"
      "# \n"
      "Exported from: Corvelle\n\n"
      "*No messages in this chat*\n\n");
  EXPECT_EQ(chatToMarkdown({first, broken, second, third}), expected);
}

TEST(MarkdownExport, SelectionAndFailures) {
  const QString a = entry({{"uuid", "a"}, {"title", "A"}, {"messages", "[]"}});
  EXPECT_EQ(chatToMarkdown({}), QString());
  EXPECT_EQ(chatToMarkdown({a}, QStringLiteral("zzz")), QString());
  // The unreadable neighbour does not stop the chosen chat from being exported.
  EXPECT_TRUE(chatToMarkdown({a, QStringLiteral("[")}, QStringLiteral("a")).startsWith(QStringLiteral("# A\n")));
  // A model that is not text leaves the chat out; a bad message ends its section there.
  const QString badModel = entry({{"uuid", "m"}, {"title", "M"}, {"model", 3}});
  EXPECT_EQ(chatToMarkdown({badModel}), QString());
  // The number 5 is not a message object, so "one" is written and "two" after it is not.
  nlohmann::ordered_json messages = {{{"role", "user"}, {"content", "one"}}, 5, {{"role", "user"}, {"content", "two"}}};
  const QString partial = entry({{"uuid", "p"}, {"title", "P"}, {"messages", messages}});
  EXPECT_EQ(chatToMarkdown({partial}), QStringLiteral("# P\nExported from: Corvelle\n\n### User\none\n\n"));
  // A time with a zone designator is shown in UTC.
  const QString zoned = entry({{"uuid", "z"}, {"title", "Z"}, {"timestamp", "2026-03-07T16:05:09+02:00"}});
  // 16:05:09 at +02:00 is 14:05:09 in UTC, hence 2:05:09 PM.
  EXPECT_TRUE(chatToMarkdown({zoned}).contains(QStringLiteral("Created: 3/7/2026, 2:05:09 PM\n")));
}

}  // namespace
}  // namespace corvelle::app
