// The task detail screen: sources, phases and drafts from steps; the hand-off of a result into
// the real chat store; and the screen following the real runtime over the scripted driver.

#include "agent_core_support.h"
#include "agents/agent_chat_handoff.h"
#include "agents/agent_runtime.h"
#include "agents/task_detail_model.h"
#include "agents/ui/agent_step_card.h"
#include "agents/ui/task_detail_screen.h"
#include "chat_session/session_state.h"
#include "chat_store/chat_entry.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/chat_searcher.h"
#include "chat_store/conversation_branch_manager.h"
#include "common/await_result.h"
#include "common/temp_home.h"
#include "conversation/ui/message/markdown_body.h"
#include "l10n/localization.h"
#include "platform/preferences.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace corvelle::app;
using namespace corvelle::test;
using nlohmann::ordered_json;

namespace {

// Task id, step index and call id are the same for each step built here, so results can depend on
// nothing but a step's place in the list.
AgentStep action(const QString& tool, ToolArgs args = ToolArgs::object()) {
  return AgentStep::make(QStringLiteral("t"), 0,
                         ActionStep{ToolCall{QStringLiteral("c"), tool, std::move(args)}, QStringLiteral("readOnly")});
}

// The success flag goes in twice, into the tool result and into the step around it, so that the
// two agree.
AgentStep observation(const QString& tool, const QString& result, bool success = true) {
  ToolResult r{tool, ToolArgs::object(), result, success, std::nullopt, QDateTime::currentDateTime()};
  return AgentStep::make(QStringLiteral("t"), 0, ObservationStep{r, success});
}

// Label and address are joined as "label <url>", so one list comparison checks both along with the
// order. A source without an address, such as a knowledge base, gives its label alone.
QStringList labels(const QList<AgentSource>& sources) {
  QStringList out;
  for (const auto& s : sources)
    out << s.label + (s.url ? QStringLiteral(" <") + *s.url + QStringLiteral(">") : QString());
  return out;
}

}  // namespace

TEST(TaskDetailModel, SourcesFromSteps) {
  struct Case {
    const char* name;
    QList<AgentStep> steps;
    QStringList want;
  };
  // A fetched address counts when it is a string: 42 and a missing url give no source. A numeric
  // document_id is accepted and printed, so 7 becomes "Knowledge base: 7". In search text the ")"
  // and "]" are left off the address, and the label shows the host in lower case while the address
  // keeps its capitals. Notes with an id are told apart by it, so "Trip 2" with id n1 counts as a
  // repeat of "Trip". An entry with an empty title and the bare 5 are passed over.
  const QList<Case> cases = {
      {"urls trimmed and seen once, labelled by host",
       {action("http_get", {{"url", " https://example.org/a "}}),
        action("read_url", {{"url", "https://example.org/a"}}), action("http_get", {{"url", 42}}),
        action("http_get", ToolArgs::object())},
       {"example.org <https://example.org/a>"}},
      {"knowledge bases: kb_id, else document_id, else the fallback",
       {action("kb_search", {{"kb_id", "notes"}}), action("kb_get_chunk", {{"document_id", 7}}),
        action("kb_search", ToolArgs::object()), action("kb_search", {{"kb_id", "notes"}})},
       {"Knowledge base: notes", "Knowledge base: 7", "Knowledge base: knowledge base"}},
      {"web search: brackets end a url, capitals match, repeats and failures add nothing",
       {observation("web_search", "see (https://a.test/x) and [HTTPS://B.test/y] and https://a.test/x"),
        observation("web_search", "https://c.test/", false)},
       {"a.test <https://a.test/x>", "b.test <HTTPS://B.test/y>"}},
      {"notes: one object keyed by title, a results list keyed by id, bad json skipped",
       {observation("note_get", R"({"title":"Groceries"})"), observation("notes_search", R"({"title":"Groceries"})"),
        observation("notes_search", R"({"results":[{"title":"Trip","note_id":"n1"},{"title":""},5]})"),
        observation("notes_search", "not json"),
        observation("notes_search", R"({"results":[{"title":"Trip 2","note_id":"n1"}]})")},
       {"Voice note: Groceries", "Voice note: Trip"}},
      {"an unparsable url keeps its text as the label",
       {action("http_get", {{"url", "http://"}})},
       {"http:// <http://>"}},
  };
  for (const auto& c : cases) EXPECT_EQ(labels(agentSourcesFromSteps(c.steps)), c.want) << c.name;
}

TEST(TaskDetailModel, PhaseForTool) {
  // The kb_ names match by prefix, which "kb_anything" shows. A name that fits no group, the empty
  // one included, gets the general text, so the screen has something to show for a new tool.
  const QList<std::pair<QString, QString>> cases = {
      {"kb_search", "Searching your knowledge base"},
      {"kb_anything", "Searching your knowledge base"},
      {"web_search", "Searching the web"},
      {"wikipedia_search", "Searching the web"},
      {"read_url", "Reading the web"},
      {"http_get", "Reading the web"},
      {"http_post", "Reading the web"},
      {"clipboard_write", "Saving the result"},
      {"write_file", "Saving the result"},
      {"create_file", "Saving the result"},
      {"calculator", "Working…"},
      {"", "Working…"},
  };
  for (const auto& [tool, phase] : cases) EXPECT_EQ(activityPhaseForTool(tool), phase) << tool.toStdString();
  // A reference with a provider in front is shortened to the model's name, and a bare name comes
  // back unchanged.
  EXPECT_EQ(shortModelRef("cloud:openai/gpt-4o"), "gpt-4o");
  EXPECT_EQ(shortModelRef("llama-3.2-1b"), "llama-3.2-1b");
}

TEST(TaskDetailModel, ThreeDrafts) {
  struct Case {
    QString text;
    bool looks;
    std::array<QString, 3> drafts;
  };
  const QList<Case> cases = {
      {"**Terse:** Yes.\n**Friendly:** Sure thing!\n**Formal:** Certainly.",
       true,
       {"Yes.", "Sure thing!", "Certainly."}},
      {"Terse: ok\nFriendly: hi there\nFormal: dear sir", true, {"ok", "hi there", "dear sir"}},
      {"terse ok friendly hey formal regards", true, {"ok", "hey", "regards"}},
      {"Formal: a\nFriendly: b\nTerse: c", false, {"c", "b", "a"}},
      {"Terse: fine\nFriendly: I can be formal too\nFormal: x", true, {"fine", "I can be", "x"}},
      {"Terse: one\nTerse: two", false, {"two", "", ""}},
      {"no labels at all", false, {"", "", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looksLikeThreeDrafts(c.text), c.looks) << c.text.toStdString();
    EXPECT_EQ(splitOnLabels(c.text), c.drafts) << c.text.toStdString();
  }
}

TEST(TaskDetailModel, DigestKeepsTheRunningFigures) {
  StepDigest digest;
  // No tool is active before the first action.
  EXPECT_EQ(digest.activeToolName(TaskStatus::running), std::nullopt);
  digest.add(action("kb_search"));
  EXPECT_EQ(digest.activeToolName(TaskStatus::running), QStringLiteral("kb_search"));
  // The last step is still an unanswered action here, but a task that has ended shows no active
  // tool. The caller has to pass the current status, since the steps alone do not tell.
  EXPECT_EQ(digest.activeToolName(TaskStatus::done), std::nullopt);
  // An observation ends the activity of the action before it.
  digest.add(observation("kb_search", "{}"));
  EXPECT_EQ(digest.activeToolName(TaskStatus::running), std::nullopt);
  digest.add(action("calculator"));
  digest.add(action("kb_search"));
  digest.add(AgentStep::make("t", 0, GoalProgressStep{{CriterionStatus{0, "a", true}}}));
  digest.add(AgentStep::make("t", 0, CompleteStep{"first", {}, GoalOutcome::fullyAchieved}));
  digest.add(AgentStep::make("t", 0, CompleteStep{"last", {}, GoalOutcome::fullyAchieved}));
  // Turns count actions: kb_search, calculator and kb_search again make three. Observations,
  // progress and completion add nothing.
  EXPECT_EQ(digest.turnCount(), 3);
  // A tool used again is not listed again, and the order is that of first use.
  EXPECT_EQ(digest.toolsUsed(), (QStringList{"kb_search", "calculator"}));
  EXPECT_EQ(digest.latestStatuses().size(), 1);
  // A later completion replaces an earlier one, which matters for a task that ran more than once.
  EXPECT_EQ(digest.lastComplete()->summary, "last");
}

namespace {

// The chat store is a single shared object, so it is reset on both sides of a test. Otherwise the
// entries of one test would shift the counts and positions the next one checks. TearDown runs
// before the members are destroyed, so the temporary home still exists during the last reset.
class Handoff : public ::testing::Test {
 protected:
  TempHome home;
  void SetUp() override { ChatListStore::resetForTesting(); }
  void TearDown() override { ChatListStore::resetForTesting(); }
  // Index 0 is the head of the list. The decoded value is used without a check, so this may be
  // called just for entries that hold a JSON object; the broken entry below is compared as raw
  // text instead.
  static ordered_json entry(int index) { return *decodeJsonObject(ChatListStore::instance().entryAt(index)); }
};

}  // namespace

TEST_F(Handoff, NewChatAtTheHeadThroughTheStore) {
  auto& store = ChatListStore::instance();
  // With one older chat in the store, the count of 2 and the look at index 0 prove that the new
  // chat was added and went to the head.
  ASSERT_TRUE(store.insertAtHead(R"({"title":"Old","uuid":"old-1","messages":"[]"})"));
  auto& prefs = corvelle::platform::Preferences::instance();
  prefs.setString("system", "Be brief.");

  const QString request40(40, QLatin1Char('a'));
  const QString fortyOne = QStringLiteral("Summarise the quarterly numbers for me now");  // 42 characters
  // No chat id is given, so a new chat is made. The request serves as its title and as its user
  // message.
  const QString id = AgentChatHandoff::sendToChat("The total is **42**.", std::nullopt, fortyOne,
                                                  QStringLiteral("cloud:openai/gpt-4o"));
  ASSERT_EQ(store.count(), 2);
  ordered_json chat = entry(0);
  EXPECT_EQ(fromStd(chat["uuid"].get<std::string>()), id);
  // A title has at most 40 characters: 42 is too long, so 37 are kept and three dots bring it back
  // to 40.
  EXPECT_EQ(fromStd(chat["title"].get<std::string>()), fortyOne.left(37) + "...");
  // The model as the picker stores it, not the agent reference.
  EXPECT_EQ(chat["model"], "gpt-4o");
  // The order of the keys is checked as well as their presence. This works because ordered_json
  // keeps keys as they were written, where the plain json type would sort them.
  QStringList keys;
  for (auto it = chat.begin(); it != chat.end(); ++it) keys << fromStd(it.key());
  EXPECT_EQ(keys, (QStringList{"title", "uuid", "model", "messages", "pinned", "archived", "createdAt", "updatedAt"}));
  // The messages are JSON text held in a string inside the JSON of the chat, so they need a second
  // decoding, which storedMessages does.
  ASSERT_TRUE(chat["messages"].is_string());
  const ordered_json messages = storedMessages(chat);
  // The system message comes from the preference, the user message from the request and the
  // assistant message from the result.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], (ordered_json{{"role", "system"}, {"content", "Be brief."}}));
  EXPECT_EQ(messages[1]["role"], "user");
  EXPECT_EQ(messages[2]["content"], "The total is **42**.");
  EXPECT_FALSE(messages[1]["id"].get<std::string>().empty());
  // The two messages are told apart by id, so the same id on both would make them one to anything
  // that looks them up.
  EXPECT_NE(messages[1]["id"], messages[2]["id"]);
  // The search index holds the exchange.
  const auto hits = ChatSearcher::searchNow("quarterly");
  // This has to stop the test when nothing was found, since first() must not be called on an empty
  // list.
  ASSERT_FALSE(hits.isEmpty());
  EXPECT_EQ(hits.first().uuid, id);

  // Without a model: the `model` preference, else nothing; 40 characters stay whole.
  prefs.setString("model", "llama-3.2-1b");
  // The request is exactly 40 characters, the longest title that is not shortened.
  AgentChatHandoff::sendToChat("a", std::nullopt, request40);
  EXPECT_EQ(entry(0)["model"], "llama-3.2-1b");
  EXPECT_EQ(fromStd(entry(0)["title"].get<std::string>()), request40);
  prefs.remove("model");
  prefs.remove("system");
  AgentChatHandoff::sendToChat("b", std::nullopt, "x");
  // With both preferences gone the model is stored as an empty string, not left out, and the
  // system message falls back to a fixed sentence.
  EXPECT_EQ(entry(0)["model"], "");
  EXPECT_EQ(storedMessages(entry(0))[0]["content"], "You are a helpful assistant");
}

TEST_F(Handoff, ExistingChatGainsTheReplyInPlaceAndUnreadableEntriesArePassedOver) {
  auto& store = ChatListStore::instance();
  // The chat carries a pinned flag and an unknown key, "extra", so that the comparison below can
  // show that keys the hand-off does not know survive.
  ASSERT_TRUE(store.insertAtHead(
      R"({"title":"Trip","uuid":"chat-2","model":"m","messages":"[{\"role\":\"user\",\"content\":\"plan\",\"id\":\"u1\"}]","pinned":true,"archived":false,"createdAt":"2026-01-01T10:00:00.000","extra":1})"));
  // Its text contains the uuid that is looked for, and it will lie in front of the real chat. A
  // search that matched raw text, or gave up at the first entry it cannot read, would fail here.
  ASSERT_TRUE(store.insertAtHead(R"({"title":"Broken","uuid":"chat-2")"));  // not JSON: no uuid for the store
  ASSERT_TRUE(store.insertAtHead(R"({"title":"Head","uuid":"chat-1","messages":"[]"})"));
  // Three inserts at the head leave chat-1 at 0, the broken entry at 1 and chat-2 at 2.
  const ordered_json before = entry(2);

  // The returned id is that of the chat that took the reply. The request is not added to an
  // existing chat, so one message becomes two and not three.
  EXPECT_EQ(AgentChatHandoff::sendToChat("Here is the plan.", QStringLiteral("chat-2"), "ignored"), "chat-2");
  ASSERT_EQ(store.count(), 3);
  EXPECT_EQ(store.entryAt(1), R"({"title":"Broken","uuid":"chat-2")");
  ordered_json after = entry(2);
  const ordered_json messages = storedMessages(after);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["id"], "u1");
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_EQ(messages[1]["content"], "Here is the plan.");
  EXPECT_TRUE(messages[1].contains("id"));
  // Putting the old messages back leaves them out of the comparison. Two ordered_json objects are
  // equal when their keys also stand in the same order, so this covers order and values, and it
  // shows that no updatedAt was added to a chat that had none.
  after["messages"] = before["messages"];
  EXPECT_EQ(after, before);  // every other key as it was, in its place

  // The open chat with a reply streaming would be saved over the added message: a new chat.
  session().currentChatUuid = QStringLiteral("chat-2");
  // The new chat depends on both conditions together: chat-2 is the open one and its reply is not
  // idle.
  session().replyIdle = false;
  const QString aside = AgentChatHandoff::sendToChat("later", QStringLiteral("chat-2"), "q");
  // The session is shared state, so it is put back before the checks; the rest of this test needs
  // it idle.
  session().replyIdle = true;
  session().currentChatUuid.reset();
  EXPECT_NE(aside, "chat-2");
  // The new chat at the head has moved chat-2 down, so it is found by uuid. It still has the two
  // messages from before.
  EXPECT_EQ(storedMessages(entry(store.firstIndexOf("chat-2"))).size(), 2u);
  EXPECT_EQ(store.count(), 4);

  // A chat whose messages cannot be read is not written over: the reply opens a new chat.
  ASSERT_TRUE(store.insertAtHead(R"({"title":"Odd","uuid":"chat-3","messages":"{oops"})"));
  const QString fresh = AgentChatHandoff::sendToChat("r", QStringLiteral("chat-3"), "q");
  EXPECT_NE(fresh, "chat-3");
  // The new chat took index 0 and pushed this one to 1, with its unreadable text unchanged.
  EXPECT_EQ(entry(1)["messages"], "{oops");
}

TEST_F(Handoff, UnsavedBranchKeepsItsRecordedMessages) {
  // The branch records are shared state like the chat store, and the fixture does not reset them,
  // so this test does so at its start and at its end.
  ConversationBranchManager::resetForTesting();
  auto& store = ChatListStore::instance();
  ASSERT_TRUE(store.insertAtHead(R"({"title":"Parent","uuid":"parent","messages":"[]"})"));
  // The recorded messages are an array here, not the string form used in the store, and createdAt
  // may be null.
  const ordered_json recorded =
      ordered_json::array({{{"id", "m1"}, {"role", "user"}, {"content", "hi"}, {"createdAt", nullptr}}});
  const auto branch = ConversationBranchManager::createBranch("parent", "m1", "Branch", recorded);
  // This stops the test before the value is used, since creating a branch may give none.
  ASSERT_TRUE(branch);
  EXPECT_EQ(AgentChatHandoff::sendToChat("reply", *branch, "ignored"), *branch);
  const ordered_json messages = storedMessages(entry(store.firstIndexOf(*branch)));
  // The recorded "hi" comes first and the reply after it. Had the hand-off treated the branch as a
  // deleted chat, it would have returned a new id with three messages.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["content"], "hi");
  EXPECT_EQ(messages[1]["content"], "reply");
  ConversationBranchManager::resetForTesting();
}

TEST_F(Handoff, DeletedChatGivesANewChat) {
  auto& store = ChatListStore::instance();
  ASSERT_TRUE(store.insertAtHead(R"({"title":"Other","uuid":"other","messages":"[]"})"));
  // No entry has the uuid "gone", so the id is not reused and the request, which an existing chat
  // would ignore, opens the new chat.
  const QString id = AgentChatHandoff::sendToChat("done", QStringLiteral("gone"), "request");
  EXPECT_NE(id, "gone");
  ASSERT_EQ(store.count(), 2);
  EXPECT_EQ(fromStd(entry(0)["uuid"].get<std::string>()), id);
  // System message, request and reply, as in a chat made without any id.
  EXPECT_EQ(storedMessages(entry(0)).size(), 3u);
}

namespace {

// These tests use the one shared runtime with a scripted driver in place of a model. A test fills
// the script, launches a task or writes one straight to the persistence, opens a screen on it and
// waits until the expected number of steps has arrived. It then flushes the screen before it looks
// at the widgets.
class LiveDetail : public ::testing::Test {
 protected:
  TempHome home;
  // The driver factory reads this when a run starts, so it has to be set before launch or resume.
  // A test can replace it between two runs of the same task.
  QList<ScriptLine> script;
  QSet<QString> asking;

  void SetUp() override {
    ChatListStore::resetForTesting();
    auto& runtime = AgentRuntime::instance();
    // Approvals are answered at once with a single permission, so no run waits for a person, and
    // the second callback returns an empty string.
    runtime.configure([](QString, int) -> QCoro::Task<ApprovalOutcome> { co_return ApprovalOutcome::allowOnce; },
                      [](QString, nlohmann::ordered_json, std::optional<QString>,
                         std::shared_ptr<ToolCancelToken>) -> QCoro::Task<QString> { co_return QString(); });
    // The factories hold a pointer to this fixture while the runtime outlives it. SetUp installs
    // new ones before each test, so nothing may be launched ahead of it.
    runtime.setDriverFactory(
        [this](AgentDriverContext context) { return std::make_unique<ScriptedDriver>(script, std::move(context)); });
    runtime.setToolGateFactory([this](const AgentTask& task, AgentApprovalRequest request, std::optional<int>) {
      return std::make_unique<SmallToolGate>(task, std::move(request), asking);
    });
    // The rendering hooks are shared by the cards of the whole program. Clearing them drops
    // functions set by an earlier test, which may refer to that test's local variables.
    stepCardRendering() = {};
  }
  void TearDown() override { ChatListStore::resetForTesting(); }

  // The run may still be going on when this returns, so a caller has to wait for steps or for the
  // end. The model is fixed, and the screen is expected to show it as "gpt-4o".
  AgentTask launch(const QString& request, std::optional<QString> chatId = std::nullopt) {
    AgentAdHocOptions options;
    options.chatId = chatId;
    return resultOf(AgentRuntime::instance().launchAdHoc(Goal{request, {}, {}, {}}, "cloud:openai/gpt-4o", request,
                                                         emptyScopeJson(), {"calculator"}, std::move(options)));
  }
  // Both halves are needed: the runtime has let go of the run, and the stored status has left
  // running. Waiting for one alone could let a test go on between the two. The id must belong to a
  // stored task.
  static bool ended(const QString& id) {
    return !AgentRuntime::instance().isActive(id) &&
           AgentRuntime::instance().loadTask(id)->status != TaskStatus::running;
  }
  // Finds a widget by its object name at any depth and gives null when there is none, so a renamed
  // widget shows up here as a null pointer.
  template <typename W>
  static W* child(QWidget* screen, const char* name) {
    return screen->findChild<W*>(QString::fromLatin1(name));
  }
  static QStringList cardTypes(QWidget* screen) {
    QStringList out;
    // Just the direct children are taken, since the widgets inside a card would otherwise be
    // listed as cards. A row without a stepType property, such as the one for compacted context,
    // is listed by its object name.
    for (QWidget* w : child<QWidget>(screen, "agentDetailSteps")->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      out << (w->property("stepType").isValid() ? w->property("stepType").toString() : w->objectName());
    return out;
  }
};

}  // namespace

TEST_F(LiveDetail, StepsArriveLiveThenTheResultGoesToAChat) {
  // The script stops at Hold until a value is added to this channel. That gives the test a fixed
  // moment, after the first thought, at which the run is surely unfinished.
  auto hold = corvelle::platform::StreamChannel<int>::create();
  // The script gives four steps: thought, action, observation and completion. The observation
  // comes from the tool call, and Hold gives none.
  script = {Think{"Let me add."}, Hold{hold}, CallTool{"calculator", ToolArgs{{"expression", "2+2"}}},
            Finish{"The answer is **4**. See [the notes](file:///etc/passwd)."}};
  auto& chats = ChatListStore::instance();
  ASSERT_TRUE(chats.insertAtHead(R"({"title":"Maths","uuid":"maths","messages":"[]"})"));
  const AgentTask task = launch("Add two and two", QStringLiteral("maths"));
  TaskDetailScreen screen(task);
  screen.resize(800, 900);
  // The screen must be shown, as isVisible() in Qt is false for any widget whose window is hidden.
  screen.show();
  ASSERT_TRUE(waitUntil([&] { return screen.receivedSteps() == 1; }));
  screen.flushForTesting();
  EXPECT_TRUE(child<QToolButton>(&screen, "agentDetailTerminate")->isVisible());
  EXPECT_FALSE(child<QToolButton>(&screen, "agentDetailResume")->isVisible());
  EXPECT_EQ(child<QLabel>(&screen, "agentDetailModel")->text(), "gpt-4o");
  EXPECT_EQ(child<QLabel>(&screen, "agentDetailStatus")->text(), "running");
  // One thought has arrived but no action, so no turn has been counted yet.
  EXPECT_EQ(child<QLabel>(&screen, "agentDetailTurns")->text(), "0 turns");
  EXPECT_FALSE(child<QWidget>(&screen, "agentDetailDone")->isVisible());

  hold->add(1);
  // The screen keeps its own copy of the task, which follows the runtime a little later, so the
  // wait covers both.
  ASSERT_TRUE(waitUntil([&] { return ended(task.id) && screen.task().status == TaskStatus::done; }));
  ASSERT_TRUE(waitUntil([&] { return screen.receivedSteps() == 4; }));
  screen.flushForTesting();
  EXPECT_EQ(cardTypes(&screen), (QStringList{"ThoughtStep", "ActionStep", "ObservationStep", "CompleteStep"}));
  EXPECT_EQ(child<QLabel>(&screen, "agentDetailTurns")->text(), "1 turns");
  EXPECT_FALSE(child<QToolButton>(&screen, "agentDetailTerminate")->isVisible());
  EXPECT_TRUE(child<QWidget>(&screen, "agentDetailDone")->isVisible());

  // Copy puts the summary on the clipboard.
  child<QPushButton>(&screen, "agentDetailCopyResult")->click();
  // The copy is the markdown source, with its stars and link, not the text as displayed.
  EXPECT_EQ(QApplication::clipboard()->text(), "The answer is **4**. See [the notes](file:///etc/passwd).");

  // Continue in chat: the chat the task came from gains the reply and is handed to the main screen.
  child<QPushButton>(&screen, "agentDetailContinueInChat")->click();
  EXPECT_EQ(AgentChatHandoff::instance().pendingOpenChatUuid(), QStringLiteral("maths"));
  const auto messages = storedMessages(*decodeJsonObject(chats.entryAt(0)));
  // The chat was empty and gains the reply alone. The request is not written into a chat that
  // already exists.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["role"], "assistant");
  // The hand-off object is shared, so the pending chat is cleared to keep it out of later tests.
  AgentChatHandoff::instance().setPendingOpenChatUuid(std::nullopt);
}

TEST_F(LiveDetail, SummaryAndSourcesGoThroughTheAppsRenderingAndLinkPolicy) {
  QList<QUrl> opened;
  QStringList sanitized;
  // Text passes through unchanged and is recorded, so the test can tell what was sent through this
  // hook and how often.
  stepCardRendering().sanitize = [&sanitized](const QString& text) {
    sanitized << text;
    return text;
  };
  stepCardRendering().markdownView = [](const QString& markdown, QWidget* parent) -> QWidget* {
    auto* body = new MarkdownBody(parent);
    body->setMarkdown(markdown);
    return body;
  };
  // The link is recorded in place of being opened, which keeps the test from starting a browser.
  stepCardRendering().openLink = [&opened](QWidget*, const QUrl& url) { opened << url; };
  AgentTask task;
  task.id = QStringLiteral("links");
  task.title = task.goal.statement = QStringLiteral("Find it");
  task.status = TaskStatus::done;
  auto& persistence = AgentRuntime::instance().persistence();
  // The task is written straight to the persistence and does not run. The steps of a finished task
  // therefore reach the screen from storage.
  persistence.saveTask(task);
  persistence.appendStep(AgentStep::make(
      task.id, 0, ActionStep{ToolCall{"c", "http_get", ToolArgs{{"url", "https://example.org/page"}}}, "readOnly"}));
  persistence.appendStep(
      AgentStep::make(task.id, 1, CompleteStep{"[x](file:///etc/passwd)", {}, GoalOutcome::fullyAchieved}));
  // Writes out what is pending before a screen is opened on the task, as the wait below counts on
  // both steps being found.
  persistence.flush();
  TaskDetailScreen screen(task);
  ASSERT_TRUE(waitUntil([&] { return screen.receivedSteps() == 2; }));
  screen.flushForTesting();
  // The hook ran exactly once, with the summary. The action step did not go through it.
  EXPECT_EQ(sanitized, QStringList{"[x](file:///etc/passwd)"});
  EXPECT_NE(screen.findChild<QWidget*>("agentStepMarkdown"), nullptr);
  auto* source = child<QLabel>(&screen, "agentDetailSource");
  ASSERT_NE(source, nullptr);
  // Sources are numbered from 1 and labelled by host, the same label that agentSourcesFromSteps
  // gives.
  EXPECT_EQ(source->text().contains("1. example.org"), true);
  // Emitting the signal stands in for a click on the link and avoids having to find its place in
  // the label.
  Q_EMIT source->linkActivated("https://example.org/page");
  EXPECT_EQ(opened, QList<QUrl>{QUrl("https://example.org/page")});

  // Without the app's renderer (no start-up) the summary is plain text and nothing opens.
  stepCardRendering() = {};
  TaskDetailScreen bare(task);
  ASSERT_TRUE(waitUntil([&] { return bare.receivedSteps() == 2; }));
  bare.flushForTesting();
  Q_EMIT child<QLabel>(&bare, "agentDetailSource")->linkActivated("https://example.org/page");
  // The count is still 1 from the first screen, so the second one passed nothing on.
  EXPECT_EQ(opened.size(), 1);
}

TEST_F(LiveDetail, TerminateThenResumeFromTheDetail) {
  auto hold = corvelle::platform::StreamChannel<int>::create();
  script = {Think{"Working on it."}, Hold{hold}, Finish{"Done."}};
  const AgentTask task = launch("Wait for me");
  TaskDetailScreen screen(task);
  screen.show();
  ASSERT_TRUE(waitUntil([&] { return screen.receivedSteps() == 1; }));
  screen.flushForTesting();

  // A running task cannot be archived or deleted: both entries are off.
  QList<bool> enabled;
  // The timer must be set before the click. The menu runs its own event loop, so click() does not
  // return until the menu is closed, and the code that reads and closes it has to run from inside
  // that loop.
  QTimer::singleShot(50, [&enabled]() {
    if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
      for (QAction* entry : menu->actions()) enabled << entry->isEnabled();
      // Without this the menu would stay open and the click below would wait for it.
      menu->close();
    }
  });
  child<QToolButton>(&screen, "agentDetailMenu")->click();
  // Two values also prove that the timer found the menu; had it not, the list would be empty.
  EXPECT_EQ(enabled, (QList<bool>{false, false}));
  EXPECT_TRUE(AgentRuntime::instance().loadTask(task.id));

  // Terminate comes while the script waits at Hold. The value added next lets the script move on,
  // so that the run can come to its end as cancelled.
  child<QToolButton>(&screen, "agentDetailTerminate")->click();
  hold->add(1);
  ASSERT_TRUE(waitUntil([&] { return ended(task.id) && screen.task().status == TaskStatus::cancelled; }));
  screen.flushForTesting();
  EXPECT_FALSE(child<QToolButton>(&screen, "agentDetailTerminate")->isVisible());
  // A cancelled task is over for good on this screen: it offers neither Terminate nor Resume.
  EXPECT_FALSE(child<QToolButton>(&screen, "agentDetailResume")->isVisible());

  // An interrupted task offers Resume; its new run numbers from 0 again.
  auto& persistence = AgentRuntime::instance().persistence();
  AgentTaskChanges changes;
  // The status is written by hand, as nothing in this test interrupts a run. The steps of the
  // first run stay stored.
  changes.status = TaskStatus::interrupted;
  persistence.saveTask(AgentRuntime::instance().loadTask(task.id)->copyWith(changes));
  // The resumed run starts a new driver, which takes this script. It has no Hold and so runs
  // straight through.
  script = {Think{"Again."}, Finish{"Done again."}};
  // Counted before the resume, so the wait below is for the stored steps of the first run alone.
  const int firstRun = int(persistence.loadSteps(task.id).size());
  TaskDetailScreen second(*AgentRuntime::instance().loadTask(task.id));
  second.show();
  ASSERT_TRUE(waitUntil([&] { return second.receivedSteps() == firstRun; }));
  second.flushForTesting();
  auto* resume = child<QToolButton>(&second, "agentDetailResume");
  ASSERT_TRUE(resume->isVisible());
  resume->click();
  ASSERT_TRUE(waitUntil([&] { return second.task().status == TaskStatus::done && ended(task.id); }));
  second.flushForTesting();
  EXPECT_FALSE(child<QToolButton>(&second, "agentDetailResume")->isVisible());
  // The resumed run's steps join the open screen, each once.
  ASSERT_TRUE(waitUntil([&] { return second.receivedSteps() == int(persistence.loadSteps(task.id).size()); }));
  second.flushForTesting();
  // A step that came both from storage and live would make more cards than stored steps, and a
  // step dropped for its repeated index would make fewer.
  EXPECT_EQ(cardTypes(&second).size(), persistence.loadSteps(task.id).size());
  // The first run was cancelled before its Finish, so the one completion belongs to the second
  // run.
  EXPECT_EQ(cardTypes(&second).count("CompleteStep"), 1);

  // Opened again: both runs, each step a row of its own although indexes repeat.
  const int stored = int(persistence.loadSteps(task.id).size());
  TaskDetailScreen third(*AgentRuntime::instance().loadTask(task.id));
  ASSERT_TRUE(waitUntil([&] { return third.receivedSteps() == stored; }));
  third.flushForTesting();
  // Rows matched by index alone would merge the two runs, as both number from 0.
  EXPECT_EQ(cardTypes(&third).size(), stored);
  EXPECT_EQ(cardTypes(&third).count("CompleteStep"), 1);
  // "Working on it." and "Again." come from different runs, so at least two thoughts show that
  // both are on the screen.
  EXPECT_GE(cardTypes(&third).count("ThoughtStep"), 2);
}

namespace {

// The order matters to the test below, which takes steps by position: 2 is the kb_search action, 3
// its long result, 6 the failed fetch and 8 the goal progress. A kind added in the middle shifts
// these, and the total of 13 that the test waits for.
QList<AgentStepKind> everyKind() {
  const ToolCall search{"c1", "kb_search", ToolArgs{{"kb_id", "Recipes"}, {"query", "soup"}}};
  const ToolCall fetch{"c2", "http_get", ToolArgs{{"url", "https://example.org/soup"}}};
  // 620 characters is more than the 300 a card shows before its text is cut.
  ToolResult found{"kb_search", search.arguments, QString(620, QLatin1Char('r')),
                   true,        std::nullopt,     QDateTime::currentDateTime()};
  // The error is empty on purpose, which gives the "0 chars" hint checked below.
  ToolResult failed = ToolResult::failure("http_get", fetch.arguments, {});
  return {PlanStep{{PlannedAction{"kb_search", ToolArgs::object(), false},
                    PlannedAction{"http_get", ToolArgs::object(), true}}},
          ThoughtStep{"I will look in the recipes first."},
          ActionStep{search, "readOnly"},
          ObservationStep{found, true},
          ApprovalStep{fetch, "Reads a page on the internet."},
          ActionStep{fetch, "readOnly"},
          ObservationStep{failed, false},
          ContextPressureStep{24, 9},
          GoalProgressStep{{CriterionStatus{0, "A reply is drafted", true}, CriterionStatus{1, "It is polite", false}}},
          DoneRejectedStep{"Draft", {"It is polite"}},
          ErrorStep{"The page did not answer.", true},
          CancelledStep{"Stopped by you."},
          CompleteStep{"**Terse:** Yes, Friday works.\n\n**Friendly:** Friday sounds great, see you then!\n\n"
                       "**Formal:** Thank you; Friday is convenient for me.",
                       {},
                       GoalOutcome::fullyAchieved}};
}

}  // namespace

// A response of one very long line opens in lines short enough to lay out as they scroll into
// view (one line of megabytes froze the window for half a minute); Copy takes it as it came.
TEST(StepCard, AFullResponseOfOneLongLineOpensInShortLinesAndCopiesWhole) {
  // The emoji takes two UTF-16 units, so the line has 300,002 in all. A break between the two
  // would spoil the character.
  const QString line = QString(150'000, QLatin1Char('x')) + QString::fromUtf8("😀") + QString(150'000, QLatin1Char('y'));
  StepResultView view(line);
  view.setExpanded(true);
  auto* full = view.findChild<QPlainTextEdit*>(QStringLiteral("agentStepResultFull"));
  ASSERT_TRUE(full);
  // Pieces of at most 1000 units give 301 lines for this text, so 300 is a lower bound that does
  // not fix where the breaks fall.
  EXPECT_GE(full->blockCount(), 300);
  // Qt counts the separator at the end of a block in its length, hence 1001 for 1000 units of
  // text.
  for (QTextBlock block = full->document()->begin(); block.isValid(); block = block.next())
    ASSERT_LE(block.length(), 1001);
  // The input has no line breaks of its own, so taking out those added for display must give it
  // back exactly.
  EXPECT_EQ(full->toPlainText().remove(QLatin1Char('\n')), line);
  // The view keeps the text as it came, apart from the broken-up copy in the editor, and this is
  // what Copy has to use.
  EXPECT_EQ(view.text(), line);
}

TEST_F(LiveDetail, EveryStepKindHasItsCard) {
  stepCardRendering().markdownView = [](const QString& markdown, QWidget* parent) -> QWidget* {
    auto* body = new MarkdownBody(parent);
    body->setMarkdown(markdown);
    return body;
  };
  auto& persistence = AgentRuntime::instance().persistence();
  // Stores a task as if it had run, numbering the steps by their place in the list. Nothing is
  // launched, so a task stored as running stays that way while its screen is checked.
  const auto store = [&persistence](const QString& id, TaskStatus status, std::optional<QString> skill,
                                    const QList<AgentStepKind>& kinds) {
    AgentTask task;
    task.id = id;
    task.title = "Reply to Sam about Friday's meeting";
    task.goal.statement = "Draft three replies to Sam's email asking whether Friday works";
    task.status = status;
    task.skillId = skill;
    task.modelRef = "online:home/qwen2.5-7b";
    task.startedAt = AgentTime::from(QDateTime::currentDateTime().addSecs(-185));
    // A running task has no end time. The others end now, about 185 seconds after their start.
    if (status != TaskStatus::running) task.finishedAt = AgentTime::now();
    persistence.saveTask(task);
    for (int i = 0; i < kinds.size(); ++i) persistence.appendStep(AgentStep::make(id, i, kinds[i]));
    persistence.flush();
    return task;
  };
  const AgentTask done = store("every-kind", TaskStatus::done, QString(kInboxReplySkillId), everyKind());
  // Five steps: plan, thought, kb_search action, goal progress and the same action again. The last
  // action has no observation after it, so its tool counts as active.
  const AgentTask running = store("running", TaskStatus::running, std::nullopt,
                                  everyKind().mid(0, 3) << everyKind().at(8) << everyKind().at(2));

  TaskDetailScreen screen(done);
  screen.resize(760, 1500);
  screen.show();
  ASSERT_TRUE(waitUntil([&] { return screen.receivedSteps() == 13; }));
  screen.flushForTesting();
  // Thirteen steps give twelve cards. The goal progress has none, and its figures appear in the
  // criteria count instead, where one of two criteria is met.
  EXPECT_EQ(cardTypes(&screen), (QStringList{"PlanStep", "ThoughtStep", "ActionStep", "ObservationStep", "ApprovalStep",
                                             "ActionStep", "ObservationStep", "agentStepContextCompacted",
                                             "DoneRejectedStep", "ErrorStep", "CancelledStep", "CompleteStep"}));
  // The summary holds the three labels in order, so it is split into one card for each draft.
  EXPECT_EQ(screen.findChildren<QWidget*>("agentDraftCard").size(), 3);
  EXPECT_EQ(child<QLabel>(&screen, "agentDetailCriteriaCount")->text(), "1 / 2");
  // The two ActionSteps make the turns. The approval step also holds a tool call but does not
  // count.
  EXPECT_EQ(child<QLabel>(&screen, "agentDetailTurns")->text(), "2 turns");
  const auto blocks = screen.findChildren<StepBlock*>();
  ASSERT_GE(blocks.size(), 4);
  EXPECT_TRUE(blocks[2]->collapsed());  // tool arguments start closed
  const auto hint = blocks[2]->findChild<QLabel*>("agentStepHint");
  // The search has two arguments, kb_id and query. The hint tells this while the block is closed.
  EXPECT_EQ(hint->text(), "2 args");
  EXPECT_EQ(blocks[6]->findChild<QLabel*>("agentStepHint")->text(), "0 chars");
  auto* response = blocks[3]->findChild<StepResultView*>();
  ASSERT_NE(response, nullptr);
  // Zero-width spaces are taken out before comparing, as they give a long run of letters places to
  // wrap and are no part of the result. What remains is the first 300 characters and an ellipsis.
  EXPECT_EQ(response->findChild<QLabel*>("agentStepResultText")->text().remove(QChar(0x200B)),
            QString(300, QLatin1Char('r')) + "…");

  TaskDetailScreen live(running);
  live.resize(760, 900);
  live.show();
  ASSERT_TRUE(waitUntil([&] { return live.receivedSteps() == 5; }));
  live.flushForTesting();
  EXPECT_TRUE(child<QWidget>(&live, "agentDetailActivity")->isVisible());
  // The text follows from the tool of the last action, through the phases checked in PhaseForTool.
  EXPECT_EQ(child<QLabel>(&live, "agentDetailActivityText")->text(), "Searching your knowledge base");

  const QString shots = qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR");
  // The checks end here in a normal run. What follows writes pictures for a person to look at and
  // needs the variable to name a folder.
  if (shots.isEmpty()) return;
  // Palette, language and layout direction belong to the whole application, so they are put back
  // at the end. Later tests compare English text.
  const QPalette original = QApplication::palette();
  for (const char* look : {"light", "dark", "ar"}) {
    const QString name = QString::fromLatin1(look);
    if (name == u"dark") {
      QPalette dark;
      dark.setColor(QPalette::Window, QColor(0x12, 0x13, 0x16));
      dark.setColor(QPalette::Base, QColor(0x1A, 0x1C, 0x20));
      dark.setColor(QPalette::WindowText, Qt::white);
      dark.setColor(QPalette::Text, Qt::white);
      dark.setColor(QPalette::ButtonText, Qt::white);
      dark.setColor(QPalette::Button, QColor(0x2A, 0x2C, 0x30));
      dark.setColor(QPalette::PlaceholderText, QColor(0x9A, 0x9C, 0xA4));
      QApplication::setPalette(dark);
    } else {
      // The Arabic pass comes after the dark one, so the palette has to be restored here and not
      // just after the loop.
      QApplication::setPalette(original);
    }
    if (name == u"ar") {
      Localization::instance().apply(QLocale(QStringLiteral("ar")));
      QApplication::setLayoutDirection(Qt::RightToLeft);
    }
    for (const AgentTask& task : {done, running}) {
      TaskDetailScreen shown(task);
      shown.resize(760, task.id == done.id ? 1700 : 900);
      shown.show();
      ASSERT_TRUE(waitUntil([&] { return shown.receivedSteps() == (task.id == done.id ? 13 : 5); }));
      shown.flushForTesting();
      // Blocks that start closed, such as tool arguments, are opened so that the pictures show
      // their content.
      for (auto* block : shown.findChildren<StepBlock*>()) block->setCollapsed(false);
      // Opening the blocks changes sizes inside nested layouts, which takes several rounds of
      // events to settle before the picture is taken.
      for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
      shown.grab().save(shots + QStringLiteral("/agent_task_detail_%1_%2.png").arg(task.id, name));
    }
  }
  Localization::instance().apply(QLocale(QStringLiteral("en")));
  QApplication::setLayoutDirection(Qt::LeftToRight);
  QApplication::setPalette(original);
}

TEST_F(LiveDetail, JumpToResultOnlyForALongEndedTaskNotAtItsEnd) {
  auto& persistence = AgentRuntime::instance().persistence();
  const auto stored = [&persistence](const QString& id, int thoughts, TaskStatus status) {
    AgentTask task;
    task.id = id;
    task.title = task.goal.statement = "Long";
    task.status = status;
    persistence.saveTask(task);
    // Each thought has 400 letters with one space near its start, so thirty of them are far taller
    // than the 400-pixel window and three make a short list.
    for (int i = 0; i < thoughts; ++i)
      persistence.appendStep(AgentStep::make(id, i, ThoughtStep{QString(400, QLatin1Char('w')).replace(7, 1, " ")}));
    persistence.flush();
    return task;
  };
  struct Case {
    const char* name;
    int steps;
    TaskStatus status;
    bool shown;
  };
  // The name also serves as the task id, which keeps the steps of one case out of the next. A long
  // cancelled task shows no button, as it has no result to jump to; one that ended in error does.
  for (const Case& c :
       {Case{"three steps", 3, TaskStatus::done, false}, Case{"many, done", 30, TaskStatus::done, true},
        Case{"many, error", 30, TaskStatus::error, true}, Case{"many, cancelled", 30, TaskStatus::cancelled, false}}) {
    TaskDetailScreen screen(stored(QString::fromLatin1(c.name), c.steps, c.status));
    screen.resize(500, 400);
    screen.show();
    ASSERT_TRUE(waitUntil([&] { return screen.receivedSteps() == c.steps; }));
    screen.flushForTesting();
    // The scroll range is worked out during layout, so the events have to run before the button's
    // state means anything.
    QCoreApplication::processEvents();
    auto* jump = child<QToolButton>(&screen, "agentDetailJump");
    EXPECT_EQ(jump->isVisible(), c.shown) << c.name;
    if (!c.shown) continue;
    jump->click();
    auto* bar = child<QScrollArea>(&screen, "agentDetailScroll")->verticalScrollBar();
    // The scrolling may take some time, so the end is waited for. The maximum is read afresh in
    // each round, as it can change while the content is laid out.
    ASSERT_TRUE(waitUntil([&] { return bar->value() == bar->maximum(); }, 3000)) << c.name;
    // At the end of the list there is nowhere left to jump, so the button goes.
    EXPECT_FALSE(jump->isVisible()) << c.name;
  }
}

TEST_F(LiveDetail, DeleteFromTheDetailAsksNamingTheTaskAndCancelKeepsIt) {
  AgentTask task;
  task.id = QStringLiteral("budget");
  task.title = task.goal.statement = QStringLiteral("Budget report");
  // The task has ended, because the delete entry is off while a task runs.
  task.status = TaskStatus::done;
  task.createdAt = AgentTime::now();
  auto& persistence = AgentRuntime::instance().persistence();
  persistence.saveTask(task);
  persistence.flush();
  TaskDetailScreen screen(task);
  screen.show();
  const auto deleteThroughTheMenu = [&screen]() {
    // Set before the click for the same reason as in the terminate test: the menu holds up click()
    // until it is closed.
    QTimer::singleShot(50, []() {
      if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget()))
        for (QAction* entry : menu->actions())
          if (entry->objectName() == QLatin1String("agentDetailDelete")) {
            // Closing the menu chooses nothing, so the entry is triggered by hand afterwards.
            menu->close();
            entry->trigger();
          }
    });
    child<QToolButton>(&screen, "agentDetailMenu")->click();
  };
  const auto question = []() {
    QDialog* dialog = nullptr;
    // The question opens without blocking, so it is looked for among the top-level windows by
    // name. If it does not appear in time the result is null, which the caller checks.
    waitUntil([&dialog] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("taskQuestion") && w->isVisible()) dialog = qobject_cast<QDialog*>(w);
      return dialog != nullptr;
    });
    return dialog;
  };
  // Cancel comes first, because confirming removes the task that both rounds need. The second
  // round also shows that the question can be asked again after a refusal.
  for (const bool confirm : {false, true}) {
    deleteThroughTheMenu();
    QDialog* dialog = question();
    ASSERT_NE(dialog, nullptr);
    auto* subject = dialog->findChild<QLabel*>(QStringLiteral("taskQuestionSubject"));
    ASSERT_NE(subject, nullptr);
    EXPECT_TRUE(subject->text().contains(QStringLiteral("Budget report")));
    dialog
        ->findChild<QPushButton*>(confirm ? QStringLiteral("taskQuestionConfirm")
                                          : QStringLiteral("taskQuestionCancel"))
        ->click();
    if (!confirm) {
      // Lets waiting events run first, so that a deletion queued by mistake would be noticed by
      // the check below.
      QApplication::processEvents();
      EXPECT_TRUE(AgentRuntime::instance().loadTask(task.id)) << "Cancel deleted the task";
    }
  }
  // The deletion may finish after the click has returned, so its effect is waited for.
  EXPECT_TRUE(waitUntil([&] { return !AgentRuntime::instance().loadTask(task.id); }));
}
