#pragma once

#include "binary_messenger.h"

#include <QString>
#include <QStringList>

namespace corvelle::platform {

// What a native plug-in receives when it is registered: its key and the messenger on
// which it opens its channels.
class PluginRegistrar {
 public:
  PluginRegistrar(QString key, BinaryMessenger& messenger) : _key(std::move(key)), _messenger(messenger) {}
  const QString& key() const { return _key; }
  BinaryMessenger& messenger() const { return _messenger; }

 private:
  QString _key;
  BinaryMessenger& _messenger;
};

// Hands out registrars and remembers which plug-ins were registered, in order.
class PluginRegistry {
 public:
  explicit PluginRegistry(BinaryMessenger& messenger = BinaryMessenger::instance()) : _messenger(messenger) {}
  PluginRegistrar registrarFor(const QString& key) {
    _registered.append(key);
    return PluginRegistrar(key, _messenger);
  }
  const QStringList& registered() const { return _registered; }

 private:
  BinaryMessenger& _messenger;
  QStringList _registered;
};

}  // namespace corvelle::platform
