// The knowledge-base and memory tools over a temporary home: their argument errors, answers
// that keep their key order, caps at the boundary and searches that find by words.

#include "common/await_result.h"
#include "knowledge/kb_tools.h"
#include "knowledge/rag_manager.h"
#include "memory/memory_manager.h"
#include "memory/memory_tools.h"
#include "tools/builtin/tool_args.h"

#include <gtest/gtest.h>

namespace corvelle::test {
namespace {

using namespace corvelle::app;
using Json = nlohmann::ordered_json;

// Runs the tools through their handlers, as JSON in and JSON out. MemoryManager is shared by the
// whole process, so it is reset on both sides of a test; home is a member and exists during both
// resets.
class OwnToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { MemoryManager::resetForTesting(); }
  void TearDown() override { MemoryManager::resetForTesting(); }

  static ToolFunction tool(const QString& name) {
    // Knowledge-base names are tried first, and a name without a handler there falls through to
    // the memory tools.
    if (ToolFunction kb = RagTools::handler(name)) return kb;
    return MemoryTools::handler(name);
  }
  static Json run(const QString& name, const Json& args) {
    // ordered_json keeps the keys as they were written, so comparing two dumps also checks the key
    // order of an answer.
    return Json::parse(resultOf(tool(name)(args)).toStdString());
  }
  // Only AgentToolError is turned into text; another exception escapes and fails the test. A call
  // that succeeds gives a text no tool uses, so it shows up as a mismatch.
  static QString failure(const QString& name, const Json& args) {
    try {
      resultOf(tool(name)(args));
    } catch (const AgentToolError& e) {
      return e.message();
    }
    return QStringLiteral("(no failure)");
  }

  TempHome home;
};

TEST_F(OwnToolsTest, ArgumentErrors) {
  struct Case {
    const char* tool;
    Json args;
    QString error;
  };
  // Empty and blank text counts as missing. Arguments are checked in a fixed order and before any
  // lookup: kb_id "k" does not exist, yet the error is about the missing query. An unknown chunk
  // is reported as an argument error too.
  const QList<Case> cases{
      {"kb_search", Json::object(), "Invalid argument(s): kb_id is required"},
      {"kb_search", {{"kb_id", ""}, {"query", "x"}}, "Invalid argument(s): kb_id is required"},
      {"kb_search", {{"kb_id", "k"}}, "Invalid argument(s): query is required"},
      {"kb_get_chunk", {{"chunk_id", "c"}}, "Invalid argument(s): document_id is required"},
      {"kb_get_chunk", {{"document_id", "d"}, {"chunk_id", ""}}, "Invalid argument(s): chunk_id is required"},
      {"kb_get_chunk",
       {{"document_id", "d"}, {"chunk_id", "c"}},
       "Invalid argument(s): Chunk c not found in document d"},
      {"memory_remember", {{"content", "  \n"}}, "Invalid argument(s): content is required"},
      {"memory_search", {{"query", " "}}, "Invalid argument(s): query is required"},
      {"memory_search", Json::object(), "Invalid argument(s): query is required"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.tool, c.args), c.error) << c.tool << " " << c.args.dump();

  // A value of the wrong type fails too.
  for (const auto& [name, args] :
       std::vector<std::pair<const char*, Json>>{{"kb_search", {{"kb_id", 5}, {"query", "x"}}},
                                                 {"kb_search", {{"kb_id", "k"}, {"query", "x"}, {"top_k", "three"}}},
                                                 {"memory_remember", {{"content", "x"}, {"importance", "high"}}},
                                                 {"memory_remember", {{"content", "x"}, {"tags", {"a", 1}}}},
                                                 {"memory_search", {{"query", 3}}}})
    EXPECT_TRUE(failure(name, args).startsWith("Type error: ")) << name << " " << args.dump();
  // A remember call with a wrongly typed importance or tag must fail before it stores its content.
  EXPECT_TRUE(MemoryManager::instance().getCurrentFacts().isEmpty());
}

TEST_F(OwnToolsTest, KnowledgeBaseChunksAreAddedListedReadAndFoundByWords) {
  const KnowledgeBase base = RAGManager::createKnowledgeBase("Garden", "Plants and soil", "eco", "#00aa00");

  // kb_add_chunk does not throw for these inputs as the tools above do. It returns an answer with
  // success false and an error text.
  struct Refusal {
    Json args;
    const char* error;
  };
  for (const Refusal& r :
       {Refusal{{{"content", "x"}}, "Missing kb_id."}, Refusal{{{"kb_id", ""}, {"content", "x"}}, "Missing kb_id."},
        Refusal{{{"kb_id", base.id.toStdString()}, {"content", " \t"}}, "Content is empty."},
        Refusal{{{"kb_id", "nope"}, {"content", "x"}}, "Exception: Knowledge base \"nope\" not found."}})
    EXPECT_EQ(run("kb_add_chunk", r.args).dump(), Json({{"success", false}, {"error", r.error}}).dump())
        << r.args.dump();

  // Search contents are capped at 600: the one of exactly 600 stays whole.
  const QString exact = QStringLiteral("compost ") + QString(592, u'a');
  // "compost " has 8 characters, so 592 more make exactly 600 and 593 make 601, one over the cap.
  const QString longer = QStringLiteral("compost ") + QString(593, u'b');
  ASSERT_EQ(exact.size(), 600);
  QStringList ids;
  for (const QString& content : {exact, longer}) {
    const Json added = run("kb_add_chunk", {{"kb_id", base.id.toStdString()}, {"content", content.toStdString()}});
    ASSERT_EQ(added["success"], true) << added.dump();
    EXPECT_EQ(added["kb_id"], base.id.toStdString());
    // The ids follow the order of the loop, so ids[1] belongs to the longer text.
    ids << QString::fromStdString(added["chunk_id"].get<std::string>());
  }
  // Only the text tags are kept.
  const Json tagged =
      run("kb_add_chunk", {{"kb_id", base.id.toStdString()}, {"content", "Tomatoes like sun."}, {"tags", {"soil", 3}}});

  const Json list = run("kb_list", Json::object());
  ASSERT_EQ(list["knowledge_bases"].size(), 1u);
  const Json& entry = list["knowledge_bases"][0];
  // document_count is copied from the answer itself, so its place among the keys is checked but
  // not its value.
  EXPECT_EQ(entry.dump(), Json({{"id", base.id.toStdString()},
                                {"name", "Garden"},
                                {"description", "Plants and soil"},
                                {"document_count", entry["document_count"]}})
                              .dump());

  const Json found = run("kb_search", {{"kb_id", base.id.toStdString()}, {"query", "compost"}});
  EXPECT_EQ(found["query"], "compost");
  // Three chunks were added, but the one about tomatoes does not contain the query word.
  ASSERT_EQ(found["results"].size(), 2u) << found.dump();
  QStringList contents;
  for (const Json& hit : found["results"]) {
    // The lambda collects the keys in their stored order, so an extra, missing or moved key fails
    // the comparison.
    EXPECT_EQ(std::vector<std::string>({"chunk_id", "document_id", "score", "content"}), [&] {
      std::vector<std::string> keys;
      for (auto it = hit.begin(); it != hit.end(); ++it) keys.push_back(it.key());
      return keys;
    }());
    contents << QString::fromStdString(hit["content"].get<std::string>());
  }
  // The order of the two hits is left open, so the texts are looked up by membership.
  EXPECT_TRUE(contents.contains(exact));
  // A capped text is the first 600 characters plus one ellipsis character, 601 in all.
  EXPECT_TRUE(contents.contains(longer.left(600) + QChar(0x2026)));

  // The whole chunk, uncapped, by its document and id.
  const QString documentId = QString::fromStdString(found["results"][0]["document_id"].get<std::string>());
  // The document id comes from the first hit, whichever chunk that is, and also serves for ids[1]
  // and the tagged chunk. This works because the chunks added here share one document.
  const Json chunk =
      run("kb_get_chunk", {{"document_id", documentId.toStdString()}, {"chunk_id", ids[1].toStdString()}});
  EXPECT_EQ(chunk["chunk_id"], ids[1].toStdString());
  EXPECT_EQ(chunk["document_id"], documentId.toStdString());
  EXPECT_EQ(chunk["content"], longer.toStdString());
  EXPECT_TRUE(chunk.contains("chunk_index"));
  EXPECT_TRUE(chunk["metadata"].is_object());
  // The text tag is stored as a prefix of the content, and the tag 3 is dropped without failing
  // the call.
  EXPECT_EQ(
      run("kb_get_chunk", {{"document_id", documentId.toStdString()}, {"chunk_id", tagged["chunk_id"]}})["content"],
      "[soil] Tomatoes like sun.");
}

// A larger count is passed on as asked; zero or less asks for one result, never for all.
TEST_F(OwnToolsTest, SearchCountIsPassedOnAboveOne) {
  const KnowledgeBase base = RAGManager::createKnowledgeBase("Notes", "", "eco", "#00aa00");
  // Seven matching chunks are more than the default count and more than 6, so a limit shows in the
  // number of results.
  for (int i = 0; i < 7; ++i)
    run("kb_add_chunk",
        {{"kb_id", base.id.toStdString()}, {"content", QString("Mulch batch %1").arg(i).toStdString()}});
  // update lays the extra keys over the base arguments, so an empty object leaves top_k out and
  // tests the default.
  const auto count = [&](const Json& extra) {
    Json args{{"kb_id", base.id.toStdString()}, {"query", "mulch"}};
    args.update(extra);
    return run("kb_search", args)["results"].size();
  };
  EXPECT_EQ(count(Json::object()), 3u);
  EXPECT_EQ(count({{"top_k", 50}}), 7u);
  // Fractions are cut off, not rounded: 6.9 asks for 6.
  EXPECT_EQ(count({{"top_k", 6.9}}), 6u);
  EXPECT_EQ(count({{"top_k", 0}}), 1u);
  EXPECT_EQ(count({{"top_k", -1}}), 1u);
  // This number is far outside the integer range. It has to be held at the lower edge before it is
  // raised to 1, since converting such a double directly is undefined in C++.
  EXPECT_EQ(count({{"top_k", -1e300}}), 1u);
}

TEST(ToolArgsNumbers, OutOfRangeNumbersAreHeldAtTheEdges) {
  constexpr qint64 kMax = std::numeric_limits<qint64>::max();
  constexpr qint64 kMin = std::numeric_limits<qint64>::min();
  // The first number is 2^64 - 1, which parses as unsigned and would turn into -1 in a plain cast.
  // The last is the largest qint64 itself and must come through unchanged.
  const struct {
    const char* json;
    qint64 expected;
  } cases[] = {
      {R"({"n": 18446744073709551615})", kMax},
      {R"({"n": 1e300})", kMax},
      {R"({"n": -1e300})", kMin},
      {R"({"n": 6.9})", 6},
      {R"({"n": -3})", -3},
      {R"({"n": 9223372036854775807})", kMax},
  };
  for (const auto& c : cases) {
    const auto args = ToolArgs::parse(c.json);
    EXPECT_EQ(tool_args::optionalInt(args, "n"), c.expected) << c.json;
  }
}

TEST_F(OwnToolsTest, FactsAreRememberedOnceListedAndRecalled) {
  // The content is stored trimmed, and the importance 7 is held at the top of its range, 1.0.
  const Json first = run("memory_remember", {{"content", " Likes tea "}, {"tags", {"drinks"}}, {"importance", 7}});
  // Differs from the first fact only in case and outer spaces, so it counts as the same one and
  // returns the same answer, id included.
  const Json again = run("memory_remember", {{"content", "likes TEA"}});
  ASSERT_EQ(first["ok"], true);
  EXPECT_EQ(first.dump(), again.dump());
  EXPECT_EQ(first.begin().key(), "ok");
  run("memory_remember", {{"content", "Works night shifts at the harbour"}});

  const Json list = run("memory_list", Json::object());
  // Three calls left two facts. The repeat, sent without tags or importance, did not overwrite
  // those of the first.
  ASSERT_EQ(list["facts"].size(), 2u);
  EXPECT_EQ(list["facts"][0].dump(),
            Json({{"id", first["id"]}, {"content", "Likes tea"}, {"tags", {"drinks"}}, {"importance", 1.0}}).dump());
  // The second fact was sent with content only, so these are the defaults.
  EXPECT_EQ(list["facts"][1]["importance"], 0.5);
  EXPECT_EQ(list["facts"][1]["tags"], Json::array());

  // Recall ignores the memory switch.
  MemoryManager::instance().softDelete(QString::fromStdString(list["facts"][1]["id"].get<std::string>()));
  const Json hit = run("memory_search", {{"query", " tea? "}});
  // The query comes back exactly as sent, although matching ignores its spaces and question mark.
  EXPECT_EQ(hit["query"], " tea? ");
  const QString block = QString::fromStdString(hit["result"].get<std::string>());
  EXPECT_TRUE(block.contains("Likes tea")) << block.toStdString();
  EXPECT_FALSE(block.contains("harbour"));
  // A softly deleted fact is gone from recall and, below, from the list as well.
  EXPECT_EQ(run("memory_search", {{"query", "harbour"}})["result"], "No matching memories.");
  EXPECT_EQ(run("memory_list", Json::object())["facts"].size(), 1u);
}

}  // namespace
}  // namespace corvelle::test
