#pragma once

#include "binary_messenger.h"
#include "method_channel.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace corvelle::platform {

// Host side of a stream: pushes events to whoever listens.
class EventSink {
 public:
  EventSink() = default;
  EventSink(QString channel, BinaryMessenger* messenger) : _channel(std::move(channel)), _messenger(messenger) {}
  void success(const QVariant& event) const;
  void error(const QString& code, const QString& message = {}, const QVariant& details = {}) const;
  void endOfStream() const;
  bool isValid() const { return _messenger != nullptr; }

 private:
  QString _channel;
  BinaryMessenger* _messenger = nullptr;
};

struct StreamHandler {
  // Returns an error to refuse the subscription, nullopt to accept it.
  std::function<std::optional<MethodResponse>(const QVariant& arguments, const EventSink& sink)> onListen;
  std::function<void(const QVariant& arguments)> onCancel;
};

// App side of one subscription. Events arrive as signals on the UI thread;
// destroying the stream cancels the subscription.
class EventStream : public QObject {
  Q_OBJECT
 public:
  ~EventStream() override;
  void cancel();

 Q_SIGNALS:
  void event(const QVariant& value);
  void error(const QString& code, const QString& message, const QVariant& details);
  void done();

 private:
  friend class EventChannel;
  EventStream(QString channel, BinaryMessenger* messenger, QVariant arguments);
  QString _channel;
  BinaryMessenger* _messenger;
  QVariant _arguments;
  bool _active = true;
  quint64 _listenerToken = 0;
};

class EventChannel {
 public:
  explicit EventChannel(QString name, BinaryMessenger* messenger = nullptr);
  void setStreamHandler(StreamHandler handler);
  // One listener a channel at a time, as with the native side's streams: a new
  // subscription replaces the old one.
  std::unique_ptr<EventStream> receiveBroadcastStream(const QVariant& arguments = {});

 private:
  QString _name;
  BinaryMessenger* _messenger;
};

}  // namespace corvelle::platform
