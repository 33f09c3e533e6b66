#include "local_inference/generation_queue.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>

namespace corvelle::app {

struct GenerationQueue::Waiter {
  std::weak_ptr<State> state;
  std::coroutine_handle<> handle;
  bool settled = false;
  bool granted = false;
  bool consumed = false;
  ~Waiter();
};

struct GenerationQueue::State : std::enable_shared_from_this<GenerationQueue::State> {
  bool busy = false;
  std::deque<std::shared_ptr<Waiter>> waiting;

  // Passes the turn on to the longest waiter, or frees the model.
  void release() {
    if (waiting.empty()) {
      busy = false;
      return;
    }
    auto next = waiting.front();
    waiting.pop_front();
    next->granted = true;
    settle(next);
  }

  // The waiter resumes on a later turn of the event loop, never inside the caller.
  static void settle(const std::shared_ptr<Waiter>& waiter) {
    waiter->settled = true;
    if (!waiter->handle) return;
    std::weak_ptr<Waiter> weak = waiter;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [weak]() {
          if (auto w = weak.lock()) w->handle.resume();
        },
        Qt::QueuedConnection);
  }
};

GenerationQueue::Waiter::~Waiter() {
  // A turn granted to a waiter that never took it is passed on, so nobody waits forever.
  if (granted && !consumed) {
    if (auto s = state.lock()) s->release();
  }
}

GenerationQueue::Turn::~Turn() { _state->release(); }

GenerationQueue::GenerationQueue() : _state(std::make_shared<State>()) {}

bool GenerationQueue::isBusy() const { return _state->busy; }

qsizetype GenerationQueue::waitingCount() const { return static_cast<qsizetype>(_state->waiting.size()); }

namespace {

struct WaitAwaiter {
  std::shared_ptr<void> keep;
  bool* settled;
  std::coroutine_handle<>* slot;
  bool await_ready() const noexcept { return *settled; }
  void await_suspend(std::coroutine_handle<> handle) noexcept { *slot = handle; }
  void await_resume() const noexcept {}
};

}  // namespace

QCoro::Task<std::shared_ptr<GenerationQueue::Turn>> GenerationQueue::acquire(std::shared_ptr<CancelToken> cancel) {
  auto state = _state;
  if (cancel && cancel->isCancelled()) co_return std::shared_ptr<Turn>();
  if (!state->busy && state->waiting.empty()) {
    state->busy = true;
    co_return std::shared_ptr<Turn>(new Turn(state));
  }

  auto waiter = std::make_shared<Waiter>();
  waiter->state = state;
  state->waiting.push_back(waiter);
  int callbackId = 0;
  if (cancel) {
    std::weak_ptr<Waiter> weakWaiter = waiter;
    std::weak_ptr<State> weakState = state;
    callbackId = cancel->onCancel([weakWaiter, weakState]() {
      auto w = weakWaiter.lock();
      auto s = weakState.lock();
      if (!w || !s || w->settled) return;
      std::erase(s->waiting, w);
      State::settle(w);
    });
  }

  WaitAwaiter awaiter{waiter, &waiter->settled, &waiter->handle};
  co_await awaiter;
  waiter->handle = nullptr;
  if (cancel) cancel->removeCallback(callbackId);
  if (!waiter->granted) co_return std::shared_ptr<Turn>();
  waiter->consumed = true;
  co_return std::shared_ptr<Turn>(new Turn(state));
}

}  // namespace corvelle::app
