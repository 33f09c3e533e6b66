#pragma once

// What the engine plug-ins share on their side of the channels: reading arguments the way
// the app sends them, the stream's sink with the events that wait for a listener, and the
// turn that lets one generation at a time run on one model.

#include "platform/event_channel.h"

#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>

namespace corvelle::engine {

// Arguments that are not a map read as absent; a value of another type reads as absent.
inline std::optional<QVariantMap> argumentMap(const QVariant& arguments) {
  if (arguments.typeId() != QMetaType::QVariantMap) return std::nullopt;
  return arguments.toMap();
}

inline std::optional<QString> stringArgument(const QVariantMap& map, const QString& key) {
  const QVariant v = map.value(key);
  if (v.typeId() != QMetaType::QString) return std::nullopt;
  return v.toString();
}

inline std::optional<bool> boolArgument(const QVariantMap& map, const QString& key) {
  const QVariant v = map.value(key);
  if (v.typeId() != QMetaType::Bool) return std::nullopt;
  return v.toBool();
}

// Any number is read where a double is wanted.
inline double doubleArgument(const QVariantMap& map, const QString& key, double fallback) {
  const QVariant v = map.value(key);
  switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
      return v.toDouble();
    default:
      return fallback;
  }
}

// An integral number is read where an integer is wanted: integers, and doubles without a
// fraction that fit.
inline qint64 intArgument(const QVariantMap& map, const QString& key, qint64 fallback) {
  const QVariant v = map.value(key);
  switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
      return v.toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULongLong:
      return v.toULongLong() > quint64(std::numeric_limits<qint64>::max()) ? fallback : v.toLongLong();
    case QMetaType::Double:
    case QMetaType::Float: {
      const double d = v.toDouble();
      if (!std::isfinite(d) || d != std::trunc(d) || d < -9.2e18 || d > 9.2e18) return fallback;
      return qint64(d);
    }
    default:
      return fallback;
  }
}

// One event of a stream as the sink takes it.
struct StreamEvent {
  enum class Kind { Value, Error, End };
  Kind kind = Kind::Value;
  QVariant value;
  QString code;
  QString message;
  QVariant details;

  static StreamEvent text(const QString& piece) { return {Kind::Value, piece, {}, {}, {}}; }
  static StreamEvent error(QString code, QString message, QVariant details = {}) {
    return {Kind::Error, {}, std::move(code), std::move(message), std::move(details)};
  }
  static StreamEvent end() { return {Kind::End, {}, {}, {}, {}}; }
};

// The listener side of a plug-in's event channel, on the main thread only. Events emitted
// while nobody listens wait, in order, for the next listener.
class StreamSink {
 public:
  // A new listener replaces any earlier one and first gets what waited.
  void listen(const platform::EventSink& sink) {
    ++_version;
    _sink = sink;
    const QList<StreamEvent> waiting = std::exchange(_pending, {});
    for (const StreamEvent& event : waiting) deliver(event);
  }
  qint64 version() const { return _version; }
  // Detaches the listener unless a newer one attached since `version` was read.
  void detachIf(qint64 version) {
    if (_version == version) _sink.reset();
  }
  void emitEvent(const StreamEvent& event) {
    if (_sink)
      deliver(event);
    else
      _pending.append(event);
  }
  void dropPending() { _pending.clear(); }
  int pendingCount() const { return int(_pending.size()); }

 private:
  void deliver(const StreamEvent& event) const {
    switch (event.kind) {
      case StreamEvent::Kind::Value:
        _sink->success(event.value);
        break;
      case StreamEvent::Kind::Error:
        _sink->error(event.code, event.message, event.details);
        break;
      case StreamEvent::Kind::End:
        _sink->endOfStream();
        break;
    }
  }

  std::optional<platform::EventSink> _sink;
  QList<StreamEvent> _pending;
  qint64 _version = 0;
};

// One generation at a time: a second one waits for the first to end. A waiter gives up
// when `stop` says so, checked every few milliseconds, so a replaced or cancelled task
// never waits behind a long reply.
class GenerationTurn {
 public:
  class Held {
   public:
    Held() = default;
    explicit Held(GenerationTurn* turn) : _turn(turn) {}
    Held(Held&& other) noexcept : _turn(std::exchange(other._turn, nullptr)) {}
    Held& operator=(Held&& other) noexcept {
      if (this != &other) {
        release();
        _turn = std::exchange(other._turn, nullptr);
      }
      return *this;
    }
    ~Held() { release(); }
    explicit operator bool() const { return _turn != nullptr; }
    void release() {
      if (auto* turn = std::exchange(_turn, nullptr)) turn->leave();
    }

   private:
    GenerationTurn* _turn = nullptr;
  };

  Held take(const std::function<bool()>& stop) {
    std::unique_lock lock(_mutex);
    while (_busy) {
      if (stop && stop()) return Held();
      _free.wait_for(lock, std::chrono::milliseconds(10));
    }
    if (stop && stop()) return Held();
    _busy = true;
    return Held(this);
  }

 private:
  void leave() {
    {
      std::lock_guard lock(_mutex);
      _busy = false;
    }
    _free.notify_all();
  }

  std::mutex _mutex;
  std::condition_variable _free;
  bool _busy = false;
};

}  // namespace corvelle::engine
