#pragma once

#include <QString>

namespace corvelle::app {

// The local API's key: 64 lowercase hexadecimal characters in the credential store under
// "local_api_key", or absent (no key required).
class LocalApiKey {
 public:
  static constexpr const char* kEntry = "local_api_key";

  struct Stored {
    QString key;              // empty when none is set
    bool unreadable = false;  // something is stored that cannot be read
  };

  // The stored key. A plain key that an earlier version kept in the preferences under the
  // same name is encrypted in place first, so clients that use it keep working.
  static Stored read();
  // A new key from 32 bytes of the cryptographic random source.
  static QString generate();
  // "sk-..." followed by the key's last four characters.
  static QString masked(const QString& key);
};

}  // namespace corvelle::app
