#include "startup/code_run_wiring.h"

#include "conversation/rendering/message_hooks.h"
#include "platform/detach.h"
#include "tools/code_executor.h"

#include <QHash>

namespace corvelle::app {

namespace {

// Table name → interpreter found; filled by one detection pass at start.
QHash<QString, bool>& detected() {
  static QHash<QString, bool> found;
  return found;
}

QCoro::Task<> detectAll() {
  for (const LanguageRuntime& runtime : RuntimeDetector::platformRuntimes()) {
    auto probe = RuntimeDetector::isAvailable(runtime.name);
    const bool available = co_await std::move(probe);
    detected().insert(runtime.name, available);
  }
}

class ProcessRunner : public CodeRunner {
 public:
  QCoro::Task<CodeRunResult> run(QString code, QString language,
                                 std::function<void(const QString&, bool)> onOutput) override {
    auto execution = _executor.execute(std::move(code), std::move(language), std::move(onOutput));
    const CodeExecutionResult r = co_await std::move(execution);
    co_return CodeRunResult{r.stdoutText, r.stderrText, r.exitCode, r.duration, r.timedOut, r.cancelled, r.error};
  }
  void cancel() override { platform::detach(_executor.cancel(), "code run cancel"); }

 private:
  ProcessCodeExecutor _executor;
};

QString tableName(const QString& language) {
  const auto row = RuntimeDetector::getRuntimeDef(language);
  return row ? row->name : language;
}

}  // namespace

void wireCodeRunning() {
  platform::detach(detectAll(), "interpreter detection");
  setCodeRunSupport({[] { return std::unique_ptr<CodeRunner>(std::make_unique<ProcessRunner>()); }, tableName,
                     [](const QString& language) { return detected().value(tableName(language), false); }});
}

}  // namespace corvelle::app
