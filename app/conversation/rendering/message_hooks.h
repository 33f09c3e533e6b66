#pragma once

#include "conversation/rendering/inferred_files_cache.h"

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace corvelle::app {

// What a finished run of a code block gave.
struct CodeRunResult {
  QString stdoutText;
  QString stderrText;
  int exitCode = 0;
  std::chrono::milliseconds duration{0};
  bool timedOut = false;
  bool cancelled = false;
  std::optional<QString> error;
};

// One run of a code block on this machine. The code runner lives in the tools area above
// this one; start-up hands a factory over. Without one, no block offers to run.
class CodeRunner {
 public:
  virtual ~CodeRunner() = default;
  virtual QCoro::Task<CodeRunResult> run(QString code, QString language,
                                         std::function<void(const QString& chunk, bool fromStderr)> onOutput) = 0;
  virtual void cancel() = 0;
};

struct CodeRunSupport {
  std::function<std::unique_ptr<CodeRunner>()> create;
  // The table name for a block's language ("py" gives "python"), or the language itself.
  std::function<QString(const QString& language)> normalise;
  // Whether an interpreter for the language is on this machine (the answer may be cached).
  std::function<bool(const QString& language)> available;
};
void setCodeRunSupport(CodeRunSupport support);
const CodeRunSupport& codeRunSupport();

// The last result per code text, keyed by the full text so that two codes never share an
// entry; at most 100.
class CodeRunResults {
 public:
  static std::optional<CodeRunResult> get(const QString& code);
  static void put(const QString& code, const CodeRunResult& result);
  static void remove(const QString& code);
};

// What the message actions reach in areas above this one (saving files, reactions, the
// translator, bookmarks); start-up wires them. An action whose operation is missing is not offered.
struct MessageActionHooks {
  std::function<void(QWidget* context, std::vector<CodeFile> files)> exportFiles;
  std::function<void(QWidget* context, const QString& messageId)> react;
  std::function<void(QWidget* context, const QString& text)> translate;
  std::function<void(const QString& messageId, bool helpful)> recordFeedback;
  std::function<std::optional<bool>(const QString& messageId)> feedback;
  std::function<void(const QString& messageId)> bookmark;
};
void setMessageActionHooks(MessageActionHooks hooks);
const MessageActionHooks& messageActionHooks();

}  // namespace corvelle::app
