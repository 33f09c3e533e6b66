#include "keychain.h"

#include "app_paths.h"
#include "atomic_file.h"

#include <QFile>
#include <QHash>

#include <nlohmann/json.hpp>

namespace corvelle::platform {

namespace {
std::unique_ptr<Keychain>& keychainStorage() {
  static std::unique_ptr<Keychain> k;
  return k;
}
}  // namespace

Keychain& Keychain::instance() {
  auto& k = keychainStorage();
  if (!k) k = std::make_unique<FileKeychain>(AppPaths::dataFile(QStringLiteral("keychain.json")));
  return *k;
}

void Keychain::setInstance(std::unique_ptr<Keychain> keychain) { keychainStorage() = std::move(keychain); }

FileKeychain::FileKeychain(QString path) : _path(std::move(path)) {}

bool FileKeychain::load(QString* error) {
  if (_loaded) return true;
  QFile file(_path);
  if (!file.exists()) {
    _loaded = true;
    return true;
  }
  if (!file.open(QIODevice::ReadOnly)) {
    if (error) *error = QStringLiteral("keychain file unreadable: %1").arg(file.errorString());
    return false;
  }
  const QByteArray bytes = file.readAll();
  auto doc = nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    if (error) *error = QStringLiteral("keychain file is damaged");
    return false;
  }
  QHash<QString, QByteArray> values;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it->is_string()) continue;
    values.insert(QString::fromStdString(it.key()),
                  QByteArray::fromBase64(QByteArray::fromStdString(it->get<std::string>())));
  }
  _values = std::move(values);
  _loaded = true;
  return true;
}

bool FileKeychain::store(QString* error) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (auto it = _values.cbegin(); it != _values.cend(); ++it)
    doc[it.key().toStdString()] = it.value().toBase64().toStdString();
  return writeFileAtomically(_path, QByteArray::fromStdString(doc.dump()), error, 0600);
}

std::optional<QByteArray> FileKeychain::read(const QString& key, QString* error) {
  if (!load(error)) return std::nullopt;
  auto it = _values.constFind(key);
  if (it == _values.cend()) return std::nullopt;
  return *it;
}

bool FileKeychain::write(const QString& key, const QByteArray& value, QString* error) {
  // A damaged file is never overwritten: that would lose every other secret in it.
  if (!load(error)) return false;
  _values.insert(key, value);
  return store(error);
}

bool FileKeychain::remove(const QString& key, QString* error) {
  if (!load(error)) return false;
  if (!_values.remove(key)) return true;
  return store(error);
}

}  // namespace corvelle::platform
