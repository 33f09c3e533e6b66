#include "binary_messenger.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace corvelle::platform {

struct BinaryReply::State {
  std::function<void(std::optional<QByteArray>)> deliver;
  bool answered = false;
  ~State() {
    if (!answered && deliver) deliver(std::nullopt);
  }
};

BinaryReply::BinaryReply(std::function<void(std::optional<QByteArray>)> deliver) : _state(std::make_shared<State>()) {
  _state->deliver = std::move(deliver);
}

void BinaryReply::operator()(std::optional<QByteArray> bytes) const {
  if (!_state || _state->answered) return;
  _state->answered = true;
  _state->deliver(std::move(bytes));
}

BinaryMessenger& BinaryMessenger::instance() {
  static BinaryMessenger* messenger = new BinaryMessenger();
  return *messenger;
}

void BinaryMessenger::setMessageHandler(const QString& channel, Handler handler) {
  if (handler)
    _handlers.insert(channel, std::make_shared<Handler>(std::move(handler)));
  else
    _handlers.remove(channel);
}

bool BinaryMessenger::hasHandler(const QString& channel) const { return _handlers.contains(channel); }

void BinaryMessenger::send(const QString& channel, const QByteArray& message,
                           std::function<void(std::optional<QByteArray>)> onReply) {
  auto context = QCoreApplication::instance() ? static_cast<QObject*>(QCoreApplication::instance()) : this;
  QMetaObject::invokeMethod(
      context,
      [this, channel, message, onReply = std::move(onReply)]() mutable {
        auto handler = _handlers.value(channel);
        // Replies are queued too, so the caller sees them on a later turn of the loop.
        auto deliver = [onReply = std::move(onReply)](std::optional<QByteArray> bytes) mutable {
          auto ctx = QCoreApplication::instance();
          if (!ctx) return onReply(std::move(bytes));
          QMetaObject::invokeMethod(
              ctx, [onReply, bytes = std::move(bytes)]() mutable { onReply(std::move(bytes)); }, Qt::QueuedConnection);
        };
        if (!handler) {
          deliver(std::nullopt);
          return;
        }
        (*handler)(message, BinaryReply(std::move(deliver)));
      },
      Qt::QueuedConnection);
}

quint64 BinaryMessenger::setListener(const QString& channel, Listener listener) {
  const quint64 token = _nextToken++;
  _listeners.insert(channel, ListenerEntry{token, std::make_shared<Listener>(std::move(listener))});
  return token;
}

void BinaryMessenger::removeListener(const QString& channel, quint64 token) {
  auto it = _listeners.find(channel);
  if (it != _listeners.end() && it->token == token) _listeners.erase(it);
}

void BinaryMessenger::postToListener(const QString& channel, std::optional<QByteArray> message) {
  auto context = QCoreApplication::instance() ? static_cast<QObject*>(QCoreApplication::instance()) : this;
  QMetaObject::invokeMethod(
      context,
      [this, channel, message = std::move(message)]() {
        if (auto listener = _listeners.value(channel).listener) (*listener)(message);
      },
      Qt::QueuedConnection);
}

}  // namespace corvelle::platform
