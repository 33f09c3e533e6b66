// The tool families wired at start-up, run by name through the real agent tool registry on a
// temporary home: knowledge bases, memory, voice notes and the wiki (whose store follows the workspace
// folder, and whose ingest reads only what the folder scope allows).

#include "agents/agent_task.h"
#include "agents/tools/agent_tool_registry.h"
#include "agents/tools/orvik_workspace.h"
#include "common/await_result.h"
#include "knowledge/rag_manager.h"
#include "memory/memory_manager.h"
#include "notes/note_store.h"
#include "platform/app_paths.h"
#include "startup/agent_tools_wiring.h"
#include "tools/tool_prefs.h"
#include "wiki/wiki_tools.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace corvelle::test {
namespace {

using namespace corvelle::app;
using Json = nlohmann::ordered_json;

// Calls the wired tools by name through the agent registry, so wiring, arguments and the
// registry's own checks are tested together. SetUp clears the static state, makes one folder
// inside the task's scope and one outside, and wires the families. registry() builds a gate for
// one task, call() runs a tool and returns success and text, and output() also expects success and
// parses the text. Data is sometimes placed directly through a manager or store, to show that the
// tools read the same place.
class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AgentToolPrefs::resetForTesting();
    AgentToolRegistry::resetFamiliesForTesting();
    OrvikWorkspace::resetForTesting();
    WikiTools::resetForTesting();
    MemoryManager::resetForTesting();
    QDir(home.path()).mkpath("root");
    QDir(home.path()).mkpath("outside");
    // canonicalPath() resolves links and gives an empty text for a folder that does not exist, so
    // both folders are made first. The ingest test compares full paths and needs this form.
    root = QDir(home.file("root")).canonicalPath();
    outside = QDir(home.file("outside")).canonicalPath();
    // Comes last, because resetting the families after it would remove what it registers.
    wireAgentTools();
  }
  void TearDown() override {
    AgentToolPrefs::resetForTesting();
    AgentToolRegistry::resetFamiliesForTesting();
    OrvikWorkspace::resetForTesting();
    WikiTools::resetForTesting();
    MemoryManager::resetForTesting();
  }

  // The title stands for the user's request and matters to the tools: the default is an
  // instruction, so wiki writes go through, while a question can have them refused.
  AgentToolRegistry registry(const QString& title = QStringLiteral("Tidy my notes")) const {
    const QStringList tools{"kb_list",    "kb_search", "kb_add_chunk", "memory_list", "memory_remember",
                            "notes_list", "wiki_list", "wiki_write",   "wiki_read",   "wiki_ingest"};
    // Only "root" is in the scope; "outside" is left out on purpose for the ingest test.
    AgentTask task = AgentTask::adHoc("task-1", title, Goal{}, std::nullopt, FsScope({root}).toJson(), tools, "tiny");
    // Each approval request is denied, so a call that succeeds here did so without needing
    // approval.
    return AgentToolRegistry([](ToolCall, QString) -> QCoro::Task<ApprovalOutcome> { co_return ApprovalOutcome::deny; },
                             task);
  }

  // The observation of one call: whether it succeeded and its text (output or error).
  static std::pair<bool, QString> call(AgentToolRegistry& gate, const QString& tool, const Json& args) {
    const QList<AgentStep> steps = resultOf(gate.execute(ToolCall{"c1", tool, args}, 0));
    // Relies on execute() ending its steps with an observation; the pointer is used without
    // another case.
    const ObservationStep& seen = *steps.last().as<ObservationStep>();
    return {seen.success, seen.success ? seen.result.result : seen.result.error.value_or(QString())};
  }
  static Json output(AgentToolRegistry& gate, const QString& tool, const Json& args) {
    const auto [ok, text] = call(gate, tool, args);
    EXPECT_TRUE(ok) << tool.toStdString() << ": " << text.toStdString();
    // EXPECT does not stop the test, and an error text is not JSON, so a failed call gives a null
    // value instead of a parse error that would hide the message.
    return ok ? Json::parse(text.toStdString()) : Json();
  }

  static void write(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    // ASSERT needs a function returning void and leaves only this helper, not the test that called
    // it. The file is closed, and its bytes written out, when f goes out of scope.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }

  TempHome home;
  QString root;
  QString outside;
};

TEST_F(RegistrationTest, EachFamilyRunsByName) {
  const KnowledgeBase base = RAGManager::createKnowledgeBase("Garden", "", "eco", "#00aa00");
  // Stored through the manager and not by kb_add_chunk, so the search is tested by itself. The
  // lower-case query below still finds "Compost".
  RAGManager::addCapturedChunk("Compost needs air and water.", base.id, {});
  AgentToolRegistry gate = registry();

  const Json found = output(gate, "kb_search", {{"kb_id", base.id.toStdString()}, {"query", "compost"}});
  ASSERT_EQ(found["results"].size(), 1u);
  EXPECT_EQ(found["results"][0]["content"], "Compost needs air and water.");

  output(gate, "memory_remember", {{"content", "Prefers metric units"}});
  // Finds the fact through a second tool, so both work on the same memory.
  EXPECT_EQ(output(gate, "memory_list", Json::object())["facts"][0]["content"], "Prefers metric units");

  Note note;
  note.id = "note_1";
  note.title = "Seed order";
  note.createdAt = NoteTime::local(QDateTime::currentDateTime());
  NoteStore::documents().write(note);
  EXPECT_EQ(output(gate, "notes_list", Json::object())["notes"][0]["title"], "Seed order");

  // The wiki store is the workspace's, made on the first wiki call.
  output(gate, "wiki_write", {{"wiki", "Garden"}, {"title", "Compost"}, {"content", "Turn it weekly."}});
  // The wiki is listed as "garden" though it was written as "Garden", while the page title keeps
  // its capital.
  const Json wikis = output(gate, "wiki_list", Json::object());
  EXPECT_EQ(wikis.dump(), R"({"count":1,"wikis":[{"wiki":"garden","pages":1,"titles":["Compost"],"orphanLinks":0}]})");
  // The page's file name is in lower case as well: "Compost" becomes compost.md.
  EXPECT_TRUE(QFileInfo::exists(platform::AppPaths::documentsDir() + "/orvik_workspace/wikis/garden/compost.md"));

  // kb_add_chunk reports its failures in its answer; the registry turns them into failures.
  EXPECT_EQ(call(gate, "kb_add_chunk", {{"kb_id", "nope"}, {"content", "x"}}),
            std::make_pair(false, QString("Exception: Knowledge base \"nope\" not found.")));
}

TEST_F(RegistrationTest, AQuestionDoesNotOverwriteAnExistingWikiPage) {
  AgentToolRegistry writer = registry();
  output(writer, "wiki_write", {{"wiki", "Garden"}, {"title", "Compost"}, {"content", "Turn it weekly."}});
  // A second gate over the same wiki; only the title differs, so the refusal comes from the
  // question and not from the arguments.
  AgentToolRegistry asker = registry("What does my garden wiki say about compost?");
  const auto [ok, text] = call(asker, "wiki_write", {{"wiki", "Garden"}, {"title", "Compost"}, {"content", "x"}});
  EXPECT_FALSE(ok);
  EXPECT_TRUE(text.startsWith("The request asks a question, so nothing should be written")) << text.toStdString();
}

TEST_F(RegistrationTest, IngestReadsSlicesOfFilesInsideTheScopeOnly) {
  // Twenty characters, each different, so a slice shows exactly where it was taken.
  write(root + "/field notes.txt", "0123456789abcdefghij");
  write(outside + "/secret.txt", "do not read");
  AgentToolRegistry gate = registry();

  const Json slice = output(gate, "wiki_ingest",
                            {{"path", (root + "/field notes.txt").toStdString()}, {"maxChars", 6}, {"offset", 8}});
  // Offset 8 with 6 characters covers positions 8 to 13, "89abcd"; 14 is less than 20, so there is
  // more.
  EXPECT_EQ(slice.dump(), Json({{"path", (root + "/field notes.txt").toStdString()},
                                {"format", "text"},
                                {"totalChars", 20},
                                {"offset", 8},
                                {"returnedChars", 6},
                                {"hasMore", true},
                                {"text", "89abcd"}})
                              .dump());
  const Json past = output(gate, "wiki_ingest", {{"path", (root + "/field notes.txt").toStdString()}, {"offset", 500}});
  // An offset past the end is pulled back to the length, 20, and gives an empty slice rather than
  // an error.
  EXPECT_EQ(past["offset"], 20);
  EXPECT_EQ(past["returnedChars"], 0);
  EXPECT_EQ(past["hasMore"], false);

  const auto [ok, text] = call(gate, "wiki_ingest", {{"path", (outside + "/secret.txt").toStdString()}});
  EXPECT_FALSE(ok);
  EXPECT_TRUE(text.startsWith("Out of scope: ")) << text.toStdString();
  // The refusal must not carry any of the file's text either.
  EXPECT_FALSE(text.contains("do not read"));

  // A link inside the folder that leads out of it is no way around the scope.
  ASSERT_TRUE(QFile::link(outside + "/secret.txt", root + "/shortcut.txt"));
  // The link's own path begins with the allowed folder, so comparing path beginnings would let it
  // pass; the target has to be resolved before the check.
  const auto [linkOk, linkText] = call(gate, "wiki_ingest", {{"path", (root + "/shortcut.txt").toStdString()}});
  EXPECT_FALSE(linkOk);
  EXPECT_FALSE(linkText.contains("do not read"));
}

}  // namespace
}  // namespace corvelle::test
