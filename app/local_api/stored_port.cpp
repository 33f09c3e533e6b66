/*
 * Reads the port preference as an integer, then a double, then text, and falls back to the default
 * port.
 */
#include "local_api/stored_port.h"

#include "local_api/local_api_server.h"
#include "platform/preferences.h"

#include <QDebug>

#include <cmath>

namespace corvelle::app {

StoredPort readStoredPort() {
  const auto& prefs = platform::Preferences::instance();
  const QString key = QString::fromLatin1(LocalApiServer::kPortKey);
  if (const auto n = prefs.getInt(key)) return {*n, std::nullopt};
  // Only whole doubles pass, and the bound keeps the conversion to qint64 in range: 8080.0 gives
  // 8080, 8080.5 falls through.
  if (const auto d = prefs.getDouble(key); d && std::isfinite(*d) && std::floor(*d) == *d && std::abs(*d) < 1e9)
    return {qint64(*d), std::nullopt};
  if (const auto text = prefs.getString(key)) {
    bool ok = false;
    const qint64 n = text->trimmed().toLongLong(&ok);
    if (ok && n >= 1 && n <= 65535) return {n, std::nullopt};
    qWarning().noquote() << (ok ? "Local API: the stored port is outside 1-65535; the default port is used"
                                : "Local API: the stored port is not a number; the default port is used");
    return {LocalApiServer::kDefaultPort, text->left(40)};
  }
  // A value of some other type has no text to show, so `invalid` is an empty string; nullopt stays
  // reserved for an absent key.
  if (prefs.containsKey(key)) {
    qWarning().noquote() << "Local API: the stored port is not a number; the default port is used";
    return {LocalApiServer::kDefaultPort, QString()};
  }
  return {LocalApiServer::kDefaultPort, std::nullopt};
}

}  // namespace corvelle::app
