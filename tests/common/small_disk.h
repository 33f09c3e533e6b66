#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QIODevice>
#include <QString>
#include <QTemporaryDir>

#include <sys/mount.h>

namespace corvelle::test {

// A tiny tmpfs, when this process may mount one (`mounted` says whether it could).
struct SmallDisk {
  QTemporaryDir dir;
  bool mounted = false;
  explicit SmallDisk(int kib) {
    const QByteArray options = "size=" + QByteArray::number(kib) + "k";
    mounted = ::mount("tmpfs", QFile::encodeName(dir.path()).constData(), "tmpfs", 0, options.constData()) == 0;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(QFile::encodeName(dir.path()).constData(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  // Writes until the disk refuses another byte.
  void fill() {
    QFile filler(QDir(dir.path()).filePath(QStringLiteral("filler")));
    filler.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
    const QByteArray block(4096, 'f');
    while (filler.write(block) == block.size()) {
    }
    while (filler.write("f", 1) == 1) {
    }
  }
  void empty() { QFile::remove(QDir(dir.path()).filePath(QStringLiteral("filler"))); }
};

}  // namespace corvelle::test
