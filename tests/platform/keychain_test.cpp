#include "platform/keychain.h"
#include "common/temp_home.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace corvelle::platform;
using corvelle::test::TempHome;

TEST(FileKeychain, KeepsSecretsInAnOwnerOnlyFile) {
  TempHome home;
  auto& k = Keychain::instance();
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
  EXPECT_FALSE(k.write("x", "y", &error));
  QFile again(home.file("keychain.json"));
  ASSERT_TRUE(again.open(QIODevice::ReadOnly));
  EXPECT_EQ(again.readAll(), QByteArray("not json"));
}
