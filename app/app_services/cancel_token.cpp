/*
 * Flips an atomic flag from any thread, then queues the callbacks onto the application object's
 * thread. The list and id counter have no lock, so only that thread may touch them.
 */
#include "app_services/cancel_token.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace corvelle::app {

void CancelToken::cancel() {
  // exchange returns the old value, so a repeated cancel posts nothing.
  if (_cancelled.exchange(true)) return;
  postRun();
}

void CancelToken::postRun() {
  auto* app = QCoreApplication::instance();
  if (!app) return;
  // A weak reference: a token released before the queued turn runs no callbacks.
  std::weak_ptr<CancelToken> weak = shared_from_this();
  QMetaObject::invokeMethod(
      app,
      [weak]() {
        if (auto self = weak.lock()) self->runCallbacks();
      },
      Qt::QueuedConnection);
}

int CancelToken::onCancel(std::function<void()> callback) {
  const int id = _nextId++;
  _callbacks.emplace_back(id, std::move(callback));
  // The run posted by cancel may be over already, so a late callback posts its own.
  if (isCancelled()) postRun();
  return id;
}

void CancelToken::removeCallback(int id) {
  std::erase_if(_callbacks, [id](const auto& entry) { return entry.first == id; });
}

void CancelToken::runCallbacks() {
  // Taking the list first lets callbacks add or remove entries during the loop; removing one
  // already taken does not stop it.
  auto callbacks = std::exchange(_callbacks, {});
  for (auto& [id, callback] : callbacks) callback();
}

}  // namespace corvelle::app
