#pragma once

#include <memory>

namespace corvelle::platform {
class MainWindowChrome;
class PluginRegistry;
}  // namespace corvelle::platform

namespace corvelle::host {

class MainWindow;

// Everything the host sets up before the app's entry runs.
struct Host {
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<platform::MainWindowChrome> chrome;
  std::unique_ptr<platform::PluginRegistry> registry;
  ~Host();
};

// Creates the hidden main window, installs its chrome, registers the plug-ins and serves
// the file-attributes channel.
std::unique_ptr<Host> setUpHost();

}  // namespace corvelle::host
