#pragma once

#include "platform/keychain.h"

namespace corvelle::test {

// A keychain that answers every call with a failure, as a desktop keyring that holds the key
// but cannot be reached in this session.
class UnreachableKeychain : public platform::Keychain {
 public:
  std::optional<QByteArray> read(const QString&, QString* error) override {
    if (error) *error = QStringLiteral("unreachable");
    return std::nullopt;
  }
  bool write(const QString&, const QByteArray&, QString* error) override {
    if (error) *error = QStringLiteral("unreachable");
    return false;
  }
  bool remove(const QString&, QString*) override { return false; }
};

}  // namespace corvelle::test
