// Runs one test of this test program again in a child whose libcrypto (found first through
// LD_LIBRARY_PATH) lacks the cipher; the child's test sees CORVELLE_BROKEN_CRYPTO_RUN set.
#pragma once

#include <QCoreApplication>
#include <QProcess>
#include <QString>

#include <gtest/gtest.h>

// The child's merged output; the test fails when the child did not pass.
inline QByteArray runWithBrokenCrypto(const QString& testFilter, const QString& brokenCryptoDir) {
  QProcess p;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("CORVELLE_BROKEN_CRYPTO_RUN"), QStringLiteral("1"));
  env.insert(QStringLiteral("LD_LIBRARY_PATH"), brokenCryptoDir);
  p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + testFilter});
  EXPECT_TRUE(p.waitForFinished(60000));
  const QByteArray output = p.readAll();
  EXPECT_EQ(p.exitCode(), 0) << output.toStdString();
  EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
  return output;
}
