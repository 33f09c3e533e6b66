// The vector file, task prefixes, model presence and sessions.

#include "common/await_result.h"
#include "knowledge/rag_embedding_manager.h"
#include "platform/preferences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <gtest/gtest.h>

#include <limits>

using namespace corvelle::app;

namespace {

// Pins the vector file's layout and the behaviour around the embedding model. A record is a
// little-endian 32-bit count followed by that many 32-bit floats, with no file header, and a count
// of 0 stands for a chunk without a vector. The helpers build those bytes by hand, so the reader
// and writer are checked against the layout itself and not only against one another. The tests of
// files and of the model's settings work in a temporary home; the session test compares a
// process-wide counter with its starting value.
QByteArray int32(qint32 n) {
  char raw[4];
  qToLittleEndian<qint32>(n, raw);
  return QByteArray(raw, 4);
}

// Copies the bit pattern as it is, so NaN and infinity reach the file unchanged, which the refusal
// case below depends on.
QByteArray float32(float f) {
  char raw[4];
  qToLittleEndian<float>(f, raw);
  return QByteArray(raw, 4);
}

// Replaces whatever the id held before, so one id can serve a whole table of cases. A failed
// ASSERT_TRUE returns from this helper only, not from the test that called it.
void writeRaw(const QString& id, const QByteArray& bytes) {
  QFile file(RagEmbeddingManager::embeddingPath(id));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

}  // namespace

TEST(EmbeddingFile, SavesAndLoadsRecordsInOrder) {
  corvelle::test::TempHome home;
  const QList<EmbeddingVector> vectors{QVector<double>{0.1, -2.5}, std::nullopt, QVector<double>{3.0}};
  RagEmbeddingManager::saveEmbeddings(QStringLiteral("doc"), vectors);
  QFile file(RagEmbeddingManager::embeddingPath(QStringLiteral("doc")));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // Three records in 24 bytes: 4 + 8 for the pair, 4 for the missing vector, 4 + 4 for the single
  // value.
  EXPECT_EQ(file.readAll(), int32(2) + float32(0.1f) + float32(-2.5f) + int32(0) + int32(1) + float32(3.0f));
  const auto loaded = RagEmbeddingManager::loadEmbeddings(QStringLiteral("doc"));
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 3);
  // Values are stored as 32-bit floats, so 0.1 comes back as the nearest float widened to double.
  // -2.5 and 3.0 are exact in both types.
  EXPECT_EQ((*loaded)[0], (QVector<double>{double(0.1f), -2.5}));
  // The missing vector keeps its place in the list, so a position still names the same chunk after
  // loading.
  EXPECT_FALSE((*loaded)[1]);
  EXPECT_EQ((*loaded)[2], QVector<double>{3.0});
  EXPECT_TRUE(file.fileName().endsWith(QStringLiteral("/documents/rag_emb/doc.bin")));
}

TEST(EmbeddingFile, ReadsDamagedFilesAsFarAsTheyGo) {
  corvelle::test::TempHome home;
  struct Case {
    const char* name;
    QByteArray bytes;
    std::optional<int> records;  // none: unreadable
  };
  // A file that merely stops short gives the records completed so far, while an impossible count
  // refuses all of it. In "cut record" the second count asks for 12 bytes and 4 are left, so one
  // record remains. In "count past the end" 64 is a possible width but its 256 bytes are not
  // there, so the result is an empty list and not a failure.
  const Case cases[] = {
      {"empty", QByteArray(), 0},
      {"cut record", int32(1) + float32(1) + int32(3) + float32(1), 1},
      {"six bytes", int32(0) + QByteArray(2, '\x7f'), 1},
      {"negative first count", int32(-1) + float32(1), std::nullopt},
      {"negative later count", int32(1) + float32(1) + int32(-5), std::nullopt},
      {"count past any model's width", int32(0x7fffffff), std::nullopt},
      {"count past the end", int32(64) + float32(1), 0},
  };
  for (const Case& c : cases) {
    writeRaw(QStringLiteral("x"), c.bytes);
    const auto loaded = RagEmbeddingManager::loadEmbeddings(QStringLiteral("x"));
    if (!c.records) {
      EXPECT_FALSE(loaded) << c.name;
      continue;
    }
    ASSERT_TRUE(loaded) << c.name;
    EXPECT_EQ(loaded->size(), *c.records) << c.name;
  }
  // A NaN or infinite value refuses its vector alone: the chunk has none, the next one stays.
  writeRaw(QStringLiteral("n"), int32(2) + float32(1) + float32(std::numeric_limits<float>::quiet_NaN()) + int32(1) +
                                    float32(std::numeric_limits<float>::infinity()) + int32(1) + float32(2));
  // The count still tells how many bytes to pass over in a refused vector, so the record after it
  // is read from the right place.
  const auto refused = RagEmbeddingManager::loadEmbeddings(QStringLiteral("n"));
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->size(), 3);
  EXPECT_FALSE((*refused)[0]);
  EXPECT_FALSE((*refused)[1]);
  EXPECT_EQ((*refused)[2], QVector<double>({2.0}));
  // An empty list and an absent file are different results: the first loads as a list with no
  // entries, the second, after the delete, as no list at all.
  RagEmbeddingManager::saveEmbeddings(QStringLiteral("e"), {});
  ASSERT_TRUE(RagEmbeddingManager::loadEmbeddings(QStringLiteral("e")));
  EXPECT_TRUE(RagEmbeddingManager::loadEmbeddings(QStringLiteral("e"))->isEmpty());
  RagEmbeddingManager::deleteEmbeddings(QStringLiteral("e"));
  EXPECT_FALSE(RagEmbeddingManager::loadEmbeddings(QStringLiteral("e")));
}

// An id read from a stored record names a file inside the vector folder, whatever it holds.
TEST(EmbeddingFile, AnIdNeverLeavesTheFolder) {
  corvelle::test::TempHome home;
  // The folder is taken from an ordinary id and serves as the reference for the awkward ones.
  const QString folder = QFileInfo(RagEmbeddingManager::embeddingPath(QStringLiteral("doc"))).absolutePath();
  for (const QString& id : {QStringLiteral("../escaped"), QStringLiteral("../../escaped"), QStringLiteral(".."),
                            QStringLiteral("a/b"), QStringLiteral("a\\b"), QStringLiteral("/tmp/escaped")}) {
    const QFileInfo path(RagEmbeddingManager::embeddingPath(id));
    EXPECT_EQ(path.absolutePath(), folder) << id.toStdString();
    // Saving and then loading shows that an altered id leads to the same file both times. The
    // delete keeps that file from answering for the next id.
    RagEmbeddingManager::saveEmbeddings(id, {QVector<double>{1.0}});
    EXPECT_EQ(RagEmbeddingManager::loadEmbeddings(id)->size(), 1) << id.toStdString();
    RagEmbeddingManager::deleteEmbeddings(id);
  }
  EXPECT_FALSE(QFileInfo::exists(QDir(folder).filePath(QStringLiteral("../escaped.bin"))));
  // An id made of letters, digits and a hyphen is used as the file name unchanged.
  EXPECT_TRUE(
      RagEmbeddingManager::embeddingPath(QStringLiteral("captures-17")).endsWith(QStringLiteral("/captures-17.bin")));
}

TEST(EmbeddingModel, PrefixesAvailabilityAndVersion) {
  corvelle::test::TempHome home;
  // The text is trimmed before the prefix is added, so surrounding blanks never end up between the
  // two.
  EXPECT_EQ(RagEmbeddingManager::applyTaskPrefix(QStringLiteral("  hello \n"), EmbeddingTaskType::Document),
            QStringLiteral("title: none | text: hello"));
  EXPECT_EQ(RagEmbeddingManager::applyTaskPrefix(QStringLiteral(" hi "), EmbeddingTaskType::Query),
            QStringLiteral("task: search result | query: hi"));

  EXPECT_FALSE(RagEmbeddingManager::isAvailable());
  // A configured path is not enough: the file it names does not exist, so the model still counts
  // as unavailable.
  RagEmbeddingManager::setModelPath(home.file(QStringLiteral("gone.gguf")));
  EXPECT_FALSE(RagEmbeddingManager::isAvailable());
  // Without a model the batch does not fail; it gives one empty entry per input, so results still
  // line up with the texts.
  const auto batch = corvelle::test::resultOf(
      RagEmbeddingManager::embedBatch({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
  ASSERT_EQ(batch.size(), 3);
  for (const auto& v : batch) EXPECT_FALSE(v);

  // Stale both when no version has been stored and when an older number is; only marking it
  // current clears the state.
  EXPECT_TRUE(RagEmbeddingManager::isModelVersionStale());
  corvelle::platform::Preferences::instance().setInt(QStringLiteral("rag_embedding_model_version"), 1);
  EXPECT_TRUE(RagEmbeddingManager::isModelVersionStale());
  RagEmbeddingManager::markModelVersionCurrent();
  EXPECT_FALSE(RagEmbeddingManager::isModelVersionStale());
}

TEST(EmbeddingModel, SessionsKeepTheModelLoaded) {
  // The counter is shared by the whole process, so the test measures differences and not absolute
  // values.
  const int before = RagEmbeddingManager::freeRequestsForTesting();
  RagEmbeddingManager::beginSession();
  RagEmbeddingManager::beginSession();
  RagEmbeddingManager::endSession();
  // Two sessions were opened and one closed, so one still holds the model and this request is not
  // counted.
  RagEmbeddingManager::freeModel();
  EXPECT_EQ(RagEmbeddingManager::freeRequestsForTesting(), before);
  // Closing the last session brings the count to before + 1 by itself. With no session open, the
  // next freeModel is counted directly, giving before + 2.
  RagEmbeddingManager::endSession();
  EXPECT_EQ(RagEmbeddingManager::freeRequestsForTesting(), before + 1);
  RagEmbeddingManager::freeModel();
  EXPECT_EQ(RagEmbeddingManager::freeRequestsForTesting(), before + 2);
  EXPECT_EQ(RagEmbeddingManager::openSessions(), 0);
}
