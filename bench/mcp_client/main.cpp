// Prints the time of 1,000 tools/call round trips of the reference server's echo tool over
// stdio through our MCP client and through the official TypeScript SDK client (in node),
// each against its own copy of the server, best of three rounds. The last line is
// "ratio=<ours over the reference client>" (below 1 means ours is quicker).

#include "mcp/mcp_client.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <cstdio>

using namespace corvelle::app;
using json = nlohmann::ordered_json;

namespace {

constexpr int kCalls = 1000;
constexpr int kRounds = 3;

QString modulesDir() {
  QString deps = qEnvironmentVariable("CORVELLE_DEPS_DIR");
  if (deps.isEmpty()) {
    QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
    if (cache.isEmpty()) cache = QDir::homePath() + QStringLiteral("/.cache");
    deps = cache + QStringLiteral("/corvelle/deps");
  }
  return deps + QStringLiteral("/mcp-peers/node_modules");
}

template <typename T>
T run(QCoro::Task<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  auto wrap = [](QCoro::Task<T> t, std::optional<T>& o, std::exception_ptr& e) -> QCoro::Task<> {
    try {
      o = co_await std::move(t);
    } catch (...) {
      e = std::current_exception();
    }
  };
  auto running = wrap(std::move(task), out, error);
  // Sleeps until something happens, as the app's own event loop does: a busy loop would take
  // the processor from the server it waits for.
  while (!out && !error) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

QCoro::Task<double> ourRound(std::shared_ptr<McpClient> client) {
  QElapsedTimer timer;
  timer.start();
  for (int i = 0; i < kCalls; ++i) {
    const std::string message = "message " + std::to_string(i);
    auto call = client->callTool(QStringLiteral("echo"), json{{"message", message}});
    const McpCallResult r = co_await std::move(call);
    if (r.content.isEmpty() || r.content[0].text != QString::fromStdString("Echo: " + message)) {
      throw std::runtime_error("wrong answer at " + std::to_string(i));
    }
  }
  co_return timer.nsecsElapsed() / 1e6;
}

double referenceRound(const QString& node, const QString& server) {
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p.start(node, {QStringLiteral(CORVELLE_BENCH_DIR "/sdk_client.mjs"), modulesDir(), server, QString::number(kCalls)});
  if (!p.waitForFinished(300000) || p.exitCode() != 0) throw std::runtime_error("the reference client failed");
  const QString out = QString::fromUtf8(p.readAllStandardOutput());
  const qsizetype at = out.indexOf(QStringLiteral("elapsed_ms="));
  if (at < 0) throw std::runtime_error("the reference client printed no time");
  return out.mid(at + 11).trimmed().toDouble();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
  const QString server = modulesDir() + QStringLiteral("/@modelcontextprotocol/server-everything/dist/index.js");
  if (node.isEmpty() || !QFile::exists(server)) {
    std::fprintf(stderr, "bench_mcp_client: node or the reference servers are missing (scripts/bootstrap)\n");
    return 1;
  }
  try {
    McpTransportSpec spec;
    spec.type = MCPTransportType::stdio;
    spec.program = node;
    spec.arguments = {server, QStringLiteral("stdio")};
    auto client = run(McpClient::connect(spec));
    for (int i = 0; i < 20; ++i) {
      run(client->callTool(QStringLiteral("echo"), json{{"message", "warm"}}));
    }
    double ours = 1e300;
    double reference = 1e300;
    for (int round = 0; round < kRounds; ++round) {
      ours = std::min(ours, run(ourRound(client)));
      reference = std::min(reference, referenceRound(node, server));
    }
    client->disconnect();
    std::printf("calls=%d rounds=%d (best of)\n", kCalls, kRounds);
    std::printf("ours_ms=%.1f per_call_us=%.1f\n", ours, ours * 1000.0 / kCalls);
    std::printf("reference_sdk_ms=%.1f per_call_us=%.1f\n", reference, reference * 1000.0 / kCalls);
    std::printf("ratio=%.3f\n", ours / reference);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_mcp_client: %s\n", e.what());
    return 1;
  }
  return 0;
}
