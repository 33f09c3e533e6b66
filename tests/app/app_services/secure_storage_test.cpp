/*
 * Checks that secrets read back, that values in older layouts are still understood, and that
 * nothing stored is lost when the key or the cipher cannot be reached. Encrypted values live in
 * the preferences and their key in the keychain; resetting the store makes the next call fetch the
 * key again, which lets one process act as two. The last two groups need real separate processes:
 * an outer test starts this program again with an environment variable set, and the inner test
 * skips itself without that variable. Outer and inner runs share their state through the profile
 * folder, so the order of the runs matters.
 */
#include "app_services/secure_storage_manager.h"
#include "broken_crypto_run.h"
#include "common/temp_home.h"
#include "platform/keychain.h"
#include "platform/preferences.h"
#include "servers/ollama_profiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::platform::Keychain;
using corvelle::platform::Preferences;
namespace cipher = corvelle::app::secure_storage_cipher;

namespace {

// 32 bytes, fixed so that the expected ciphertext can be written out below.
const QByteArray kKey = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

struct SecureStorageTest : ::testing::Test {
  corvelle::test::TempHome home;
  Preferences* prefs = nullptr;
  void SetUp() override {
    Preferences::setPrefix(QStringLiteral("ollama."));
    prefs = &Preferences::instance();
    SecureStorageManager::resetForTesting();
  }
  void TearDown() override { SecureStorageManager::resetForTesting(); }
  // Plants a key in the keychain and the shared IV in the preferences, both as base64. Call it
  // before the test's first use of the store, so that the store finds this key instead of making
  // its own.
  void useKnownKey(const QByteArray& legacyIv) {
    ASSERT_TRUE(Keychain::instance().write(QStringLiteral("ollama.enc_key"), kKey.toBase64()));
    prefs->setString(QStringLiteral("ollama.enc_iv"), QString::fromLatin1(legacyIv.toBase64()));
  }
};

}  // namespace

TEST(SecureStorageCipher, KnownAnswer) {
  // The counter starts at the IV and carries across all 128 bits (ff…ff wraps to 00…00).
  const QByteArray iv(16, char(0xff));
  // The 27 bytes of text are padded to 32, two cipher blocks. The first uses the counter ff…ff and
  // the second the wrapped 00…00, so a carry that stops early would change the second half of the
  // result.
  const QByteArray text = cipher::encrypt(kKey, iv, QByteArrayLiteral("Corvelle secret: 0123456789"));
  EXPECT_EQ(text.toHex(), QByteArrayLiteral("aaf6966b29cb1cbf73f474182fea23d4d2a03184197daae69ecba36fd82b7285"));
  EXPECT_EQ(cipher::decrypt(kKey, iv, text), QByteArrayLiteral("Corvelle secret: 0123456789"));
  // Another IV turns the text into different bytes whose padding no longer fits, and decrypt
  // answers none instead of returning them.
  EXPECT_FALSE(cipher::decrypt(kKey, QByteArray(16, 'x'), text).has_value());
}

TEST_F(SecureStorageTest, RoundTripWithAFreshIvEachTime) {
  SecureStorageManager::set(QStringLiteral("cloud.openai_api_key"), QStringLiteral("sk-test-ünïcode"));
  const QString first = *prefs->getString(QStringLiteral("cloud.openai_api_key"));
  SecureStorageManager::set(QStringLiteral("cloud.openai_api_key"), QStringLiteral("sk-test-ünïcode"));
  const QString second = *prefs->getString(QStringLiteral("cloud.openai_api_key"));
  // The same text gives two different stored strings because each value carries its own new IV in
  // front.
  EXPECT_NE(first, second);
  EXPECT_FALSE(first.contains(QStringLiteral("sk-test")));
  EXPECT_EQ(SecureStorageManager::get(QStringLiteral("cloud.openai_api_key")), QStringLiteral("sk-test-ünïcode"));

  // A second process (a fresh cipher) reads the same value through the keychain's key.
  SecureStorageManager::resetForTesting();
  EXPECT_EQ(SecureStorageManager::get(QStringLiteral("cloud.openai_api_key")), QStringLiteral("sk-test-ünïcode"));
  EXPECT_FALSE(SecureStorageManager::get(QStringLiteral("absent")).has_value());
}

TEST_F(SecureStorageTest, EmptyTextAndEmptyStoredValue) {
  SecureStorageManager::set(QStringLiteral("k"), QString());
  // Empty text still takes one block of padding. 16 + 16 = 32 bytes, and base64 writes each
  // started group of 3 as 4 characters: 11 groups, 44 characters.
  EXPECT_EQ(prefs->getString(QStringLiteral("k"))->size(), 44);  // 16 IV bytes and one block
  const auto value = SecureStorageManager::get(QStringLiteral("k"));
  ASSERT_TRUE(value.has_value());
  EXPECT_TRUE(value->isEmpty());
  // An empty stored string is not an encrypted empty text: it has neither IV nor block, so it
  // reads as none, while the value above reads as present and empty.
  prefs->setString(QStringLiteral("k"), QString());
  EXPECT_FALSE(SecureStorageManager::get(QStringLiteral("k")).has_value());
}

TEST_F(SecureStorageTest, OlderSingleIvValuesStillRead) {
  const QByteArray legacyIv = QByteArray::fromHex("0f0e0d0c0b0a09080706050403020100");
  useKnownKey(legacyIv);
  // 16 bytes: read through the older path directly.
  ASSERT_EQ(cipher::encrypt(kKey, legacyIv, QByteArrayLiteral("short")).size(), 16);
  // The newer layout needs at least 32 bytes, an IV and one block, so a value of 16 bytes can only
  // be an older one that relies on the shared IV.
  prefs->setString(QStringLiteral("a"), QString::fromLatin1(cipher::encrypt(kKey, legacyIv, "short").toBase64()));
  EXPECT_EQ(SecureStorageManager::get(QStringLiteral("a")), QStringLiteral("short"));
  // 48 bytes: first tried with its first 16 bytes as IV, then read as an older value.
  const QByteArray longPlain(40, 'L');
  // 40 bytes of text plus 8 of padding make 48, which has the same shape as an IV followed by two
  // blocks. Length alone cannot tell the layouts apart here, so the fallback after the failed
  // first try is what gets tested.
  const QByteArray longValue = cipher::encrypt(kKey, legacyIv, longPlain);
  ASSERT_EQ(longValue.size(), 48);
  prefs->setString(QStringLiteral("b"), QString::fromLatin1(longValue.toBase64()));
  EXPECT_EQ(SecureStorageManager::get(QStringLiteral("b")), QString::fromLatin1(longPlain));
}

TEST_F(SecureStorageTest, FailuresNeverDeleteAStoredValue) {
  SecureStorageManager::setHost(QStringLiteral("http://10.0.0.2:11434"));
  const QString stored = *prefs->getString(QStringLiteral("ollama.encrypted_host"));

  // A damaged value reads as none and stays.
  prefs->setString(QStringLiteral("ollama.encrypted_host"), QStringLiteral("not base64 at all!"));
  EXPECT_FALSE(SecureStorageManager::getHost().has_value());
  EXPECT_EQ(prefs->getString(QStringLiteral("ollama.encrypted_host")), QStringLiteral("not base64 at all!"));

  // A keychain that cannot be read: none, the value stays, and no new key replaces the old one.
  prefs->setString(QStringLiteral("ollama.encrypted_host"), stored);
  // Both have to go: the store may still hold the key, and the keychain object may still hold the
  // file's contents. With either left in place the damage below might not be noticed.
  SecureStorageManager::resetForTesting();
  Keychain::setInstance(nullptr);
  const QString keychainPath = home.file(QStringLiteral("keychain.json"));
  QFile file(keychainPath);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray goodKeychain = file.readAll();
  file.close();
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write("{damaged");
  // Closing flushes QFile's buffer, so the store is sure to meet the damaged text when it opens
  // the file.
  file.close();
  EXPECT_FALSE(SecureStorageManager::getHost().has_value());
  // Reading answers none, but writing throws: a caller must learn that its secret was not stored.
  // Making a new key here would leave the values under the old key unreadable.
  EXPECT_THROW(SecureStorageManager::set(QStringLiteral("x"), QStringLiteral("y")), SecureStorageError);
  EXPECT_EQ(prefs->getString(QStringLiteral("ollama.encrypted_host")), stored);

  // Once the keychain reads again, so does the host.
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(goodKeychain);
  file.close();
  // Only the keychain is dropped this time, not the store's own state, so the store must not
  // remember the earlier failure and has to try for the key again.
  Keychain::setInstance(nullptr);
  EXPECT_EQ(SecureStorageManager::getHost(), QStringLiteral("http://10.0.0.2:11434"));
}

TEST_F(SecureStorageTest, KeyMovesFromPreferencesAndPlainValuesMigrate) {
  const QByteArray legacyIv(16, '\x11');
  // The older layout: key and shared IV both in the preferences, one secret encrypted with them,
  // and the host in plain text.
  prefs->setString(QStringLiteral("ollama.enc_key"), QString::fromLatin1(kKey.toBase64()));
  prefs->setString(QStringLiteral("ollama.enc_iv"), QString::fromLatin1(legacyIv.toBase64()));
  prefs->setString(QStringLiteral("cloud.groq_api_key"),
                   QString::fromLatin1(cipher::encrypt(kKey, legacyIv, "gsk-old").toBase64()));
  prefs->setString(QStringLiteral("ollama.host"), QStringLiteral("http://old-host:11434"));
  prefs->setString(QStringLiteral("ollama.hostHeaders"), QStringLiteral("{}"));

  SecureStorageManager::initAndMigrate(*prefs);
  EXPECT_FALSE(prefs->containsKey(QStringLiteral("ollama.enc_key")));
  // The key has to arrive unchanged, since the older secret checked next was encrypted with it.
  EXPECT_EQ(Keychain::instance().read(QStringLiteral("ollama.enc_key")), kKey.toBase64());
  EXPECT_EQ(SecureStorageManager::get(QStringLiteral("cloud.groq_api_key")), QStringLiteral("gsk-old"));
  EXPECT_FALSE(prefs->containsKey(QStringLiteral("ollama.host")));
  EXPECT_EQ(SecureStorageManager::getHost(), QStringLiteral("http://old-host:11434"));
  // "{}" stays plain and no encrypted headers are written.
  EXPECT_EQ(prefs->getString(QStringLiteral("ollama.hostHeaders")), QStringLiteral("{}"));
  EXPECT_FALSE(prefs->containsKey(QStringLiteral("ollama.encrypted_hostHeaders")));
}

// ---- A change of keyring back end --------------------------------------------------------
// One profile folder, started as separate runs of this program: without a session bus,
// with one (a private bus and an unlocked keyring), without again and with again. Every
// secret written in the first run reads back whenever its key can be reached, and a run
// that cannot reach it destroys nothing.

namespace {

const char* kSecretNames[] = {"cloud.openai_api_key", "ollama_auth_work", "mcp_env_github_TOKEN"};

// Built from the name, so the writing and the reading process agree without passing values along,
// and two mixed-up secrets would show.
QString secretValue(const char* name) { return QStringLiteral("value of ") + QLatin1String(name); }

}  // namespace

TEST(KeyringSwitchRun, Phase) {
  const QByteArray phase = qgetenv("CORVELLE_KEYRING_PHASE");
  if (phase.isEmpty()) GTEST_SKIP() << "runs only inside the keyring switch";
  // Settled when the program starts, as the app's own start would.
  Preferences::setPrefix(QStringLiteral("ollama."));
  auto& prefs = Preferences::instance();
  SecureStorageManager::resetForTesting();
  ASSERT_TRUE(corvelle::test::runTask(SecureStorageManager::prepareOffUiThread()));
  if (phase == "write") {
    EXPECT_EQ(Keychain::instance().backendName(), QStringLiteral("file"));
    for (const char* n : kSecretNames) SecureStorageManager::set(QLatin1String(n), secretValue(n));
  } else if (phase == "read") {
    // With the bus present the keyring serves as back end, and it must take over the key that the
    // first run left in the file; otherwise none of these values could be decrypted.
    EXPECT_EQ(Keychain::instance().backendName(), QStringLiteral("secret-service"));
    for (const char* n : kSecretNames) EXPECT_EQ(SecureStorageManager::get(QLatin1String(n)), secretValue(n)) << n;
  } else if (phase == "unreachable") {
    EXPECT_EQ(Keychain::instance().backendName(), QStringLiteral("file"));
    const QString before = prefs.getString(QStringLiteral("cloud.openai_api_key"), QString());
    EXPECT_FALSE(SecureStorageManager::get(QStringLiteral("cloud.openai_api_key")));
    // The key is in the keyring by now and this run has no bus. The store has to refuse instead of
    // making a second key in the file, which would not fit the secrets already stored.
    EXPECT_THROW(SecureStorageManager::set(QStringLiteral("new_secret"), QStringLiteral("x")), SecureStorageError);
    EXPECT_EQ(prefs.getString(QStringLiteral("cloud.openai_api_key"), QString()), before);
  }
  if (phase == "read") {
    // The key left the owner-only file once the keyring held it.
    QFile file(qEnvironmentVariable("CORVELLE_HOME") + QStringLiteral("/keychain.json"));
    // A missing file counts as empty text, and so as holding no key.
    const QByteArray text = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    EXPECT_FALSE(text.contains("ollama.enc_key")) << text.toStdString();
  }
}

TEST(KeyringSwitch, SecretsSurviveTheDesktopKeyringComingAndGoing) {
  if (!qEnvironmentVariableIsEmpty("CORVELLE_KEYRING_PHASE")) GTEST_SKIP() << "the inner run";
  const QString session = QStandardPaths::findExecutable(QStringLiteral("dbus-run-session"));
  const QString keyring = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
  if (session.isEmpty() || keyring.isEmpty())
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed (Debian packages dbus, gnome-keyring)";
  QTemporaryDir userHome;
  QTemporaryDir profile;
  auto run = [&](const char* phase, bool withBus) {
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("CORVELLE_KEYRING_PHASE"), QLatin1String(phase));
    env.insert(QStringLiteral("CORVELLE_HOME"), profile.path());
    // The home, data and runtime folders all point into a temporary one, which keeps the user's
    // own keyring out of the test. The folder outlives the single runs, so the last run finds the
    // keyring that the second one filled.
    env.insert(QStringLiteral("HOME"), userHome.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), userHome.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), userHome.filePath(QStringLiteral("run")));
    QDir().mkpath(userHome.filePath(QStringLiteral("run")));
    // Without this a run meant to have no bus would reach the desktop's own. When a bus is wanted,
    // dbus-run-session sets the variable anew.
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    const QString filter = QStringLiteral("--gtest_filter=KeyringSwitchRun.Phase");
    if (withBus) {
      // The same login keyring each time, unlocked with a throw-away password.
      const QString script = QStringLiteral(
          "eval \"$(printf 'corvelle-test' | gnome-keyring-daemon --unlock --components=secrets)\" && "
          "exec \"$0\" \"$1\"");
      // After the script, sh takes the next arguments as $0 and $1: this program's path and the
      // filter. The exec replaces the shell, so the exit code checked below is the program's own.
      p.start(session, {QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"), script,
                        QCoreApplication::applicationFilePath(), filter});
    } else {
      p.start(QCoreApplication::applicationFilePath(), {filter});
    }
    const bool finished = p.waitForFinished(60000);
    const QByteArray output = p.readAll();
    EXPECT_TRUE(finished) << phase;
    EXPECT_EQ(p.exitCode(), 0) << phase << "\n" << output.toStdString();
    // Exit code 0 is not enough, because a skipped test or a filter that matches nothing also ends
    // with 0. This line appears only when the one inner test really ran and passed.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << phase << "\n" << output.toStdString();
  };
  // Each run builds on the one before: the key starts in the file, moves to the keyring, is out of
  // reach, and is found again.
  run("write", false);
  run("read", true);
  run("unreachable", false);
  run("read", true);
}

// ---- A libcrypto without the cipher's functions ------------------------------------------
// A separate run of this program finds the stand-in first on LD_LIBRARY_PATH. The store says it
// cannot be reached (callers saving lists of secrets rely on that), reads none, writes nothing
// and keeps every value stored before.

TEST(BrokenCryptoRun, Inner) {
  if (qEnvironmentVariableIsEmpty("CORVELLE_BROKEN_CRYPTO_RUN")) GTEST_SKIP() << "runs only inside the test below";
  Preferences::setPrefix(QStringLiteral("ollama."));
  auto& prefs = Preferences::instance();
  SecureStorageManager::resetForTesting();
  const QString before = prefs.getString(QStringLiteral("cloud.openai_api_key")).value_or(QString());
  // Shows that this process sees the profile filled by the outer test. With an empty value the
  // comparisons further down would pass without proving anything.
  ASSERT_FALSE(before.isEmpty());
  EXPECT_FALSE(SecureStorageManager::reachable());
  EXPECT_FALSE(SecureStorageManager::get(QStringLiteral("cloud.openai_api_key")).has_value());
  // Asked again after a failed read, since the answer must not change once the store has tried.
  EXPECT_FALSE(SecureStorageManager::reachable());
  try {
    // Written as try and catch instead of EXPECT_THROW because the message is checked too: it has
    // to name the missing function.
    SecureStorageManager::set(QStringLiteral("cloud.openai_api_key"), QStringLiteral("sk-typed-while-broken"));
    ADD_FAILURE() << "stored without a cipher";
  } catch (const SecureStorageError& e) {
    EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QStringLiteral("has no function EVP_"))) << e.what();
  }
  EXPECT_THROW(cipher::randomBytes(16), SecureStorageError);
  EXPECT_EQ(prefs.getString(QStringLiteral("cloud.openai_api_key")), before);

  // A server's credential read as absent is not saved over: saving the list is refused.
  const QString credential = OllamaProfileManager::credentialKey(QStringLiteral("work"));
  const QString storedCredential = prefs.getString(credential).value_or(QString());
  ASSERT_FALSE(storedCredential.isEmpty());
  const auto profiles = OllamaProfileManager::getProfiles();
  ASSERT_EQ(profiles.size(), 1);
  // The server entry itself still loads; only its credential is missing.
  EXPECT_FALSE(profiles[0].authValue.has_value());
  EXPECT_THROW(OllamaProfileManager::saveProfiles(profiles), SecureStorageError);
  EXPECT_EQ(prefs.getString(credential), storedCredential);
}

TEST(BrokenCrypto, NothingIsReadWrittenOrLost) {
  if (!qEnvironmentVariableIsEmpty("CORVELLE_BROKEN_CRYPTO_RUN")) GTEST_SKIP() << "the inner run";
  corvelle::test::TempHome home;
  Preferences::setPrefix(QStringLiteral("ollama."));
  SecureStorageManager::resetForTesting();
  // Stored while the cipher still works, so that the inner run has values it could lose.
  SecureStorageManager::set(QStringLiteral("cloud.openai_api_key"), QStringLiteral("sk-stored-before"));
  OllamaProfile work;
  work.id = QStringLiteral("work");
  work.name = QStringLiteral("Work");
  work.host = QStringLiteral("http://127.0.0.1:11434");
  work.authValue = QStringLiteral("sk-server-credential");
  OllamaProfileManager::saveProfiles({work});

  const QByteArray output =
      runWithBrokenCrypto(QStringLiteral("BrokenCryptoRun.Inner"), QStringLiteral(CORVELLE_BROKEN_CRYPTO_DIR));
  // The secrets used here all begin with "sk-", so one search shows that the inner run printed
  // none of them.
  EXPECT_FALSE(output.contains("sk-")) << output.toStdString();

  // Nothing typed during the broken run reached a file; the old value reads back.
  QDirIterator files(home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (files.hasNext()) {
    QFile file(files.next());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
    EXPECT_FALSE(file.readAll().contains("sk-typed")) << file.fileName().toStdString();
  }
  // Makes the reads below fetch the key from the keychain again instead of using what this process
  // still holds.
  SecureStorageManager::resetForTesting();
  EXPECT_EQ(SecureStorageManager::get(QStringLiteral("cloud.openai_api_key")), QStringLiteral("sk-stored-before"));
  // value(0) gives a default profile when the list is empty, so a lost entry fails the comparison
  // instead of reading out of range.
  EXPECT_EQ(OllamaProfileManager::getProfiles().value(0).authValue, QStringLiteral("sk-server-credential"));
  SecureStorageManager::resetForTesting();
}
