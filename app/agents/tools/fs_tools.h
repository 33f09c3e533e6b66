#pragma once

// The nine basic file tools of agent tasks. Each judges its paths against the task's scope
// itself and opens what it judged (see fs_scope.h), so a path never leads out of the granted
// folders whatever the caller checked before. Results are compact JSON texts; failures throw
// AgentToolError with the text the model reads.

#include "agents/tools/agent_tool_handler.h"
#include "agents/tools/fs_scope.h"

#include <QCoroTask>
#include <QString>

namespace corvelle::app {

class FsTools {
 public:
  // The tools' own ceilings: a larger figure from the model is cut to these, and the answer
  // says so. A listing counts every entry it meets against the walk limit, kept or not.
  static constexpr qint64 kMaxReadBytes = 1024 * 1024;
  static constexpr qint64 kMaxListResults = 5000;
  static constexpr int kListWalkLimit = 5000;
  static constexpr int kListDepthLimit = 32;

  static QCoro::Task<QString> listDir(FsScope scope, ToolArgs args);
  static QCoro::Task<QString> readFile(FsScope scope, ToolArgs args);
  static QCoro::Task<QString> statFile(FsScope scope, ToolArgs args);
  static QCoro::Task<QString> writeFile(FsScope scope, ToolArgs args);
  static QCoro::Task<QString> createFile(FsScope scope, ToolArgs args);
  static QCoro::Task<QString> mkdir(FsScope scope, ToolArgs args);
  static QCoro::Task<QString> rename(FsScope scope, ToolArgs args);
  static QCoro::Task<QString> move(FsScope scope, ToolArgs args);
  static QCoro::Task<QString> remove(FsScope scope, ToolArgs args);

  // The handler of one of the nine tools by its name ("delete" included); null for others.
  static AgentToolHandler handler(const QString& toolName, const FsScope& scope);
};

// Reading the arguments of the file tools.
namespace fs_args {
// A required text argument ("<tool>: missing required argument ..." / "... must be a string").
QString required(const ToolArgs& args, const char* name, const QString& tool);
bool optBool(const ToolArgs& args, const char* name, bool fallback);
qint64 optInt(const ToolArgs& args, const char* name, qint64 fallback);
std::optional<qint64> optIntOrNone(const ToolArgs& args, const char* name);
std::optional<QString> optText(const ToolArgs& args, const char* name);
// A model's figure cut to the tool's ceiling; `cut` names it in the answer when it was cut.
qint64 capped(qint64 asked, qint64 ceiling, const char* name, QStringList* cuts);
// The decision for `path`, or AgentToolError("Out of scope: " + reason).
ScopeDecision judge(const FsScope& scope, const QString& path, FsOperation op,
                    const QString& refusalPrefix = QStringLiteral("Out of scope: "));
// Local ISO 8601 without a zone: milliseconds always, microseconds when not zero.
QString isoTime(const struct timespec& time);
QString jsonText(const nlohmann::ordered_json& json);
}  // namespace fs_args

}  // namespace corvelle::app
