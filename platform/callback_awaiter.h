#pragma once

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace corvelle::platform {

// Awaits a callback-style operation from a coroutine: `start` receives a completion
// function to call exactly once with the result, now or later. A completion that
// arrives before the coroutine suspends does not suspend it at all.
template <typename T>
class CallbackAwaiter {
 public:
  using Start = std::function<void(std::function<void(T)>)>;

  explicit CallbackAwaiter(Start start) : _start(std::move(start)), _state(std::make_shared<State>()) {}

  bool await_ready() const noexcept { return false; }

  bool await_suspend(std::coroutine_handle<> handle) {
    _state->handle = handle;
    _state->inSuspend = true;
    std::weak_ptr<State> weak = _state;
    _start([weak](T value) {
      auto state = weak.lock();
      if (!state || state->value) return;
      state->value.emplace(std::move(value));
      if (!state->inSuspend) state->handle.resume();
    });
    _state->inSuspend = false;
    return !_state->value.has_value();
  }

  T await_resume() { return std::move(*_state->value); }

 private:
  struct State {
    std::coroutine_handle<> handle;
    std::optional<T> value;
    bool inSuspend = false;
  };
  Start _start;
  std::shared_ptr<State> _state;
};

template <typename T>
CallbackAwaiter<T> awaitCallback(typename CallbackAwaiter<T>::Start start) {
  return CallbackAwaiter<T>(std::move(start));
}

}  // namespace corvelle::platform
