#pragma once

#include "app_services/cancel_token.h"

#include <QCoroTask>

#include <coroutine>
#include <deque>
#include <memory>

namespace corvelle::app {

// Hands the one loaded model to its users one at a time, in the order they asked: every
// generation (a chat turn, a local API request) holds a turn while it runs.
// UI thread only.
class GenerationQueue {
 public:
  class Turn;

  GenerationQueue();

  // Resolves to the caller's turn, held until the returned object is destroyed; null
  // when `cancel` fired while the caller was still waiting (it then leaves the queue).
  QCoro::Task<std::shared_ptr<Turn>> acquire(std::shared_ptr<CancelToken> cancel);

  bool isBusy() const;
  qsizetype waitingCount() const;

 private:
  struct State;
  struct Waiter;
  std::shared_ptr<State> _state;
};

class GenerationQueue::Turn {
 public:
  ~Turn();
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  friend class GenerationQueue;
  explicit Turn(std::shared_ptr<State> state) : _state(std::move(state)) {}
  std::shared_ptr<State> _state;
};

}  // namespace corvelle::app
