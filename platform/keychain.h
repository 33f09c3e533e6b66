#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>

namespace corvelle::platform {

// What a keychain call made on the keychain's own thread answered.
struct KeychainAnswer {
  std::optional<QByteArray> value;  // reads only
  bool ok = false;                  // writes and removals
  QString error;
};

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
  // "secret-service", "file" or another name; tells where a value was kept.
  virtual QString backendName() const { return QStringLiteral("other"); }

  // The process's keychain, chosen on first use (see forThisSession) unless replaced.
  static Keychain& instance();
  static void setInstance(std::unique_ptr<Keychain> keychain);
  // Changes whenever setInstance replaces the keychain: what a caller cached of the old
  // one's values is stale (a new one may even sit at the old one's address).
  static quint64 generation();

  // The process keychain's read, write and removal, made on the keychain's own thread: the
  // caller resumes on its own thread with the answer and never waits for the keyring (a
  // D-Bus call that may take long). They run in the order they were asked.
  static QCoro::Task<KeychainAnswer> readOffThread(QString key);
  static QCoro::Task<KeychainAnswer> writeOffThread(QString key, QByteArray value);
  static QCoro::Task<KeychainAnswer> removeOffThread(QString key);

  // The desktop's Secret Service when the session bus offers one (taking over what an
  // earlier run without it left in the owner-only file), else the owner-only file in the
  // app's data folder. `description` says which, for the log.
  static std::unique_ptr<Keychain> forThisSession(QString* description = nullptr);
  // Whether the session bus has (or can start) a Secret Service provider.
  static bool secretServiceAvailable();
};

// The desktop's Secret Service (through libsecret): each value is one item of the
// default collection, told apart by the profile folder and the key. Values are stored
// as base64 text. Calls block while the service answers.
class SecretServiceKeychain : public Keychain {
 public:
  // `profile` separates the secrets of different CORVELLE_HOME folders.
  explicit SecretServiceKeychain(QString profile);
  std::optional<QByteArray> read(const QString& key, QString* error = nullptr) override;
  bool write(const QString& key, const QByteArray& value, QString* error = nullptr) override;
  bool remove(const QString& key, QString* error = nullptr) override;
  QString backendName() const override { return QStringLiteral("secret-service"); }

 private:
  QString _profile;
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
  QString backendName() const override { return QStringLiteral("file"); }

 private:
  bool load(QString* error);
  bool store(QString* error);
  // Calls may come from the UI thread and the keychain's own thread.
  std::mutex _mutex;
  QString _path;
  bool _loaded = false;
  QHash<QString, QByteArray> _values;
};

// The Secret Service, with the owner-only file of runs that had none behind it: a value
// found only in the file moves into the Secret Service (and leaves the file once it reads
// back there), so a key survives the desktop keyring turning up.
class SessionKeychain : public Keychain {
 public:
  SessionKeychain(std::unique_ptr<Keychain> primary, std::unique_ptr<Keychain> earlier);
  std::optional<QByteArray> read(const QString& key, QString* error = nullptr) override;
  bool write(const QString& key, const QByteArray& value, QString* error = nullptr) override;
  bool remove(const QString& key, QString* error = nullptr) override;
  QString backendName() const override { return _primary->backendName(); }

 private:
  std::unique_ptr<Keychain> _primary;
  std::unique_ptr<Keychain> _earlier;
};

}  // namespace corvelle::platform
