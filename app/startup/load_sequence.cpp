#include "startup/load_sequence.h"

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
  const QString key = QStringLiteral("chats");
  if (!prefs.containsKey(key)) return;
  const auto stored = prefs.getStringList(key);
  if (!stored) throw std::runtime_error("the stored chats are not a list of texts");
  QStringList chats = *stored;
  if (chats.isEmpty()) return;
  const QString fallback = now.addSecs(-86400).toLocalTime().toString(Qt::ISODateWithMs);
  bool changed = false;
  for (auto& entry : chats) {
    auto chat = nlohmann::ordered_json::parse(entry.toStdString(), nullptr, false);
    if (!chat.is_object()) continue;  // an entry that does not decode stays as it is
    auto it = chat.find("createdAt");
    if (it != chat.end() && !it->is_string() && !it->is_null()) continue;
    if (it != chat.end() && it->is_string()) {
      const QString text = QString::fromStdString(it->get<std::string>());
      if (!text.isEmpty() && QDateTime::fromString(text, Qt::ISODateWithMs).isValid()) continue;
    }
    chat["createdAt"] = fallback.toStdString();
    entry = QString::fromStdString(chat.dump());
    changed = true;
  }
  if (changed && !prefs.setStringList(key, chats)) throw std::runtime_error("the chats could not be written back");
}

}  // namespace corvelle::app
