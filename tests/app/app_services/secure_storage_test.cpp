#include "app_services/secure_storage_manager.h"
#include "common/temp_home.h"
#include "platform/keychain.h"
#include "platform/preferences.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::platform::Keychain;
using corvelle::platform::Preferences;
namespace cipher = corvelle::app::secure_storage_cipher;

namespace {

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
  void useKnownKey(const QByteArray& legacyIv) {
    ASSERT_TRUE(Keychain::instance().write(QStringLiteral("ollama.enc_key"), kKey.toBase64()));
    prefs->setString(QStringLiteral("ollama.enc_iv"), QString::fromLatin1(legacyIv.toBase64()));
  }
};

}  // namespace

TEST(SecureStorageCipher, KnownAnswer) {
  // The counter starts at the IV and carries across all 128 bits (ff…ff wraps to 00…00).
  const QByteArray iv(16, char(0xff));
  const QByteArray text = cipher::encrypt(kKey, iv, QByteArrayLiteral("Corvelle secret: 0123456789"));
  EXPECT_EQ(text.toHex(), QByteArrayLiteral("aaf6966b29cb1cbf73f474182fea23d4d2a03184197daae69ecba36fd82b7285"));
  EXPECT_EQ(cipher::decrypt(kKey, iv, text), QByteArrayLiteral("Corvelle secret: 0123456789"));
  EXPECT_FALSE(cipher::decrypt(kKey, QByteArray(16, 'x'), text).has_value());
}

TEST_F(SecureStorageTest, RoundTripWithAFreshIvEachTime) {
  SecureStorageManager::set(QStringLiteral("cloud.openai_api_key"), QStringLiteral("sk-test-ünïcode"));
  const QString first = *prefs->getString(QStringLiteral("cloud.openai_api_key"));
  SecureStorageManager::set(QStringLiteral("cloud.openai_api_key"), QStringLiteral("sk-test-ünïcode"));
  const QString second = *prefs->getString(QStringLiteral("cloud.openai_api_key"));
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
  EXPECT_EQ(prefs->getString(QStringLiteral("k"))->size(), 44);  // 16 IV bytes and one block
  const auto value = SecureStorageManager::get(QStringLiteral("k"));
  ASSERT_TRUE(value.has_value());
  EXPECT_TRUE(value->isEmpty());
  prefs->setString(QStringLiteral("k"), QString());
  EXPECT_FALSE(SecureStorageManager::get(QStringLiteral("k")).has_value());
}

TEST_F(SecureStorageTest, OlderSingleIvValuesStillRead) {
  const QByteArray legacyIv = QByteArray::fromHex("0f0e0d0c0b0a09080706050403020100");
  useKnownKey(legacyIv);
  // 16 bytes: read through the older path directly.
  ASSERT_EQ(cipher::encrypt(kKey, legacyIv, QByteArrayLiteral("short")).size(), 16);
  prefs->setString(QStringLiteral("a"), QString::fromLatin1(cipher::encrypt(kKey, legacyIv, "short").toBase64()));
  EXPECT_EQ(SecureStorageManager::get(QStringLiteral("a")), QStringLiteral("short"));
  // 48 bytes: first tried with its first 16 bytes as IV, then read as an older value.
  const QByteArray longPlain(40, 'L');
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
  SecureStorageManager::resetForTesting();
  Keychain::setInstance(nullptr);
  const QString keychainPath = home.file(QStringLiteral("keychain.json"));
  QFile file(keychainPath);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray goodKeychain = file.readAll();
  file.close();
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write("{damaged");
  file.close();
  EXPECT_FALSE(SecureStorageManager::getHost().has_value());
  EXPECT_THROW(SecureStorageManager::set(QStringLiteral("x"), QStringLiteral("y")), SecureStorageError);
  EXPECT_EQ(prefs->getString(QStringLiteral("ollama.encrypted_host")), stored);

  // Once the keychain reads again, so does the host.
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(goodKeychain);
  file.close();
  Keychain::setInstance(nullptr);
  EXPECT_EQ(SecureStorageManager::getHost(), QStringLiteral("http://10.0.0.2:11434"));
}

TEST_F(SecureStorageTest, KeyMovesFromPreferencesAndPlainValuesMigrate) {
  const QByteArray legacyIv(16, '\x11');
  prefs->setString(QStringLiteral("ollama.enc_key"), QString::fromLatin1(kKey.toBase64()));
  prefs->setString(QStringLiteral("ollama.enc_iv"), QString::fromLatin1(legacyIv.toBase64()));
  prefs->setString(QStringLiteral("cloud.groq_api_key"),
                   QString::fromLatin1(cipher::encrypt(kKey, legacyIv, "gsk-old").toBase64()));
  prefs->setString(QStringLiteral("ollama.host"), QStringLiteral("http://old-host:11434"));
  prefs->setString(QStringLiteral("ollama.hostHeaders"), QStringLiteral("{}"));

  SecureStorageManager::initAndMigrate(*prefs);
  EXPECT_FALSE(prefs->containsKey(QStringLiteral("ollama.enc_key")));
  EXPECT_EQ(Keychain::instance().read(QStringLiteral("ollama.enc_key")), kKey.toBase64());
  EXPECT_EQ(SecureStorageManager::get(QStringLiteral("cloud.groq_api_key")), QStringLiteral("gsk-old"));
  EXPECT_FALSE(prefs->containsKey(QStringLiteral("ollama.host")));
  EXPECT_EQ(SecureStorageManager::getHost(), QStringLiteral("http://old-host:11434"));
  // "{}" stays plain and no encrypted headers are written.
  EXPECT_EQ(prefs->getString(QStringLiteral("ollama.hostHeaders")), QStringLiteral("{}"));
  EXPECT_FALSE(prefs->containsKey(QStringLiteral("ollama.encrypted_hostHeaders")));
}
