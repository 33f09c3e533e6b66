// The notes list: query and chips on plain notes, the list state on a real temporary home,
// and the delete path with its confirmation and its failure.

#include "common/temp_home.h"
#include "notes/note_store.h"
#include "notes/notes_list_model.h"
#include "notes/ui/screen_notes.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

namespace corvelle::app {
namespace {

// Tests the notes list from the inside out: query and day grouping on notes in memory, then the
// list model on files, then the screen and its delete button. Grouping works on the order it is
// given, so applyNoteQuery() runs before groupByDate(). The time "now" is passed in, which keeps
// the headings independent of the day the tests run. The model reaches the store through the
// functions of a NotesListSource, which the tests swap to count calls or to fail, and it has to be
// reloaded before its state or rows mean anything.
Note makeNote(const QString& id, const QString& title, const QDateTime& created, qint64 durationMs = 1000,
              std::optional<QString> category = std::nullopt, const QString& transcript = {}) {
  Note n;
  n.id = id;
  n.title = title;
  n.createdAt = NoteTime::local(created);
  n.durationMs = durationMs;
  n.category = std::move(category);
  n.engineId = QStringLiteral("none");
  // With no transcript the note has no segments at all, rather than one empty segment.
  if (!transcript.isEmpty()) n.segments = {NoteSegment{0, transcript}};
  return n;
}

QStringList ids(const QList<Note>& notes) {
  QStringList out;
  for (const Note& n : notes) out << n.id;
  return out;
}

TEST(NoteQuery, FilterSearchAndOrder) {
  const QDateTime t0(QDate(2026, 5, 1), QTime(9, 0));
  // Made a minute apart from a to c, with lengths in the order b, a, c, so newest, oldest and
  // longest each give a different order.
  const QList<Note> notes = {
      makeNote("a", "apple pie", t0, 5000, "Idea"),
      makeNote("b", "Banana", t0.addSecs(60), 9000, "Meeting", "the DEPLOY owner is Sam"),
      makeNote("c", "cherry", t0.addSecs(120), 1000, "Unlisted"),
  };
  struct Case {
    std::optional<QString> category;
    QString query;
    NoteSort sort;
    QStringList want;
  };
  // A blank query lets every note through. The query is trimmed and ignores case, the category
  // does neither favour. In the last case both filters must hold: only the apple note is an "Idea"
  // and only the other has "banana", so none is left.
  const Case cases[] = {
      {std::nullopt, "   ", NoteSort::newest, {"c", "b", "a"}},
      {std::nullopt, "", NoteSort::oldest, {"a", "b", "c"}},
      {std::nullopt, "", NoteSort::longest, {"b", "a", "c"}},
      {std::nullopt, "", NoteSort::title, {"a", "b", "c"}},  // apple before Banana
      {std::nullopt, " APPLE ", NoteSort::newest, {"a"}},
      {std::nullopt, "deploy", NoteSort::newest, {"b"}},  // only in the transcript
      {QString("Meeting"), "", NoteSort::newest, {"b"}},
      {QString("meeting"), "", NoteSort::newest, {}},  // the filter matches exactly
      {QString("Idea"), "banana", NoteSort::newest, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ids(applyNoteQuery(notes, c.category, c.query, c.sort)), c.want) << c.query.toStdString();
  // Chips come from the vocabulary in its order; a text outside it gets none.
  EXPECT_EQ(categoriesPresent(notes), (QStringList{"Meeting", "Idea"}));
  EXPECT_TRUE(categoriesPresent({makeNote("x", "x", t0)}).isEmpty());
}

// Groups in a time zone with summer time: the 25-hour day of 25 October 2026 must not push
// yesterday's notes into "This week" or a week-old note into "Earlier".
TEST(NoteQuery, GroupsAcrossTheLongDay) {
  // The time zone belongs to the whole process, so the old value is kept and put back at the end
  // for the tests that follow.
  const QByteArray previous = qgetenv("TZ");
  qputenv("TZ", "Europe/Berlin");
  // Makes the C library read TZ again; setting the variable alone need not change the zone in use.
  tzset();
  const auto at = [](int month, int day, int h, int m) { return QDateTime(QDate(2026, month, day), QTime(h, m)); };
  const QDateTime now = at(10, 29, 10, 0);
  // Groups go by calendar date and not by hours passed. "seven" is on the 22nd, 7 days back, and
  // still in this week; "eight" is only an hour older but on the 21st, 8 days back, and so
  // "Earlier".
  const QList<Note> notes = {
      makeNote("future", "f", at(10, 30, 8, 0)),      makeNote("today", "t", at(10, 29, 0, 5)),
      makeNote("yesterday", "y", at(10, 28, 23, 59)), makeNote("long-day", "l", at(10, 25, 0, 30)),
      makeNote("seven", "s", at(10, 22, 0, 30)),      makeNote("eight", "e", at(10, 21, 23, 30)),
  };
  const auto groups = groupByDate(applyNoteQuery(notes, std::nullopt, {}, NoteSort::newest), now);
  std::vector<std::pair<NoteDay, QStringList>> got;
  for (const NoteGroup& g : groups) got.push_back({g.day, ids(g.notes)});
  // A note dated tomorrow goes under today instead of getting a group of its own.
  const std::vector<std::pair<NoteDay, QStringList>> want = {
      {NoteDay::today, {"future", "today"}},
      {NoteDay::yesterday, {"yesterday"}},
      {NoteDay::thisWeek, {"long-day", "seven"}},
      {NoteDay::earlier, {"eight"}},
  };
  EXPECT_EQ(got, want);
  // Oldest first gives the same runs in reverse.
  const auto reversed = groupByDate(applyNoteQuery(notes, std::nullopt, {}, NoteSort::oldest), now);
  ASSERT_EQ(reversed.size(), 4u);
  EXPECT_EQ(reversed.front().day, NoteDay::earlier);
  EXPECT_EQ(reversed.back().day, NoteDay::today);
  // qgetenv() gives an empty array for a variable that is not set. It is then removed, since an
  // empty TZ would be a setting in itself.
  if (previous.isEmpty())
    qunsetenv("TZ");
  else
    qputenv("TZ", previous);
  tzset();
}

class NotesListOnHome : public ::testing::Test {
 protected:
  // Has to stay ahead of the store: members are built in this order, and documents() must run with
  // the temporary home in place.
  test::TempHome home;
  NoteStore store = NoteStore::documents();
  // Fixed at noon, so notes a few seconds or a minute away stay on the same day.
  QDateTime now{QDate(2026, 6, 10), QTime(12, 0)};
};

TEST_F(NotesListOnHome, RowsMetaAndFilters) {
  NotesListModel empty;
  empty.reload();
  EXPECT_EQ(empty.state(), NotesListModel::State::empty);

  store.write(makeNote("note_1", "Standup", now.addSecs(-60), 725'000, "Meeting", "we ship friday"));
  store.write(makeNote("note_2", "Groceries", now.addDays(-1), 59'500));
  store.write(makeNote("note_3", "Old idea", now.addDays(-30), 0, "Idea"));
  NotesListSource source = NotesListSource::documents();
  // Replaced before the model is built from the source, so the expected text does not depend on
  // the real engine names.
  source.engineLabel = [](const QString& id) { return id == "none" ? QString("Not transcribed") : id; };
  NotesListModel model(source);
  model.reload();
  ASSERT_EQ(model.state(), NotesListModel::State::ready);
  EXPECT_EQ(model.categories(), (QStringList{"Meeting", "Idea"}));

  // Headings and notes come as one flat list, and a row with a heading set is not a note. Row 0 is
  // "Today", so the first note is rows[1].
  auto rows = model.rows(now);
  QStringList shape;
  for (const auto& row : rows) shape << (row.heading ? noteDayLabel(*row.heading) : row.note.id);
  EXPECT_EQ(shape, (QStringList{"Today", "note_1", "Yesterday", "note_2", "Earlier", "note_3"}));
  const auto meta = model.meta(rows[1].note, now);
  // 725,000 ms is 725 s, or 12 × 60 + 5. Under today's heading the time alone is enough.
  EXPECT_EQ(meta.text(),
            "Meeting  ·  " + rows[1].note.createdAt.time.toString("HH:mm") + "  ·  12m 5s  ·  Not transcribed");
  // This note does have transcript text, so the flag is not taken from an empty transcript.
  EXPECT_TRUE(meta.untranscribed);
  model.setSort(NoteSort::longest);
  rows = model.rows(now);
  ASSERT_EQ(rows.size(), 3u);  // no headings
  // By length the order is 725 s, 59.5 s, 0 s, so rows[1] is now yesterday's note. With no heading
  // above it, its own time text has to name the day.
  EXPECT_TRUE(model.meta(rows[1].note, now).when.startsWith("Yesterday "));

  model.toggleCategory(QString("Idea"));
  EXPECT_EQ(model.rows(now).size(), 1u);
  model.toggleCategory(QString("Idea"));  // selecting it again clears the filter
  EXPECT_FALSE(model.category().has_value());
  model.setQuery("nothing like this");
  EXPECT_TRUE(model.rows(now).empty());
  EXPECT_EQ(model.state(), NotesListModel::State::ready);  // no match is not the empty state
}

TEST_F(NotesListOnHome, DeleteReportsAndReloads) {
  store.write(makeNote("note_1", "Keep", now));
  store.write(makeNote("note_2", "Drop", now.addSecs(-10)));
  int lists = 0;
  // Captured by reference, so setting it later makes the model's next delete fail without building
  // a new model.
  bool failRemove = false;
  NotesListSource source = NotesListSource::documents();
  // A copy of the real function is needed: source.list is replaced next, and a lambda calling
  // source.list would call itself.
  const auto realList = source.list;
  source.list = [&]() {
    ++lists;
    return realList();
  };
  const auto realRemove = source.remove;
  source.remove = [&](const QString& id) -> bool {
    if (failRemove) throw NoteError("Permission denied");
    return realRemove(id);
  };
  NotesListModel model(source);
  model.reload();
  ASSERT_EQ(model.notes().size(), 2);

  // "Drop" is ten seconds older and so second in the list. The delete removes its file and reads
  // the list again without a reload() from here.
  EXPECT_EQ(model.deleteNote(model.notes()[1]), "Deleted \"Drop\"");
  EXPECT_FALSE(QFile::exists(store.sidecarPath("note_2")));
  EXPECT_EQ(ids(model.notes()), QStringList{"note_1"});

  // A failing delete says why and shows the list as it now is.
  failRemove = true;
  const int before = lists;
  // Written past the model, so it can appear only if the failed delete reads the store again. Five
  // seconds newer than "Keep", it comes first.
  store.write(makeNote("note_9", "Written elsewhere", now.addSecs(5)));
  EXPECT_EQ(model.deleteNote(model.notes()[0]), "Could not delete the note: Permission denied");
  EXPECT_EQ(lists, before + 1);
  EXPECT_EQ(ids(model.notes()), (QStringList{"note_9", "note_1"}));
  EXPECT_EQ(model.state(), NotesListModel::State::ready);

  // A list that cannot be read leaves the screen usable with the reason.
  source.list = []() -> QList<Note> { throw NoteError("Input/output error"); };
  NotesListModel broken(source);
  broken.reload();
  // reload() turns the exception into a state with a message, kept apart from "empty" so that a
  // read error does not look like having no notes.
  EXPECT_EQ(broken.state(), NotesListModel::State::failed);
  EXPECT_EQ(broken.loadError(), "Input/output error");
}

TEST_F(NotesListOnHome, ScreenAsksBeforeDeleting) {
  store.write(makeNote("note_1", "Only", now));
  ScreenNotes screen;
  screen.resize(480, 640);
  QStringList asked;
  bool answer = false;
  // Stands in for the dialog. The title is taken by value, so the coroutine owns its copy;
  // "answer" is read when the coroutine runs, so changing it later decides the next click.
  screen.confirmDelete = [&](QWidget*, QString title) -> QCoro::Task<bool> {
    asked << title;
    co_return answer;
  };
  auto* remove = screen.findChild<QToolButton*>("noteRowDelete");
  ASSERT_NE(remove, nullptr);
  remove->click();
  // The click only starts a coroutine, which may go on after click() returns, so the test waits
  // for the question.
  ASSERT_TRUE(test::waitUntil([&]() { return asked.size() == 1; }));
  EXPECT_EQ(asked.front(), "Only");
  EXPECT_TRUE(QFile::exists(store.sidecarPath("note_1")));  // cancelled: kept

  answer = true;
  // The button is looked up again, because the rows may have been rebuilt since the first click.
  screen.findChild<QToolButton*>("noteRowDelete")->click();
  ASSERT_TRUE(test::waitUntil([&]() { return screen.model().state() == NotesListModel::State::empty; }));
  EXPECT_FALSE(QFile::exists(store.sidecarPath("note_1")));
  // The screen is never shown here, so isVisible() would be false; isVisibleTo() asks whether the
  // widget would show along with the screen.
  EXPECT_TRUE(screen.findChild<QWidget*>("notesEmpty")->isVisibleTo(&screen));
}

}  // namespace
}  // namespace corvelle::app
