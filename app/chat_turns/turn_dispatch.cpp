/*
 * Maps an inference mode to a back end and keeps one replaceable handler for each, in a table
 * indexed by the enum's integer value. The constructor fills the table through the reset, so a new
 * instance and a reset one start alike.
 */
#include "chat_turns/turn_dispatch.h"

#include "chat_turns/cloud_chat_turn.h"
#include "chat_turns/local_turn.h"
#include "chat_turns/online_server_turn.h"

namespace corvelle::app {

TurnDispatch& TurnDispatch::instance() {
  static TurnDispatch dispatch;
  return dispatch;
}

TurnDispatch::TurnDispatch() { resetForTesting(); }

void TurnDispatch::resetForTesting() {
  _handlers[int(TurnBackend::Local)] = [](TurnRequest request) { return local_turn::sendOffline(std::move(request)); };
  _handlers[int(TurnBackend::OnlineServer)] = [](TurnRequest request) {
    return online_server_turn::sendOnline(std::move(request));
  };
  _handlers[int(TurnBackend::Cloud)] = [](TurnRequest request) {
    return cloud_chat_turn::sendCloud(std::move(request));
  };
  // Left empty until setHandler fills it; backendFor tests this slot before choosing that back
  // end.
  _handlers[int(TurnBackend::OpenAICompatible)] = {};
  _persona = {};
  _profileKind = {};
}

void TurnDispatch::setHandler(TurnBackend backend, Handler handler) { _handlers[int(backend)] = std::move(handler); }

const TurnDispatch::Handler& TurnDispatch::handler(TurnBackend backend) const { return _handlers[int(backend)]; }

QCoro::Task<TurnBackend> TurnDispatch::backendFor(InferenceMode mode) const {
  switch (mode) {
    case InferenceMode::Offline:
      co_return TurnBackend::Local;
    case InferenceMode::Cloud:
      co_return TurnBackend::Cloud;
    // Automatic mode is not resolved here: it takes the same path as Online.
    case InferenceMode::Online:
    case InferenceMode::Auto:
      break;
  }
  // Until the OpenAI-compatible turn is plugged in, every profile is answered as a server chat.
  if (_profileKind && _handlers[int(TurnBackend::OpenAICompatible)]) {
    // Asked only when both the profile check and a handler are present; a false answer falls back
    // to the online server.
    auto kind = _profileKind();
    if (co_await std::move(kind)) co_return TurnBackend::OpenAICompatible;
  }
  co_return TurnBackend::OnlineServer;
}

}  // namespace corvelle::app
