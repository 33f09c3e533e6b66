#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace corvelle::platform {

// The reply side of one message. Calling it twice does nothing the second time;
// dropping every copy without calling it answers "no reply", so a caller never hangs.
class BinaryReply {
 public:
  BinaryReply() = default;
  explicit BinaryReply(std::function<void(std::optional<QByteArray>)> deliver);
  void operator()(std::optional<QByteArray> bytes) const;

 private:
  struct State;
  std::shared_ptr<State> _state;
};

// Routes encoded messages between the app and the native side by channel name, on the
// UI thread. Deliveries are always queued, never re-entrant into the sender.
class BinaryMessenger : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<void(const QByteArray& message, BinaryReply reply)>;
  using Listener = std::function<void(const std::optional<QByteArray>& message)>;

  static BinaryMessenger& instance();

  // Host side: one handler a channel; an empty function removes it.
  void setMessageHandler(const QString& channel, Handler handler);
  bool hasHandler(const QString& channel) const;

  // App side: sends a message; `onReply` receives nullopt when nothing handles the channel.
  void send(const QString& channel, const QByteArray& message, std::function<void(std::optional<QByteArray>)> onReply);

  // Event streams flow the other way: the host side posts, the app's listener receives.
  // Returns a token; removeListener with a stale token leaves a newer listener alone.
  quint64 setListener(const QString& channel, Listener listener);
  void removeListener(const QString& channel, quint64 token);
  void postToListener(const QString& channel, std::optional<QByteArray> message);

 private:
  BinaryMessenger() = default;
  QHash<QString, std::shared_ptr<Handler>> _handlers;
  struct ListenerEntry {
    quint64 token = 0;
    std::shared_ptr<Listener> listener;
  };
  QHash<QString, ListenerEntry> _listeners;
  quint64 _nextToken = 1;
};

}  // namespace corvelle::platform
