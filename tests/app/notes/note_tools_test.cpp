// The voice-note tools over notes stored in a temporary home: argument errors, the list with
// its window, category fallback and caps, word search with its timestamps, and note_get's
// parts, near matches and the answer for an id that matches nothing.

#include "notes/tools/note_tools.h"
#include "common/await_result.h"
#include "notes/note_index.h"
#include "notes/note_store.h"

#include <gtest/gtest.h>

namespace corvelle::test {
namespace {

using namespace corvelle::app;
using Json = nlohmann::ordered_json;

// Runs the voice-note tools on notes written to disk: handlers are looked up by name, called with
// JSON arguments, and their answer or error is compared. Each test fills the store with note() and
// store(), or with threeNotes(), then calls through run() where an answer is expected and
// failure() where an AgentToolError is. The note index is reached by static calls and so outlives
// a fixture, which is why it is cleared on both sides of a test. Ages are counted back from the
// current day, so the time windows hold whenever the tests run.
class NoteToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { NoteIndex::clearForTesting(); }
  void TearDown() override { NoteIndex::clearForTesting(); }

  // A note made `daysAgo` days ago; each segment starts at the given milliseconds.
  static Note note(const QString& id, const QString& title, int daysAgo, QList<NoteSegment> segments = {},
                   QList<std::pair<QString, QString>> actions = {}, std::optional<QString> category = {}) {
    Note n;
    n.id = id;
    n.title = title;
    // Taken from the clock at each call, so tests give each note its own age in days wherever the
    // order counts.
    n.createdAt = NoteTime::local(QDateTime::currentDateTime().addDays(-daysAgo));
    // 150,000 ms / 60,000 = 2.5 minutes, the duration_min that the list test expects.
    n.durationMs = 150'000;
    n.segments = std::move(segments);
    // The keys are the part names that note_get takes; leaving one out is how a test gets a note
    // without that part.
    for (const auto& [key, text] : actions) n.actions.set(key, text);
    n.category = std::move(category);
    return n;
  }
  // The handlers are given no store, so the notes must go where documents() points.
  static void store(const Note& n) { NoteStore::documents().write(n); }

  // Three notes: a work meeting (2 days old), a shopping memo (20 days) and a bare one (40 days).
  void threeNotes() {
    // Only this note holds "marketing" and "budget", so a search for both words has no other note
    // to hit.
    store(note(
        "note_1", "Budget meeting", 2,
        {{244'600, "We agreed the marketing budget for the spring campaign."}, {250'000, "Anna sends the numbers."}},
        {{"summary", "Spring marketing budget agreed."}, {"action_items", "- Anna: send numbers"}},
        QStringLiteral("work")));
    // The summary is 170 characters, ten more than the list shows. At 20 days old the note is
    // inside a 30-day window and outside a 7-day one.
    store(note("note_2", "Groceries", 20, {{0, "Buy apples, oat milk and bread."}}, {{"summary", QString(170, u's')}},
               QStringLiteral("personal")));
    store(note("note_3", "Untitled", 40, {{0, "Testing one two three."}}));
  }

  // Waits for the handler and parses its text. Json is the ordered kind, so the tests that compare
  // dump() check the order of the fields too. A tool error is not caught here and fails the test.
  static Json run(const QString& name, const Json& args) {
    return Json::parse(resultOf(NoteTools::handler(name)(args)).toStdString());
  }
  // Catches only AgentToolError. A call that succeeds returns the marker text below, which matches
  // no expected message, so a missing error cannot pass unseen.
  static QString failure(const QString& name, const Json& args) {
    try {
      resultOf(NoteTools::handler(name)(args));
    } catch (const AgentToolError& e) {
      return e.message();
    }
    return QStringLiteral("(no failure)");
  }
  // Keeps the order of the answer, so comparisons check order as well as content. Reading a const
  // Json by key needs the key to be there: the array must be present even when it is empty.
  static QStringList ids(const Json& list, const char* key) {
    QStringList out;
    for (const Json& entry : list[key]) out << QString::fromStdString(entry["note_id"].get<std::string>());
    return out;
  }

  // As a member it is built before SetUp and destroyed after TearDown, so both index clears happen
  // while the temporary home exists.
  TempHome home;
};

TEST_F(NoteToolsTest, ArgumentErrors) {
  struct Case {
    const char* tool;
    Json args;
    QString error;
  };
  // Blank counts as missing: two spaces give the same error as no query. The part is trimmed
  // before the check, so " outline " is quoted back as "outline". No note is stored in this test,
  // so a bad part is reported ahead of an unknown id.
  const QList<Case> cases{
      {"notes_search", Json::object(), "Invalid argument(s): query is required"},
      {"notes_search", {{"query", "  "}}, "Invalid argument(s): query is required"},
      {"note_get", {{"note_id", " "}}, "Invalid argument(s): note_id is required"},
      {"note_get",
       {{"note_id", "note_1"}, {"part", " outline "}},
       "Invalid argument (part): must be one of summary, action_items, key_points, transcript: \"outline\""},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.tool, c.args), c.error) << c.tool << " " << c.args.dump();
  for (const char* tool : {"notes_search", "notes_list"})
    EXPECT_TRUE(failure(tool, {{"query", "x"}, {"since", "last week"}}).startsWith("Invalid argument (since): "))
        << tool;
  // A value of the wrong JSON type has an error of its own: "ten" is not read as a number, nor 12
  // as an id.
  EXPECT_TRUE(failure("notes_list", {{"limit", "ten"}}).startsWith("Type error: "));
  EXPECT_TRUE(failure("note_get", {{"note_id", 12}}).startsWith("Type error: "));
}

TEST_F(NoteToolsTest, ListFiltersByWindowAndCategory) {
  threeNotes();
  const Json all = run("notes_list", Json::object());
  // Expected from newest to oldest: 2, 20 and 40 days.
  EXPECT_EQ(ids(all, "notes"), QStringList({"note_1", "note_2", "note_3"}));
  EXPECT_EQ(all["notes"][0].dump(),
            Json({{"note_id", "note_1"},
                  {"title", "Budget meeting"},
                  {"date", QDate::currentDate().addDays(-2).toString("yyyy-MM-dd").toStdString()},
                  {"duration_min", 2.5},
                  {"category", "work"},
                  {"has_summary", true},
                  {"summary", "Spring marketing budget agreed."}})
                .dump());
  // 160 characters are kept and the ellipsis is added to them, 161 in all.
  EXPECT_EQ(all["notes"][1]["summary"], (QString(160, u's') + QChar(0x2026)).toStdString());
  EXPECT_EQ(all["notes"][2]["has_summary"], false);
  // Without a summary the key is left out, not sent empty.
  EXPECT_FALSE(all["notes"][2].contains("summary"));

  // A limit of 0 is raised to 1.
  EXPECT_EQ(ids(run("notes_list", {{"limit", 0}}), "notes"), QStringList({"note_1"}));
  EXPECT_EQ(ids(run("notes_list", {{"category", "work"}}), "notes"), QStringList({"note_1"}));
  EXPECT_EQ(ids(run("notes_list", {{"since", "30d"}}), "notes"), QStringList({"note_1", "note_2"}));

  // An unknown category is dropped and named; the window still holds.
  const Json ignored = run("notes_list", {{"category", "travel"}, {"since", "30d"}});
  EXPECT_EQ(ids(ignored, "notes"), QStringList({"note_1", "note_2"}));
  EXPECT_EQ(ignored["category_ignored"], "travel");

  // The youngest note is 2 days old, so all three fall outside. That is still an answer, with a
  // count and a hint for the next call, and not an error.
  const Json none = run("notes_list", {{"since", "1d"}});
  EXPECT_EQ(none.dump(), Json({{"notes", Json::array()},
                               {"outside_window", 3},
                               {"hint",
                                "3 notes are older than this window. Retry without \"since\" unless the user "
                                "asked for a time range."}})
                             .dump());
  // The category has notes, but none in the window.
  const Json recent = run("notes_list", {{"category", "personal"}, {"since", "7d"}});
  // The one personal note is 20 days old. The window is kept and the category given up, which
  // leaves the 2-day-old work note.
  EXPECT_EQ(ids(recent, "notes"), QStringList({"note_1"}));
  EXPECT_EQ(recent["category_ignored"], "personal");
}

TEST_F(NoteToolsTest, SearchFindsByWordsWithTimesAndCaps) {
  threeNotes();
  const Json found = run("notes_search", {{"query", "  marketing budget "}});
  EXPECT_EQ(found["query"], "marketing budget");
  // Stops here when there are no hits, since the loop below would then check nothing.
  ASSERT_FALSE(found["results"].empty()) << found.dump();
  bool sawTranscript = false;
  for (const Json& hit : found["results"]) {
    EXPECT_EQ(hit["note_id"], "note_1");
    EXPECT_TRUE(hit["score"].is_number());
    if (hit["kind"] == "transcript") {
      sawTranscript = true;
      // 245 s is 4 × 60 + 5. The second segment starts at 250 s and would read 4:10, so the time
      // is that of the segment with the words.
      EXPECT_EQ(hit["at"], "4:05");  // 244.6 s rounds to 245
      // back() is the last value of the ordered object, so "at" has to be the last field.
      EXPECT_EQ(hit.back(), "4:05");
    } else {
      EXPECT_FALSE(hit.contains("at"));
    }
  }
  EXPECT_TRUE(sawTranscript);

  // A category without hits is dropped and named.
  const Json ignored = run("notes_search", {{"query", "apples"}, {"category", "work"}});
  // Only note_2 mentions apples, and it is personal. The size is asserted because the next line
  // reads the first entry.
  ASSERT_EQ(ignored["results"].size(), 1u) << ignored.dump();
  EXPECT_EQ(ignored["results"][0]["note_id"], "note_2");
  EXPECT_EQ(ignored["category_ignored"], "work");

  const Json outside = run("notes_search", {{"query", "apples"}, {"since", "7d"}});
  EXPECT_TRUE(outside["results"].empty());
  // The count takes in notes that do not match the query: the 20-day-old one has apples, the
  // 40-day-old one does not.
  EXPECT_EQ(outside["outside_window"], 2);
  // rfind() with position 0 can only match at the start, which makes this a prefix test.
  EXPECT_EQ(outside["hint"].get<std::string>().rfind("2 notes are older than this window.", 0), 0u);
  const Json nothing = run("notes_search", {{"query", "zeppelin"}});
  // With no window given, an empty result carries neither count nor hint.
  EXPECT_EQ(nothing.dump(), R"({"query":"zeppelin","results":[]})");
}

TEST_F(NoteToolsTest, SearchCountIsClampedAndContentCapped) {
  // Seven notes are more than the highest count the tool gives, so the 5 below is the tool's cap
  // and not the end of the data. Each text has 8 + 700 = 708 characters, over the content cap.
  for (int i = 0; i < 7; ++i)
    store(note(QString("note_%1").arg(i), QString("Harbour %1").arg(i), i,
               {{0, QStringLiteral("harbour ") + QString(700, QChar(u'a' + i))}}));
  const auto count = [](const Json& extra) {
    Json args{{"query", "harbour"}};
    // update() overwrites equal keys and adds the others, so a case passes only what differs.
    args.update(extra);
    return run("notes_search", args)["results"].size();
  };
  EXPECT_EQ(count(Json::object()), 3u);
  EXPECT_EQ(count({{"top_k", 9}}), 5u);
  EXPECT_EQ(count({{"top_k", 0}}), 1u);
  const QString content = QString::fromStdString(run("notes_search", {{"query", "harbour"}})["results"][0]["content"]);
  // 600 characters and the ellipsis. The size is taken on a QString, where the ellipsis is one
  // unit; in UTF-8 it would be three bytes.
  EXPECT_EQ(content.size(), 601);
  EXPECT_TRUE(content.endsWith(QChar(0x2026)));
}

TEST_F(NoteToolsTest, GetReadsPartsAndFallsBackToSearch) {
  threeNotes();
  // With no part given, the summary is read.
  EXPECT_EQ(run("note_get", {{"note_id", "note_1"}}).dump(),
            Json({{"note_id", "note_1"},
                  {"title", "Budget meeting"},
                  {"date", QDate::currentDate().addDays(-2).toString("yyyy-MM-dd").toStdString()},
                  {"part", "summary"},
                  {"content", "Spring marketing budget agreed."}})
                .dump());
  // The two segments are joined by a single space.
  EXPECT_EQ(run("note_get", {{"note_id", "note_1"}, {"part", "transcript"}})["content"],
            "We agreed the marketing budget for the spring campaign. Anna sends the numbers.");
  // A part the note lacks gives an answer that names the parts it has, so the caller can choose
  // again.
  EXPECT_EQ(run("note_get", {{"note_id", "note_1"}, {"part", "key_points"}}).dump(),
            Json({{"note_id", "note_1"},
                  {"title", "Budget meeting"},
                  {"error", "This note has no \"key_points\"."},
                  {"available", {"summary", "action_items", "transcript"}}})
                .dump());

  // A description in place of an id finds the note by its words.
  const Json near = run("note_get", {{"note_id", "the budget recording"}, {"part", "action_items"}});
  // "budget" is the word that leads here; "recording" is in none of the notes.
  EXPECT_EQ(near["note_id"], "note_1");
  EXPECT_EQ(near["content"], "- Anna: send numbers");
  // These two fields tell the caller that the note was guessed. An exact id, as in the first call
  // of this test, gives neither.
  EXPECT_EQ(near["matched_by"], "search");
  EXPECT_EQ(near["requested_id"], "the budget recording");

  const Json missing = run("note_get", {{"note_id", "note_999"}});
  EXPECT_EQ(missing.dump(), Json({{"error", "No note with id \"note_999\". Use one of valid_ids."},
                                  {"valid_ids",
                                   {{{"note_id", "note_1"}, {"title", "Budget meeting"}},
                                    {{"note_id", "note_2"}, {"title", "Groceries"}},
                                    {{"note_id", "note_3"}, {"title", "Untitled"}}}}})
                                .dump());
}

TEST_F(NoteToolsTest, GetCapsAtTheBoundaryAndTruncatesTheIdList) {
  // Eleven notes, note_100 to note_110, aged 1 to 11 days; with note_exact there are twelve, more
  // than the id list holds.
  for (int i = 0; i < 11; ++i) store(note(QString("note_%1").arg(100 + i), QString("Walk %1").arg(i), i + 1));
  // The transcript is exactly at its limit of 4000 and the summary one over its limit of 2400, so
  // the two calls below fall on either side of the cut.
  store(note("note_exact", "Exact", 0, {{0, QString(4000, u'x')}}, {{"summary", QString(2401, u'y')}}));
  const Json exact = run("note_get", {{"note_id", "note_exact"}, {"part", "transcript"}});
  EXPECT_EQ(exact["content"].get<std::string>().size(), 4000u);
  EXPECT_FALSE(exact.contains("truncated"));
  const Json cut = run("note_get", {{"note_id", "note_exact"}});
  EXPECT_EQ(QString::fromStdString(cut["content"]), QString(2400, u'y') + QChar(0x2026));
  EXPECT_EQ(cut["truncated"], true);
  EXPECT_EQ(cut["hint"], "Use notes_search to find specific passages in this note.");

  const Json missing = run("note_get", {{"note_id", "zz"}});
  // Ten of the twelve ids are listed, and the flag says that there are more.
  EXPECT_EQ(missing["valid_ids"].size(), 10u);
  EXPECT_EQ(missing["valid_ids_truncated"], true);
}

TEST(NoteTerms, StripPluralsAndDropStopWords) {
  // Case and punctuation are ignored, and "the", "last", "voice" and "a" are dropped. Endings are
  // cut by rule: "boxes" loses "es" and gives "box", "notes" gives "not" and "bus" gives "bu".
  EXPECT_EQ(NoteTools::terms("The LAST voice-notes about Boxes, bus & a cat!"),
            QSet<QString>({"not", "about", "box", "bu", "cat"}));
}

}  // namespace
}  // namespace corvelle::test
