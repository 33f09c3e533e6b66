/*
 * Runs the library's session calls on one dedicated thread and brings the answers back to the UI
 * thread as task results or a token stream. A command waits for its turn in a chain, is posted to
 * the worker core with a reply port of its own, and its replies reach that port through the
 * application's event loop. A generation keeps its turn until its last reply, so an open or close
 * issued meanwhile waits; a cancel goes round the chain. The core makes one token per event-loop
 * turn, which lets that cancel in. Until start has succeeded, sent commands and generations fail.
 */
#include "local_inference/engines/prism_engine_worker.h"

#include "local_inference/runtimes/inference_runtime.h"
#include "platform/app_paths.h"
#include "platform/callback_awaiter.h"
#include "platform/stream_channel.h"
#include "quarrow/binding/prism_bindings.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

namespace corvelle::app {

// The base is built before the members, so the message is still whole when it is formatted and is
// moved away only afterwards.
PrismException::PrismException(QString message, int code)
    : std::runtime_error(QStringLiteral("PrismException(%1): %2").arg(code).arg(message).toStdString()),
      _message(std::move(message)),
      _code(code) {}

QString PrismException::text() const { return QStringLiteral("PrismException(%1): %2").arg(_code).arg(_message); }

namespace {

using quarrow::PrismBindings;

// Set through setStepDelayForTesting and read on the worker thread before a token, hence the
// atomic; 0 means no pause.
std::atomic<int> g_stepDelayMs{0};

// Replies travel from the worker to the UI thread as copies.
struct PrismError {
  QString message;
  int code = 0;
};
// The normal end of a generation's replies. A PrismError ends them too, without a PrismDone after
// it.
struct PrismDone {};
using PrismReply = std::variant<QVariant, PrismError, PrismDelta, PrismDone>;
// Read on the UI thread only; the worker posts into it through the event loop.
using ReplyPort = platform::StreamChannel<PrismReply>;

// Arguments are positional: the sender's list and the indexes read in WorkerCore must agree.
struct Command {
  QString name;
  QVariantList args;
  std::shared_ptr<ReplyPort> port;
};

void reply(const std::shared_ptr<ReplyPort>& port, PrismReply message) {
  // The port belongs to the UI thread, so the worker queues the add there instead of calling it.
  // The captured pointer keeps the port alive until then, and queued calls run in posting order,
  // so a generation's last text arrives before its end.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [port, message = std::move(message)]() mutable { port->add(std::move(message)); },
      Qt::QueuedConnection);
}

// ---- arguments: a wrong or missing one ends the command with code -2

const QVariant& argAt(const Command& c, int i) {
  // Indexes start at 0 but the messages count from 1, so a missing index 2 is reported as argument
  // 3.
  if (i >= c.args.size())
    throw std::invalid_argument(QStringLiteral("%1: missing argument %2").arg(c.name).arg(i + 1).toStdString());
  return c.args.at(i);
}

QString textArg(const Command& c, int i) {
  const QVariant& v = argAt(c, i);
  if (v.typeId() != QMetaType::QString)
    throw std::invalid_argument(QStringLiteral("%1: argument %2 is not a text").arg(c.name).arg(i + 1).toStdString());
  return v.toString();
}

std::optional<QString> optionalTextArg(const Command& c, int i) {
  const QVariant& v = argAt(c, i);
  // PrismEngine::load sends an invalid QVariant when there is no mmproj path. It has to be caught
  // before textArg, which would refuse it as not a text; an argument left out altogether still
  // throws.
  if (!v.isValid() || v.isNull()) return std::nullopt;
  return textArg(c, i);
}

bool isNumber(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
      return true;
    default:
      return false;
  }
}

qint64 intArg(const Command& c, int i) {
  const QVariant& v = argAt(c, i);
  // A bool counts as 1 or 0. It is taken before the type check, because isNumber does not accept
  // it.
  if (v.typeId() == QMetaType::Bool) return v.toBool() ? 1 : 0;
  // Floating-point values are refused even when whole, so that no fraction is lost unnoticed.
  if (!isNumber(v) || v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float)
    throw std::invalid_argument(
        QStringLiteral("%1: argument %2 is not an integer").arg(c.name).arg(i + 1).toStdString());
  return v.toLongLong();
}

double realArg(const Command& c, int i) {
  const QVariant& v = argAt(c, i);
  if (!isNumber(v))
    throw std::invalid_argument(QStringLiteral("%1: argument %2 is not a number").arg(c.name).arg(i + 1).toStdString());
  return v.toDouble();
}

int32_t int32Arg(const Command& c, int i) {
  const qint64 v = intArg(c, i);
  // The library's records hold 32-bit fields; without this check 4294967297 would be cut down to
  // 1.
  if (v < INT32_MIN || v > INT32_MAX)
    throw std::invalid_argument(QStringLiteral("%1: argument %2 is out of range").arg(c.name).arg(i + 1).toStdString());
  return static_cast<int32_t>(v);
}

// A zero-filled native string the worker frees right after the call.
char* nativeText(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  // The extra zero byte is the terminator, as the copy below brings none. The size counts UTF-8
  // bytes and not characters: a single "é" takes 2 bytes and the terminator.
  auto* out = static_cast<char*>(std::calloc(static_cast<size_t>(utf8.size()) + 1, 1));
  if (!out) throw std::bad_alloc();
  std::memcpy(out, utf8.constData(), static_cast<size_t>(utf8.size()));
  return out;
}

// Fields the caller does not set read as 0 or null. The memory comes from calloc, so it is
// released with std::free and no constructor or destructor runs.
template <typename Record>
Record* nativeRecord() {
  auto* r = static_cast<Record*>(std::calloc(1, sizeof(Record)));
  if (!r) throw std::bad_alloc();
  return r;
}

// Lives on the worker thread; owns the thread's binding and the native buffers.
class WorkerCore : public QObject {
 public:
  // Has to run on the worker thread and before any command, because the binding is resolved for
  // the calling thread. The two buffers are sized once and reused: _text by each step, _arch by
  // each probe.
  void begin() {
    _bindings = PrismBindings::resolve();
    _text.assign(4096, '\0');
    _arch.assign(64, '\0');
    _status = 0;
  }

  void handle(const Command& c) {
    // Without a binding each command is answered with code -1, so a sender does not wait for a
    // reply that cannot come.
    if (!_bindings) {
      reply(c.port,
            PrismError{PrismBindings::unavailableReason().value_or(QStringLiteral("Prism engine unavailable")), -1});
      return;
    }
    // Argument errors are thrown from deep inside the readers and become one reply with code -2
    // here. Let out, they would run into the event loop and leave the sender waiting.
    try {
      if (c.name == QLatin1String("probe"))
        probe(c);
      else if (c.name == QLatin1String("open"))
        open(c);
      else if (c.name == QLatin1String("nctx"))
        nCtx(c);
      else if (c.name == QLatin1String("image"))
        image(c);
      else if (c.name == QLatin1String("generate"))
        generate(c);
      else if (c.name == QLatin1String("cancel"))
        _bindings->sessionCancel(intArg(c, 0));
      else if (c.name == QLatin1String("close"))
        close(c);
      // any other name is ignored and gets no reply
    } catch (const std::exception& e) {
      reply(c.port, PrismError{QString::fromUtf8(e.what()), -2});
    }
  }

 private:
  // Prefers the library's own text and falls back to the name of the code when that is empty.
  // Probe and a failed open pass id 0, as they have no session to ask about.
  PrismError errorFor(int64_t id, int code) const {
    const QString text = _bindings->lastErrorText(id);
    return PrismError{text.isEmpty() ? quarrow::quarrowErrorName(code) : text, code};
  }

  void probe(const Command& c) {
    const QByteArray path = textArg(c, 0).toUtf8();
    // Cleared so that a name from an earlier probe cannot show through if the library writes none.
    std::fill(_arch.begin(), _arch.end(), '\0');
    const int32_t r = _bindings->probeModel(path.constData(), _arch.data(), static_cast<int32_t>(_arch.size()));
    if (r < 0) {
      reply(c.port, errorFor(0, r));
      return;
    }
    // Below 0 was an error, 1 means a prism model and other results mean it is not.
    // PrismEngineWorker::probe unpacks the list in this order, flag first.
    reply(c.port, QVariant(QVariantList{r == 1, QString::fromUtf8(_arch.data())}));
  }

  void open(const Command& c) {
    const QString modelPath = textArg(c, 0);
    const std::optional<QString> mmproj = optionalTextArg(c, 1);
    auto* rec = nativeRecord<QuarrowOpenParams>();
    rec->n_ctx = int32Arg(c, 2);
    rec->n_threads = int32Arg(c, 3);
    rec->n_gpu_layers = int32Arg(c, 4);
    rec->flash_attn = int32Arg(c, 5);
    rec->use_mmap = int32Arg(c, 6);
    char* path = nativeText(modelPath);
    char* projector = mmproj ? nativeText(*mmproj) : nullptr;
    // The record only points at the two strings, so they are freed after sessionOpen has returned.
    rec->model_path = path;
    rec->mmproj_path = projector;
    setCalibrationFileOnce();
    const int64_t id = _bindings->sessionOpen(rec);
    std::free(path);
    // Freeing null does nothing, so a missing projector needs no test.
    std::free(projector);
    std::free(rec);
    // Only a positive result is a session id; anything else is passed on as the error code.
    if (id > 0)
      reply(c.port, QVariant(static_cast<qlonglong>(id)));
    else
      reply(c.port, errorFor(0, static_cast<int>(id)));
  }

  void nCtx(const Command& c) {
    const int64_t id = intArg(c, 0);
    const int32_t r = _bindings->sessionNCtx(id);
    if (r < 0)
      reply(c.port, errorFor(id, r));
    else
      reply(c.port, QVariant(static_cast<qlonglong>(r)));
  }

  void image(const Command& c) {
    const int64_t id = intArg(c, 0);
    const QVariant& v = argAt(c, 1);
    if (v.typeId() != QMetaType::QByteArray) throw std::invalid_argument("image: argument 2 is not a byte list");
    const QByteArray bytes = v.toByteArray();
    // At least one byte is requested, because malloc(0) may return null and an empty image would
    // then look like exhausted memory.
    auto* copy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(std::max<qsizetype>(bytes.size(), 1))));
    if (!copy) throw std::bad_alloc();
    std::memcpy(copy, bytes.constData(), static_cast<size_t>(bytes.size()));
    const int32_t r = _bindings->sessionAddImage(id, copy, bytes.size());
    std::free(copy);
    if (r < 0)
      reply(c.port, errorFor(id, r));
    else
      reply(c.port, QVariant());
  }

  void close(const Command& c) {
    const int64_t id = intArg(c, 0);
    // Ended before the session closes, so that the step already queued finds no active generation
    // and does not ask a closed session for a token. A generation on another session goes on.
    if (_active && _active->id == id) endActive();
    _bindings->sessionClose(id);
    reply(c.port, QVariant());
  }

  void generate(const Command& c) {
    const int64_t id = intArg(c, 0);
    // The arguments are read before the running generation is ended, so a wrong one is answered
    // with code -2 and leaves that generation stepping.
    const QString prompt = textArg(c, 1);
    auto* rec = nativeRecord<QuarrowGenerateParams>();
    rec->max_tokens = int32Arg(c, 2);
    rec->temperature = static_cast<float>(realArg(c, 3));
    rec->top_p = static_cast<float>(realArg(c, 4));
    rec->top_k = int32Arg(c, 5);
    rec->min_p = static_cast<float>(realArg(c, 6));
    rec->repeat_penalty = static_cast<float>(realArg(c, 7));
    rec->frequency_penalty = static_cast<float>(realArg(c, 8));
    rec->reset = int32Arg(c, 9);
    // A generation still stepping ends here, before the new one starts: two token
    // loops on one session would take each other's tokens.
    endActive();
    char* text = nativeText(prompt);
    rec->prompt = text;
    const int32_t r = _bindings->sessionStart(id, rec);
    std::free(text);
    std::free(rec);
    if (r != 0) {
      reply(c.port, errorFor(id, r));
      return;
    }
    // The fresh number makes older queued steps stale: if a step of generation 1 is still waiting
    // when generation 2 starts, it finds 2 here and returns.
    _active = Active{id, c.port, ++_generation};
    scheduleStep(_generation);
  }

  // Gives the listener a normal end and makes no call to the library. Does nothing when no
  // generation is active.
  void endActive() {
    if (!_active) return;
    reply(_active->port, PrismDone{});
    _active.reset();
  }

  // One token per turn of the worker's event loop, so that a cancel that arrived in
  // the meantime is handled before the next token.
  void scheduleStep(uint64_t generation) {
    QMetaObject::invokeMethod(
        this, [this, generation]() { step(generation); }, Qt::QueuedConnection);
  }

  void step(uint64_t generation) {
    // A step of a generation that has ended since it was scheduled does nothing.
    if (!_active || _active->generation != generation) return;
    if (const int delay = g_stepDelayMs.load(); delay > 0) QThread::msleep(static_cast<unsigned long>(delay));
    const int64_t id = _active->id;
    // Copied out because the resets below destroy Active, and the last reply still needs the port.
    const std::shared_ptr<ReplyPort> port = _active->port;
    // A nonzero result is an error and ends the run. On success the token's text is in _text, and
    // _status tells whether more will follow.
    const int32_t r = _bindings->sessionNext(id, _text.data(), static_cast<int32_t>(_text.size()), &_status);
    if (r != 0) {
      _active.reset();
      reply(port, errorFor(id, r));
      return;
    }
    const QString text = QString::fromUtf8(_text.data());
    // A step without text sends no delta, but the stepping goes on unless _status says otherwise.
    if (!text.isEmpty()) reply(port, PrismDelta{text, _bindings->sessionTokenCount(id)});
    if (_status != 0) {
      // finished or cancelled: both end the same way
      _active.reset();
      reply(port, PrismDone{});
      return;
    }
    scheduleStep(generation);
  }

  struct Active {
    int64_t id = 0;
    std::shared_ptr<ReplyPort> port;
    // Tells apart two runs on the same session, which share the id.
    uint64_t generation = 0;
  };
  std::optional<Active> _active;
  uint64_t _generation = 0;

  // The thread counts the sessions' calibrations choose are kept in the app's home (the file
  // the other engine keeps its own in), so a model opened after a restart starts at its
  // fastest count. Once, before the first session.
  void setCalibrationFileOnce() {
    // The binding may lack this function, and then nothing is set.
    if (_calibrationFileSet || !_bindings->setCalibrationFile) return;
    _calibrationFileSet = true;
    const QByteArray file = QFile::encodeName(platform::AppPaths::dataFile(QStringLiteral("thread-counts.tsv")));
    _bindings->setCalibrationFile(file.constData());
  }

  const PrismBindings* _bindings = nullptr;
  bool _calibrationFileSet = false;
  std::vector<char> _text;
  std::vector<char> _arch;
  int32_t _status = 0;
};

// Commands one after another in the order they were issued: each waits for the link
// before it, and holds its own until it is done.
class CommandChain {
 public:
  // One command's place in the chain. It needs no lock, since links are made, awaited and released
  // on the UI thread.
  struct Link {
    bool done = false;
    std::vector<std::function<void()>> waiters;
    void release() {
      if (done) return;
      done = true;
      // The list is emptied before the loop, and waiters resume through the event loop, so the
      // next command does not run inside the destructor that released this one.
      for (auto& w : std::exchange(waiters, {}))
        QMetaObject::invokeMethod(QCoreApplication::instance(), w, Qt::QueuedConnection);
    }
  };
  // Ownership of a turn: the link is released when the holder goes away, on a normal return and on
  // an exception alike.
  class Held {
   public:
    explicit Held(std::shared_ptr<Link> link) : _link(std::move(link)) {}
    // The source is left without a link, so a turn is released once, by its last holder.
    Held(Held&& other) noexcept : _link(std::move(other._link)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (_link) _link->release();
    }

   private:
    std::shared_ptr<Link> _link;
  };

  QCoro::Task<Held> enter() {
    std::shared_ptr<Link> previous = _last;
    auto mine = std::make_shared<Link>();
    // Set before the wait, so that each newcomer queues behind the one before it. With A running,
    // B waits for A and C for B; set after the wait, B and C would both wait for A and start
    // together.
    _last = mine;
    if (previous && !previous->done) {
      auto turn = platform::awaitCallback<bool>(
          [previous](std::function<void(bool)> go) { previous->waiters.push_back([go]() { go(true); }); });
      co_await turn;
    }
    co_return Held(mine);
  }

 private:
  std::shared_ptr<Link> _last;
};

}  // namespace

// Shared by the worker object and the coroutines under way, so the thread stays up until the last
// of them has finished.
struct PrismEngineWorker::State {
  // Empty until the first start, then its lasting result.
  std::optional<bool> started;
  QThread* thread = nullptr;
  WorkerCore* core = nullptr;
  CommandChain chain;

  ~State() {
    if (!thread) return;
    // The thread has to be finished before the core is deleted, since a handler may be running on
    // it. quit lets the current handler return, and steps still queued are not run.
    thread->quit();
    thread->wait();
    delete core;
    delete thread;
  }

  void post(Command c) const {
    WorkerCore* target = core;
    // The core as context puts the call on the worker thread. The bare pointer holds because
    // ~State deletes the core only after that thread has ended.
    QMetaObject::invokeMethod(
        target, [target, c = std::move(c)]() { target->handle(c); }, Qt::QueuedConnection);
  }

  void cancel(qint64 id) const {
    // Goes straight to the worker: the generation it is meant to stop holds the turn, so a cancel
    // in the chain would arrive only after its end. The port is closed at once because nobody
    // reads an answer.
    if (!core) return;
    auto port = ReplyPort::create();
    port->close();
    post(Command{QStringLiteral("cancel"), {id}, port});
  }
};

namespace {

// The state between runGeneration, which fills the stream, and RunGuard, which stands for the
// consumer. It is shared because either may go first.
struct Run {
  qint64 id = 0;
  bool cancelled = false;
  bool finished = false;
  // Empty until the run's turn comes; RunGuard takes a set port to mean that the command was sent.
  std::shared_ptr<ReplyPort> port;
  std::shared_ptr<platform::StreamChannel<PrismDelta>> stream = platform::StreamChannel<PrismDelta>::create();
};

QCoro::Task<> runGeneration(std::shared_ptr<PrismEngineWorker::State> state, std::shared_ptr<Run> run,
                            QVariantList args) {
  auto entering = state->chain.enter();
  // Held until this coroutine returns, which keeps later commands waiting for the whole
  // generation.
  CommandChain::Held turn = co_await std::move(entering);
  if (!state->core) {
    // Put into the stream and not thrown, because generate does not await this task and the
    // consumer would not learn of it.
    run->stream->addError(std::make_exception_ptr(InferenceError(QStringLiteral("The prism worker has not started"))));
    co_return;
  }
  // The consumer went away during the wait, so the prompt is not sent at all.
  if (run->cancelled) {
    run->stream->close();
    co_return;
  }
  run->port = ReplyPort::create();
  state->post(Command{QStringLiteral("generate"), std::move(args), run->port});
  // A consumer that stops listening cancels the run, which still waits here for the
  // worker's last reply: the next command must not start while this token loop runs.
  while (true) {
    auto next = run->port->next();
    std::optional<PrismReply> message = co_await next;
    if (!message) break;
    if (auto* delta = std::get_if<PrismDelta>(&*message)) {
      run->stream->add(*delta);
    } else if (auto* error = std::get_if<PrismError>(&*message)) {
      run->stream->addError(std::make_exception_ptr(PrismException(error->message, error->code)));
      break;
    } else if (std::holds_alternative<PrismDone>(*message)) {
      break;
    }
  }
  // Only now does the chain move on: a close or open issued meanwhile waits for this.
  run->port->close();
  run->stream->close();
}

// Held by the consumer's generator frame: when it goes away before the end, the run
// is cancelled (and never sent, when its turn has not come).
class RunGuard {
 public:
  RunGuard(std::shared_ptr<PrismEngineWorker::State> state, std::shared_ptr<Run> run)
      : _state(std::move(state)), _run(std::move(run)) {}
  // The source loses its run, so its destructor does nothing. Otherwise handing the guard to
  // consume would cancel the run at once.
  RunGuard(RunGuard&& other) noexcept : _state(std::move(other._state)), _run(std::move(other._run)) {}
  RunGuard& operator=(RunGuard&&) = delete;
  ~RunGuard() {
    if (!_run || _run->finished) return;
    _run->cancelled = true;
    // A run whose turn has not come is simply never sent: a cancel now would stop the
    // generation of the session that runs before it.
    if (_run->port) _state->cancel(_run->id);
    _run->stream->close();
  }
  Run& run() { return *_run; }

 private:
  std::shared_ptr<PrismEngineWorker::State> _state;
  std::shared_ptr<Run> _run;
};

// The guard is taken by value and so lives in the generator's frame. Destroying the generator
// destroys the guard, even when nothing was ever read from it.
QCoro::AsyncGenerator<PrismDelta> consume(RunGuard guard) {
  auto stream = guard.run().stream;
  try {
    while (true) {
      auto next = stream->next();
      std::optional<PrismDelta> delta = co_await next;
      if (!delta) break;
      co_yield *delta;
    }
  } catch (...) {
    // An error is an end as well; without this mark the guard would send a cancel for a run that
    // is already over.
    guard.run().finished = true;
    throw;
  }
  guard.run().finished = true;
}

}  // namespace

PrismEngineWorker::PrismEngineWorker() : _state(std::make_shared<State>()) {}

// Only drops this object's share of the state; the thread stops when the last running command lets
// go of its own.
PrismEngineWorker::~PrismEngineWorker() = default;

bool PrismEngineWorker::start() {
  // The first outcome is kept, so a failed start is not tried again.
  if (_state->started) return *_state->started;
  auto* thread = new QThread;
  thread->setObjectName(QStringLiteral("PrismEngineWorker"));
  auto* core = new WorkerCore;
  // Moved before anything is posted to it, so that its queued calls run on the new thread.
  core->moveToThread(thread);
  thread->start();
  // A thread that has already finished still counts as started; only one that did neither is given
  // up.
  if (!thread->isRunning() && !thread->isFinished()) {
    qDebug().noquote() << "PrismEngineWorker: the worker thread did not start";
    delete core;
    delete thread;
    _state->started = false;
    return false;
  }
  // Filled in only on success. A null core is how send, cancel and runGeneration recognise a
  // worker that has not started.
  _state->thread = thread;
  _state->core = core;
  // the first message the worker handles: bind the library on its own thread
  QMetaObject::invokeMethod(
      core, [core]() { core->begin(); }, Qt::QueuedConnection);
  _state->started = true;
  return true;
}

QCoro::Task<QVariant> PrismEngineWorker::send(QString name, QVariantList args) {
  // A copy in the coroutine's frame, so the state outlasts the worker object if that is destroyed
  // during a wait below.
  auto state = _state;
  auto entering = state->chain.enter();
  // Kept until the reply is in, so the next command is posted only after this one was answered.
  CommandChain::Held turn = co_await std::move(entering);
  if (!state->core) throw InferenceError(QStringLiteral("The prism worker has not started"));
  auto port = ReplyPort::create();
  state->post(Command{name, std::move(args), port});
  auto next = port->next();
  std::optional<PrismReply> message = co_await next;
  port->close();
  // An empty message means the channel ended without a reply.
  if (!message) throw PrismException(QStringLiteral("the prism worker gave no reply to %1").arg(name), -1);
  if (auto* error = std::get_if<PrismError>(&*message)) throw PrismException(error->message, error->code);
  if (auto* value = std::get_if<QVariant>(&*message)) co_return *value;
  co_return QVariant();
}

QCoro::Task<std::pair<QString, bool>> PrismEngineWorker::probe(QString path) {
  auto sending = send(QStringLiteral("probe"), {path});
  const QVariantList pair = (co_await std::move(sending)).toList();
  // The reply has the flag first and the name second, and the pair turns them round. A missing
  // entry reads as "" or false.
  co_return std::make_pair(pair.value(1).toString(), pair.value(0).toBool());
}

QCoro::Task<qint64> PrismEngineWorker::open(QString modelPath, QVariant mmprojPath, qint64 contextSize, qint64 threads,
                                            qint64 gpuLayers, bool flashAttn, bool useMmap) {
  // The positions are those WorkerCore::open reads: path 0, projector 1, then integers from 2 to
  // 6.
  auto sending = send(QStringLiteral("open"), {modelPath, mmprojPath, contextSize, threads, gpuLayers,
                                               qint64(flashAttn ? 1 : 0), qint64(useMmap ? 1 : 0)});
  co_return (co_await std::move(sending)).toLongLong();
}

QCoro::Task<qint64> PrismEngineWorker::nCtx(qint64 id) {
  auto sending = send(QStringLiteral("nctx"), {id});
  co_return (co_await std::move(sending)).toLongLong();
}

QCoro::Task<> PrismEngineWorker::close(qint64 id) {
  auto sending = send(QStringLiteral("close"), {id});
  co_await std::move(sending);
}

QCoro::AsyncGenerator<PrismDelta> PrismEngineWorker::generate(qint64 id, QString prompt, qint64 maxTokens,
                                                              double temperature, double topP, qint64 topK, double minP,
                                                              double repeatPenalty, double frequencyPenalty) {
  auto run = std::make_shared<Run>();
  run->id = id;
  // In the order WorkerCore::generate reads by index; the closing 0 lands in the record's reset
  // field.
  QVariantList args{id, prompt, maxTokens, temperature, topP, topK, minP, repeatPenalty, frequencyPenalty, qint64(0)};
  // queued now; it runs when its turn comes, whether or not anyone listens yet
  auto queued = runGeneration(_state, run, std::move(args));
  // From here on, dropping the returned generator before its end cancels the run.
  return consume(RunGuard(_state, run));
}

void PrismEngineWorker::cancel(qint64 id) { _state->cancel(id); }

// The delay is shared by all workers in the process and applies from the next step.
void PrismEngineWorker::setStepDelayForTesting(int milliseconds) { g_stepDelayMs.store(milliseconds); }

}  // namespace corvelle::app
