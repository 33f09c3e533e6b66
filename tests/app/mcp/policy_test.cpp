// Which programs and addresses a server may use, the tool schema handed to models, and the
// cut of long tool output.

#include "common/temp_home.h"
#include "mcp/mcp_connection_policy.h"
#include "mcp/mcp_manager.h"
#include "mcp/mcp_server_config.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace corvelle::app;
using json = nlohmann::ordered_json;

namespace {

// The message of the refusal, or an empty text when the command passes.
QString refusal(const QString& command) {
  // Only the configuration exception is turned into text. Another kind of exception passes through
  // and fails the test, so it cannot be taken for a refusal.
  try {
    resolveStdioCommand(command);
    return {};
  } catch (const MCPConfigurationException& e) {
    return e.message();
  }
}

}  // namespace

TEST(McpPolicy, OnlyTheInstalledAllowedProgramsRun) {
  const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
  if (node.isEmpty()) GTEST_SKIP() << "node is not installed";
  QTemporaryDir dir;
  // A program named like an allowed one but not the installed one.
  const QString impostor = dir.filePath(QStringLiteral("node"));
  ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sh"), impostor));
  // The copy is made executable, so that it is refused for being another program and not for
  // lacking the permission to run.
  QFile::setPermissions(impostor, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  const QString link = dir.filePath(QStringLiteral("npx"));
  // The link has an allowed name but leads to /bin/sh, so checking the name alone would let it
  // through.
  ASSERT_TRUE(QFile::link(QStringLiteral("/bin/sh"), link));
  const QString allowed =
      QStringLiteral("is not in the allowed list: npx, node, python, python3, uvx, uv, docker, deno, bun");

  struct Case {
    QString command;
    QString expected;  // a part of the message; empty: accepted
  };
  // The name is checked first, then the file. Messages quote the last part of the path, with a
  // backslash also counting as a separator, so C:\tools\cmd is reported as "cmd". Names must match
  // exactly: neither NODE nor node.exe passes. missing/node passes by name and fails because there
  // is no such file.
  const Case cases[] = {
      {QStringLiteral("node"), {}},
      {node, {}},
      {QStringLiteral("NODE"), QStringLiteral("Command \"NODE\" ") + allowed},
      {QStringLiteral("node.exe"), QStringLiteral("Command \"node.exe\" ") + allowed},
      {QStringLiteral("sh"), QStringLiteral("Command \"sh\" ") + allowed},
      {QStringLiteral("/bin/bash"), QStringLiteral("Command \"bash\" ") + allowed},
      {QStringLiteral("C:\\tools\\cmd"), QStringLiteral("Command \"cmd\" ") + allowed},
      {QString(), QStringLiteral("Command \"\" ") + allowed},
      {impostor, QStringLiteral("is not the installed node program")},
      {link, QStringLiteral("is not the installed npx program")},
      {dir.filePath(QStringLiteral("missing/node")), QStringLiteral("was not found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.toStdString());
    const QString got = refusal(c.command);
    if (c.expected.isEmpty()) {
      EXPECT_TRUE(got.isEmpty()) << got.toStdString();
    } else {
      EXPECT_TRUE(got.contains(c.expected)) << got.toStdString();
    }
  }
  // What runs is the full path of the installed program.
  EXPECT_EQ(QFileInfo(resolveStdioCommand(QStringLiteral("node"))).canonicalFilePath(),
            QFileInfo(node).canonicalFilePath());
}

TEST(McpPolicy, ServerAddresses) {
  struct Case {
    QString url;
    QString result;  // the address used, or the refusal's message
    bool ok;
  };
  const Case cases[] = {
      {QStringLiteral("https://example.com/mcp"), QStringLiteral("https://example.com/mcp"), true},
      {QStringLiteral("  http://127.0.0.1:3000/mcp "), QStringLiteral("http://127.0.0.1:3000/mcp"), true},
      {QStringLiteral("localhost:3000"), QStringLiteral("http://localhost:3000"), true},
      {QStringLiteral("my-host.lan/sse"), QStringLiteral("http://my-host.lan/sse"), true},
      {QStringLiteral("server"), QStringLiteral("http://server"), true},
      {QStringLiteral("   "), QStringLiteral("URL is empty for server \"S\""), false},
      {QStringLiteral("ftp://host/x"),
       QStringLiteral("Invalid URL for server \"S\": ftp://host/x. URL must start with http:// or https://"), false},
      {QStringLiteral("https://example.com./mcp"),
       QStringLiteral("Invalid URL for server \"S\": \"https://example.com./mcp\". Host \"example.com.\" appears to be "
                      "incomplete (ends with a dot)."),
       false},
      {QStringLiteral("http:///mcp"), QStringLiteral("Invalid URL for server \"S\": http:///mcp. No valid host found."),
       false},
      // A token in the query never reaches the message (shown and logged).
      {QStringLiteral("ftp://user:pw@host/x?token=s3cret#f"),
       QStringLiteral("Invalid URL for server \"S\": ftp://host/x. URL must start with http:// or https://"), false},
      {QStringLiteral("https://example.com./mcp?key=s3cret"),
       QStringLiteral("Invalid URL for server \"S\": \"https://example.com./mcp\". Host \"example.com.\" appears to be "
                      "incomplete (ends with a dot)."),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.toStdString());
    try {
      const QString got = validateServerUrl(c.url, QStringLiteral("S"));
      // Both branches check ok, so an address accepted by mistake fails just like one refused by
      // mistake.
      EXPECT_TRUE(c.ok) << got.toStdString();
      EXPECT_EQ(got, c.result);
    } catch (const MCPConfigurationException& e) {
      EXPECT_FALSE(c.ok);
      EXPECT_EQ(e.message(), c.result);
      EXPECT_EQ(e.toString(), QStringLiteral("MCPConfigurationException: ") + c.result);
    }
  }
}

TEST(McpPolicy, SchemaConversionKeepsPropertiesAndRequiredOnly) {
  // The shape returned when there is nothing to take over: for null, for a value that is not an
  // object, and for an object without properties.
  const json empty = {{"type", "object"}, {"properties", json::object()}, {"required", json::array()}};
  EXPECT_EQ(MCPManager::convertSchema(json()), empty);
  EXPECT_EQ(MCPManager::convertSchema(json::array({1})), empty);
  EXPECT_EQ(MCPManager::convertSchema(json{{"type", "object"}, {"$schema", "x"}}), empty);
  const json full = json::parse(
      R"({"$schema":"x","required":["a"],"type":"object","properties":{"a":{"type":"string"}},"additionalProperties":false})");
  const json converted = MCPManager::convertSchema(full);
  // Compared as text because ordered_json keeps the order of insertion. The result puts type,
  // properties and required in this order although the input begins with required, and the other
  // two keys are gone.
  EXPECT_EQ(converted.dump(), R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"]})");
}

TEST(McpPolicy, LongToolOutputIsCut) {
  // The note comes on top of the limit, so a cut text is longer than 8000 characters in total.
  const QString note = QStringLiteral("\n\n...[truncated: response exceeded 8000 characters]");
  auto textOf = [](std::initializer_list<std::pair<const char*, QString>> items) {
    McpCallResult r;
    for (const auto& [type, text] : items) r.content << McpContentItem{QString::fromLatin1(type), text};
    return MCPManager::resultText(r);
  };
  // Exactly 8000 characters pass untouched; the next line goes one over and gets the note.
  EXPECT_EQ(textOf({{"text", QString(8000, 'a')}}).size(), 8000);
  EXPECT_EQ(textOf({{"text", QString(8001, 'a')}}), QString(8000, 'a') + note);
  // Items are joined; once past the limit, later items are dropped.
  EXPECT_EQ(textOf({{"text", QString(5000, 'a')}, {"image", {}}, {"text", QString(5000, 'b')}, {"text", "c"}}),
            QString(5000, 'a') + QString(3000, 'b') + note);
  // An image adds nothing, not even a separator. That is why 5000 a's are followed directly by
  // 3000 b's above, which makes up the 8000.
  EXPECT_EQ(textOf({{"image", {}}}), QString());
  // A character outside the basic plane is never split in half.
  const QString cut = textOf({{"text", QString(7999, 'a') + QStringLiteral("😀") + "tail"}});
  // The emoji takes two UTF-16 units, at positions 7999 and 8000 counted from zero. A cut after
  // 8000 units would keep the first half, so the text ends after 7999.
  EXPECT_EQ(cut, QString(7999, 'a') + note);
}

TEST(McpPolicy, CustomIdsNeverCollide) {
  corvelle::test::TempHome home;
  MCPManager manager;
  EXPECT_EQ(manager.uniqueCustomId(QStringLiteral("My Server")), QStringLiteral("custom-my-server"));
  MCPServerConfig c;
  // Asking for an id does not reserve it: this call gets the same one as the call above. An id
  // counts as taken once its server is in the list.
  c.id = manager.uniqueCustomId(QStringLiteral("My Server"));
  c.name = QStringLiteral("My Server");
  c.transportType = MCPTransportType::http;
  c.url = QStringLiteral("http://127.0.0.1:1/mcp");
  // The adding must be finished before the next question, or the list would not yet hold the id
  // that has to be avoided.
  corvelle::test::runTask(manager.addServer(c));
  EXPECT_EQ(manager.uniqueCustomId(QStringLiteral("my server")), QStringLiteral("custom-my-server-2"));
}
