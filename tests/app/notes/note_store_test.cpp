// The note store on a temporary home: slugs, the exact sidecar and Markdown texts, list over
// damaged and foreign files, atomic writes, and the delete operations.

#include "notes/note_store.h"
#include "common/temp_home.h"
#include "knowledge/rag_embedding_manager.h"
#include "notes/note_index.h"
#include "platform/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace corvelle::app;

namespace {

class NoteStoreTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, and the store takes its path from home, so home must
  // stay first.
  corvelle::test::TempHome home;
  NoteStore store{home.path()};

  // Runs even when a fatal check ends a test early, so a lowered write limit cannot leak into the
  // next test.
  void TearDown() override { corvelle::platform::setAtomicWriteLimitForTesting(-1); }

  // The time must be readable, because the parsed result is dereferenced without a check.
  static Note note(const QString& id, const QString& createdAt, const QString& title = QStringLiteral("T")) {
    Note n;
    n.id = id;
    n.title = title;
    n.createdAt = *NoteTime::parse(createdAt);
    return n;
  }
  // The marker for a file that cannot be opened keeps a missing file distinct from an empty one.
  QByteArray contents(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
  }
  // Writes raw bytes past the store, so that tests can plant files the store would not produce.
  // The fatal check leaves only this helper; the calling test goes on.
  void put(const QString& name, const QByteArray& bytes) {
    QDir().mkpath(store.notesDir());
    QFile f(QDir(store.notesDir()).filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
};

}  // namespace

TEST(NoteSlug, Table) {
  // Letters are lowered, and each run of blanks, underscores and hyphens becomes one hyphen, with
  // none left at the ends. Other characters vanish without leaving a gap: "a!b ?c" gives "ab-c",
  // and "straße" loses its ß. If nothing remains, the slug is "untitled".
  const std::pair<const char*, const char*> cases[] = {
      {"note_123", "note-123"},
      {"  Hello, World!  ", "hello-world"},
      {"Café", "caf"},
      {"!!!", "untitled"},
      {"a__b--c", "a-b-c"},
      {"", "untitled"},
      {"-a-", "a"},
      {"a \u00a0\t_ b", "a-b"},
      {"a!b ?c", "ab-c"},
      {"ÜBER straße", "ber-strae"},
  };
  for (const auto& [in, out] : cases) {
    const QString slug = NoteStore::slug(QString::fromUtf8(in));
    EXPECT_EQ(slug, QString::fromUtf8(out)) << in;
    // A slug must be its own slug, so applying the function twice cannot lead to a different file
    // name.
    EXPECT_EQ(NoteStore::slug(slug), slug) << in;
  }
}

TEST_F(NoteStoreTest, WritesTheSidecarAndMarkdownExactly) {
  Note n = note("note_123", "2026-09-01T10:22:33.123", QString::fromUtf8("Café plans"));
  n.durationMs = 90000;
  n.segments = {{0, "Hello"}, {900, QString::fromUtf8("wörld \"quoted\"\n")}};
  n.engineId = "whisper-base";
  n.actions.set("summary@es", "Resumen");
  n.actions.set("key_points@xx", "- k");
  // The awkward keys are deliberate: "xx" is no known language, and "@es" has no kind. The
  // Markdown headings below show the bare code for the first and the whole key for the second.
  n.actions.set("@es", "odd");
  n.actions.set("action_items", "- a");
  store.write(n);

  // Absent values are written as null and empty collections as [] or {}, so no key is left out.
  // Accented letters stay unescaped, and the file ends without a line break.
  EXPECT_EQ(contents(QDir(store.notesDir()).filePath("note-123.json")), QString::fromUtf8(R"({
  "id": "note_123",
  "title": "Café plans",
  "createdAt": "2026-09-01T10:22:33.123",
  "durationMs": 90000,
  "audioPath": null,
  "segments": [
    {
      "startMs": 0,
      "text": "Hello"
    },
    {
      "startMs": 900,
      "text": "wörld \"quoted\"\n"
    }
  ],
  "engineId": "whisper-base",
  "actions": {
    "summary@es": "Resumen",
    "key_points@xx": "- k",
    "@es": "odd",
    "action_items": "- a"
  },
  "category": null,
  "titleSource": "auto",
  "qa": [],
  "translations": {},
  "outputLanguage": null
})")
                                                                            .toUtf8());
  // 90000 ms are 1.5 minutes. The line break at the end of the last segment is trimmed with the
  // transcript, and the renderer adds a single one of its own. Sections follow the order in which
  // the actions were set.
  EXPECT_EQ(contents(QDir(store.notesDir()).filePath("note-123.md")),
            QString::fromUtf8("# Café plans\n\n*2026-09-01T10:22:33.123 · 1.5 min*\n\n"
                              "## summary (Spanish)\n\nResumen\n\n"
                              "## key_points (xx)\n\n- k\n\n"
                              "## @es\n\nodd\n\n"
                              "## action_items\n\n- a\n\n"
                              "## Transcript\n\nHello wörld \"quoted\"\n")
                .toUtf8());
  EXPECT_EQ(store.read("note_123"), n);
}

TEST_F(NoteStoreTest, MarkdownDurationsAndEmptyTranscript) {
  // Halves round up: 15000 ms are 0.25 minutes and show as 0.3, where rounding to even would give
  // 0.2. The step from 0.0 to 0.1 lies at 3000 ms, which is 0.05 minutes.
  const std::pair<qint64, const char*> cases[] = {{0, "0.0"},    {15000, "0.3"}, {45000, "0.8"},
                                                  {2999, "0.0"}, {3000, "0.1"},  {3600000, "60.0"}};
  for (const auto& [ms, text] : cases) {
    Note n = note("n", "2026-09-01T10:00:00.000");
    n.durationMs = ms;
    const QString md = NoteStore::renderMarkdown(n);
    EXPECT_TRUE(md.contains(QStringLiteral(" · ") + text + QStringLiteral(" min*"))) << ms << " " << md.toStdString();
    // An empty transcript leaves the two line breaks after the heading plus the closing one.
    EXPECT_TRUE(md.endsWith("## Transcript\n\n\n")) << ms;
  }
}

TEST_F(NoteStoreTest, ListSkipsForeignAndDamagedSidecars) {
  EXPECT_TRUE(store.list().isEmpty());  // no folder yet
  store.write(note("note_1", "2026-09-01T10:00:00.000", "Older"));
  store.write(note("note_2", "2026-09-02T10:00:00.000", "Newer"));
  put("a.json", "[1,2]");
  put("b.md", "# stray");
  put("c.json", "{\"id\": \"c\", ");
  put("d.json", R"({"id": "d", "title": 42})");
  put("e.json", R"({"title": "no id"})");
  put("Note_1.json", "{}");  // reads as note-1.json, which is listed once
  // A copy under another name would list the note twice, and deleting either would remove note-1.*.
  put("note-1-copy.json", R"({"id": "note_1", "title": "Copy"})");
  // The slug of this id is "note-2", since dots and slashes are dropped. It differs from the file
  // name "elsewhere", so the file is not listed.
  put("elsewhere.json", R"({"id": "../note_2", "title": "Planted"})");
  // A folder with a fitting name and a link to a listed sidecar must not add entries either.
  QDir().mkpath(QDir(store.notesDir()).filePath("sub.json"));
  QFile::link(QDir(store.notesDir()).filePath("note-1.json"), QDir(store.notesDir()).filePath("link.json"));

  const QList<Note> notes = store.list();
  // The list is sorted newest first by creation time. The check is fatal because the next lines
  // index the result.
  ASSERT_EQ(notes.size(), 2);
  EXPECT_EQ(notes[0].title, "Newer");
  EXPECT_EQ(notes[1].title, "Older");
  // The damaged sidecar still reports its fault when read on its own.
  EXPECT_THROW(store.read("d"), NoteFormatError);
  // Text that is not a JSON object, or is cut short, reads as no note, just like a missing file.
  // Only an object with wrong fields throws.
  EXPECT_FALSE(store.read("a"));
  EXPECT_FALSE(store.read("c"));
  EXPECT_FALSE(store.read("missing"));
}

TEST_F(NoteStoreTest, AFailedWriteKeepsTheOldFilesAndReports) {
  const Note first = note("note_9", "2026-09-01T10:00:00.000", "First");
  store.write(first);
  // Both files are captured before the limit is set, so the comparison afterwards is byte for byte
  // against the last good write.
  const QByteArray sidecar = contents(store.sidecarPath("note_9"));
  const QByteArray markdown = contents(store.markdownPath("note_9"));

  corvelle::platform::setAtomicWriteLimitForTesting(10);
  // The long title pushes the new sidecar well past the limit of 10.
  Note second = first.copyWith({.title = QString(2000, QLatin1Char('x'))});
  EXPECT_THROW(store.write(second), NoteError);
  EXPECT_EQ(contents(store.sidecarPath("note_9")), sidecar);
  EXPECT_EQ(contents(store.markdownPath("note_9")), markdown);
  EXPECT_EQ(store.read("note_9")->title, "First");
  EXPECT_EQ(QDir(store.notesDir()).entryList(QDir::Files).size(), 2);  // no temporary file left
}

TEST_F(NoteStoreTest, DeleteRemovesFilesRecordingAndVectors) {
  Note n = note("note_5", "2026-09-01T10:00:00.000");
  n.segments = {{0, "words to find"}};
  const QString audio = store.prepareAudioFile(n.id);
  // Preparing creates the audio folder and returns the path but no recording, so the test makes an
  // empty file itself.
  EXPECT_EQ(audio, QDir(store.notesDir()).filePath("audio/note-5.wav"));
  EXPECT_TRUE(QFileInfo(QFileInfo(audio).path()).isDir());
  QFile(audio).open(QIODevice::WriteOnly);
  n.audioPath = audio;
  store.write(n);
  RagEmbeddingManager::saveEmbeddings(n.id, {QVector<double>{1, 2}});
  QFile stamp(NoteIndex::vectorStampPath(n.id));
  ASSERT_TRUE(stamp.open(QIODevice::WriteOnly));
  stamp.close();
  // Deleting through a second store on the same home shows that the delete works from the files,
  // not from anything the writing store remembers.
  const NoteStore other(home.path());
  ASSERT_EQ(NoteIndex::chunksFor(n).size(), 1);

  EXPECT_TRUE(other.deleteNote(n.id));
  for (const QString& path : {store.sidecarPath(n.id), store.markdownPath(n.id), audio,
                              RagEmbeddingManager::embeddingPath(n.id), NoteIndex::vectorStampPath(n.id)})
    EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
  // Nothing is left to remove the second time, which is reported as false and not as an error.
  EXPECT_FALSE(store.deleteNote(n.id));

  // A Markdown file alone still counts as the note.
  put("note-6.md", "# six");
  EXPECT_TRUE(store.deleteNote("note_6"));
}

TEST_F(NoteStoreTest, AFailedDeleteKeepsTheNoteAndItsRecordingReachable) {
  Note n = note("note_8", "2026-09-01T10:00:00.000");
  n.audioPath = store.prepareAudioFile(n.id);
  // A folder where the recording should be cannot be removed, not even by root.
  ASSERT_TRUE(QDir().mkpath(*n.audioPath + "/held"));
  store.write(n);
  EXPECT_THROW(store.deleteNote(n.id), NoteError);
  // The sidecar must survive when the recording cannot be removed. If it went first, the path to
  // the leftover recording would be lost with it.
  const auto kept = store.read(n.id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->audioPath, n.audioPath);
  EXPECT_EQ(store.list().size(), 1);
}

TEST_F(NoteStoreTest, DeleteAudioKeepsTheTranscript) {
  // No such note exists yet, so the call returns false instead of throwing.
  EXPECT_FALSE(store.deleteAudio("note_7"));
  Note n = note("note_7", "2026-09-01T10:00:00.000");
  n.segments = {{0, "kept"}};
  n.audioPath = store.prepareAudioFile(n.id);
  QFile(*n.audioPath).open(QIODevice::WriteOnly);
  store.write(n);
  EXPECT_TRUE(store.deleteAudio(n.id));
  // The local note still holds the old path, as deleteAudio changes only what is stored. That
  // makes it usable for checking that the file is gone.
  EXPECT_FALSE(QFileInfo::exists(*n.audioPath));
  const auto read = store.read(n.id);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->audioPath);
  EXPECT_EQ(read->transcript(), "kept");
  EXPECT_TRUE(contents(store.sidecarPath(n.id)).contains("\"audioPath\": null"));
}
