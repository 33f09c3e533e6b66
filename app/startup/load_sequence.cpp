#include "startup/load_sequence.h"

#include "chat_store/chat_entry.h"
#include "platform/preferences.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QDateTime>
#include <QDebug>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

namespace corvelle::app {

namespace {

struct StepRun {
  bool done = false;
  std::optional<QString> error;
  LoadStepSignal signal;
};

QCoro::Task<> runStep(std::shared_ptr<StepRun> state, std::function<QCoro::Task<>()> run) {
  try {
    auto running = run();
    co_await std::move(running);
  } catch (const std::exception& e) {
    state->error = QString::fromUtf8(e.what());
  } catch (...) {
    state->error = QStringLiteral("unknown error");
  }
  state->done = true;
  Q_EMIT state->signal.finished();
}

}  // namespace

QCoro::Task<LoadReport> runLoadSequence(QList<LoadGroup> groups, std::function<bool()> mounted) {
  LoadReport report;
  bool first = true;
  for (const auto& group : groups) {
    for (const auto& step : group.steps) {
      // Steps run on the UI thread: between two of them the window gets to paint and
      // answer input.
      if (!first) co_await QCoro::sleepFor(std::chrono::milliseconds(0));
      first = false;
      if (mounted && !mounted()) co_return report;
      // The step runs on its own; a step that hangs holds up only itself.
      auto state = std::make_shared<StepRun>();
      runStep(state, step.run);
      if (!state->done) co_await qCoro(&state->signal, &LoadStepSignal::finished, step.limit);
      if (state->done && !state->error) {
        report.ran << step.name;
        continue;
      }
      if (!state->done) {
        qWarning().noquote() << "Start-up step" << step.name << "did not finish within" << step.limit.count()
                             << "ms; the load goes on";
        report.timedOut << step.name;
      } else {
        qWarning().noquote() << "Start-up step" << step.name << "failed:" << *state->error;
      }
      report.failed << step.name;
      break;  // the rest of this group depends on it
    }
  }
  co_return report;
}

QString inferenceModeAnalyticsName(qint64 storedMode) {
  static const char* names[] = {"online", "offline", "auto", "cloud"};
  return QString::fromLatin1(names[std::clamp<qint64>(storedMode, 0, 3)]);
}

void migrateChatTimestamps(platform::Preferences& prefs, const QDateTime& now) {
  // While the chats are still in the preferences (the chat store moves them, applying the
  // same rule, the first time it opens); an element that is not text stays as it is.
  const QString key = QStringLiteral("chats");
  const auto stored = prefs.getJson(key);
  if (!stored) return;
  if (!stored->is_array()) throw std::runtime_error("the stored chats are not a list");
  nlohmann::ordered_json chats = *stored;
  const QString fallback = createdAtFallback(now);
  bool changed = false;
  for (auto& element : chats) {
    if (!element.is_string()) continue;
    auto chat = decodeJsonObject(QString::fromStdString(element.get<std::string>()));
    if (!chat || !fillMissingCreatedAt(*chat, fallback)) continue;
    element = encodeCompact(*chat).toStdString();
    changed = true;
  }
  if (changed && !prefs.setJson(key, chats)) throw std::runtime_error("the chats could not be written back");
}

}  // namespace corvelle::app
