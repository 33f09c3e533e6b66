#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace corvelle::platform {

// A one-consumer queue between callback-style producers and a coroutine: producers
// add values, an error or the end; the consumer awaits next(). A waiting consumer is
// resumed on a later turn of the event loop, never inside the producer's call, so a
// consumer that stops and destroys its frame cannot pull the ground from under the
// producer. UI thread only.
template <typename T>
class StreamChannel : public std::enable_shared_from_this<StreamChannel<T>> {
 public:
  static std::shared_ptr<StreamChannel> create() { return std::shared_ptr<StreamChannel>(new StreamChannel()); }

  void add(T value) {
    if (_closed) return;
    _items.push_back(std::move(value));
    wake();
  }
  void addError(std::exception_ptr error) {
    if (_closed) return;
    _error = std::move(error);
    _closed = true;
    wake();
  }
  void close() {
    if (_closed) return;
    _closed = true;
    wake();
  }
  bool isClosed() const { return _closed; }

  class NextAwaiter {
   public:
    explicit NextAwaiter(std::shared_ptr<StreamChannel> channel) : _channel(std::move(channel)) {}
    bool await_ready() const noexcept { return _channel->ready(); }
    void await_suspend(std::coroutine_handle<> handle) {
      _waiter = std::make_shared<Waiter>(Waiter{handle});
      _channel->_waiter = _waiter;
    }
    // The next value; nullopt once the channel has ended; rethrows an added error
    // after the values added before it.
    std::optional<T> await_resume() {
      _waiter.reset();
      return _channel->take();
    }

   private:
    std::shared_ptr<StreamChannel> _channel;
    struct Waiter {
      std::coroutine_handle<> handle;
    };
    std::shared_ptr<Waiter> _waiter;
    friend class StreamChannel;
  };

  NextAwaiter next() { return NextAwaiter(this->shared_from_this()); }

 private:
  StreamChannel() = default;
  using Waiter = typename NextAwaiter::Waiter;

  bool ready() const { return !_items.empty() || _closed; }

  std::optional<T> take() {
    if (!_items.empty()) {
      T value = std::move(_items.front());
      _items.pop_front();
      return value;
    }
    if (_error) {
      auto error = std::exchange(_error, nullptr);
      std::rethrow_exception(error);
    }
    return std::nullopt;
  }

  void wake() {
    auto waiter = _waiter.lock();
    if (!waiter) return;
    _waiter.reset();
    std::weak_ptr<Waiter> weak = waiter;
    // A frame destroyed in the meantime takes its waiter with it: nothing resumes.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [weak]() {
          if (auto w = weak.lock()) w->handle.resume();
        },
        Qt::QueuedConnection);
  }

  std::deque<T> _items;
  std::exception_ptr _error;
  bool _closed = false;
  std::weak_ptr<Waiter> _waiter;
};

}  // namespace corvelle::platform
