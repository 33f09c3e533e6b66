#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <optional>
#include <stdexcept>

namespace corvelle::platform {
class Preferences;
}

namespace corvelle::app {

// A failure of the credential store; its text never holds a secret.
class SecureStorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// AES-256 in counter mode (the IV is the first counter block, incremented as one 128-bit
// big-endian number) over PKCS7-padded bytes.
namespace secure_storage_cipher {
QByteArray randomBytes(int count);  // throws SecureStorageError when the source fails
QByteArray encrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& plain);
// None when the padding check fails (wrong key, IV or split).
std::optional<QByteArray> decrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& cipher);
}  // namespace secure_storage_cipher

// The app's secrets, encrypted in the preferences store under keys the callers choose:
// the server host and its headers, server-profile credentials, cloud API keys, the local
// API key. Each value is base64 of a fresh 16-byte IV followed by the ciphertext; values
// of the older format (ciphertext alone, under one stored IV) are still read. The 32-byte
// key lives in the keychain entry "ollama.enc_key". Readers answer none on any failure
// and never delete what they cannot read; writers throw SecureStorageError. Secrets never
// reach a log line. UI thread only.
class SecureStorageManager {
 public:
  static constexpr const char* kKeychainEntry = "ollama.enc_key";
  static constexpr const char* kLegacyKeyPreference = "ollama.enc_key";
  static constexpr const char* kLegacyIvPreference = "ollama.enc_iv";
  static constexpr const char* kHostKey = "ollama.encrypted_host";
  static constexpr const char* kHostHeadersKey = "ollama.encrypted_hostHeaders";
  static constexpr const char* kPlainHostKey = "ollama.host";
  static constexpr const char* kPlainHostHeadersKey = "ollama.hostHeaders";

  // Reads the key from the keychain on a worker thread, so the desktop keyring never
  // holds up the UI thread; the first use after it needs no keychain call.
  static QCoro::Task<> prepareOffUiThread();

  // Prepares the cipher and moves the plain host and headers into the store.
  static void initAndMigrate(platform::Preferences& prefs);

  static void set(const QString& key, const QString& value);
  // None when the key is absent, its stored text empty, or reading or decrypting fails.
  static std::optional<QString> get(const QString& key);
  // Removes the key; errors are dropped.
  static void remove(const QString& key);
  // A key's value exactly as stored (still encrypted, or none when the key is absent), so a
  // change of several keys can be undone whole, also for a value that cannot be read now.
  struct Stored {
    QString key;
    std::optional<QString> text;
  };
  static Stored keep(const QString& key);
  // Puts a kept value back, or removes the key when it was absent; throws SecureStorageError.
  static void putBack(const Stored& stored);
  // Whether values can be read and written now. While not, every value reads as none, so
  // a caller saving a list of secrets must not take that for "removed".
  static bool reachable();

  // Throws "Failed to save host to storage - verification failed" when the stored value
  // does not read back as written.
  static void setHost(const QString& host);
  static std::optional<QString> getHost();
  static void setHostHeaders(const QString& headersJson);
  static std::optional<QString> getHostHeaders();

  // Tests only: forget the prepared cipher (the next operation reads the keychain again).
  static void resetForTesting();

 private:
  static platform::Preferences& _getPrefs();
  static void _initEncryption(platform::Preferences& prefs);
  static QString _encrypt(const QString& plain);
  static QString _decrypt(const QString& stored);
};

}  // namespace corvelle::app
