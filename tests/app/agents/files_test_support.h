#pragma once

#include "agents/tools/fs_scope.h"
#include "agents/tools/fs_search_tools.h"
#include "agents/tools/fs_tools.h"
#include "common/await_result.h"
#include "common/temp_home.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace corvelle::test {

// A granted folder "root" and a folder "outside" next to it, both in a fresh home.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QDir(home.path()).mkpath("root");
    QDir(home.path()).mkpath("outside");
    root = QDir(home.file("root")).canonicalPath();
    outside = QDir(home.file("outside")).canonicalPath();
  }

  app::FsScope scope() const { return app::FsScope({root}); }

  static void write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(path.section('/', 0, -2));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  static QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

  // Runs one tool to its end; the JSON it answers.
  static nlohmann::ordered_json run(const app::AgentToolHandler& handler, const app::ToolArgs& args) {
    return nlohmann::ordered_json::parse(resultOf(handler(args)).toStdString());
  }
  // The error text a tool call fails with; empty when it succeeded.
  static QString failure(const app::AgentToolHandler& handler, const app::ToolArgs& args) {
    try {
      resultOf(handler(args));
    } catch (const app::AgentToolError& e) {
      return e.message();
    }
    return {};
  }
  app::AgentToolHandler tool(const QString& name) const {
    auto h = app::FsTools::handler(name, scope());
    return h ? h : app::FsSearchTools::handler(name, scope());
  }

  TempHome home;
  QString root;
  QString outside;
};

inline std::string s(const QString& text) { return text.toStdString(); }

}  // namespace corvelle::test
