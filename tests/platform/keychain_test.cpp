/*
 * Checks two places for secrets, a JSON file closed to other users and the Secret Service on the
 * session bus, and how one of them is chosen. The file tests open the same path with new objects,
 * so the answers come from disk. Testing the service needs a private bus and an unlocked keyring,
 * so the last test starts this same program again inside them. An environment variable tells the
 * two runs apart: the inner test skips without it and the outer one skips with it, which also
 * keeps the program from starting itself endlessly.
 */
#include "platform/keychain.h"
#include "common/temp_home.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace corvelle::platform;
using corvelle::test::TempHome;

TEST(FileKeychain, KeepsSecretsInAnOwnerOnlyFile) {
  TempHome home;
  auto& k = Keychain::instance();
  // The nine bytes start with zero and end with 0xff, so storage that treats secrets as C strings
  // or as UTF-8 text would damage them.
  const QByteArray secret("\x00\x10secret\xff", 9);
  ASSERT_TRUE(k.write("enc_key", secret));
  EXPECT_EQ(k.read("enc_key"), secret);
  EXPECT_FALSE(k.read("absent"));

  const QFileInfo info(home.file("keychain.json"));
  ASSERT_TRUE(info.exists());
  EXPECT_EQ(info.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther), 0);

  FileKeychain reopened(home.file("keychain.json"));
  EXPECT_EQ(reopened.read("enc_key"), secret);
  ASSERT_TRUE(reopened.remove("enc_key"));
  // A third object reads the file again, which shows that the removal was saved and not just made
  // in memory.
  EXPECT_FALSE(FileKeychain(home.file("keychain.json")).read("enc_key"));
}

TEST(FileKeychain, DamagedFileIsReportedAndNeverOverwritten) {
  TempHome home;
  QFile f(home.file("keychain.json"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("not json");
  f.close();
  FileKeychain k(home.file("keychain.json"));
  QString error;
  EXPECT_FALSE(k.read("x", &error));
  EXPECT_FALSE(error.isEmpty());
  // A save here would replace the damaged contents with a fresh document and destroy whatever
  // could still be recovered from them.
  EXPECT_FALSE(k.write("x", "y", &error));
  QFile again(home.file("keychain.json"));
  ASSERT_TRUE(again.open(QIODevice::ReadOnly));
  EXPECT_EQ(again.readAll(), QByteArray("not json"));
}

TEST(FileKeychain, AFailedWriteKeepsNothingInMemory) {
  TempHome home;
  // The keychain's folder is a plain file: nothing can be stored below it.
  QFile blocker(home.file("blocked"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  FileKeychain k(home.file("blocked/keychain.json"));
  QString error;
  EXPECT_FALSE(k.write("enc_key", "secret", &error));
  EXPECT_FALSE(error.isEmpty());
  // A later reader must not find a key that a restart would lose.
  EXPECT_FALSE(k.read("enc_key"));
}

TEST(KeychainChoice, WithoutASessionBusSecretsGoToTheOwnerOnlyFile) {
  TempHome home;
  const QByteArray saved = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  QString description;
  auto keychain = Keychain::forThisSession(&description);
  // Restored before the first ASSERT, which could leave the test early and take the bus address
  // from later tests. An empty value counts as unset and is not put back.
  if (!saved.isEmpty()) qputenv("DBUS_SESSION_BUS_ADDRESS", saved);
  auto* file = dynamic_cast<FileKeychain*>(keychain.get());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->path(), home.file("keychain.json"));
  EXPECT_TRUE(description.contains("no Secret Service")) << description.toStdString();
}

// Runs inside a private session bus with an unlocked keyring (started by the next test).
TEST(KeychainChoice, InsideASessionWithASecretService) {
  if (qEnvironmentVariableIsEmpty("CORVELLE_KEYCHAIN_SESSION")) GTEST_SKIP() << "runs only inside its own session";
  TempHome home;
  ASSERT_TRUE(Keychain::secretServiceAvailable());
  QString description;
  auto keychain = Keychain::forThisSession(&description);
  // The Secret Service comes first; the owner-only file is read only for keys kept there before.
  ASSERT_NE(keychain, nullptr);
  ASSERT_EQ(keychain->backendName(), QStringLiteral("secret-service")) << description.toStdString();
  Keychain* service = keychain.get();
  EXPECT_TRUE(description.contains("Secret Service"));

  const QByteArray secret("\x00\x10secret\xff", 9);
  QString error;
  ASSERT_TRUE(service->write("enc_key", secret, &error)) << error.toStdString();
  EXPECT_EQ(service->read("enc_key"), secret);
  EXPECT_FALSE(service->read("absent", &error));
  // Nothing lands in the file, and another profile does not see this one's secrets.
  EXPECT_FALSE(QFileInfo::exists(home.file("keychain.json")));
  // Both objects talk to the same service, so only the path given to the constructor keeps their
  // entries apart.
  EXPECT_FALSE(SecretServiceKeychain(home.file("other-profile")).read("enc_key"));
  ASSERT_TRUE(service->remove("enc_key"));
  EXPECT_FALSE(service->read("enc_key"));
}

TEST(KeychainChoice, WithASessionBusTheSecretServiceIsUsed) {
  if (!qEnvironmentVariableIsEmpty("CORVELLE_KEYCHAIN_SESSION")) GTEST_SKIP() << "the inner run";
  const QString session = QStandardPaths::findExecutable("dbus-run-session");
  const QString keyring = QStandardPaths::findExecutable("gnome-keyring-daemon");
  if (session.isEmpty() || keyring.isEmpty()) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed (Debian packages dbus, gnome-keyring)";
  }
  QTemporaryDir userHome;
  QProcess run;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("CORVELLE_KEYCHAIN_SESSION", "1");
  // The home, data and runtime folders all move to a temporary place, so the keyring daemon
  // neither finds nor changes the user's own keyring.
  env.insert("HOME", userHome.path());
  env.insert("XDG_DATA_HOME", userHome.filePath("data"));
  env.insert("XDG_RUNTIME_DIR", userHome.filePath("run"));
  QDir().mkpath(userHome.filePath("run"));
  env.remove("DBUS_SESSION_BUS_ADDRESS");
  run.setProcessEnvironment(env);
  run.setProcessChannelMode(QProcess::MergedChannels);
  // A fresh login keyring, created and unlocked with a throw-away password.
  const QString script = QStringLiteral(
      "eval \"$(printf 'corvelle-test' | gnome-keyring-daemon --unlock --components=secrets)\" && "
      "exec \"$0\" --gtest_filter=KeychainChoice.InsideASessionWithASecretService");
  // After sh -c and the script, the next argument becomes $0, so the script's exec starts this
  // test program. The eval before it takes over the variables the daemon prints. Because exec
  // replaces the shell, the exit code checked below is that of the inner test run.
  run.start(session, {QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"), script,
                      QCoreApplication::applicationFilePath()});
  ASSERT_TRUE(run.waitForFinished(60000));
  const QByteArray output = run.readAll();
  EXPECT_EQ(run.exitCode(), 0) << output.toStdString();
  // The exit code is 0 for a skipped test as well, so the output has to show that one test really
  // passed.
  EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
  EXPECT_FALSE(output.contains("SKIPPED")) << output.toStdString();
}
