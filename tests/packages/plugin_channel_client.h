/*
 * Calls methods on a named channel and records its stream events for tests that run on a Qt event
 * loop. Answers and events land in storage shared between the test's object and the callback, so
 * one that arrives after the object is gone still has a place to go. A stream listener registers
 * itself first and then calls "listen" through the same waiting call the tests use.
 */
#pragma once

// The app's side of a plug-in's two channels, as the tests drive them: calls that wait for
// their answer, and a listener that records every event of the stream as text.

#include "common/temp_home.h"
#include "platform/binary_messenger.h"
#include "platform/method_channel.h"
#include "platform/standard_codec.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace corvelle::test {

// Lets queued work run for a while.
inline void settle(int ms = 60) {
  // Takes at least the whole time even when nothing is queued, since work may be posted late.
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// A call whose answer is read later.
class PendingCall {
 public:
  // The callback holds its own reference to the result instead of this object, which may be
  // destroyed before the answer comes.
  PendingCall(const char* channel, const QString& method, const QVariant& arguments = {}) {
    auto out = _out;
    platform::MethodChannel(QString::fromLatin1(channel))
        .invokeMethod(method, arguments, [out](platform::MethodResponse r) { *out = std::move(r); });
  }
  bool answered() const { return _out->has_value(); }
  // A timeout marks the test as failed but does not stop it; the caller then gets a NO_ANSWER
  // error to carry on with.
  platform::MethodResponse wait(int timeoutMs = 10000) const {
    EXPECT_TRUE(waitUntil([this] { return answered(); }, timeoutMs)) << "no answer";
    return _out->value_or(platform::MethodResponse::error(QStringLiteral("NO_ANSWER")));
  }

 private:
  std::shared_ptr<std::optional<platform::MethodResponse>> _out =
      std::make_shared<std::optional<platform::MethodResponse>>();
};

inline platform::MethodResponse call(const char* channel, const QString& method, const QVariant& arguments = {}) {
  return PendingCall(channel, method, arguments).wait();
}

// "value", "ERR code: message" or "END" for each event, in order.
inline QString describe(const platform::MethodResponse& r) {
  if (r.isNotImplemented()) return QStringLiteral("NOT_IMPLEMENTED");
  if (r.isError()) return QStringLiteral("ERR %1: %2").arg(r.errorCode, r.errorMessage);
  // A null or a map result turns into an empty string.
  return r.result.toString();
}

class StreamListener {
 public:
  explicit StreamListener(const char* channel) : _channel(QString::fromLatin1(channel)) {
    auto events = _events;
    // Registered before listen() is called, so events sent while that call is still waiting are
    // recorded too.
    _token =
        platform::BinaryMessenger::instance().setListener(_channel, [events](const std::optional<QByteArray>& message) {
          events->append(message ? describe(platform::StandardCodec::decodeEnvelope(*message)) : QStringLiteral("END"));
        });
  }
  ~StreamListener() { platform::BinaryMessenger::instance().removeListener(_channel, _token); }
  // The answer is dropped, so an error answer does not show here; a missing answer still fails the
  // test.
  void listen() { (void)call(_channel.toLatin1().constData(), QStringLiteral("listen")); }
  void cancel() { (void)call(_channel.toLatin1().constData(), QStringLiteral("cancel")); }
  // The live list, not a copy: it grows as events arrive.
  const QStringList& events() const { return *_events; }
  bool waitForEvents(qsizetype count, int timeoutMs = 10000) const {
    // More events than asked for also satisfy the wait.
    return waitUntil([&] { return _events->size() >= count; }, timeoutMs);
  }
  bool waitForEnd(int timeoutMs = 10000) const {
    return waitUntil(
        [&] {
          // Only the newest event is looked at, so an error followed by another value does not
          // count as the end.
          return !_events->isEmpty() && (_events->last() == QLatin1String("END") || _events->last().startsWith("ERR "));
        },
        timeoutMs);
  }
  void clear() { _events->clear(); }

 private:
  QString _channel;
  quint64 _token = 0;
  std::shared_ptr<QStringList> _events = std::make_shared<QStringList>();
};

}  // namespace corvelle::test
