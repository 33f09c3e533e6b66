// The studio's history file: strict reading, ordered adds and deletes, a damaged file kept
// aside, a failed write, and deletes that touch only the studio's own pictures.

#include "common/await_result.h"
#include "common/temp_home.h"
#include "image_studio/image_history.h"
#include "platform/atomic_file.h"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::test::finish;
using corvelle::test::resultOf;

namespace {

class History : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  QString folder = QDir(dir.path()).filePath(QStringLiteral("image_studio"));
  ImageStudioHistory history{folder};

  void SetUp() override { QDir().mkpath(folder); }
  void writeRaw(const QByteArray& bytes) {
    QFile f(history.filePath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  QString image(const QString& name, const QString& in = {}) {
    const QString path = QDir(in.isEmpty() ? folder : in).filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("png");
    return path;
  }
  ImageHistoryEntry entry(const QString& id, const QString& path) {
    ImageHistoryEntry e;
    e.id = id;
    e.prompt = QStringLiteral("a red cat");
    e.seed = 281474976710655;
    e.presetName = QStringLiteral("Fast");
    e.modelId = QStringLiteral("sdxs-512");
    e.imagePath = path;
    e.createdAt = QDateTime(QDate(2026, 12, 20), QTime(5, 6, 7, 89), Qt::LocalTime);
    e.width = e.height = 512;
    e.steps = 1;
    return e;
  }
};

TEST_F(History, ReadsStrictlySkippingWhatBreaksTheRules) {
  writeRaw(R"([
    {"id": "1", "imagePath": "/a/1.png", "seed": 12.0},
    {"id": "2", "imagePath": "/a/2.png", "width": "512"},
    {"id": "3", "imagePath": "/a/3.png", "prompt": 7},
    {"id": "4", "imagePath": "/a/4.png", "createdAt": "yesterday", "seed": 99},
    {"imagePath": "/a/5.png"},
    {"id": "", "imagePath": "/a/6.png"},
    {"id": "7", "imagePath": "/a/7.png", "steps": 99999999999},
    "not an object",
    {"id": "8", "imagePath": "/a/8.png", "prompt": "kept", "width": 64}
  ])");
  const auto entries = resultOf(history.load());
  ASSERT_EQ(entries.size(), 2);
  EXPECT_EQ(entries[0].id, QStringLiteral("4"));
  EXPECT_EQ(entries[0].prompt, QString());
  EXPECT_EQ(entries[0].seed, 99);
  EXPECT_EQ(entries[0].createdAt, QDateTime(QDate(2000, 1, 1), QTime(0, 0), Qt::LocalTime));
  EXPECT_EQ(entries[1].prompt, QStringLiteral("kept"));
  EXPECT_EQ(entries[1].seed, -1);
  EXPECT_EQ(entries[1].width, 64);

  writeRaw(R"({"id": "1", "imagePath": "/a/1.png"})");
  EXPECT_TRUE(resultOf(history.load()).isEmpty());
}

TEST_F(History, AddsInCallOrderAndRoundTripsEveryField) {
  const ImageHistoryEntry first = entry(QStringLiteral("1766206000001"), image(QStringLiteral("1766206000001.png")));
  const ImageHistoryEntry second = entry(QStringLiteral("1766206000002"), image(QStringLiteral("1766206000002.png")));
  // Both started before either finished.
  auto a = history.add(first);
  auto b = history.add(second);
  finish(std::move(a));
  finish(std::move(b));
  const auto entries = resultOf(history.load());
  ASSERT_EQ(entries.size(), 2);
  EXPECT_EQ(entries[0], second);
  EXPECT_EQ(entries[1], first);

  QFile f(history.filePath());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const auto json = nlohmann::ordered_json::parse(f.readAll().toStdString());
  std::vector<std::string> keys;
  for (const auto& [key, value] : json[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "prompt", "negativePrompt", "seed", "presetName", "modelId",
                                            "imagePath", "createdAt", "width", "height", "steps"}));
  EXPECT_EQ(json[0]["createdAt"], "2026-12-20T05:06:07.089");
}

TEST_F(History, ADamagedFileIsMovedAsideNotOverwritten) {
  writeRaw("[{\"id\": \"1\", \"imagePath\": \"/a/1.png\"");  // cut short
  EXPECT_TRUE(resultOf(history.load()).isEmpty());
  finish(history.add(entry(QStringLiteral("2"), QStringLiteral("/a/2.png"))));
  EXPECT_EQ(resultOf(history.load()).size(), 1);
  const QStringList aside = QDir(folder).entryList({QStringLiteral("history.json.damaged-*")}, QDir::Files);
  ASSERT_EQ(aside.size(), 1);
  QFile kept(QDir(folder).filePath(aside[0]));
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), QByteArray("[{\"id\": \"1\", \"imagePath\": \"/a/1.png\""));
}

// One bad element among good ones: the good ones stay in the list, and the file as it was,
// bad element included, is kept aside before an add or a delete writes the list again.
TEST_F(History, AnEntryThatCannotBeReadIsKeptAsideBeforeTheListIsWrittenAgain) {
  const QByteArray original = R"([{"id": "1", "imagePath": "/a/1.png"}, {"id": "2", "imagePath": 5},
    {"id": "3", "imagePath": "/a/3.png"}])";
  for (const bool viaDelete : {false, true}) {
    SCOPED_TRACE(viaDelete ? "delete" : "add");
    for (const QString& f : QDir(folder).entryList(QDir::Files)) QFile::remove(QDir(folder).filePath(f));
    writeRaw(original);
    ASSERT_EQ(resultOf(history.load()).size(), 2);
    if (viaDelete)
      finish(history.remove(QStringLiteral("1")));
    else
      finish(history.add(entry(QStringLiteral("4"), QStringLiteral("/a/4.png"))));
    EXPECT_EQ(resultOf(history.load()).size(), viaDelete ? 1 : 3);
    const QStringList aside = QDir(folder).entryList({QStringLiteral("history.json.damaged-*")}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    QFile kept(QDir(folder).filePath(aside[0]));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), original);
    // Once the list holds only what it can read, nothing more is set aside.
    finish(history.add(entry(QStringLiteral("5"), QStringLiteral("/a/5.png"))));
    EXPECT_EQ(QDir(folder).entryList({QStringLiteral("history.json.damaged-*")}, QDir::Files).size(), 1);
  }
}

TEST_F(History, AFailedWriteFailsThatAddAndLeavesTheFileWhole) {
  finish(history.add(entry(QStringLiteral("1"), QStringLiteral("/a/1.png"))));
  corvelle::platform::setAtomicWriteLimitForTesting(10);
  EXPECT_THROW(finish(history.add(entry(QStringLiteral("2"), QStringLiteral("/a/2.png")))), std::runtime_error);
  corvelle::platform::setAtomicWriteLimitForTesting(-1);
  const auto entries = resultOf(history.load());
  ASSERT_EQ(entries.size(), 1);
  EXPECT_EQ(entries[0].id, QStringLiteral("1"));
  // The chain goes on after a failure.
  finish(history.add(entry(QStringLiteral("3"), QStringLiteral("/a/3.png"))));
  EXPECT_EQ(resultOf(history.load()).size(), 2);
}

// A prompt pasted in its megabytes is kept in part: what an add writes, the next load reads
// back (a file past the read limit would read as damaged, and the gallery as empty).
TEST_F(History, AHugePromptIsKeptInPartSoTheFileStaysReadable) {
  ImageHistoryEntry huge = entry(QStringLiteral("1766000000001"), image(QStringLiteral("1766000000001.png")));
  huge.prompt = QString(ImageStudioHistory::kMaxPromptChars - 1, QLatin1Char('a')) + QStringLiteral("\U0001F600") +
                QString(int(ImageStudioHistory::kMaxFileBytes), QLatin1Char('b'));
  huge.negativePrompt = QString(int(ImageStudioHistory::kMaxFileBytes), QLatin1Char('n'));
  finish(history.add(huge));
  finish(history.add(entry(QStringLiteral("1766000000002"), image(QStringLiteral("1766000000002.png")))));
  const auto entries = resultOf(history.load());
  ASSERT_EQ(entries.size(), 2);
  // Never half a surrogate pair at the cut.
  EXPECT_EQ(entries[1].prompt, QString(ImageStudioHistory::kMaxPromptChars - 1, QLatin1Char('a')));
  EXPECT_EQ(entries[1].negativePrompt.size(), ImageStudioHistory::kMaxPromptChars);
  EXPECT_EQ(entries[1].imagePath, huge.imagePath);
}

// Many entries of long prompts: an add that would take the file past what a load reads back
// fails and leaves the list as it was, readable.
TEST_F(History, AnAddThatWouldPassTheReadLimitFailsAndKeepsTheListReadable) {
  ImageHistoryEntry longOne = entry(QStringLiteral("1"), QStringLiteral("/a/1.png"));
  auto array = decltype(longOne.toJson())::array();
  longOne.prompt = QString(ImageStudioHistory::kMaxPromptChars, QLatin1Char('a'));
  longOne.negativePrompt = QString(ImageStudioHistory::kMaxPromptChars, QLatin1Char('n'));
  std::size_t size = 2;
  for (int i = 0; size + 200'000 < std::size_t(ImageStudioHistory::kMaxFileBytes); ++i) {
    longOne.id = QString::number(i);
    array.push_back(longOne.toJson());
    size += array.back().dump().size() + 1;
  }
  const QByteArray before = QByteArray::fromStdString(array.dump());
  ASSERT_LE(before.size(), ImageStudioHistory::kMaxFileBytes);
  writeRaw(before);
  const qsizetype count = resultOf(history.load()).size();
  ASSERT_EQ(count, qsizetype(array.size()));
  longOne.id = QStringLiteral("77777");
  try {
    finish(history.add(longOne));
    ADD_FAILURE() << "the add went through";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(QString::fromUtf8(e.what()),
              QStringLiteral("could not write the image history: the history is full; delete some images first"));
  }
  QFile file(history.filePath());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), before);
  EXPECT_EQ(resultOf(history.load()).size(), count);
  // A short entry still fits.
  finish(history.add(entry(QStringLiteral("88888"), QStringLiteral("/a/s.png"))));
  EXPECT_EQ(resultOf(history.load()).size(), count + 1);
}

TEST_F(History, DeleteRemovesOnlyTheStudiosOwnPictures) {
  QTemporaryDir elsewhere;
  const QString own = image(QStringLiteral("1766206000001.png"));
  const QString other = image(QStringLiteral("1766206000002.png"));
  const QString outside = image(QStringLiteral("1766206000003.png"), elsewhere.path());
  const QString notAPicture = image(QStringLiteral("notes.txt"));
  const QString climbing = folder + QStringLiteral("/../image_studio/../1766206000004.png");
  image(QStringLiteral("1766206000004.png"), dir.path());
  finish(history.add(entry(QStringLiteral("1"), own)));
  finish(history.add(entry(QStringLiteral("2"), other)));
  finish(history.add(entry(QStringLiteral("3"), outside)));
  finish(history.add(entry(QStringLiteral("4"), notAPicture)));
  finish(history.add(entry(QStringLiteral("5"), climbing)));

  for (const char* id : {"1", "3", "4", "5", "absent"}) finish(history.remove(QString::fromLatin1(id)));
  EXPECT_FALSE(QFile::exists(own));
  EXPECT_TRUE(QFile::exists(other));
  EXPECT_TRUE(QFile::exists(outside));
  EXPECT_TRUE(QFile::exists(notAPicture));
  EXPECT_TRUE(QFile::exists(QDir(dir.path()).filePath(QStringLiteral("1766206000004.png"))));
  const auto entries = resultOf(history.load());
  ASSERT_EQ(entries.size(), 1);
  EXPECT_EQ(entries[0].id, QStringLiteral("2"));
}

}  // namespace
