// The speech-model store against a release host on 127.0.0.1 serving archives made in the test.

#include "notes/transcription/asr_catalog.h"
#include "notes/transcription/asr_model_store.h"

#include "common/await_result.h"
#include "common/temp_home.h"
#include "models_support.h"

#include "model_library/download_engine.h"
#include "platform/preferences.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>

using namespace corvelle::app;
using corvelle::test::ReleaseHost;
using corvelle::test::resultOf;
using corvelle::test::TarEntry;

namespace {

// Position 2 in the catalogue is "whisper-tiny-en", which the first test pins. The tests below
// serve their archives under that model's file name, so reordering the catalogue makes them fail.
const AsrModel& tinyEn() { return AsrCatalog::all().at(2); }

// Creates the parent folders first, because QFile::open does not. The assertion returns only from
// this helper: a test goes on after a failed open, though it is marked as failed.
void putFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// Every file and folder below `dir`, relative, sorted.
QStringList listing(const QString& dir) {
  QStringList out;
  // Hidden is needed so that leftovers such as a ".unpack-…" folder show up. A folder that does
  // not exist lists as empty, so an empty result means "no folder" as well as "nothing in it".
  for (QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                       QDirIterator::Subdirectories);
       it.hasNext();) {
    out << QDir(dir).relativeFilePath(it.next());
  }
  // QDirIterator promises no order, and the tests compare whole lists.
  out.sort();
  return out;
}

// Gives each test its own home folder and release host. The documents path is only named here, not
// created, so a test starts without a store folder.
struct AsrStore : ::testing::Test {
  corvelle::test::TempHome home;
  ReleaseHost host;
  QString documents;
  void SetUp() override {
    documents = home.file(QStringLiteral("documents"));
    // Archive addresses are built from this preference. Without it they would point at the public
    // release host that the catalogue test expects by default.
    corvelle::platform::Preferences::instance().setString(QLatin1String(AsrCatalog::kArchiveHostKey), host.peer.url());
  }
  // Each call makes a new store over the same folder. What a later store sees therefore comes from
  // the disk or from state shared between stores, not from the object that did the download.
  AsrModelStore store() const { return AsrModelStore(documents); }
  QString storeDir() const { return store().storeDir(); }
};

}  // namespace

// Runs without the AsrStore fixture because it needs the default archive host first and sets the
// preference itself only at the end.
TEST(AsrCatalogTest, EntriesSizesAndAddress) {
  corvelle::test::TempHome home;
  const auto& all = AsrCatalog::all();
  ASSERT_EQ(all.size(), 3);
  struct Row {
    const char* id;
    const char* label;
    const char* subtitle;
    const char* url;
  };
  const Row rows[] = {
      {"whisper-base", "Whisper base (multilingual)",
       "197 MB · 4.3% word error rate\nRecommended. Handles any language, including Hindi.",
       "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/sherpa-onnx-whisper-base.tar.bz2"},
      {"whisper-base-en", "Whisper base (English only)",
       "199 MB · 4.3% word error rate\nSlightly better on English. Produces confident nonsense on any other language.",
       "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/sherpa-onnx-whisper-base.en.tar.bz2"},
      {"whisper-tiny-en", "Whisper tiny (English only)",
       "113 MB · 5.6% word error rate\nHalf the size of base, about 30% more errors.",
       "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/sherpa-onnx-whisper-tiny.en.tar.bz2"},
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(rows[i].id);
    EXPECT_EQ(all[i].id, QLatin1String(rows[i].id));
    EXPECT_EQ(all[i].label(), QString::fromUtf8(rows[i].label));
    // The subtitles hold a middle dot, which is two bytes in UTF-8, so the expected text must be
    // read with fromUtf8. The ids and addresses are plain ASCII and can use QLatin1String.
    EXPECT_EQ(AsrCatalog::subtitle(all[i]), QString::fromUtf8(rows[i].subtitle));
    EXPECT_EQ(all[i].archiveUrl().toString(), QLatin1String(rows[i].url));
    EXPECT_EQ(AsrCatalog::byId(all[i].id)->folderName, all[i].folderName);
  }
  EXPECT_TRUE(all[0].recommended);
  EXPECT_FALSE(all[1].recommended || all[2].recommended);
  EXPECT_FALSE(AsrCatalog::byId(QStringLiteral("platform_stt")));
  // Whole MiB below a GiB, two decimals from there.
  EXPECT_EQ(AsrCatalog::sizeText(1073741823), QStringLiteral("1024 MB"));
  // The unit is chosen from the bytes, not from the rounded number: 1073741823 is one byte short
  // of 2^30 and rounds up to 1024 MB, while 2^30 itself is the first size shown in GB.
  EXPECT_EQ(AsrCatalog::sizeText(1073741824), QStringLiteral("1.00 GB"));
  EXPECT_EQ(AsrCatalog::sizeText(0), QStringLiteral("0 MB"));
  // The host is a preference; a trailing slash does not double the path's.
  corvelle::platform::Preferences::instance().setString(QLatin1String(AsrCatalog::kArchiveHostKey),
                                                        QStringLiteral("http://127.0.0.1:9/"));
  // The same entry gave the default address above, so the address is worked out at each call and a
  // changed preference takes effect at once.
  EXPECT_EQ(all[2].archiveUrl().toString(),
            QStringLiteral("http://127.0.0.1:9/k2-fsa/sherpa-onnx/releases/download/asr-models/"
                           "sherpa-onnx-whisper-tiny.en.tar.bz2"));
}

// Follows one download from transfer through unpacking to the lookup of the model's files, then
// checks both the disk and the list of running downloads.
TEST_F(AsrStore, DownloadUnpacksKeepsTheEightBitFilesAndLeavesNothingBehind) {
  host.serve("sherpa-onnx-whisper-tiny.en.tar.bz2", corvelle::test::tinyEnArchive());
  AsrModelStore s = store();
  EXPECT_TRUE(s.downloadedIds().isEmpty());
  QList<double> progress;
  EXPECT_TRUE(resultOf(s.download(tinyEn(), [&](double p) { progress << p; })));

  const QString dir = s.dirFor(tinyEn());
  // Lists the whole store folder and not just the model's, so a forgotten archive, part file or
  // unpack folder would fail the comparison.
  EXPECT_EQ(listing(s.storeDir()), (QStringList{"sherpa-onnx-whisper-tiny.en", "sherpa-onnx-whisper-tiny.en/README.md",
                                                "sherpa-onnx-whisper-tiny.en/tiny.en-decoder.int8.onnx",
                                                "sherpa-onnx-whisper-tiny.en/tiny.en-encoder.int8.onnx",
                                                "sherpa-onnx-whisper-tiny.en/tiny.en-tokens.txt"}));
  const auto files = s.filesFor(tinyEn());
  ASSERT_TRUE(files);
  EXPECT_EQ(files->encoder, dir + QStringLiteral("/tiny.en-encoder.int8.onnx"));
  EXPECT_EQ(files->decoder, dir + QStringLiteral("/tiny.en-decoder.int8.onnx"));
  EXPECT_EQ(files->tokens, dir + QStringLiteral("/tiny.en-tokens.txt"));
  EXPECT_EQ(s.downloadedIds(), QStringList{QStringLiteral("whisper-tiny-en")});
  ASSERT_FALSE(progress.isEmpty());
  // Progress may repeat a value but must not go back, since is_sorted accepts equal neighbours.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_DOUBLE_EQ(progress.last(), 1.0);
  // The entry has to be gone by the time the result arrives; one left behind would keep this model
  // counted as still downloading.
  EXPECT_TRUE(AsrModelStore::runningDownloads().isEmpty());
}

TEST_F(AsrStore, FailedDownloadsAnswerFalseAndLeaveNoHalfModel) {
  // 404: nothing is written at all.
  EXPECT_FALSE(resultOf(store().download(tinyEn())));
  EXPECT_TRUE(listing(storeDir()).isEmpty());

  // An archive that breaks off partway: the files before the break never become a model.
  QByteArray broken = corvelle::test::tinyEnArchive();
  // The bytes themselves are shortened, unlike the CutOnce mode, which breaks the transfer. The
  // failure here has to come from unpacking.
  broken.truncate(broken.size() * 2 / 3);
  host.serve("sherpa-onnx-whisper-tiny.en.tar.bz2", broken);
  EXPECT_FALSE(resultOf(store().download(tinyEn())));
  EXPECT_TRUE(listing(storeDir()).isEmpty());

  // Not an archive at all.
  host.serve("sherpa-onnx-whisper-tiny.en.tar.bz2", QByteArray("<html>maintenance</html>"));
  EXPECT_FALSE(resultOf(store().download(tinyEn())));
  EXPECT_TRUE(listing(storeDir()).isEmpty());

  // An archive without a tokens file unpacks, but the model does not count as downloaded.
  host.serve("sherpa-onnx-whisper-tiny.en.tar.bz2",
             corvelle::test::makeTarBz2({{"sherpa-onnx-whisper-tiny.en/tiny.en-encoder.onnx", "e"},
                                         {"sherpa-onnx-whisper-tiny.en/tiny.en-decoder.onnx", "d"}}));
  // Both .onnx files are present, so the missing tokens file alone makes the download answer
  // false. What is left on disk is not checked in this case.
  EXPECT_FALSE(resultOf(store().download(tinyEn())));
  EXPECT_TRUE(store().downloadedIds().isEmpty());
}

// One model's archive writes only its own folder, moved in whole: another model's folder and
// loose files in the archive never reach the store.
TEST_F(AsrStore, AnArchiveWritesOnlyItsOwnModelFolder) {
  const AsrModel& other = AsrCatalog::all().at(0);
  // The test means something only if the two folders differ; with one shared folder the planted
  // tokens file would be a rightful part of the archive.
  ASSERT_NE(other.folderName, tinyEn().folderName);
  AsrModelStore s = store();
  const QString otherFile = QDir(s.dirFor(other)).filePath(QStringLiteral("tokens.txt"));
  // Written before the download, with text that differs from the planted entry, so an overwrite
  // shows up in the content and not only in the file's existence.
  putFile(otherFile, "the other model's own");
  host.serve("sherpa-onnx-whisper-tiny.en.tar.bz2",
             corvelle::test::makeTarBz2({{"sherpa-onnx-whisper-tiny.en/tiny.en-encoder.onnx", "e"},
                                         {"sherpa-onnx-whisper-tiny.en/tiny.en-decoder.onnx", "d"},
                                         {"sherpa-onnx-whisper-tiny.en/tiny.en-tokens.txt", "a 0"},
                                         {other.folderName.toStdString() + "/tokens.txt", "planted"},
                                         {"loose.txt", "planted"}}));
  EXPECT_TRUE(resultOf(s.download(tinyEn())));
  QFile kept(otherFile);
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), QByteArray("the other model's own"));
  EXPECT_FALSE(QFileInfo::exists(QDir(s.storeDir()).filePath(QStringLiteral("loose.txt"))));
  // The encoder, the decoder and the tokens. The two full-precision files stay because the archive
  // holds no 8-bit twin for them.
  EXPECT_EQ(listing(s.dirFor(tinyEn())).size(), 3);
}

// The first transfer stops halfway and must leave its part file. The second has to ask only for
// the rest, finish the model and remove the part.
TEST_F(AsrStore, ACutTransferFailsKeepsItsPartAndTheNextDownloadResumesIt) {
  const QByteArray archive = corvelle::test::tinyEnArchive();
  host.serve("sherpa-onnx-whisper-tiny.en.tar.bz2", archive, ReleaseHost::Mode::CutOnce);
  AsrModelStore s = store();
  EXPECT_FALSE(resultOf(s.download(tinyEn())));
  // Integer division matches the host's cut: an archive of 1001 bytes would leave a part of 500.
  EXPECT_EQ(QFileInfo(DownloadEngine::partPath(s.archivePathFor(tinyEn()))).size(), archive.size() / 2);
  EXPECT_FALSE(s.isDownloaded(tinyEn()));

  QList<double> progress;
  EXPECT_TRUE(resultOf(s.download(tinyEn(), [&](double p) { progress << p; })));
  // With N bytes on disk, numbered 0 to N-1, the next one needed is number N, so the range starts
  // at the part's size and is left open at the end.
  EXPECT_EQ(host.rangesSeen().back(), "bytes=" + std::to_string(archive.size() / 2) + "-");
  ASSERT_FALSE(progress.isEmpty());
  EXPECT_GE(progress.first(), 0.5);  // counted from what was already on disk
  EXPECT_TRUE(s.isDownloaded(tinyEn()));
  EXPECT_FALSE(QFileInfo::exists(DownloadEngine::partPath(s.archivePathFor(tinyEn()))));
}

TEST_F(AsrStore, WithoutALengthProgressIsMeasuredAgainstTheCatalogueSize) {
  const QByteArray archive = corvelle::test::tinyEnArchive();
  host.serve("sherpa-onnx-whisper-tiny.en.tar.bz2", archive, ReleaseHost::Mode::NoLength);
  // A copy, so that the stated size can be changed without touching the catalogue entry that the
  // other tests use.
  AsrModel model = tinyEn();
  // With four times the real size, the complete archive counts as only 0.25. The value before the
  // last must therefore stay under 0.3, and the jump to 1.0 comes from finishing.
  model.sizeBytes = archive.size() * 4;
  QList<double> progress;
  EXPECT_TRUE(resultOf(store().download(model, [&](double p) { progress << p; })));
  // Two values are needed because the next line reads the one before the last.
  ASSERT_GE(progress.size(), 2);
  EXPECT_LE(progress[progress.size() - 2], 0.3);  // a quarter of the stated size arrived
  EXPECT_DOUBLE_EQ(progress.last(), 1.0);
  EXPECT_TRUE(std::all_of(progress.begin(), progress.end(), [](double p) { return p >= 0 && p <= 1; }));

  // A catalogue size below the real one: progress stops at 1.
  progress.clear();
  // Now the complete archive would count as about 4.0, so the value has to be capped. The model is
  // already in the store from the first half, and downloading it again still succeeds and reports
  // progress.
  model.sizeBytes = archive.size() / 4;
  EXPECT_TRUE(resultOf(store().download(model, [&](double p) { progress << p; })));
  EXPECT_TRUE(std::all_of(progress.begin(), progress.end(), [](double p) { return p >= 0 && p <= 1; }));
  EXPECT_DOUBLE_EQ(progress.last(), 1.0);
}

TEST_F(AsrStore, HostileEntriesAreSkipped) {
  // The target lies one level down on purpose. Both "../escape.txt" and "model/../../climb.txt"
  // would resolve to the "unpack" folder, which the listing below covers.
  const QString target = home.file(QStringLiteral("unpack/store"));
  QDir().mkpath(target);
  const QString archive = home.file(QStringLiteral("hostile.tar.bz2"));
  putFile(archive, corvelle::test::makeTarBz2({
                       {"model/ok.txt", "fine"},
                       {"../escape.txt", "out"},
                       {"model/../../climb.txt", "out"},
                       {home.file(QStringLiteral("absolute.txt")).toStdString(), "out"},
                       {"model/link", home.file(QStringLiteral("outside.txt")).toStdString(), TarEntry::Kind::Symlink},
                       {"model/hard", "model/ok.txt", TarEntry::Kind::Hardlink},
                       {"model/./nested//deep.txt", "fine too"},
                       {"model/empty.txt", ""},
                   }));
  QString error;
  // Skipped entries are not an error: extraction answers true and still writes the good ones.
  EXPECT_TRUE(AsrModelStore::extract(archive, target, &error)) << error.toStdString();
  // The path "model/./nested//deep.txt" is written in its plain form, and an entry of zero bytes
  // still creates its file. Neither the symbolic nor the hard link appears, though the hard link
  // points inside the target.
  EXPECT_EQ(listing(home.file(QStringLiteral("unpack"))),
            (QStringList{"store", "store/model", "store/model/empty.txt", "store/model/nested",
                         "store/model/nested/deep.txt", "store/model/ok.txt"}));
  EXPECT_FALSE(QFileInfo::exists(home.file(QStringLiteral("escape.txt"))));
  EXPECT_FALSE(QFileInfo::exists(home.file(QStringLiteral("absolute.txt"))));
  EXPECT_FALSE(QFileInfo::exists(home.file(QStringLiteral("outside.txt"))));
}

TEST_F(AsrStore, AnArchiveThatUnpacksFarBeyondItsSizeIsRefused) {
  // 48 MiB of zeros compress to a few hundred bytes.
  const QByteArray bomb = corvelle::test::makeTarBz2(
      {{"sherpa-onnx-whisper-tiny.en/tokens.txt", "a 0"},
       {"sherpa-onnx-whisper-tiny.en/tiny.en-encoder.onnx", std::string(std::size_t(48) << 20, '\0')}});
  // Checks the premise of the test: under 1 MiB of archive stands for 48 MiB of content, a ratio
  // above 48.
  ASSERT_LT(bomb.size(), 1 << 20);
  host.serve("sherpa-onnx-whisper-tiny.en.tar.bz2", bomb);
  EXPECT_FALSE(resultOf(store().download(tinyEn())));
  // The small tokens file comes before the large entry in the archive, so the empty listing also
  // shows that nothing from ahead of the refusal is kept.
  EXPECT_TRUE(listing(storeDir()).isEmpty());
}

TEST_F(AsrStore, FilesForPrefersTheEightBitFormAndPruningKeepsLoneFiles) {
  AsrModelStore s = store();
  const QString dir = s.dirFor(tinyEn());
  EXPECT_FALSE(s.filesFor(tinyEn()));
  // The 8-bit encoder is written first, the full one later (and the other way for the decoder),
  // so either order of the walk meets the 8-bit file after a full one for one of them.
  putFile(dir + QStringLiteral("/a/tiny.en-encoder.int8.onnx"), "8");
  putFile(dir + QStringLiteral("/b/tiny.en-encoder.onnx"), "full");
  putFile(dir + QStringLiteral("/a/tiny.en-decoder.onnx"), "full");
  putFile(dir + QStringLiteral("/b/tiny.en-decoder.int8.onnx"), "8");
  EXPECT_FALSE(s.filesFor(tinyEn()));  // no tokens yet
  putFile(dir + QStringLiteral("/tiny.en-tokens.txt"), "t");
  // Has no 8-bit form anywhere in the folder, so pruning must leave it: it would be the only copy.
  putFile(dir + QStringLiteral("/joiner.onnx"), "no twin");
  auto files = s.filesFor(tinyEn());
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->encoder.endsWith(QLatin1String("tiny.en-encoder.int8.onnx")));
  EXPECT_TRUE(files->decoder.endsWith(QLatin1String("tiny.en-decoder.int8.onnx")));

  // Twins are matched by file name, wherever they lie in the model's folder.
  s.pruneFullPrecision(tinyEn());
  // The full encoder in "b" goes because its twin is in "a", and the full decoder in "a" because
  // its twin is in "b". Both folders stay, each with its 8-bit file.
  EXPECT_EQ(listing(dir), (QStringList{"a", "a/tiny.en-encoder.int8.onnx", "b", "b/tiny.en-decoder.int8.onnx",
                                       "joiner.onnx", "tiny.en-tokens.txt"}));
  EXPECT_TRUE(s.isDownloaded(tinyEn()));
}

TEST_F(AsrStore, TidyRemovesLeftoversAndCountsTheirBytes) {
  AsrModelStore s = store();
  // A missing store folder counts as nothing to remove, not as an error.
  EXPECT_EQ(s.tidy(), 0);  // no store folder
  QDir().mkpath(s.storeDir());
  EXPECT_EQ(s.tidy(), 0);

  const QString base = s.storeDir() + QLatin1Char('/');
  putFile(base + QStringLiteral("whisper-base.tar.bz2"), QByteArray(1000, 'a'));         // unpack never ran
  putFile(base + QStringLiteral("whisper-tiny-en.tar.bz2.part"), QByteArray(300, 'p'));  // cut transfer
  putFile(base + QStringLiteral("whisper-tiny-en.tar.bz2.part.validator"), QByteArray(20, 'v'));
  putFile(base + QStringLiteral(".unpack-Ab12Cd/sherpa-onnx-whisper-base/x.onnx"), QByteArray(50, 'x'));
  putFile(base + QStringLiteral("notes.txt"), QByteArray(7, 'n'));  // not ours to judge
  // Has its 8-bit twin on the next line, so tidying prunes it and counts its 400 bytes.
  putFile(s.dirFor(tinyEn()) + QStringLiteral("/tiny.en-encoder.onnx"), QByteArray(400, 'f'));
  putFile(s.dirFor(tinyEn()) + QStringLiteral("/tiny.en-encoder.int8.onnx"), QByteArray(100, 'i'));
  putFile(s.dirFor(tinyEn()) + QStringLiteral("/tiny.en-decoder.onnx"), QByteArray(400, 'f'));  // no twin

  // The sum is 1770 bytes. Not counted are the foreign notes file (7), the 8-bit encoder (100) and
  // the decoder without a twin (400), which are exactly the files still listed below.
  EXPECT_EQ(s.tidy(), 1000 + 300 + 20 + 50 + 400);
  EXPECT_EQ(listing(s.storeDir()),
            (QStringList{"notes.txt", "sherpa-onnx-whisper-tiny.en", "sherpa-onnx-whisper-tiny.en/tiny.en-decoder.onnx",
                         "sherpa-onnx-whisper-tiny.en/tiny.en-encoder.int8.onnx"}));
  // A second run finds nothing more, so tidying can be repeated without eating into the models.
  EXPECT_EQ(s.tidy(), 0);
}

// Another opening of the sheet tidies while a download runs: the transfer's file stays, the
// download finishes, and a second download of the same model is refused meanwhile.
TEST_F(AsrStore, TidyLeavesARunningDownloadAlone) {
  // The host holds the transfer open until `released` is set, which gives the checks in between a
  // download that is certain to be running.
  host.serve("sherpa-onnx-whisper-tiny.en.tar.bz2", corvelle::test::tinyEnArchive(), ReleaseHost::Mode::Held);
  AsrModelStore first = store();
  double seen = 0;
  bool finished = false;
  bool ok = false;
  // The lambda captures nothing and takes its state as parameters, because a coroutine copies
  // parameters into its own frame but not captures. The pointers refer to locals of the test,
  // which therefore waits for `finished` before it ends.
  auto run = [](AsrModelStore s, double* seen, bool* finished, bool* ok) -> QCoro::Task<> {
    auto download = s.download(tinyEn(), [seen](double p) { *seen = p; });
    *ok = co_await std::move(download);
    *finished = true;
  };
  auto running = run(first, &seen, &finished, &ok);
  // Progress above 0 shows that bytes have arrived, so the part file should exist by now.
  ASSERT_TRUE(corvelle::test::waitUntil([&] { return seen > 0; }));
  const QString part = DownloadEngine::partPath(first.archivePathFor(tinyEn()));
  ASSERT_TRUE(QFileInfo::exists(part));

  // A separate store object, so the refusals below depend on the list of running downloads that
  // all stores share.
  AsrModelStore second = store();
  // Zero means the running transfer's part file was neither removed nor counted.
  EXPECT_EQ(second.tidy(), 0);
  EXPECT_TRUE(QFileInfo::exists(part));
  EXPECT_EQ(AsrModelStore::runningDownloads(), QStringList{first.archivePathFor(tinyEn())});
  EXPECT_FALSE(resultOf(second.download(tinyEn())));
  EXPECT_FALSE(second.deleteModel(tinyEn()));  // nor is it deleted from under the download

  host.released = true;
  ASSERT_TRUE(corvelle::test::waitUntil([&] { return finished; }));
  EXPECT_TRUE(ok);
  EXPECT_TRUE(second.isDownloaded(tinyEn()));
  EXPECT_TRUE(AsrModelStore::runningDownloads().isEmpty());

  // The same call was refused while the download ran; it works now that the entry has left the
  // running list.
  EXPECT_TRUE(second.deleteModel(tinyEn()));
  EXPECT_FALSE(QFileInfo::exists(second.dirFor(tinyEn())));
  EXPECT_TRUE(second.downloadedIds().isEmpty());
  EXPECT_TRUE(second.deleteModel(tinyEn()));  // already gone
}
