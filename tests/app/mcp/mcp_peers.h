/*
 * Finds node and the installed server scripts, and runs one of them as a child process that a test
 * reaches over loopback HTTP. The script paths build on mcpPeersDir, and REQUIRE_MCP_PEERS checks
 * them before a test goes further, so it belongs ahead of an HttpPeer. HttpPeer picks a port,
 * passes it to the child in the environment and polls it until a connection succeeds. Its ready
 * flag records that outcome, and url() is of use once it is true.
 */
#pragma once

// The reference MCP servers that scripts/install_mcp_peers puts into the dependency cache,
// run with node.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>

namespace corvelle::test {

// An empty variable counts as unset. With CORVELLE_DEPS_DIR unset and XDG_CACHE_HOME=/tmp/c the
// result is /tmp/c/corvelle/deps/mcp-peers/node_modules.
inline QString mcpPeersDir() {
  QString deps = qEnvironmentVariable("CORVELLE_DEPS_DIR");
  if (deps.isEmpty()) {
    QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
    if (cache.isEmpty()) cache = QDir::homePath() + QStringLiteral("/.cache");
    deps = cache + QStringLiteral("/corvelle/deps");
  }
  return deps + QStringLiteral("/mcp-peers/node_modules");
}

inline QString nodeProgram() { return QStandardPaths::findExecutable(QStringLiteral("node")); }

inline QString everythingServer() {
  return mcpPeersDir() + QStringLiteral("/@modelcontextprotocol/server-everything/dist/index.js");
}
inline QString filesystemServer() {
  return mcpPeersDir() + QStringLiteral("/@modelcontextprotocol/server-filesystem/dist/index.js");
}

// Skips when node is missing; fails when node is there but the servers are not installed.
#define REQUIRE_MCP_PEERS()                                                                             \
  do {                                                                                                  \
    if (::corvelle::test::nodeProgram().isEmpty())                                                      \
      GTEST_SKIP() << "node is not installed: the reference MCP servers cannot run (scripts/bootstrap " \
                      "installs nodejs)";                                                               \
    ASSERT_TRUE(QFile::exists(::corvelle::test::everythingServer()))                                    \
        << "the reference MCP servers are missing in " << ::corvelle::test::mcpPeersDir().toStdString() \
        << " (scripts/install_mcp_peers installs them)";                                                \
  } while (0)

// Listening on port 0 lets the system choose a port. The probe closes on return, which leaves the
// number for the server to bind; 0 means that listening failed.
inline quint16 freeLoopbackPort() {
  QTcpServer probe;
  if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
  return probe.serverPort();
}

// The everything server over HTTP ("sse" or "streamableHttp") on a free loopback port;
// ended with the object.
class HttpPeer {
 public:
  explicit HttpPeer(const QString& mode) {
    port = freeLoopbackPort();
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PORT"), QString::number(port));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(nodeProgram(), {everythingServer(), mode});
    process.waitForStarted(10000);
    // Up to 200 tries of at most 100 ms, each followed by a 50 ms pause, bound the wait to about
    // 30 seconds.
    for (int i = 0; i < 200; ++i) {
      QTcpSocket socket;
      socket.connectToHost(QHostAddress::LocalHost, port);
      if (socket.waitForConnected(100)) {
        ready = true;
        break;
      }
      // A child that has exited cannot open the port any more, so polling ends early with ready
      // still false.
      if (process.state() != QProcess::Running) break;
      QThread::msleep(50);
    }
  }
  ~HttpPeer() { stop(); }
  void stop() {
    // Lets a test call stop() itself and the destructor call it again.
    if (process.state() == QProcess::NotRunning) return;
    process.kill();
    process.waitForFinished(5000);
  }
  QString url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path); }

  QProcess process;
  quint16 port = 0;
  bool ready = false;
};

}  // namespace corvelle::test
