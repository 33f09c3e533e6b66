#pragma once

// Shared plumbing of the two plug-in bindings: method results as values or errors, and
// a plug-in's event channel as a stream.

#include "local_inference/runtimes/inference_runtime.h"

#include "platform/standard_codec.h"

#include <QCoroAsyncGenerator>
#include <QCoroTask>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>

namespace corvelle::app {

// A plug-in's error with its code (a platform error).
class PlatformError : public InferenceError {
 public:
  PlatformError(const QString& code, const QString& message) : InferenceError(message, code) {}
};

// Nothing answers the method: the plug-in is not part of this build.
class MissingPluginError : public InferenceError {
 public:
  MissingPluginError(const QString& method, const QString& channel)
      : InferenceError(QStringLiteral("No implementation found for method %1 on channel %2").arg(method, channel),
                       QStringLiteral("MISSING_PLUGIN")) {}
};

// Calls a method; the result on success, PlatformError or MissingPluginError otherwise.
QCoro::Task<QVariant> invokeChannelMethod(QString channel, QString method, QVariant arguments);

// Ends an event stream from outside: it ends at once, as if the plug-in had sent its
// end marker, and stops listening. Before the stream listens, it never starts listening.
class StreamStopper {
 public:
  void stop();
  bool stopped() const { return _stopped; }
  // What stopping does to the stream that listens now.
  void setEnd(std::function<void()> end) { _end = std::move(end); }

 private:
  bool _stopped = false;
  std::function<void()> _end;
};

// Calls `startMethod`, waits for its answer, then forwards the events of `eventChannel`
// until its end marker; an error event ends the stream with a PlatformError.
QCoro::AsyncGenerator<QVariant> channelEventStream(QString methodChannel, QString startMethod, QVariant arguments,
                                                   QString eventChannel, std::shared_ptr<StreamStopper> stopper = {});

}  // namespace corvelle::app
