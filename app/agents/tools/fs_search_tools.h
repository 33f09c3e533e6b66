#pragma once

// The richer file tools: find_files and grep search a granted tree (each walked file judged
// as a read, so denied names are never opened), edit_file and apply_patch replace passages
// (apply_patch all or nothing), download_file saves a web resource into a granted folder
// through a temporary file that is renamed only when the body arrived.

#include "agents/tools/agent_tool_handler.h"
#include "agents/tools/fs_scope.h"

#include <QCoroTask>
#include <QString>

#include <chrono>

namespace corvelle::app {

class FsSearchTools {
 public:
  // Walk limit and the files grep reads at most (larger ones are skipped).
  static constexpr int kWalkLimit = 5000;
  static constexpr qint64 kMaxSearchedFileBytes = 8 * 1024 * 1024;
  // Characters of matched lines grep gathers before it stops looking.
  static constexpr qint64 kMaxGrepGatheredChars = 1024 * 1024;
  // edit_file and apply_patch read at most this much.
  static constexpr qint64 kMaxEditedFileBytes = 16 * 1024 * 1024;
  // A download gets this long in all, redirects included.
  static constexpr std::chrono::minutes kDownloadTimeLimit{10};

  static QCoro::Task<QString> findFiles(FsScope scope, ToolArgs args);
  static QCoro::Task<QString> grep(FsScope scope, ToolArgs args);
  static QCoro::Task<QString> editFile(FsScope scope, ToolArgs args);
  static QCoro::Task<QString> applyPatch(FsScope scope, ToolArgs args);
  static QCoro::Task<QString> downloadFile(FsScope scope, ToolArgs args);

  static AgentToolHandler handler(const QString& toolName, const FsScope& scope);
};

}  // namespace corvelle::app
