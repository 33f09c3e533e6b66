#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QNetworkInformation>
#include <QObject>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace corvelle::app {

// A message kept for sending when the connection returns.
struct QueuedMessage {
  QString id;
  QString text;
  QDateTime timestamp;
  std::optional<QString> chatId;
  std::optional<QString> modelId;
  std::optional<nlohmann::ordered_json> context;
  qint64 retryCount = 0;
  qint64 maxRetries = 3;

  // A new record: id from the current time in milliseconds, queued now.
  static QueuedMessage create(const QString& text, std::optional<QString> chatId = std::nullopt,
                              std::optional<QString> modelId = std::nullopt);
  nlohmann::ordered_json toJson() const;
  // Throws std::invalid_argument on a member of the wrong type.
  static QueuedMessage fromJson(const nlohmann::json& json);
};

// Where the connection state comes from: a list of connection kinds ("wifi", "ethernet",
// "mobile", "other", or "none" for no connection).
class ConnectivitySource {
 public:
  virtual ~ConnectivitySource() = default;
  // Throws when the state cannot be read.
  virtual QStringList currentKinds() = 0;
  virtual void onChange(std::function<void(QStringList)> listener) = 0;
};

// Whether the machine has a network connection, with a signal on each change, and the
// stored queue of messages ("offline_message_queue"). UI thread only.
class OfflineManager : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kQueueKey = "offline_message_queue";

  static OfflineManager& instance();

  QCoro::Task<> initialize();
  // Online now; a failed check counts as online and leaves the known state alone.
  QCoro::Task<bool> checkConnectivity();
  bool isOnline() const { return _isOnline; }
  QCoro::Task<> processQueue();
  const QList<QueuedMessage>& queue() const { return _messageQueue; }

  // Online exactly when the kinds are not empty and none of them is "none".
  static bool isOnlineKinds(const QStringList& kinds);
  // The kinds of a state of Qt's network information; an unknown reachability reads as
  // no connection.
  static QStringList kindsFor(QNetworkInformation::Reachability reachability,
                              QNetworkInformation::TransportMedium medium);

  // Tests only.
  void setSourceForTesting(std::unique_ptr<ConnectivitySource> source);
  void resetForTesting();

 Q_SIGNALS:
  // The connectivity stream: true when the connection came back, false when it was lost.
  void connectivityChanged(bool online);

 private:
  OfflineManager() = default;
  ConnectivitySource& source();
  void _loadQueue();
  void _saveQueue();
  void handleChange(const QStringList& kinds);

  std::unique_ptr<ConnectivitySource> _source;
  QList<QueuedMessage> _messageQueue;
  bool _isOnline = true;
  bool _listening = false;
  bool _queueIntact = true;
};

}  // namespace corvelle::app
