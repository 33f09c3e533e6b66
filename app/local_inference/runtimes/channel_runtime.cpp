/*
 * Runs a model that lives in a host plug-in, sending load, generate and close requests over a
 * method channel and reading text pieces from an event channel. Loading sets the loaded flag,
 * which both generation paths check before they send anything, and a plug-in error may clear it
 * again. A stopper shared with the newest stream lets stop() and unloading end it from outside.
 */
#include "local_inference/runtimes/channel_runtime.h"

#include "local_inference/runtimes/channel_stream.h"
#include "platform/binary_messenger.h"

namespace corvelle::app {

bool ChannelRuntime::isAvailableOnCurrentPlatform() {
  // Once an initialize call has found no plug-in, _pluginMissing stays set for this object's life,
  // so the runtime reads as unavailable from then on.
  return engineSuitsHost() && !_pluginMissing && platform::BinaryMessenger::instance().hasHandler(methodsChannel());
}

void ChannelRuntime::addMedia(QVariantMap&, const GenerationInputs&) const {}

bool ChannelRuntime::dropsModelOn(const QString&) const { return false; }

QVariantMap ChannelRuntime::messageArguments(const QString& prompt, const InferenceParams& params,
                                             const GenerationInputs& inputs) const {
  QVariantMap arguments{{QStringLiteral("prompt"), prompt},
                        {QStringLiteral("temperature"), params.temperature},
                        {QStringLiteral("topP"), params.topP},
                        {QStringLiteral("topK"), params.topK},
                        {QStringLiteral("maxTokens"), params.maxTokens}};
  // Media goes in last, so an override sees the finished base map and can add to it or replace an
  // entry.
  addMedia(arguments, inputs);
  return arguments;
}

void ChannelRuntime::noteGenerationError(const std::exception& e) {
  if (const auto* platformError = dynamic_cast<const PlatformError*>(&e)) {
    // Errors without a plug-in code, such as a non-text event, leave the flag alone, as do codes
    // the subclass does not name.
    if (dropsModelOn(platformError->code())) _loaded = false;
  }
}

QCoro::Task<bool> ChannelRuntime::loadModel(QString path, RuntimeConfig config) {
  try {
    auto call = invokeChannelMethod(methodsChannel(), QStringLiteral("initialize"), initializeArguments(path, config));
    const QVariant reply = co_await std::move(call);
    _loaded = reply.isValid() && !reply.isNull() && reply.toBool();
    co_return _loaded;
  } catch (const PlatformError& e) {
    _loaded = false;
    // The flag is already cleared here, so a refused load leaves the runtime unloaded whether it
    // answers false or throws.
    if (!passesOnLoadError(e.code())) co_return false;
    // The new error keeps the plug-in's code, and the subclass supplies a text only when the
    // plug-in's own message is empty.
    throw InferenceError(e.message().isEmpty() ? loadFailedMessage() : e.message(), e.code());
  } catch (const MissingPluginError&) {
    _loaded = false;
    _pluginMissing = true;
    throw;
  }
}

QCoro::AsyncGenerator<RuntimeStreamRecord> ChannelRuntime::inferStream(QString prompt, InferenceParams params,
                                                                       GenerationInputs inputs) {
  // The body of a generator runs only once iteration begins, so this error comes from begin(), not
  // from the call to inferStream.
  if (!_loaded) throw InferenceError(QStringLiteral("No model loaded in ") + runtimeClassName());
  // The stopper exists before startStream is sent, so a stop() that arrives while the plug-in is
  // still answering is remembered and the stream ends without listening.
  auto stopper = std::make_shared<StreamStopper>();
  _running = stopper;
  auto events = channelEventStream(methodsChannel(), QStringLiteral("startStream"),
                                   messageArguments(prompt, params, inputs), streamChannel(), stopper);
  qint64 count = 0;
  try {
    auto it = co_await events.begin();
    for (; it != events.end(); co_await ++it) {
      const QVariant& value = *it;
      if (value.typeId() != QMetaType::QString) {
        throw InferenceError(displayName() + QStringLiteral(" stream sent a non-text event"));
      }
      // The count is of events, not real tokens: three pieces give 1, 2 and 3 whatever their
      // length.
      RuntimeStreamRecord record{value.toString(), ++count};
      co_yield record;
    }
  } catch (const std::exception& e) {
    // The flag is updated before the rethrow, so a caller that catches the error already sees
    // whether the model is gone.
    noteGenerationError(e);
    throw;
  }
}

QCoro::Task<Completion> ChannelRuntime::complete(QString prompt, InferenceParams params, GenerationInputs inputs) {
  if (!_loaded) throw InferenceError(QStringLiteral("No model loaded in ") + runtimeClassName());
  try {
    auto call =
        invokeChannelMethod(methodsChannel(), QStringLiteral("sendMessage"), messageArguments(prompt, params, inputs));
    const QVariant reply = co_await std::move(call);
    co_return Completion{reply.isNull() ? QString() : reply.toString(), QString()};
  } catch (const std::exception& e) {
    noteGenerationError(e);
    throw;
  }
}

void ChannelRuntime::stop() {
  // Emptying _running first makes a second stop() do nothing until another stream starts.
  if (auto running = std::exchange(_running, nullptr)) running->stop();
}

QCoro::Task<> ChannelRuntime::unloadModel() {
  // The stream is ended before close is sent, so no listener waits for events of a model being
  // freed.
  stop();
  try {
    auto call = invokeChannelMethod(methodsChannel(), QStringLiteral("close"), QVariant());
    co_await std::move(call);
  } catch (const std::exception&) {
    // a plug-in that fails to close has nothing loaded that the app could free
  }
  _loaded = false;
}

}  // namespace corvelle::app
