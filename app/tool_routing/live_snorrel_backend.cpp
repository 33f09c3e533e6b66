/*
 * Passes planner calls on to the router engine and keeps one process-wide tool index path for its
 * binds. bind() reads only the cached path, so until toolIndexPath() has run, the engine is bound
 * without an index.
 */
#include "tool_routing/live_snorrel_backend.h"

#include "platform/app_paths.h"

#include <QDir>

#include <atomic>
#include <mutex>

namespace corvelle::app {

namespace {

std::once_flag g_pathOnce;
std::optional<QString> g_path;
std::atomic<bool> g_pathKnown{false};

}  // namespace

std::optional<QString> LiveSnorrelBackend::toolIndexPath() {
  std::call_once(g_pathOnce, [] {
    const QString folder = platform::AppPaths::dataDir();
    if (!folder.isEmpty() && QDir(folder).exists())
      g_path = QDir(folder).filePath(QStringLiteral("snorrel_tool_index.bin"));
    // Set after g_path is written, so a reader that sees true can read g_path without a lock.
    g_pathKnown.store(true);
  });
  return g_path;
}

std::optional<QString> LiveSnorrelBackend::cachedToolIndexPath() { return g_pathKnown.load() ? g_path : std::nullopt; }

bool LiveSnorrelBackend::isAvailable() { return _engine.isAvailable(); }

void LiveSnorrelBackend::bind(QString facts, nlohmann::ordered_json tools,
                              std::function<void(std::optional<QString> error)> done) {
  _engine.init(std::move(facts), cachedToolIndexPath(), tools, std::move(done));
}

void LiveSnorrelBackend::complete(
    QString query, std::function<void(std::optional<SnorrelResponse> response, std::optional<QString> error)> done) {
  _engine.complete(std::move(query), std::move(done));
}

void LiveSnorrelBackend::reset(std::function<void()> done) {
  // The engine's error is dropped here: done runs whether or not the reset failed.
  _engine.reset([done = std::move(done)](const std::optional<QString>&) { done(); });
}

}  // namespace corvelle::app
