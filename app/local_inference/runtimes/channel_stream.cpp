/*
 * Bridges plug-in channels to coroutines: a method call becomes an awaited value or a typed error,
 * and pushed events become a stream the caller pulls. Signal handlers put events, errors and the
 * end marker into a queue-like channel, which the generator's loop drains. A stopper closes that
 * same channel, so an outside stop and a normal end leave the loop by one path.
 */
#include "local_inference/runtimes/channel_stream.h"

#include "platform/stream_channel.h"

#include "platform/event_channel.h"
#include "platform/method_channel.h"

namespace corvelle::app {

QCoro::Task<QVariant> invokeChannelMethod(QString channel, QString method, QVariant arguments) {
  platform::MethodChannel methods(channel);
  auto call = methods.invokeMethod(method, arguments);
  const platform::MethodResponse response = co_await std::move(call);
  if (response.isSuccess()) co_return response.result;
  if (response.isError()) throw PlatformError(response.errorCode, response.errorMessage);
  // A response that is neither success nor error means that nothing handled the method.
  throw MissingPluginError(method, channel);
}

void StreamStopper::stop() {
  _stopped = true;
  // The callback is taken out before it runs, so repeated stops call it once at most.
  if (auto end = std::exchange(_end, nullptr)) end();
}

QCoro::AsyncGenerator<QVariant> channelEventStream(QString methodChannel, QString startMethod, QVariant arguments,
                                                   QString eventChannel, std::shared_ptr<StreamStopper> stopper) {
  auto start = invokeChannelMethod(methodChannel, startMethod, arguments);
  co_await std::move(start);
  // During the start call no end callback is set yet, so the flag is the only trace of a stop made
  // meanwhile.
  if (stopper && stopper->stopped()) co_return;

  // The plug-in holds its events back until a listener is attached, so none is lost
  // by listening only now.
  auto channel = platform::StreamChannel<QVariant>::create();
  auto stream = platform::EventChannel(eventChannel).receiveBroadcastStream();
  QObject::connect(stream.get(), &platform::EventStream::event, stream.get(),
                   [channel](const QVariant& value) { channel->add(value); });
  QObject::connect(stream.get(), &platform::EventStream::error, stream.get(),
                   [channel](const QString& code, const QString& message, const QVariant&) {
                     channel->addError(std::make_exception_ptr(PlatformError(code, message)));
                   });
  QObject::connect(stream.get(), &platform::EventStream::done, stream.get(), [channel] { channel->close(); });
  if (stopper) {
    // A weak pointer keeps the stopper, which may outlive the stream, from holding the channel; a
    // stop after the channel is gone does nothing.
    std::weak_ptr<platform::StreamChannel<QVariant>> weak = channel;
    stopper->setEnd([weak] {
      if (auto c = weak.lock()) c->close();
    });
  }
  while (true) {
    auto next = channel->next();
    auto value = co_await next;
    // An empty result marks the closed channel, whether the plug-in or the stopper closed it.
    if (!value) break;
    co_yield *value;
  }
}

}  // namespace corvelle::app
