/*
 * Keeps strings encrypted in the preferences store, under an AES key held by the keychain. Writers
 * first run _initEncryption, which loads or creates the key, and then store what _encrypt returns;
 * get looks up the stored text first and only then prepares the key and calls _decrypt. All of
 * them share the one CipherState behind state(), and both _encrypt and _decrypt throw while its
 * key is unset, so initialisation has to come first. prepareOffUiThread can fill that state with
 * the keychain's answer ahead of time, which the next initialisation uses up.
 */
#include "app_services/secure_storage_manager.h"

#include "app_services/lazy_library.h"
#include "platform/keychain.h"
#include "platform/preferences.h"
#include "platform/worker_thread.h"

#include <QDebug>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace corvelle::app {

using platform::Keychain;
using platform::Preferences;

namespace secure_storage_cipher {

namespace {
// The AES block size, which is also the IV length in counter mode and the unit that padding fills
// up to.
constexpr int kBlock = 16;

// libcrypto, opened on the first secret read or written rather than with the app.
struct CryptoApi {
  // decltype takes only the types from the OpenSSL headers, so these pointers match the real
  // signatures without the code calling the library directly.
  decltype(&::EVP_CIPHER_CTX_new) EVP_CIPHER_CTX_new = nullptr;
  decltype(&::EVP_CIPHER_CTX_free) EVP_CIPHER_CTX_free = nullptr;
  decltype(&::EVP_EncryptInit_ex) EVP_EncryptInit_ex = nullptr;
  decltype(&::EVP_EncryptUpdate) EVP_EncryptUpdate = nullptr;
  decltype(&::EVP_EncryptFinal_ex) EVP_EncryptFinal_ex = nullptr;
  decltype(&::EVP_aes_256_ctr) EVP_aes_256_ctr = nullptr;
  decltype(&::RAND_bytes) RAND_bytes = nullptr;
};

// Never returns without a usable table: a failed load becomes a SecureStorageError, so callers
// need no null check.
const CryptoApi& crypto() {
  QString error;
  const CryptoApi* api = lazy_library::once<CryptoApi>(
      [](CryptoApi& table, QString* why) {
        return lazy_library::open(
            "libcrypto.so.3", lazy_library::describe::crypto,
            {CORVELLE_LAZY_ENTRY(table, EVP_CIPHER_CTX_new), CORVELLE_LAZY_ENTRY(table, EVP_CIPHER_CTX_free),
             CORVELLE_LAZY_ENTRY(table, EVP_EncryptInit_ex), CORVELLE_LAZY_ENTRY(table, EVP_EncryptUpdate),
             CORVELLE_LAZY_ENTRY(table, EVP_EncryptFinal_ex), CORVELLE_LAZY_ENTRY(table, EVP_aes_256_ctr),
             CORVELLE_LAZY_ENTRY(table, RAND_bytes)},
            why);
      },
      &error);
  if (!api) throw SecureStorageError(error.toStdString());
  return *api;
}

// Counter mode is its own inverse, so one transform serves both directions.
QByteArray ctrTransform(const QByteArray& key, const QByteArray& iv, const QByteArray& input) {
  // OpenSSL gets bare pointers and reads 32 and 16 bytes from them, so a shorter array would be
  // read past its end.
  if (key.size() != 32 || iv.size() != kBlock) throw SecureStorageError("cipher key or IV of the wrong length");
  const CryptoApi& c = crypto();
  // The deleter is the loaded function pointer, so the context is freed on the throwing paths too.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&::EVP_CIPHER_CTX_free)> ctx(c.EVP_CIPHER_CTX_new(), c.EVP_CIPHER_CTX_free);
  if (!ctx) throw SecureStorageError("cipher unavailable");
  // Leaves one spare block for the cipher calls to write into; the resize below cuts it off. For
  // 32 bytes of input the buffer is 48, written is 32 and tail 0, so 32 remain.
  QByteArray out(input.size() + kBlock, Qt::Uninitialized);
  int written = 0, tail = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.constData());
  if (c.EVP_EncryptInit_ex(ctx.get(), c.EVP_aes_256_ctr(), nullptr, k, v) != 1 ||
      c.EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                          reinterpret_cast<const unsigned char*>(input.constData()), int(input.size())) != 1 ||
      c.EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written, &tail) != 1)
    throw SecureStorageError("cipher failed");
  out.resize(written + tail);
  return out;
}
}  // namespace

QByteArray randomBytes(int count) {
  QByteArray bytes(count, Qt::Uninitialized);
  // The buffer starts uninitialised, so any result but 1 must throw, or leftover memory would pass
  // for random bytes.
  if (crypto().RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), count) != 1)
    throw SecureStorageError("the random source failed");
  return bytes;
}

QByteArray encrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& plain) {
  // The pad is 1 to 16 and never 0, so decrypt can always find it in the last byte. Five bytes get
  // eleven bytes of value 11; sixteen bytes, or none at all, get a whole extra block of value 16.
  const int pad = kBlock - int(plain.size() % kBlock);
  QByteArray padded = plain;
  padded.append(QByteArray(pad, char(pad)));
  return ctrTransform(key, iv, padded);
}

std::optional<QByteArray> decrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& cipher) {
  // encrypt only produces whole blocks and at least one, so other lengths cannot be its output.
  // The check also guarantees that back() has a byte to read.
  if (cipher.isEmpty() || cipher.size() % kBlock != 0) return std::nullopt;
  QByteArray plain = ctrTransform(key, iv, cipher);
  const int pad = static_cast<unsigned char>(plain.back());
  // Must precede the loop: with at least 16 bytes present and pad at most 16, the start index
  // cannot go below zero.
  if (pad < 1 || pad > kBlock) return std::nullopt;
  for (int i = plain.size() - pad; i < plain.size(); ++i) {
    if (static_cast<unsigned char>(plain.at(i)) != pad) return std::nullopt;
  }
  plain.chop(pad);
  return plain;
}

}  // namespace secure_storage_cipher

namespace {

struct CipherState {
  std::optional<QByteArray> key;
  std::optional<QByteArray> legacyIv;  // none when absent or damaged: only older values need it
  // The keychain's answer for the key, read on a worker before the first use.
  struct Prefetched {
    std::optional<QByteArray> value;
    QString error;
  };
  // Set by prepareOffUiThread and used up by the next _initEncryption that still lacks a key.
  std::optional<Prefetched> prefetched;
};

constexpr const char* kKeyBackendPreference = "ollama.enc_key_backend";

CipherState& state() {
  static CipherState s;
  return s;
}

QString name(const char* key) { return QString::fromLatin1(key); }

std::optional<QByteArray> strictBase64(const QByteArray& text) {
  // The abort option makes a damaged text fail as a whole, where the default decoding would skip
  // invalid characters and return different bytes.
  auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return *decoded;
}

}  // namespace

void SecureStorageManager::resetForTesting() { state() = CipherState{}; }

Preferences& SecureStorageManager::_getPrefs() { return Preferences::instance(); }

void SecureStorageManager::_initEncryption(Preferences& prefs) {
  // A key from the keychain is no use without the cipher: without this, reachable() would say
  // yes while every value reads as none, and a caller would save a list over its secrets.
  secure_storage_cipher::crypto();
  auto& s = state();
  if (s.key) return;
  const QString entry = name(kKeychainEntry);
  QString error;
  std::optional<QByteArray> stored;
  if (s.prefetched) {
    stored = s.prefetched->value;
    error = s.prefetched->error;
    // Cleared even when it carries an error, so a later attempt asks the keychain itself instead
    // of repeating an old failure.
    s.prefetched.reset();
  } else {
    stored = Keychain::instance().read(entry, &error);
  }
  auto& keychain = Keychain::instance();
  // A keychain that cannot be read is not an empty one: a fresh key now would orphan
  // every value stored under the old one.
  if (!error.isEmpty()) throw SecureStorageError("the keychain cannot be read");
  QByteArray keyText = stored.value_or(QByteArray());
  const QString backend = keychain.backendName();
  const QString keptIn = prefs.getString(name(kKeyBackendPreference)).value_or(QString());
  // The noted backend is empty until an initialisation has succeeded, so a first run passes this
  // check and may go on to create a key.
  if (keyText.isEmpty() && keptIn == QLatin1String("secret-service") && backend != keptIn) {
    // The desktop keyring holds the key but this session cannot reach it: a new key would
    // leave every stored secret unreadable for good.
    throw SecureStorageError(
        "the key of the stored secrets is kept by the desktop keyring, which this session cannot reach");
  }
  // An absent and an empty keychain entry count the same. The older preference is tried next, and
  // a new key is made only when both are empty.
  if (keyText.isEmpty()) {
    const QString inPrefs = prefs.getString(name(kLegacyKeyPreference)).value_or(QString());
    if (!inPrefs.isEmpty()) {
      keyText = inPrefs.toLatin1();
      if (!keychain.write(entry, keyText, &error)) throw SecureStorageError("the key cannot be moved to the keychain");
      // Removed only after the keychain write succeeded, so the key is always in at least one
      // place. A failed removal is only a warning, since the next start finds the keychain entry
      // first.
      if (!prefs.remove(name(kLegacyKeyPreference)))
        qWarning().noquote() << "SecureStorageManager: the old key location could not be cleared";
    } else {
      keyText = secure_storage_cipher::randomBytes(32).toBase64();
      // Throwing here leaves the state without a key, so nothing gets encrypted under a key that
      // would be lost at exit.
      if (!keychain.write(entry, keyText, &error))
        throw SecureStorageError("the new key cannot be kept in the keychain");
    }
  }

  QString ivText = prefs.getString(name(kLegacyIvPreference)).value_or(QString());
  if (ivText.isEmpty()) {
    ivText = QString::fromLatin1(secure_storage_cipher::randomBytes(16).toBase64());
    if (!prefs.setString(name(kLegacyIvPreference), ivText)) throw SecureStorageError("the IV cannot be stored");
  }

  auto key = strictBase64(keyText);
  // A damaged key is reported, not replaced: a fresh one could not open the values already stored.
  if (!key || key->size() != 32) throw SecureStorageError("the stored key is damaged");
  // Noted only once the key has proved usable, and rewritten only when the backend differs. The
  // key works without the note, so a failure just warns.
  if (keptIn != backend && !prefs.setString(name(kKeyBackendPreference), backend))
    qWarning().noquote() << "SecureStorageManager: could not note where the key is kept";
  auto iv = strictBase64(ivText.toLatin1());
  s.legacyIv = (iv && iv->size() == 16) ? iv : std::nullopt;
  // Assigned last, because a set key marks initialisation as complete; any throw above leaves it
  // unset and the next call starts over.
  s.key = *key;
}

QString SecureStorageManager::_encrypt(const QString& plain) {
  const auto& s = state();
  if (!s.key) throw SecureStorageError("Encrypter not initialized");
  // A fresh IV for each value matters in counter mode: two values under the same key and IV would
  // share one keystream. Five bytes of text become 16 of IV plus 16 of ciphertext, stored as 44
  // base64 characters.
  const QByteArray iv = secure_storage_cipher::randomBytes(16);
  return QString::fromLatin1((iv + secure_storage_cipher::encrypt(*s.key, iv, plain.toUtf8())).toBase64());
}

QString SecureStorageManager::_decrypt(const QString& stored) {
  const auto& s = state();
  if (!s.key) throw SecureStorageError("Encrypter not initialized");
  for (QChar c : stored) {
    if (c.unicode() > 0x7f) throw SecureStorageError("the stored value is not base64");
  }
  auto raw = strictBase64(stored.toLatin1());
  if (!raw) throw SecureStorageError("the stored value is not base64");
  // The current format is tried first and needs at least 32 bytes. If its padding check fails, all
  // the bytes are taken as older ciphertext under the stored IV: 48 bytes are read first as 16 +
  // 32, then as 48.
  if (raw->size() > 16) {
    if (auto plain = secure_storage_cipher::decrypt(*s.key, raw->left(16), raw->mid(16)))
      return QString::fromUtf8(*plain);
  }
  if (s.legacyIv) {
    if (auto plain = secure_storage_cipher::decrypt(*s.key, *s.legacyIv, *raw)) return QString::fromUtf8(*plain);
  }
  throw SecureStorageError("the stored value cannot be decrypted");
}

QCoro::Task<> SecureStorageManager::prepareOffUiThread() {
  if (state().key || state().prefetched) co_return;
  // Never destroyed: a static worker that waits for its thread at exit can hang the process.
  static platform::WorkerThread& worker = *new platform::WorkerThread(QStringLiteral("keychain"));
  QObject receiver;
  auto reading = worker.run<CipherState::Prefetched>(
      [] {
        // Choosing the keychain asks the session bus; reading may wait for the keyring.
        auto& keychain = Keychain::instance();
        CipherState::Prefetched answer;
        answer.value = keychain.read(name(kKeychainEntry), &answer.error);
        return answer;
      },
      &receiver);
  auto answer = co_await std::move(reading);
  // An initialisation may have finished during the wait, and then the answer is dropped. A
  // keychain error travels inside the answer and surfaces in _initEncryption.
  if (answer.ok() && !state().key) state().prefetched = *answer.value;
}

void SecureStorageManager::initAndMigrate(Preferences& prefs) {
  _initEncryption(prefs);
  const QString host = prefs.getString(name(kPlainHostKey)).value_or(QString());
  // An encrypted host that already exists wins over the plain one. The plain entry goes only after
  // the encrypted one is stored, so an interrupted move can be repeated.
  if (!host.isEmpty() && !prefs.containsKey(name(kHostKey))) {
    if (!prefs.setString(name(kHostKey), _encrypt(host))) throw SecureStorageError("the host cannot be stored");
    prefs.remove(name(kPlainHostKey));
  }
  const QString headers = prefs.getString(name(kPlainHostHeadersKey)).value_or(QString());
  // "{}" is an empty JSON object, so there are no headers to move.
  if (!headers.isEmpty() && headers != QStringLiteral("{}") && !prefs.containsKey(name(kHostHeadersKey))) {
    if (!prefs.setString(name(kHostHeadersKey), _encrypt(headers)))
      throw SecureStorageError("the host headers cannot be stored");
    prefs.remove(name(kPlainHostHeadersKey));
  }
}

void SecureStorageManager::set(const QString& key, const QString& value) {
  auto& prefs = _getPrefs();
  _initEncryption(prefs);
  if (!prefs.setString(key, _encrypt(value))) throw SecureStorageError("the value cannot be stored");
}

std::optional<QString> SecureStorageManager::get(const QString& key) {
  try {
    auto& prefs = _getPrefs();
    const auto stored = prefs.getString(key);
    // Checked before initialisation, so asking for a value that was never stored neither touches
    // the keychain nor creates a key.
    if (!stored || stored->isEmpty()) return std::nullopt;
    _initEncryption(prefs);
    return _decrypt(*stored);
  } catch (const std::exception& e) {
    qWarning().noquote() << "SecureStorageManager: cannot read" << key << "-" << e.what();
    return std::nullopt;
  }
}

SecureStorageManager::Stored SecureStorageManager::keep(const QString& key) {
  return Stored{key, _getPrefs().getString(key)};
}

void SecureStorageManager::putBack(const Stored& stored) {
  auto& prefs = _getPrefs();
  // The kept text is still encrypted and goes back as it is; passing it through set would encrypt
  // it twice.
  const bool written = stored.text ? prefs.setString(stored.key, *stored.text) : prefs.remove(stored.key);
  if (!written) throw SecureStorageError("the earlier value cannot be put back");
}

bool SecureStorageManager::reachable() {
  try {
    // Runs the full initialisation, so on a first run this question also creates and stores the
    // key.
    _initEncryption(_getPrefs());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void SecureStorageManager::remove(const QString& key) {
  try {
    _getPrefs().remove(key);
  } catch (...) {
  }
}

void SecureStorageManager::setHost(const QString& host) {
  auto& prefs = _getPrefs();
  _initEncryption(prefs);
  const QString encrypted = _encrypt(host);
  const bool saved = prefs.setString(name(kHostKey), encrypted);
  // Compares with the very text just written, since encrypting the host again would give a
  // different result under a new IV. A missing entry also counts as a mismatch.
  if (!saved || prefs.getString(name(kHostKey)) != encrypted)
    throw SecureStorageError("Failed to save host to storage - verification failed");
}

std::optional<QString> SecureStorageManager::getHost() {
  // A host that cannot be read now is kept: the failure may pass (a keychain that is
  // locked for a moment), and dropping the value would lose the server for good.
  return get(name(kHostKey));
}

void SecureStorageManager::setHostHeaders(const QString& headersJson) { set(name(kHostHeadersKey), headersJson); }

std::optional<QString> SecureStorageManager::getHostHeaders() { return get(name(kHostHeadersKey)); }

}  // namespace corvelle::app
