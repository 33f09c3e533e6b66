#pragma once

#include <functional>

namespace corvelle::app {

// Places a message of a lower area can send the person to: the local model library and
// the Cloud AI settings. The main chat screen sets them while it is shown; empty otherwise.
struct Destinations {
  std::function<void()> openModelLibrary;
  std::function<void()> openCloudSettings;
};

inline Destinations& destinations() {
  static Destinations d;
  return d;
}

}  // namespace corvelle::app
