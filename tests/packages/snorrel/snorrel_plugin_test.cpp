// The Snorrel plug-in shell: registering it, once or often, opens nothing.

#include "snorrel_plugin.h"

#include <gtest/gtest.h>

namespace {

TEST(SnorrelPlugin, RegisteringOpensNoChannel) {
  // The registry is built on the same messenger the checks below query, so a handler set through
  // it would show there.
  auto& messenger = corvelle::platform::BinaryMessenger::instance();
  corvelle::platform::PluginRegistry registry(messenger);
  for (int i = 0; i < 3; ++i) {
    auto registrar = registry.registrarFor(QStringLiteral("SnorrelPlugin"));
    corvelle::snorrel::SnorrelPlugin::registerWithRegistrar(registrar);
  }
  // Only these four names are looked up; a channel under any other name needs its own entry here
  // to be noticed.
  for (const char* channel : {"com.example.snorrel/methods", "com.example.snorrel/stream", "snorrel", "Snorrel"})
    EXPECT_FALSE(messenger.hasHandler(QString::fromLatin1(channel))) << channel;
  corvelle::snorrel::SnorrelPlugin plugin;
  EXPECT_EQ(plugin.children().size(), 0);
}

}  // namespace
