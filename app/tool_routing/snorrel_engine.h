#pragma once

#include "tool_routing/snorrel_bindings.h"
#include "tool_routing/snorrel_response.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

class QThread;

namespace corvelle::app {

// The one thread that enters the router engine library. Commands ("init", "complete",
// "reset", "load") run one after another in the order they were sent; each is answered once,
// on the thread that sent it (which needs an event loop).
class SnorrelEngineWorker {
 public:
  static constexpr int kReplyBytes = 65536;

  struct Reply {
    std::optional<QString> error;
    int code = 0;
    QString text;
  };

  explicit SnorrelEngineWorker(QStringList candidates);
  // Ends the thread after the command it is running; commands not yet begun get no answer.
  ~SnorrelEngineWorker();
  SnorrelEngineWorker(const SnorrelEngineWorker&) = delete;
  SnorrelEngineWorker& operator=(const SnorrelEngineWorker&) = delete;

  // Starts the thread once, without waiting for it to resolve the library (which loads the
  // router model). A failed start is final.
  void start();
  // None while the thread is still resolving the library, then whether it is usable. Never
  // waits.
  std::optional<bool> ready() const;
  void send(QString name, QVariantList args, std::function<void(Reply)> done);

 private:
  struct Command {
    QString name;
    QVariantList args;
    std::function<void(Reply)> done;
    class QObject* replyTo = nullptr;
  };
  void run(std::promise<bool> ready);
  Reply serve(const std::optional<SnorrelBindings>& bindings, const Command& command, char* buffer);

  QStringList _candidates;
  std::mutex _mutex;
  std::condition_variable _wake;
  std::deque<Command> _queue;
  bool _stop = false;
  QThread* _thread = nullptr;
  std::optional<std::shared_future<bool>> _ready;
};

// The front the planner's backend uses: availability, binding of the tools, one query at a
// time. Errors arrive as texts in the callbacks, on the calling thread.
class SnorrelEngine {
 public:
  static constexpr int kMaxTokens = 256;
  // Deepest nesting a reply may have: a call's arguments are a few levels at most.
  static constexpr int kMaxReplyDepth = 64;

  explicit SnorrelEngine(QStringList candidates = SnorrelBindings::candidates());
  // The app's one engine, made on first use and kept for the run.
  static SnorrelEngine& instance();

  // Never waits: the first ask starts the worker, and the answer is false until the worker
  // has loaded the library and its model.
  bool isAvailable();
  // Starts the worker ahead of the first ask.
  void warmUp();
  void init(QString facts, std::optional<QString> indexPath, const nlohmann::ordered_json& tools,
            std::function<void(std::optional<QString> error)> done);
  void complete(QString query,
                std::function<void(std::optional<SnorrelResponse> response, std::optional<QString> error)> done);
  void reset(std::function<void(std::optional<QString> error)> done);
  // Served by the worker for a library that loads models from bytes; nothing in the app sends it.
  void load(QByteArray model, std::function<void(std::optional<QString> error)> done);

 private:
  QStringList _candidates;
  std::optional<bool> _libraryFound;
  SnorrelEngineWorker _worker;
  struct Bound {
    QString facts;
    nlohmann::ordered_json tools;
  };
  std::optional<Bound> _lastBound;
};

}  // namespace corvelle::app
