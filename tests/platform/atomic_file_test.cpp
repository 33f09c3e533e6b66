/*
 * Checks that a save either completes or leaves the old contents whole, and that a finished file
 * can be renamed over another. Failures come from a write limit set for tests, a full tmpfs, a
 * loop of links and a missing source. Reading the path back shows which contents survived, and
 * listing the folder with hidden entries exposes a temporary file left behind. The last test sends
 * the same write limit through the settings store.
 */
#include "platform/atomic_file.h"
#include "common/small_disk.h"
#include "common/temp_home.h"
#include "platform/preferences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

using namespace corvelle::platform;
using corvelle::test::SmallDisk;
using corvelle::test::TempHome;

namespace {

// A file that cannot be opened gives a marker text, so a lost file is not mistaken for an empty
// one.
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Holds the limit for one scope. The destructor lifts it with -1 even when a failed ASSERT leaves
// the test early, so later writes are not cut short.
struct WriteLimit {
  explicit WriteLimit(qint64 bytes) { setAtomicWriteLimitForTesting(bytes); }
  ~WriteLimit() { setAtomicWriteLimitForTesting(-1); }
};

}  // namespace

TEST(AtomicFile, AWriteCutShortLeavesTheOldFileWholeAndSaysWhy) {
  QTemporaryDir dir;
  const QString path = dir.filePath("store.json");
  ASSERT_TRUE(writeFileAtomically(path, "old contents"));
  // Every limit is below the 100000 bytes written, so each round has to fail: 0 before the first
  // byte, 4095 and 4096 around a 4 KiB boundary, 70000 with most of the data through.
  for (qint64 failAt : {0, 1, 4095, 4096, 70000}) {
    SCOPED_TRACE(failAt);
    WriteLimit limit(failAt);
    QString error;
    EXPECT_FALSE(writeFileAtomically(path, QByteArray(100000, 'x'), &error));
    EXPECT_EQ(error, QStringLiteral("No space left on device"));
    EXPECT_EQ(readAll(path), "old contents");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"store.json"});
  }
  EXPECT_TRUE(writeFileAtomically(path, "new"));
  EXPECT_EQ(readAll(path), "new");
}

TEST(AtomicFile, AFullDiskLeavesTheOldFileWhole) {
  SmallDisk disk(64);
  if (!disk.mounted) GTEST_SKIP() << "no permission to mount a tmpfs here";
  const QString path = disk.dir.filePath("preferences.json");
  ASSERT_TRUE(writeFileAtomically(path, QByteArray(2 * 1024, 'a')));
  {
    // Leaves less room than the next save needs; the save's bytes still fit in a write buffer,
    // which is where a writer that trusts its buffered writes reports success with 0 bytes.
    QFile filler(disk.dir.filePath("filler"));
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
    // The old file's 2 KiB and these 58 KiB make 60, so a disk of 64 KiB has at most 4 KiB left
    // for an 8 KiB save. The block then ends, which closes the file and flushes what QFile still
    // buffers.
    filler.write(QByteArray(58 * 1024, 'f'));
  }
  QString error;
  EXPECT_FALSE(writeFileAtomically(path, QByteArray(8 * 1024, 'b'), &error));
  EXPECT_EQ(error, QStringLiteral("No space left on device"));
  EXPECT_EQ(readAll(path), QByteArray(2 * 1024, 'a'));
  EXPECT_EQ(QDir(disk.dir.path()).entryList(QDir::Files | QDir::Hidden), (QStringList{"filler", "preferences.json"}));
}

TEST(AtomicFile, KeepsTheModeOfAnExistingFileAndAppliesAGivenOne) {
  QTemporaryDir dir;
  const QString path = dir.filePath("f");
  ASSERT_TRUE(writeFileAtomically(path, "a", nullptr, 0600));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No mode is passed this time, so 0600 has to come from the file being replaced.
  ASSERT_TRUE(writeFileAtomically(path, "b"));
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicFile, ALinkStaysALinkAndItsTargetIsWritten) {
  QTemporaryDir dir;
  ASSERT_TRUE(QDir(dir.path()).mkpath("elsewhere"));
  const QString target = dir.filePath("elsewhere/settings.json");
  ASSERT_TRUE(writeFileAtomically(target, "old", nullptr, 0600));
  struct Case {
    const char* link;
    QString pointsTo;  // as the link stores it
  } cases[] = {
      {"absolute.json", target}, {"relative.json", "elsewhere/settings.json"}, {"chained.json", "absolute.json"}};
  // Order matters: chained.json points to absolute.json, which the first round creates. Each round
  // writes its own link name as the text, so contents left by the round before cannot pass.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const QString link = dir.filePath(c.link);
    ASSERT_TRUE(QFile::link(c.pointsTo, link));
    const QByteArray text = QByteArray("through ") + c.link;
    ASSERT_TRUE(writeFileAtomically(link, text));
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(readAll(target), text);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(QDir(dir.filePath("elsewhere")).entryList(QDir::Files | QDir::Hidden), QStringList{"settings.json"});

  // A relative link in a linked folder counts from where that folder really is, as the system
  // reads it: here the same text names box/t.json, not t.json beside box.
  ASSERT_TRUE(QDir(dir.path()).mkpath("box/deep/er"));
  ASSERT_TRUE(writeFileAtomically(dir.filePath("box/t.json"), "old"));
  ASSERT_TRUE(QFile::link("deep/er", dir.filePath("box/linked")));
  // The path box/linked/up.json is really box/deep/er/up.json. Two steps up from box/deep/er end
  // in box, while two steps up from the text box/linked would end beside it.
  ASSERT_TRUE(QFile::link("../../t.json", dir.filePath("box/deep/er/up.json")));
  ASSERT_TRUE(writeFileAtomically(dir.filePath("box/linked/up.json"), "through the folder"));
  EXPECT_EQ(readAll(dir.filePath("box/linked/up.json")), "through the folder");
  EXPECT_FALSE(QFileInfo::exists(dir.filePath("t.json")));

  // A link to a file not there yet creates it; a loop of links is refused and changes nothing.
  ASSERT_TRUE(QFile::link("elsewhere/new.json", dir.filePath("dangling.json")));
  ASSERT_TRUE(writeFileAtomically(dir.filePath("dangling.json"), "new"));
  EXPECT_EQ(readAll(dir.filePath("elsewhere/new.json")), "new");
  EXPECT_TRUE(QFileInfo(dir.filePath("dangling.json")).isSymLink());
  ASSERT_TRUE(QFile::link("loop-b", dir.filePath("loop-a")));
  ASSERT_TRUE(QFile::link("loop-a", dir.filePath("loop-b")));
  QString error;
  EXPECT_FALSE(writeFileAtomically(dir.filePath("loop-a"), "x", &error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_TRUE(QFileInfo(dir.filePath("loop-a")).isSymLink());
}

// The temporary name is longer than the file's own: a name near the system's limit still saves.
TEST(AtomicFile, ANameNearTheLengthLimitStillSaves) {
  QTemporaryDir dir;
  for (int length : {240, 255}) {
    SCOPED_TRACE(length);
    // The suffix takes three characters, so 237 and 252 letters give names of exactly 240 and 255;
    // 255 bytes is the usual limit for one name on Linux.
    const QString path = dir.filePath(QString(length - 3, QLatin1Char('n')) + ".md");
    ASSERT_TRUE(writeFileAtomically(path, "old"));
    ASSERT_TRUE(writeFileAtomically(path, "new"));
    EXPECT_EQ(readAll(path), "new");
  }
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

TEST(AtomicFile, ReplaceRenamesOverTheTargetWithoutRemovingItFirst) {
  QTemporaryDir dir;
  const QString target = dir.filePath("model.gguf");
  ASSERT_TRUE(writeFileAtomically(target, "old"));
  ASSERT_TRUE(writeFileAtomically(target + ".part", "new"));
  EXPECT_TRUE(replaceFileAtomically(target + ".part", target));
  EXPECT_EQ(readAll(target), "new");
  EXPECT_FALSE(QFile::exists(target + ".part"));
  QString error;
  // With no source the rename fails and the target keeps its contents; removing the target first
  // would have lost them here.
  EXPECT_FALSE(replaceFileAtomically(dir.filePath("missing.part"), target, &error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_EQ(readAll(target), "new");
}

TEST(Preferences, AFullDiskIsReportedAndEverySettingSurvivesTheNextStart) {
  TempHome home;
  Preferences::resetForTesting();
  Preferences::setPrefix("ollama.");
  ASSERT_TRUE(Preferences::instance().setString("model", "kept"));
  ASSERT_TRUE(Preferences::instance().setStringList("chats", {"a", "b"}));
  {
    // Three bytes cannot hold the settings document, so this save fails while the two earlier
    // values are already on disk.
    WriteLimit limit(3);
    EXPECT_FALSE(Preferences::instance().setString("theme", "dark"));
  }
  Preferences::resetForTesting();
  auto& reopened = Preferences::instance();
  EXPECT_EQ(reopened.getString("model", ""), "kept");
  EXPECT_EQ(reopened.getStringList("chats").value_or(QStringList{}), (QStringList{"a", "b"}));
  // The store is dropped before TempHome ends, so that no later test meets one opened in this
  // home.
  Preferences::resetForTesting();
}
