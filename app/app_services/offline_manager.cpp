/*
 * Tracks whether the desktop has a connection and keeps a queue of messages as JSON text in the
 * preferences. initialize() restores the queue, then reads the connection state, then subscribes
 * to changes, so a later change event finds the queue already loaded. With the Qt source, an event
 * passes through kindsFor and isOnlineKinds into _isOnline, and only a flip of that flag emits the
 * signal or can start a queue pass. _queueIntact ties loading to saving: after a load that failed
 * part way, _saveQueue writes nothing.
 */
#include "app_services/offline_manager.h"

#include "chat_session/session_state.h"
#include "platform/detach.h"
#include "platform/preferences.h"

#include <QDebug>
#include <QNetworkInformation>
#include <QPointer>
#include <nlohmann/json.hpp>

namespace corvelle::app {

namespace {

// The connection state of the desktop, from Qt's network information back end.
class QtConnectivitySource : public ConnectivitySource {
 public:
  QStringList currentKinds() override {
    auto* info = load();
    // Throwing, instead of returning "none", sends checkConnectivity into its catch, so a missing
    // back end does not mark the app offline.
    if (!info) throw std::runtime_error("no network information back end");
    return OfflineManager::kindsFor(info->reachability(), info->transportMedium());
  }

  void onChange(std::function<void(QStringList)> listener) override {
    auto* info = load();
    if (!info) return;
    // Runs inside Qt's signal delivery: nothing may be thrown from here.
    const auto report = [info, listener]() {
      listener(OfflineManager::kindsFor(info->reachability(), info->transportMedium()));
    };
    QObject::connect(info, &QNetworkInformation::reachabilityChanged, info,
                     [report](QNetworkInformation::Reachability) { report(); });
    // Both signals are needed: a switch from Wi-Fi to Ethernet can leave the reachability as it
    // was. Using info as the context object ends the connections together with it.
    QObject::connect(info, &QNetworkInformation::transportMediumChanged, info,
                     [report](QNetworkInformation::TransportMedium) { report(); });
  }

 private:
  static QNetworkInformation* load() {
    // Loaded on first use. If loading fails, instance() stays null and the next call tries again.
    if (!QNetworkInformation::instance())
      QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
    return QNetworkInformation::instance();
  }
};

std::optional<QString> optionalText(const nlohmann::json& json, const char* key) {
  auto it = json.find(key);
  // Absent and null read the same, so the null that toJson writes for an unset value comes back as
  // unset.
  if (it == json.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(std::string("\"") + key + "\" is not a text");
  return QString::fromStdString(it->get<std::string>());
}

std::optional<qint64> optionalInt(const nlohmann::json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return std::nullopt;
  // A number written with a fraction, such as 3.0, is a float to the parser and is rejected too.
  if (!it->is_number_integer()) throw std::invalid_argument(std::string("\"") + key + "\" is not an integer");
  return it->get<qint64>();
}

}  // namespace

QStringList OfflineManager::kindsFor(QNetworkInformation::Reachability reachability,
                                     QNetworkInformation::TransportMedium medium) {
  switch (reachability) {
    // A state the back end cannot tell is no connection the app can count on.
    case QNetworkInformation::Reachability::Unknown:
    case QNetworkInformation::Reachability::Disconnected:
      return {QStringLiteral("none")};
    default:
      break;
  }
  // Reached for Local, Site and Online alike; from here on the state counts as connected whatever
  // the medium.
  switch (medium) {
    case QNetworkInformation::TransportMedium::WiFi:
      return {QStringLiteral("wifi")};
    case QNetworkInformation::TransportMedium::Ethernet:
      return {QStringLiteral("ethernet")};
    case QNetworkInformation::TransportMedium::Cellular:
      return {QStringLiteral("mobile")};
    case QNetworkInformation::TransportMedium::Bluetooth:
      return {QStringLiteral("bluetooth")};
    default:
      // The back end is chosen for reachability alone and may not know the medium. "other" still
      // passes isOnlineKinds, which refuses only "none" and an empty list.
      return {QStringLiteral("other")};
  }
}

QueuedMessage QueuedMessage::create(const QString& text, std::optional<QString> chatId,
                                    std::optional<QString> modelId) {
  QueuedMessage m;
  m.id = QString::number(QDateTime::currentMSecsSinceEpoch());
  m.text = text;
  m.timestamp = QDateTime::currentDateTime();
  m.chatId = std::move(chatId);
  m.modelId = std::move(modelId);
  return m;
}

nlohmann::ordered_json QueuedMessage::toJson() const {
  auto text = [](const std::optional<QString>& v) -> nlohmann::ordered_json {
    return v ? nlohmann::ordered_json(v->toStdString()) : nlohmann::ordered_json(nullptr);
  };
  // Every inner pair starts with a string, so the braces build an object rather than an array, and
  // ordered_json keeps the members in this order.
  return {{"id", id.toStdString()},
          {"text", this->text.toStdString()},
          {"timestamp", timestamp.toString(Qt::ISODateWithMs).toStdString()},
          {"chatId", text(chatId)},
          {"modelId", text(modelId)},
          {"context", context ? *context : nlohmann::ordered_json(nullptr)},
          {"retryCount", retryCount},
          {"maxRetries", maxRetries}};
}

QueuedMessage QueuedMessage::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) throw std::invalid_argument("a queued message is not an object");
  QueuedMessage m;
  auto textIt = json.find("text");
  // The text is the one member an entry must have; the others fall back to a default or stay
  // unset.
  if (textIt == json.end() || !textIt->is_string()) throw std::invalid_argument("\"text\" is not a text");
  m.text = QString::fromStdString(textIt->get<std::string>());
  m.id = optionalText(json, "id").value_or(QString::number(QDateTime::currentMSecsSinceEpoch()));
  m.chatId = optionalText(json, "chatId");
  m.modelId = optionalText(json, "modelId");
  auto context = json.find("context");
  if (context != json.end() && !context->is_null()) {
    if (!context->is_object()) throw std::invalid_argument("\"context\" is not an object");
    // The parsed document and the stored context are different JSON types, so the value goes
    // through its text form. The keys arrive sorted by name, because nlohmann::json had already
    // sorted them.
    m.context = nlohmann::ordered_json::parse(context->dump());
  }
  m.retryCount = optionalInt(json, "retryCount").value_or(0);
  m.maxRetries = optionalInt(json, "maxRetries").value_or(3);
  auto ts = json.find("timestamp");
  QDateTime time;
  if (ts != json.end() && ts->is_string())
    time = QDateTime::fromString(QString::fromStdString(ts->get<std::string>()), Qt::ISODateWithMs);
  // A missing or unreadable time becomes the current time instead of failing the entry. A time
  // with an offset is converted: 10:00Z reads as 12:00 on a machine at UTC+2.
  m.timestamp = time.isValid() ? time.toLocalTime() : QDateTime::currentDateTime();
  return m;
}

OfflineManager& OfflineManager::instance() {
  static OfflineManager manager;
  return manager;
}

ConnectivitySource& OfflineManager::source() {
  // Created only when first needed, so a source set by a test beforehand keeps the Qt one from
  // being built.
  if (!_source) _source = std::make_unique<QtConnectivitySource>();
  return *_source;
}

void OfflineManager::setSourceForTesting(std::unique_ptr<ConnectivitySource> source) {
  _source = std::move(source);
  // Lets the next initialize() subscribe to the new source; with the flag still set it would
  // return before onChange.
  _listening = false;
}

void OfflineManager::resetForTesting() {
  _messageQueue.clear();
  _queueIntact = true;
  _isOnline = true;
  _listening = false;
  _source.reset();
}

bool OfflineManager::isOnlineKinds(const QStringList& kinds) {
  return !kinds.isEmpty() && !kinds.contains(QStringLiteral("none"));
}

QCoro::Task<> OfflineManager::initialize() {
  _loadQueue();
  auto check = checkConnectivity();
  co_await std::move(check);
  // A repeated initialize() reloads the queue and the state but must not subscribe twice, or one
  // change would call handleChange twice.
  if (_listening) co_return;
  _listening = true;
  QPointer<OfflineManager> self(this);
  source().onChange([self](QStringList kinds) {
    if (!self) return;
    // Keeps the no-throw rule of the signal delivery, also for exceptions from slots that
    // connectivityChanged calls directly.
    try {
      self->handleChange(kinds);
    } catch (const std::exception& e) {
      qWarning().noquote() << "OfflineManager: a connectivity change could not be handled:" << e.what();
    }
  });
}

void OfflineManager::handleChange(const QStringList& kinds) {
  const bool online = isOnlineKinds(kinds);
  const bool before = _isOnline;
  // Set before the signal goes out, so a slot that asks isOnline() gets the new state.
  _isOnline = online;
  if (online == before) return;
  Q_EMIT connectivityChanged(online);
  // This handler cannot await, so the pass runs detached. Going offline starts none.
  if (online && !_messageQueue.isEmpty()) platform::detach(processQueue(), "offline queue");
}

QCoro::Task<bool> OfflineManager::checkConnectivity() {
  try {
    // currentKinds() throws before the assignment takes place, which is how a failed check keeps
    // the old flag. No signal is sent from here; connectivityChanged comes from handleChange
    // alone.
    _isOnline = isOnlineKinds(source().currentKinds());
    co_return _isOnline;
  } catch (const std::exception&) {
    co_return true;
  }
}

QCoro::Task<> OfflineManager::processQueue() {
  if (_messageQueue.isEmpty()) co_return;
  auto check = checkConnectivity();
  if (!co_await std::move(check)) co_return;
  // Nothing in the app queues or delivers messages yet: the pass keeps every message
  // with its counters and writes the queue back.
  _saveQueue();
}

void OfflineManager::_loadQueue() {
  auto* prefs = session().sharedPrefs;
  if (!prefs) return;
  const QString text = prefs->getString(QString::fromLatin1(kQueueKey)).value_or(QString());
  // Nothing stored leaves the queue in memory and _queueIntact as they are.
  if (text.isEmpty()) return;
  _messageQueue.clear();
  // Cleared first and set again only after the last entry was read. With five stored entries and a
  // broken third, two stay in memory, the flag stays false, and _saveQueue leaves all five in the
  // preferences.
  _queueIntact = false;
  try {
    auto doc = nlohmann::json::parse(text.toStdString());
    if (!doc.is_array()) throw std::invalid_argument("the stored queue is not a list");
    for (const auto& item : doc) _messageQueue.append(QueuedMessage::fromJson(item));
    _queueIntact = true;
  } catch (const std::exception& e) {
    qWarning().noquote() << "OfflineManager: stopped loading the stored queue:" << e.what();
  }
}

void OfflineManager::_saveQueue() {
  auto* prefs = session().sharedPrefs;
  if (!prefs) return;
  // Writing back a queue that was only partly read would drop the entries after the
  // damaged one; the stored text stays as it is instead.
  if (!_queueIntact) {
    qWarning().noquote() << "OfflineManager: the stored queue is damaged; it is left unchanged";
    return;
  }
  auto list = nlohmann::ordered_json::array();
  for (const auto& m : _messageQueue) list.push_back(m.toJson());
  prefs->setString(QString::fromLatin1(kQueueKey), QString::fromStdString(list.dump()));
}

}  // namespace corvelle::app
