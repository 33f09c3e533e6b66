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
#include <optional>

namespace corvelle::app {

class FsSearchTools {
 public:
  // Walk limit and the files grep reads at most (larger ones are skipped).
  static constexpr int kWalkLimit = 5000;
  static constexpr qint64 kMaxSearchedFileBytes = 8 * 1024 * 1024;
  // The most results one search answers, and the bytes grep reads in all in one call.
  static constexpr qint64 kMaxSearchResults = 1000;
  static constexpr qint64 kMaxGrepReadBytes = 64 * 1024 * 1024;
  // grep's match budget: steps one match may take, and the time all matches of a call may take.
  static constexpr int kGrepMatchLimit = 1000000;
  static constexpr std::chrono::milliseconds kGrepMatchBudget{5000};
  // A download is never larger than this, whatever size the model asks for.
  static constexpr qint64 kMaxDownloadBytes = 100 * 1024 * 1024;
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
  // The path a download_file call writes ("dir" joined with its file name), so the gate can
  // judge an overwrite; none without text "url" and "dir".
  static std::optional<QString> downloadTarget(const ToolArgs& args);

  static AgentToolHandler handler(const QString& toolName, const FsScope& scope);
};

}  // namespace corvelle::app
