/*
 * Tests the wiki tools through their JSON interface: arguments go in as objects, and results come
 * back as text that is parsed again. WikiTools keeps its store in static state, so the fixture
 * configures it before each test and resets it afterwards. Successful calls go through run,
 * expected errors through failure, which turns the exception into its message. Ingestion takes a
 * separate path, because it needs a text extractor supplied by the caller.
 */
#include "wiki/wiki_tools.h"

#include "common/await_result.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cstdint>
#include <limits>

namespace corvelle::app {
namespace {

using Json = nlohmann::ordered_json;
using test::resultOf;

class WikiToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { WikiTools::configureWithDirectory(tmp.path()); }
  void TearDown() override { WikiTools::resetForTesting(); }

  // The ordered JSON type keeps keys in insertion order, so tests that compare dump() also fix the
  // order of the fields.
  static Json run(const QString& tool, const Json& args) {
    return Json::parse(resultOf(WikiTools::handler(tool)(args)).toStdString());
  }
  // Returns an empty string if the tool succeeds, so a comparison with an expected message fails.
  // Exceptions of other types pass through and fail the test.
  static QString failure(const QString& tool, const Json& args, WikiTextExtractor extract = {}) {
    try {
      resultOf(tool == "wiki_ingest" ? WikiTools::ingest(args, extract) : WikiTools::handler(tool)(args));
    } catch (const AgentToolError& e) {
      return e.message();
    }
    return {};
  }

  QTemporaryDir tmp;
};

TEST_F(WikiToolsTest, ArgumentErrorsAndUnconfiguredStore) {
  EXPECT_EQ(failure("wiki_pages", Json::object()),
            "Invalid argument(s): wiki_pages: missing required argument \"wiki\"");
  // Blank text counts as empty. A value of the wrong type, like the number 3 below, gets the same
  // message, while a missing key has its own.
  EXPECT_EQ(failure("wiki_write", {{"wiki", "w"}, {"title", "  "}, {"content", "x"}}),
            "Invalid argument(s): wiki_write: \"title\" must be a non-empty string");
  EXPECT_EQ(failure("wiki_read", {{"wiki", 3}, {"title", "x"}}),
            "Invalid argument(s): wiki_read: \"wiki\" must be a non-empty string");
  WikiTools::resetForTesting();
  EXPECT_EQ(failure("wiki_list", Json::object()), "Bad state: WikiTools: no store configured");
  // Without a store this answers false, unlike the tools, which raise an error.
  EXPECT_FALSE(WikiTools::pageExists("w", "x"));
}

TEST_F(WikiToolsTest, WriteListAndResolutionNotes) {
  const Json w = run("wiki_write", {{"wiki", "Rome Trip"}, {"title", "Roman Roads"}, {"content", "Via [[Appia]] → é"}});
  // The 35 bytes are 15 for the heading with its blank line and 20 for the text, where the arrow
  // takes three bytes and é two.
  EXPECT_EQ(w.dump(), Json({{"wiki", "Rome Trip"},
                            {"title", "Roman Roads"},
                            {"path", (tmp.path() + "/wikis/rome-trip/roman-roads.md").toStdString()},
                            {"links", {"Appia"}},
                            {"bytes", 35}})
                          .dump());  // "# Roman Roads\n\n" + the text, arrow and é in UTF-8 bytes
  EXPECT_TRUE(WikiTools::pageExists("Rome Trip", "roman roads"));

  // While only one wiki exists, any unknown name resolves to it, and requested_wiki tells the
  // caller about the substitution.
  const Json one = run("wiki_pages", {{"wiki", "anything"}});
  EXPECT_EQ(one["wiki"], "rome-trip");
  EXPECT_EQ(one["requested_wiki"], "anything");
  EXPECT_EQ(one["pages"][0].dump(), R"({"title":"Roman Roads","links":1})");

  // A second wiki ends that fallback: an unknown name now gives an empty result with the names to
  // choose from.
  run("wiki_write", {{"wiki", "Other"}, {"title", "A"}, {"content", "a"}});
  const Json none = run("wiki_pages", {{"wiki", "nope"}});
  EXPECT_EQ(none.dump(), R"({"wiki":"nope","count":0,"pages":[],"available_wikis":["other","rome-trip"]})");
  // "Other" reaches "other" through its slug, which is not a substitution and so adds no note.
  EXPECT_FALSE(run("wiki_pages", {{"wiki", "Other"}}).contains("requested_wiki"));

  const Json listed = run("wiki_list", Json::object());
  EXPECT_EQ(listed.dump(), R"({"count":2,"wikis":[{"wiki":"other","pages":1,"titles":["A"],"orphanLinks":0},)"
                           R"({"wiki":"rome-trip","pages":1,"titles":["Roman Roads"],"orphanLinks":1}]})");
  const Json g = run("wiki_graph", {{"wiki", "rome trip"}});
  EXPECT_EQ(
      g.dump(),
      R"({"wiki":"rome-trip","edges":[{"from":"Roman Roads","to":"Appia","resolved":false}],"orphanLinks":["Appia"]})");
}

TEST_F(WikiToolsTest, ReadFindsExactNearOrFailsWithPages) {
  run("wiki_write", {{"wiki", "rome"}, {"title", "Roman Roads"}, {"content", "stone"}});
  run("wiki_write", {{"wiki", "rome"}, {"title", "Roads of Rome"}, {"content", "many"}});
  // A match that differs only in case counts as exact and carries no matched_by.
  const Json exact = run("wiki_read", {{"wiki", "rome"}, {"title", "roman ROADS"}});
  EXPECT_EQ(exact["title"], "Roman Roads");
  EXPECT_FALSE(exact.contains("matched_by"));

  // "Roman Roads" shares both "roman" and "road" with the request, "Roads of Rome" only the
  // latter.
  const Json near = run("wiki_read", {{"wiki", "rome"}, {"title", "a roman road trip"}});
  EXPECT_EQ(near["title"], "Roman Roads");
  const Json near2 = run("wiki_read", {{"wiki", "rome"}, {"title", "the roads page"}});
  EXPECT_EQ(near2["title"], "Roads of Rome");  // a tie on "road": the earlier page by title
  EXPECT_EQ(near2["matched_by"], "search");
  EXPECT_EQ(near2["requested_title"], "the roads page");

  // Nothing in the request overlaps with a title, so the error lists the pages to help the caller
  // retry.
  EXPECT_EQ(failure("wiki_read", {{"wiki", "rome"}, {"title", "Aqueducts"}}),
            "Invalid argument(s): wiki_read: no page \"Aqueducts\" in wiki \"rome\". Pages: Roads of Rome, Roman "
            "Roads. Use wiki_pages to list.");
  QDir().mkpath(tmp.path() + "/wikis/empty");
  EXPECT_EQ(failure("wiki_read", {{"wiki", "empty"}, {"title", "x"}}),
            "Invalid argument(s): wiki_read: no page \"x\" in wiki \"empty\". The wiki is empty. Use wiki_pages to "
            "list.");
}

TEST_F(WikiToolsTest, IngestSlices) {
  const QString text(15000, QChar('a'));
  // The path is ignored, so the file named in the calls need not exist.
  const WikiTextExtractor extract = [text](const QString&) -> QCoro::Task<ExtractedText> {
    co_return ExtractedText{text, "text"};
  };
  const auto slice = [&](const Json& args) {
    return Json::parse(resultOf(WikiTools::ingest(args, extract)).toStdString());
  };
  // An offset past the end is pulled back to the text length and gives an empty slice, not an
  // error.
  const Json past = slice({{"path", "/d/a.txt"}, {"offset", 20000}});
  EXPECT_EQ(past["offset"], 15000);
  EXPECT_EQ(past["returnedChars"], 0);
  EXPECT_EQ(past["hasMore"], false);
  // Without maxChars a slice holds 12000 characters, which leaves 3000 of the 15000 for a later
  // call.
  const Json first = slice({{"path", "/d/a.txt"}});
  EXPECT_EQ(first["returnedChars"], 12000);
  EXPECT_EQ(first["hasMore"], true);
  EXPECT_EQ(first["totalChars"], 15000);
  EXPECT_EQ(slice({{"path", "/d/a.txt"}, {"offset", -5}, {"maxChars", 10}})["offset"], 0);
  // Limits far past the text, as whole or floating numbers, still return the rest of it.
  for (const Json& huge :
       {Json(std::numeric_limits<qint64>::max()), Json(std::numeric_limits<std::uint64_t>::max()), Json(1e300)}) {
    // The limit has to be bounded before it is used: 5 plus the largest signed value would
    // overflow, and the other two do not fit a signed 64-bit integer. What remains is 15000 - 5 =
    // 14995.
    const Json rest = slice({{"path", "/d/a.txt"}, {"offset", 5}, {"maxChars", huge}});
    EXPECT_EQ(rest["returnedChars"], 14995) << huge.dump();
    EXPECT_EQ(rest["hasMore"], false) << huge.dump();
  }
  EXPECT_EQ(slice({{"path", "/d/a.txt"}, {"offset", 1e300}})["returnedChars"], 0);
  // A number written as a string is refused, not converted.
  EXPECT_EQ(failure("wiki_ingest", {{"path", "x"}, {"offset", "1"}}, extract),
            "Invalid argument(s): wiki_ingest: \"offset\" must be an integer");
  // The lookup by name yields no handler for ingestion, which is why the failure helper calls
  // ingest directly.
  EXPECT_FALSE(WikiTools::handler("wiki_ingest"));
}

}  // namespace
}  // namespace corvelle::app
