#include "tool_routing/snorrel_engine.h"

#include "platform/json_depth.h"

#include <QObject>
#include <QPointer>
#include <QThread>

#include <chrono>
#include <cstring>
#include <exception>
#include <vector>

namespace corvelle::app {

namespace {

const QString& unavailable() {
  static const QString text = QStringLiteral("Snorrel engine unavailable");
  return text;
}

// Runs `fn` later on the calling thread's event loop, never inside the call that asked.
void later(std::function<void()> fn) {
  auto* context = new QObject;
  QMetaObject::invokeMethod(
      context,
      [context, fn = std::move(fn)] {
        fn();
        context->deleteLater();
      },
      Qt::QueuedConnection);
}

std::string utf8(const QString& text) { return text.toUtf8().toStdString(); }

}  // namespace

SnorrelEngineWorker::SnorrelEngineWorker(QStringList candidates) : _candidates(std::move(candidates)) {}

SnorrelEngineWorker::~SnorrelEngineWorker() {
  if (!_thread) return;
  {
    std::lock_guard lock(_mutex);
    _stop = true;
    for (Command& command : _queue) command.replyTo->deleteLater();
    _queue.clear();
  }
  _wake.notify_all();
  _thread->wait();
  delete _thread;
}

void SnorrelEngineWorker::start() {
  if (!_ready) {
    std::promise<bool> ready;
    _ready = ready.get_future().share();
    try {
      _thread = QThread::create([this, ready = std::move(ready)]() mutable { run(std::move(ready)); });
      _thread->setObjectName(QStringLiteral("snorrel-engine"));
      _thread->start();
    } catch (const std::exception&) {
      delete _thread;
      _thread = nullptr;
      std::promise<bool> failed;
      failed.set_value(false);
      _ready = failed.get_future().share();
    }
  }
}

std::optional<bool> SnorrelEngineWorker::ready() const {
  if (!_ready || _ready->wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
  return _ready->get();
}

void SnorrelEngineWorker::send(QString name, QVariantList args, std::function<void(Reply)> done) {
  if (!_thread) {
    later([done = std::move(done)] { done(Reply{QStringLiteral("the Snorrel worker is not started")}); });
    return;
  }
  // Made on the sending thread, so the answer is delivered there.
  auto* replyTo = new QObject;
  {
    std::lock_guard lock(_mutex);
    _queue.push_back(Command{std::move(name), std::move(args), std::move(done), replyTo});
  }
  _wake.notify_one();
}

void SnorrelEngineWorker::run(std::promise<bool> ready) {
  std::optional<SnorrelBindings> bindings;
  try {
    bindings = SnorrelBindings::resolve(_candidates, true);
  } catch (...) {
    // A library that throws from its probe is as unusable as one that answers 0.
    bindings.reset();
  }
  ready.set_value(bindings.has_value());
  // The one reply buffer, kept for the thread's life.
  std::vector<char> buffer(kReplyBytes, '\0');
  for (;;) {
    Command command;
    {
      std::unique_lock lock(_mutex);
      _wake.wait(lock, [this] { return _stop || !_queue.empty(); });
      if (_stop) return;
      command = std::move(_queue.front());
      _queue.pop_front();
    }
    Reply reply;
    try {
      reply = serve(bindings, command, buffer.data());
    } catch (const std::exception& e) {
      reply = Reply{QString::fromUtf8(e.what())};
    } catch (...) {
      reply = Reply{QStringLiteral("the Snorrel engine failed")};
    }
    QObject* replyTo = command.replyTo;
    QMetaObject::invokeMethod(
        replyTo,
        [replyTo, done = std::move(command.done), reply = std::move(reply)] {
          done(reply);
          replyTo->deleteLater();
        },
        Qt::QueuedConnection);
  }
}

SnorrelEngineWorker::Reply SnorrelEngineWorker::serve(const std::optional<SnorrelBindings>& bindings,
                                                      const Command& command, char* buffer) {
  if (!bindings) return Reply{unavailable()};
  const QString& name = command.name;
  const QVariantList& args = command.args;
  // Every text goes in as a fresh NUL-terminated copy that lives only for the call.
  if (name == QLatin1String("init") && args.size() == 3) {
    const std::string facts = utf8(args[0].toString());
    const std::string tools = utf8(args[1].toString());
    const std::optional<std::string> path =
        args[2].isNull() ? std::nullopt : std::optional<std::string>(utf8(args[2].toString()));
    const int32_t code = bindings->init(facts.c_str(), tools.c_str(), path ? path->c_str() : nullptr);
    if (code < 0) return Reply{QStringLiteral("snorrel_init failed (%1)").arg(code), code};
    return Reply{std::nullopt, code};
  }
  if (name == QLatin1String("complete") && args.size() == 2) {
    const std::string query = utf8(args[0].toString());
    // Cleared first: a library that answers without writing must not hand back the last reply.
    std::memset(buffer, 0, kReplyBytes);
    const int32_t code = bindings->complete(query.c_str(), args[1].toInt(), buffer, kReplyBytes);
    if (code < 0) return Reply{QStringLiteral("snorrel_complete failed (%1)").arg(code), code};
    const size_t length = strnlen(buffer, kReplyBytes);
    if (length == size_t(kReplyBytes))
      return Reply{QStringLiteral("snorrel_complete filled the reply buffer without ending its reply")};
    return Reply{std::nullopt, code, QString::fromUtf8(buffer, qsizetype(length))};
  }
  if (name == QLatin1String("reset")) {
    bindings->reset();
    return Reply{};
  }
  if (name == QLatin1String("load") && args.size() == 1) {
    if (!bindings->load) return Reply{QStringLiteral("this libsnorrel exports no snorrel_load")};
    const QByteArray model = args[0].toByteArray();
    std::vector<uint8_t> copy(model.begin(), model.end());
    const int32_t code = bindings->load(copy.data(), uint64_t(copy.size()));
    if (code != 0) return Reply{QStringLiteral("snorrel_load failed (%1)").arg(code), code};
    return Reply{};
  }
  return Reply{QStringLiteral("unknown Snorrel command %1").arg(name)};
}

SnorrelEngine::SnorrelEngine(QStringList candidates) : _candidates(candidates), _worker(std::move(candidates)) {}

SnorrelEngine& SnorrelEngine::instance() {
  // Never destroyed: the worker may be inside the library when the app ends.
  static SnorrelEngine* const engine = new SnorrelEngine;
  return *engine;
}

void SnorrelEngine::warmUp() {
  // Only the symbols here: the probe loads the model, which is the worker's to do.
  if (!_libraryFound) _libraryFound = SnorrelBindings::resolve(_candidates, false).has_value();
  if (*_libraryFound) _worker.start();
}

bool SnorrelEngine::isAvailable() {
  warmUp();
  return *_libraryFound && _worker.ready().value_or(false);
}

void SnorrelEngine::init(QString facts, std::optional<QString> indexPath, const nlohmann::ordered_json& tools,
                         std::function<void(std::optional<QString> error)> done) {
  if (!isAvailable()) {
    later([done = std::move(done)] { done(unavailable()); });
    return;
  }
  // The whole facts and tools, compared as they are: a hash could match for another tool set
  // and keep stale tools, and writing the tools out again for every query costs the turn.
  if (_lastBound && _lastBound->facts == facts && _lastBound->tools == tools) {
    later([done = std::move(done)] { done(std::nullopt); });
    return;
  }
  const QString toolsJson =
      QString::fromStdString(tools.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  const QVariant path = indexPath ? QVariant(*indexPath) : QVariant();
  // Whatever the engine held is replaced from here on: should this bind fail, the tools bound
  // before are not to be taken as still there.
  _lastBound.reset();
  _worker.send(QStringLiteral("init"), {facts, toolsJson, path},
               [this, bound = Bound{facts, tools}, done = std::move(done)](const SnorrelEngineWorker::Reply& reply) {
                 if (reply.error) return done(reply.error);
                 _lastBound = bound;
                 done(std::nullopt);
               });
}

void SnorrelEngine::complete(
    QString query, std::function<void(std::optional<SnorrelResponse> response, std::optional<QString> error)> done) {
  if (!isAvailable()) {
    later([done = std::move(done)] { done(std::nullopt, unavailable()); });
    return;
  }
  _worker.send(
      QStringLiteral("complete"), {query, kMaxTokens},
      [done = std::move(done)](const SnorrelEngineWorker::Reply& reply) {
        if (reply.error) return done(std::nullopt, reply.error);
        // Reading and copying a reply recurses as deep as it nests, here on the
        // caller's thread; no plan comes near this depth.
        const QByteArray text = reply.text.toUtf8();
        if (platform::jsonNestsDeeperThan(std::string_view(text.constData(), size_t(text.size())), kMaxReplyDepth))
          return done(std::nullopt,
                      QStringLiteral("the Snorrel reply is nested deeper than %1 levels").arg(kMaxReplyDepth));
        try {
          const auto json = nlohmann::ordered_json::parse(text.toStdString());
          if (!json.is_object()) return done(std::nullopt, QStringLiteral("the Snorrel reply is not a JSON object"));
          done(SnorrelResponse::fromJson(json), std::nullopt);
        } catch (const std::exception& e) {
          done(std::nullopt, QStringLiteral("the Snorrel reply cannot be read: %1").arg(QString::fromUtf8(e.what())));
        }
      });
}

void SnorrelEngine::reset(std::function<void(std::optional<QString> error)> done) {
  _worker.send(QStringLiteral("reset"), {},
               [done = std::move(done)](const SnorrelEngineWorker::Reply& reply) { done(reply.error); });
}

void SnorrelEngine::load(QByteArray model, std::function<void(std::optional<QString> error)> done) {
  _worker.send(QStringLiteral("load"), {model},
               [done = std::move(done)](const SnorrelEngineWorker::Reply& reply) { done(reply.error); });
}

}  // namespace corvelle::app
