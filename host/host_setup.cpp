/*
 * Builds the window, its chrome and the plug-in registry in that order, then serves the
 * file-attributes channel.
 */
#include "host_setup.h"

#include "file_attributes_channel.h"
#include "main_window.h"
#include "platform/plugin_registry.h"
#include "platform/window_chrome.h"
#include "plugin_registrant.h"

namespace corvelle::host {

Host::~Host() {
  // This body runs before the members are destroyed, so the global pointer is cleared while the
  // chrome still exists. A different chrome installed since is kept.
  if (platform::WindowChrome::instance() == chrome.get()) platform::WindowChrome::setInstance(nullptr);
}

std::unique_ptr<Host> setUpHost() {
  auto host = std::make_unique<Host>();
  host->window = std::make_unique<MainWindow>();
  host->chrome = std::make_unique<platform::MainWindowChrome>(host->window.get());
  platform::WindowChrome::setInstance(host->chrome.get());
  host->registry = std::make_unique<platform::PluginRegistry>();
  registerGeneratedPlugins(*host->registry);
  installFileAttributesChannel(platform::BinaryMessenger::instance());
  return host;
}

}  // namespace corvelle::host
