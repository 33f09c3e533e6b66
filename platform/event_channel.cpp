/*
 * Carries a stream of events over a messenger, using one channel name both for method calls and
 * for pushed messages. Subscribing installs a listener and then sends "listen", which the host's
 * handler accepts or refuses. The host pushes envelopes through its sink, and the subscriber turns
 * each one into a signal. A message without content ends the stream. Cancelling or destroying a
 * stream that is still active removes the listener and sends "cancel" with the arguments it
 * subscribed with.
 */
#include "event_channel.h"

#include <QPointer>

namespace corvelle::platform {

void EventSink::success(const QVariant& value) const {
  if (!_messenger) return;
  // A value the codec cannot encode goes out as an error event, so the listener hears about it
  // instead of missing an event.
  auto envelope = StandardCodec::encodeSuccessEnvelope(value);
  _messenger->postToListener(
      _channel,
      envelope ? *envelope
               : StandardCodec::encodeErrorEnvelope(QStringLiteral("CHANNEL_CODEC"),
                                                    QStringLiteral("event holds a value that cannot be encoded"), {}));
}

void EventSink::error(const QString& code, const QString& message, const QVariant& details) const {
  if (_messenger) _messenger->postToListener(_channel, StandardCodec::encodeErrorEnvelope(code, message, details));
}

void EventSink::endOfStream() const {
  // nullopt marks the end; an event holding a null value is still an envelope.
  if (_messenger) _messenger->postToListener(_channel, std::nullopt);
}

EventChannel::EventChannel(QString name, BinaryMessenger* messenger)
    : _name(std::move(name)), _messenger(messenger ? messenger : &BinaryMessenger::instance()) {}

void EventChannel::setStreamHandler(StreamHandler handler) {
  MethodChannel control(_name, _messenger);
  if (!handler.onListen) {
    control.setMethodCallHandler({});
    return;
  }
  // Copied because the handler outlives this channel object, so it must not capture `this`.
  const QString name = _name;
  BinaryMessenger* messenger = _messenger;
  control.setMethodCallHandler([handler, name, messenger](const MethodCall& call, MethodResult result) {
    if (call.method == QLatin1String("listen")) {
      auto refusal = handler.onListen(call.arguments, EventSink(name, messenger));
      if (refusal)
        result.respond(*refusal);
      else
        result.success();
    } else if (call.method == QLatin1String("cancel")) {
      if (handler.onCancel) handler.onCancel(call.arguments);
      result.success();
    } else {
      result.notImplemented();
    }
  });
}

std::unique_ptr<EventStream> EventChannel::receiveBroadcastStream(const QVariant& arguments) {
  return std::unique_ptr<EventStream>(new EventStream(_name, _messenger, arguments));
}

EventStream::EventStream(QString channel, BinaryMessenger* messenger, QVariant arguments)
    : _channel(std::move(channel)), _messenger(messenger), _arguments(std::move(arguments)) {
  QPointer<EventStream> self(this);
  // Installed before "listen" is sent, so events the host pushes from inside onListen already have
  // a listener.
  _listenerToken = _messenger->setListener(_channel, [self](const std::optional<QByteArray>& message) {
    if (!self || !self->_active) return;
    if (!message) {
      // Cleared before the signal, so a slot that cancels or destroys the stream sends no "cancel"
      // for a stream already over.
      self->_active = false;
      Q_EMIT self->done();
      return;
    }
    const MethodResponse r = StandardCodec::decodeEnvelope(*message);
    if (r.isSuccess())
      Q_EMIT self->event(r.result);
    else
      Q_EMIT self->error(r.errorCode, r.errorMessage, r.errorDetails);
  });
  MethodChannel(_channel, _messenger).invokeMethod(QStringLiteral("listen"), _arguments, [self](MethodResponse r) {
    if (!self || !self->_active) return;
    if (r.isSuccess()) return;
    // A refusal or a missing handler ends the stream: error first, then done.
    self->_active = false;
    if (r.isNotImplemented())
      Q_EMIT self->error(QStringLiteral("NOT_IMPLEMENTED"),
                         QStringLiteral("no stream handler on %1").arg(self->_channel), {});
    else
      Q_EMIT self->error(r.errorCode, r.errorMessage, r.errorDetails);
    Q_EMIT self->done();
  });
}

EventStream::~EventStream() { cancel(); }

void EventStream::cancel() {
  if (!_active) return;
  // Cleared first, so a second call, or the destructor after an explicit cancel, does nothing.
  _active = false;
  _messenger->removeListener(_channel, _listenerToken);
  MethodChannel(_channel, _messenger).invokeMethod(QStringLiteral("cancel"), _arguments, [](MethodResponse) {});
}

}  // namespace corvelle::platform
