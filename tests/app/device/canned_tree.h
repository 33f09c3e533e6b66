#pragma once

// A folder laid out as the kernel's files, for the probes to read.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

class CannedTree {
 public:
  CannedTree() { EXPECT_TRUE(_dir.isValid()); }
  QString root() const { return _dir.path(); }
  void write(const QString& relativePath, const QByteArray& content) const {
    const QString path = _dir.filePath(relativePath);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
  }

 private:
  QTemporaryDir _dir;
};
