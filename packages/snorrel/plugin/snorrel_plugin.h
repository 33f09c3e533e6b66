#pragma once

#include "platform/plugin_registry.h"

#include <QObject>

namespace corvelle::snorrel {

// The Snorrel plug-in: a class and nothing more. It opens no channel and does no work; the
// router engine the app uses under the same name is a library of its own, bound by path.
class SnorrelPlugin : public QObject {
 public:
  using QObject::QObject;
  static void registerWithRegistrar(platform::PluginRegistrar& registrar);
};

}  // namespace corvelle::snorrel
