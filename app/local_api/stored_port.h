#pragma once

#include <QString>

#include <optional>

namespace corvelle::app {

// The port stored under "local_api_port". A number stored as text ("8080") is read as that
// number; anything else that is not a number (a word, a list, a number in text outside
// 1-65535) is logged, and the default
// port is used with `invalid` holding what was stored, so the settings page can say so.
struct StoredPort {
  qint64 port = 0;
  std::optional<QString> invalid;
};
StoredPort readStoredPort();

}  // namespace corvelle::app
