#include "local_api/local_api_key.h"

#include "app_services/secure_storage_manager.h"
#include "platform/preferences.h"

#include <QRegularExpression>

namespace corvelle::app {

namespace {

bool isPlainKey(const QString& text) {
  static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{64}$"));
  return pattern.match(text).hasMatch();
}

}  // namespace

LocalApiKey::Stored LocalApiKey::read() {
  const QString entry = QString::fromLatin1(kEntry);
  auto& prefs = platform::Preferences::instance();
  // The credential store keeps its values in the preferences under the entry's own name,
  // so the older plain key sits exactly where the encrypted one goes. An encrypted value
  // is never 64 hexadecimal characters, which tells the two apart.
  const QString stored = prefs.getString(entry).value_or(QString());
  if (isPlainKey(stored)) {
    try {
      SecureStorageManager::set(entry, stored);
    } catch (const SecureStorageError&) {
      // Left as it is; it still works as the key this time.
    }
    return {stored, false};
  }
  if (auto key = SecureStorageManager::get(entry)) return {*key, false};
  return {QString(), !stored.isEmpty()};
}

QString LocalApiKey::generate() { return QString::fromLatin1(secure_storage_cipher::randomBytes(32).toHex()); }

QString LocalApiKey::masked(const QString& key) { return QStringLiteral("sk-...") + key.right(4); }

}  // namespace corvelle::app
