// libsecret first: its GLib headers use names that Qt's keywords would replace.
#include <libsecret/secret.h>

#include "keychain.h"

#include "app_paths.h"
#include "atomic_file.h"
#include "worker_thread.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDebug>
#include <QFile>
#include <QHash>
#include <QLibrary>

#include <nlohmann/json.hpp>

#include <optional>
#include <type_traits>

namespace corvelle::platform {

namespace {
// The keychain is chosen on whichever thread first needs it.
std::mutex& keychainChoice() {
  static std::mutex m;
  return m;
}
// Shared, so that a call under way on the keychain's thread keeps the keychain it began
// with when another replaces it.
std::shared_ptr<Keychain>& keychainStorage() {
  static std::shared_ptr<Keychain> k;
  return k;
}

// Gives the caller a share in the keychain, so it outlives a replacement. instance() makes the
// choice if there is none yet, and must run before the lock is taken here because it locks the
// same non-recursive mutex.
std::shared_ptr<Keychain> currentKeychain() {
  Keychain::instance();
  std::lock_guard lock(keychainChoice());
  return keychainStorage();
}
// Counts replacements through setInstance; the automatic choice on first use leaves it at 0.
quint64& keychainGeneration() {
  static quint64 generation = 0;
  return generation;
}
}  // namespace

quint64 Keychain::generation() { return keychainGeneration(); }

// Chooses under the lock, so two threads arriving together end up with one keychain. The returned
// reference owns nothing: it lasts only as long as the keychain is not replaced, whereas
// currentKeychain() hands out a share.
Keychain& Keychain::instance() {
  std::lock_guard lock(keychainChoice());
  auto& k = keychainStorage();
  if (!k) {
    QString description;
    k = forThisSession(&description);
    qInfo().noquote() << "Keychain:" << description;
  }
  return *k;
}

bool Keychain::secretServiceAvailable() {
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return false;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()) return false;
  const QString name = QStringLiteral("org.freedesktop.secrets");
  // A provider that is already running is enough; otherwise one that the bus could start on demand
  // counts too. Asking for the list does not start it.
  if (bus.interface()->isServiceRegistered(name).value()) return true;
  const QDBusReply<QStringList> activatable = bus.interface()->activatableServiceNames();
  return activatable.isValid() && activatable.value().contains(name);
}

std::unique_ptr<Keychain> Keychain::forThisSession(QString* description) {
  const QString path = AppPaths::dataFile(QStringLiteral("keychain.json"));
  if (secretServiceAvailable()) {
    if (description) *description = QStringLiteral("secrets are kept by the desktop's Secret Service");
    // The data folder serves as the profile, and the same file that would be used without a
    // service goes behind it, so its secrets can move over.
    return std::make_unique<SessionKeychain>(std::make_unique<SecretServiceKeychain>(AppPaths::dataDir()),
                                             std::make_unique<FileKeychain>(path));
  }
  if (description) {
    *description =
        QStringLiteral("no Secret Service on the session bus; secrets are kept in the owner-only file %1").arg(path);
  }
  return std::make_unique<FileKeychain>(path);
}

// The old keychain is freed once the last call holding a share of it ends. Passing null makes the
// next instance() choose again; the generation goes up in that case too.
void Keychain::setInstance(std::unique_ptr<Keychain> keychain) {
  std::lock_guard lock(keychainChoice());
  keychainStorage() = std::move(keychain);
  ++keychainGeneration();
}

namespace {

WorkerThread& keychainWorker() {
  // Never destroyed: a static worker that waits for its thread at exit can hang the process.
  static WorkerThread& worker = *new WorkerThread(QStringLiteral("keychain-calls"));
  return worker;
}

// Runs `call` on the worker and turns a failure of the worker itself into an answer with `ok`
// false and the error text, so callers have one place to look.
QCoro::Task<KeychainAnswer> onKeychainThread(std::function<KeychainAnswer(Keychain&)> call) {
  QObject receiver;
  // The keychain is looked up when the call runs, not when it is queued. The temporary shared
  // pointer lives until the end of the full expression, which keeps the keychain alive for the
  // whole call.
  auto running = keychainWorker().run<KeychainAnswer>([call]() { return call(*currentKeychain()); }, &receiver);
  auto result = co_await std::move(running);
  if (!result.ok()) {
    KeychainAnswer failed;
    failed.error = result.error;
    co_return failed;
  }
  co_return *result.value;
}

}  // namespace

// The parameters of these three coroutines are taken by value, since a reference could dangle
// while the coroutine is suspended.
QCoro::Task<KeychainAnswer> Keychain::readOffThread(QString key) {
  auto call = onKeychainThread([key](Keychain& keychain) {
    KeychainAnswer answer;
    answer.value = keychain.read(key, &answer.error);
    // `ok` is set for reads as well: an absent key gives ok with no value, and a store that could
    // not be read gives not ok with the error.
    answer.ok = answer.error.isEmpty();
    return answer;
  });
  co_return co_await std::move(call);
}

QCoro::Task<KeychainAnswer> Keychain::writeOffThread(QString key, QByteArray value) {
  auto call = onKeychainThread([key, value](Keychain& keychain) {
    KeychainAnswer answer;
    answer.ok = keychain.write(key, value, &answer.error);
    return answer;
  });
  co_return co_await std::move(call);
}

QCoro::Task<KeychainAnswer> Keychain::removeOffThread(QString key) {
  auto call = onKeychainThread([key](Keychain& keychain) {
    KeychainAnswer answer;
    answer.ok = keychain.remove(key, &answer.error);
    return answer;
  });
  co_return co_await std::move(call);
}

FileKeychain::FileKeychain(QString path) : _path(std::move(path)) {}

// Fills _values from the file once; later calls use memory and do not see changes made to the file
// by others. The caller must hold _mutex. A failure leaves _loaded false, so the next call tries
// the file again.
bool FileKeychain::load(QString* error) {
  if (_loaded) return true;
  QFile file(_path);
  // No file means an empty keychain, not an error; the first write creates it.
  if (!file.exists()) {
    _loaded = true;
    return true;
  }
  if (!file.open(QIODevice::ReadOnly)) {
    if (error) *error = QStringLiteral("keychain file unreadable: %1").arg(file.errorString());
    return false;
  }
  const QByteArray bytes = file.readAll();
  // Parsing without exceptions: bad text gives a discarded value, which is checked below.
  auto doc = nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    if (error) *error = QStringLiteral("keychain file is damaged");
    return false;
  }
  QHash<QString, QByteArray> values;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // An entry of another type is skipped and does not make the whole file count as damaged.
    if (!it->is_string()) continue;
    // Values are arbitrary bytes, which a JSON string cannot hold, hence base64: the bytes 01 02
    // 03 are kept as "AQID".
    values.insert(QString::fromStdString(it.key()),
                  QByteArray::fromBase64(QByteArray::fromStdString(it->get<std::string>())));
  }
  _values = std::move(values);
  _loaded = true;
  return true;
}

// Writes the whole map each time, so it must follow a successful load(), and the caller must hold
// _mutex.
bool FileKeychain::store(QString* error) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (auto it = _values.cbegin(); it != _values.cend(); ++it)
    doc[it.key().toStdString()] = it.value().toBase64().toStdString();
  return writeFileAtomically(_path, QByteArray::fromStdString(doc.dump()), error, 0600);
}

std::optional<QByteArray> FileKeychain::read(const QString& key, QString* error) {
  std::lock_guard lock(_mutex);
  if (!load(error)) return std::nullopt;
  auto it = _values.constFind(key);
  // Absent: nullopt with `error` left alone, unlike the failed load above.
  if (it == _values.cend()) return std::nullopt;
  return *it;
}

bool FileKeychain::write(const QString& key, const QByteArray& value, QString* error) {
  std::lock_guard lock(_mutex);
  // A damaged file is never overwritten: that would lose every other secret in it.
  if (!load(error)) return false;
  // QHash is implicitly shared, so this snapshot costs a real copy only when the insert below
  // detaches.
  const QHash<QString, QByteArray> before = _values;
  _values.insert(key, value);
  if (store(error)) return true;
  // What is not on disk must not be read back either: a key that only lived in memory
  // would encrypt values that nobody can read after a restart.
  _values = before;
  return false;
}

bool FileKeychain::remove(const QString& key, QString* error) {
  std::lock_guard lock(_mutex);
  if (!load(error)) return false;
  const QHash<QString, QByteArray> before = _values;
  // Removing an absent key succeeds without rewriting the file.
  if (!_values.remove(key)) return true;
  if (store(error)) return true;
  // The file still holds the key, so memory must hold it too, or it would seem gone until the next
  // start.
  _values = before;
  return false;
}

SessionKeychain::SessionKeychain(std::unique_ptr<Keychain> primary, std::unique_ptr<Keychain> earlier)
    : _primary(std::move(primary)), _earlier(std::move(earlier)) {}

// Asks the primary store first, then the earlier one, and moves a value found only there. The
// value is returned even if the move fails, and the next read tries again.
std::optional<QByteArray> SessionKeychain::read(const QString& key, QString* error) {
  QString primaryError;
  auto value = _primary->read(key, &primaryError);
  // A failing primary is not the same as an absent key: going on to the file could return an
  // outdated value.
  if (!primaryError.isEmpty()) {
    if (error) *error = primaryError;
    return std::nullopt;
  }
  if (value) return value;
  QString fileError;
  auto earlier = _earlier->read(key, &fileError);
  if (!fileError.isEmpty()) {
    if (error) *error = fileError;
    return std::nullopt;
  }
  if (!earlier) return std::nullopt;
  // Moved only once the Secret Service gives it back: until then the file keeps it.
  QString moveError;
  // The value read back must equal the one written; a missing or different value counts as a
  // failed move, in which case moveError may be empty.
  if (_primary->write(key, *earlier, &moveError) && _primary->read(key, &moveError) == earlier) {
    // The result does not matter here: if the copy stays in the file, later reads find the
    // primary's value first.
    _earlier->remove(key);
    qInfo().noquote() << "Keychain: moved" << key << "from the owner-only file to the Secret Service";
  } else {
    qWarning().noquote() << "Keychain: could not move" << key << "to the Secret Service -" << moveError;
  }
  return earlier;
}

bool SessionKeychain::write(const QString& key, const QByteArray& value, QString* error) {
  // On failure the earlier copy stays, as it may be the only one.
  if (!_primary->write(key, value, error)) return false;
  _earlier->remove(key);  // an older copy must not come back later
  return true;
}

// Tries both stores even if the first fails. The error reported is the first one: the second store
// gets `error` only when the primary succeeded, and the result is true only if both did.
bool SessionKeychain::remove(const QString& key, QString* error) {
  const bool primary = _primary->remove(key, error);
  return _earlier->remove(key, primary ? error : nullptr) && primary;
}

// ---- Secret Service ------------------------------------------------------------------

namespace {

// Items are matched by schema name and attributes, so changing either would leave secrets already
// stored unfound. The attribute names must also match those passed in the lookup, store and clear
// calls.
const SecretSchema* secretSchema() {
  static const SecretSchema schema = {"org.corvelle.Keychain",
                                      SECRET_SCHEMA_NONE,
                                      {{"profile", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// libsecret and the GIO stack below it are loaded when a secret is first needed, not at
// every start.
struct LibSecret {
  // decltype takes the exact signatures from the header without calling the functions, so nothing
  // here needs linking against libsecret.
  decltype(&::secret_password_lookup_sync) lookup = nullptr;
  decltype(&::secret_password_free) free = nullptr;
  decltype(&::secret_password_store_sync) store = nullptr;
  decltype(&::secret_password_clear_sync) clear = nullptr;
};

// nullptr (and the caller's error set) when the library cannot be used.
const LibSecret* libSecret(QString* error) {
  // Binding is tried once per run and its outcome kept, failure included; the static's
  // initialization is thread-safe, so concurrent first calls wait for it.
  static const std::optional<LibSecret> bound = []() -> std::optional<LibSecret> {
    // Version 0 makes QLibrary look for libsecret-1.so.0. The object is never deleted, as the
    // function pointers must stay valid.
    auto* library = new QLibrary(QStringLiteral("secret-1"), 0);
    LibSecret l;
    auto resolve = [library](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(library->resolve(name));
      return fn != nullptr;
    };
    // All four functions must resolve; a partly bound library is treated as none.
    if (!library->load() || !resolve(l.lookup, "secret_password_lookup_sync") ||
        !resolve(l.free, "secret_password_free") || !resolve(l.store, "secret_password_store_sync") ||
        !resolve(l.clear, "secret_password_clear_sync")) {
      qWarning().noquote() << "Keychain: cannot use libsecret -" << library->errorString();
      return std::nullopt;
    }
    return l;  // stays loaded for the rest of the run
  }();
  // Set on every call, not only on the one that tried to load the library.
  if (!bound && error) *error = QStringLiteral("the Secret Service library could not be loaded");
  return bound ? &*bound : nullptr;
}

// Takes a GError, sets the caller's text from it (never with a value in it) and frees it.
bool failed(GError* gerror, const char* what, QString* error) {
  // No GError means the call itself worked; the caller still has to look at its result.
  if (!gerror) return false;
  if (error)
    *error =
        QStringLiteral("Secret Service %1 failed: %2").arg(QLatin1String(what), QString::fromUtf8(gerror->message));
  g_error_free(gerror);
  return true;
}

}  // namespace

SecretServiceKeychain::SecretServiceKeychain(QString profile) : _profile(std::move(profile)) {}

std::optional<QByteArray> SecretServiceKeychain::read(const QString& key, QString* error) {
  // Named, because libsecret gets raw pointers into these arrays and they must live through the
  // call.
  const QByteArray profile = _profile.toUtf8();
  const QByteArray name = key.toUtf8();
  const LibSecret* secret = libSecret(error);
  if (!secret) return std::nullopt;
  GError* gerror = nullptr;
  // The attributes are name and value pairs in a variable argument list, which needs the closing
  // nullptr. The first nullptr is the cancellable: the call cannot be interrupted and blocks until
  // the service answers.
  gchar* text = secret->lookup(secretSchema(), nullptr, &gerror, "profile", profile.constData(), "key",
                               name.constData(), nullptr);
  if (failed(gerror, "read", error)) return std::nullopt;
  // No text and no error means that no item matches: the key is absent.
  if (!text) return std::nullopt;
  const QByteArray value = QByteArray::fromBase64(QByteArray(text));
  // Text from libsecret must be released with its own free function, which also wipes it.
  secret->free(text);
  return value;
}

bool SecretServiceKeychain::write(const QString& key, const QByteArray& value, QString* error) {
  const QByteArray profile = _profile.toUtf8();
  const QByteArray name = key.toUtf8();
  // The label is what keyring managers show; it holds the key's name, never the value.
  const QByteArray label = (QStringLiteral("Corvelle: ") + key).toUtf8();
  const QByteArray encoded = value.toBase64();
  const LibSecret* secret = libSecret(error);
  if (!secret) return false;
  GError* gerror = nullptr;
  const gboolean stored =
      secret->store(secretSchema(), SECRET_COLLECTION_DEFAULT, label.constData(), encoded.constData(), nullptr, &gerror,
                    "profile", profile.constData(), "key", name.constData(), nullptr);
  if (failed(gerror, "write", error)) return false;
  // Covers a false result without a GError, so a failed write always has a text.
  if (!stored && error) *error = QStringLiteral("Secret Service write failed");
  return stored;
}

bool SecretServiceKeychain::remove(const QString& key, QString* error) {
  const QByteArray profile = _profile.toUtf8();
  const QByteArray name = key.toUtf8();
  const LibSecret* secret = libSecret(error);
  if (!secret) return false;
  GError* gerror = nullptr;
  // The returned flag is ignored: false without a GError only means that nothing matched, and
  // removing an absent key counts as success, as in FileKeychain.
  secret->clear(secretSchema(), nullptr, &gerror, "profile", profile.constData(), "key", name.constData(), nullptr);
  return !failed(gerror, "remove", error);
}

}  // namespace corvelle::platform
