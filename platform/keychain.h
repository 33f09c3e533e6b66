#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <memory>
#include <optional>

namespace corvelle::platform {

// Where secrets that must not sit in the preferences live (the credential store's key,
// MCP server environment values, service keys). Implementations never log values.
class Keychain {
 public:
  virtual ~Keychain() = default;
  // nullopt when absent; `error` is set when the store could not be read at all,
  // which callers must not confuse with "absent".
  virtual std::optional<QByteArray> read(const QString& key, QString* error = nullptr) = 0;
  virtual bool write(const QString& key, const QByteArray& value, QString* error = nullptr) = 0;
  virtual bool remove(const QString& key, QString* error = nullptr) = 0;

  // The process's keychain; a file store in the app's data folder unless replaced.
  static Keychain& instance();
  static void setInstance(std::unique_ptr<Keychain> keychain);
};

// A JSON file readable only by its owner (0600) in the app's data folder. Stands in for
// a platform secret service; another back end can replace it through setInstance.
class FileKeychain : public Keychain {
 public:
  explicit FileKeychain(QString path);
  std::optional<QByteArray> read(const QString& key, QString* error = nullptr) override;
  bool write(const QString& key, const QByteArray& value, QString* error = nullptr) override;
  bool remove(const QString& key, QString* error = nullptr) override;
  QString path() const { return _path; }

 private:
  bool load(QString* error);
  bool store(QString* error);
  QString _path;
  bool _loaded = false;
  QHash<QString, QByteArray> _values;
};

}  // namespace corvelle::platform
