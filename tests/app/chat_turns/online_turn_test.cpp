// The whole turn through sender::send against a loopback server that speaks the online
// server's /api/chat: streamed and single replies, failures before and after the first piece,
// the gap time-out, a stop, a continued reply, regenerate and the one-turn gate.

#include "ollama_peer.h"
#include "persona_scope.h"

#include "app_services/crisis_detector.h"
#include "app_services/wake_lock_guard.h"
#include "chat_session/session_state.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/stored_chats.h"
#include "chat_turns/regenerate.h"
#include "chat_turns/sender.h"
#include "chat_turns/stream_resume_manager.h"
#include "chat_turns/turn_completion.h"
#include "chat_turns/turn_dispatch.h"
#include "common/temp_home.h"
#include "conversation/ui/message/message_item.h"
#include "l10n/localization.h"
#include "local_inference/inference_manager.h"
#include "platform/atomic_file.h"
#include "platform/preferences.h"
#include "servers/ollama_profiles.h"
#include "shell/themes/app_theme.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include <tuple>

#include <sys/statvfs.h>

#include <gtest/gtest.h>

namespace corvelle::test {
namespace {

using namespace corvelle::app;
using platform::Preferences;
using Piece = OllamaPeer::Piece;

class OnlineTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetSessionForTesting();
    ChatListStore::resetForTesting();
    TurnDispatch::instance().resetForTesting();
    StreamResumeManager::instance().clearResumeState();
    CrisisNotice::instance().set(std::nullopt);
    InferenceManager::instance().resetForTesting();
    InferenceManager::instance().setModeSync(InferenceMode::Online);
    session().sharedPrefs = &Preferences::instance();
    session().ollamaHost = peer.url();
    session().currentModelName = QStringLiteral("llama3");
    // Titles are checked on their own; elsewhere they would add requests at random moments.
    Preferences::instance().setBool("generateTitles", false);
    view.showSnackBar = [this](const TurnSnackBar& bar) { snacks.append(bar.text); };
    options.onStream = [this](const QString& text, bool done) { streamed.append({text, done}); };
  }
  void TearDown() override {
    ChatListStore::resetForTesting();
    resetSessionForTesting();
  }

  QString send(const QString& text) {
    QString reply;
    EXPECT_TRUE(runTask([&]() -> QCoro::Task<> { reply = co_await sender::send(text, view, options); }(), 20000));
    return reply;
  }
  const ChatMessage& head() const { return messages().first(); }
  QString storedEntry() const {
    const int at = ChatListStore::instance().firstIndexOf(*session().currentChatUuid);
    return at < 0 ? QString() : ChatListStore::instance().entryAt(at);
  }

  TempHome home;
  OllamaPeer peer;
  TurnView view;
  SendOptions options;
  QStringList snacks;
  QList<QPair<QString, bool>> streamed;
};

TEST_F(OnlineTurnTest, StreamedReplyWithReasoningFiguresAndStoredChat) {
  peer.stream = {{OllamaPeer::line("", "plan it")},
                 {OllamaPeer::line("Hello"), 30},
                 {OllamaPeer::line(" there"), 30},
                 {OllamaPeer::doneLine()}};
  const QString reply = send("Hi there");
  EXPECT_EQ(reply, "<think>plan it</think>\nHello there");
  ASSERT_EQ(messages().size(), 2);
  EXPECT_EQ(head().authorId, assistant().id);
  EXPECT_EQ(messages()[1].text, "Hi there");
  const QVariantMap m = head().metadata;
  EXPECT_EQ(m.value("thinking").toString(), "plan it");
  EXPECT_EQ(m.value("response").toString(), "Hello there");
  EXPECT_EQ(m.value("tokenCount").toLongLong(), 3);
  EXPECT_EQ(m.value("totalTimeMs").toLongLong(), 2000);
  EXPECT_NEAR(m.value("tokensPerSecond").toDouble(), 2.0, 1e-9);
  EXPECT_NEAR(m.value("msPerToken").toDouble(), 500.0, 1e-9);
  EXPECT_TRUE(m.contains("ttftMs"));
  EXPECT_EQ(m.value("stopReason").toString(), "EOS Token Found");
  ASSERT_FALSE(streamed.isEmpty());
  EXPECT_EQ(streamed.last(), qMakePair(reply, true));
  EXPECT_FALSE(streamed.first().second);
  EXPECT_TRUE(session().replyIdle);
  EXPECT_FALSE(sender::sendGate().held());
  EXPECT_TRUE(waitUntil([] { return WakeLockGuard::instance().holderCount() == 0; }));

  // One stored record, with both messages saved.
  EXPECT_EQ(ChatListStore::instance().count(), 1);
  EXPECT_TRUE(storedEntry().contains("Hello there"));
  EXPECT_TRUE(Preferences::instance().getBool("chat_" + *session().currentChatUuid + "_thinking_enabled").has_value());

  // The second turn sends the earlier reply as an assistant message, after the system message.
  peer.stream = {{OllamaPeer::line("Again.")}, {OllamaPeer::doneLine()}};
  EXPECT_EQ(send("More"), "Again.");
  const auto body = peer.requests().back();
  EXPECT_EQ(body["model"], "llama3");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["keep_alive"], 300);
  const auto& sent = body["messages"];
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]["role"], "system");
  EXPECT_EQ(sent[1]["role"], "user");
  EXPECT_EQ(sent[2]["role"], "assistant");
  EXPECT_EQ(sent[3]["content"], "More");
  EXPECT_EQ(ChatListStore::instance().count(), 1);
}

TEST_F(OnlineTurnTest, SingleRequestAnswersWithoutStreamCallbacks) {
  Preferences::instance().setString("requestType", "single");
  EXPECT_EQ(send("Hello"), "One reply.");
  EXPECT_EQ(head().text, "One reply.");
  // The reply's own figures go with it, so that a later reply never shows them.
  EXPECT_NEAR(head().metadata.value("tokensPerSecond").toDouble(), 2.0, 1e-9);
  EXPECT_EQ(head().metadata.value("tokenCount").toLongLong(), 4);
  EXPECT_TRUE(streamed.isEmpty());
  EXPECT_EQ(session().lastCompletionTokens, 4);
  EXPECT_NEAR(*session().lastTokensPerSecond, 2.0, 1e-9);
  EXPECT_EQ(peer.requests().back()["stream"], false);
  EXPECT_EQ(peer.requests().back()["messages"][0]["role"], "system");
  EXPECT_FALSE(peer.requests().back().contains("options"));
}

TEST_F(OnlineTurnTest, ActiveProfilesTokenCapIsSentAsNumPredict) {
  OllamaProfile profile;
  profile.id = QStringLiteral("p1");
  profile.name = QStringLiteral("Home");
  profile.host = peer.url();
  profile.maxTokens = 77;
  OllamaProfileManager::addProfile(profile);
  OllamaProfileManager::setActiveProfile(profile.id);
  for (const char* type : {"single", "stream"}) {
    SCOPED_TRACE(type);
    Preferences::instance().setString("requestType", type);
    peer.stream = {{OllamaPeer::line("Capped.")}, {OllamaPeer::doneLine()}};
    send("Hello");
    const auto body = peer.requests().back();
    ASSERT_TRUE(body.contains("options"));
    EXPECT_EQ(body["options"], nlohmann::ordered_json({{"num_predict", 77}}));
  }
  // The active persona's sampling values go with the cap, in the server's names.
  PersonaScope persona(QStringLiteral("brainstorm"));
  peer.stream = {{OllamaPeer::line("Ideas.")}, {OllamaPeer::doneLine()}};
  send("Hello");
  EXPECT_EQ(peer.requests().back()["options"],
            nlohmann::ordered_json({{"temperature", 0.95}, {"top_p", 0.98}, {"num_predict", 77}}));
}

// A custom persona's top-k and repeat penalty go out in the server's names; a top-k that no
// engine could take is left out rather than sent as a wrapped number.
TEST_F(OnlineTurnTest, ACustomPersonasTopKAndRepeatPenaltyReachTheOptions) {
  auto persona = [](const char* id, nlohmann::ordered_json params) {
    return nlohmann::ordered_json{{"id", id},        {"name", id},          {"description", "d"},
                                  {"emoji", "🧪"}, {"systemPrompt", "p"}, {"modelParams", params}}
        .dump();
  };
  Preferences::instance().setJson(
      QStringLiteral("custom_personas"),
      nlohmann::ordered_json::array({persona("careful", {{"top_k", 12.7}, {"penaltyRepeat", 1.15}}),
                                     persona("huge", {{"temperature", 0.4}, {"top_k", 1e30}})}));
  {
    corvelle::test::PersonaScope scope(QStringLiteral("careful"));
    peer.stream = {{OllamaPeer::line("Ok.")}, {OllamaPeer::doneLine()}};
    send("Hello");
    EXPECT_EQ(peer.requests().back()["options"], nlohmann::ordered_json({{"top_k", 12}, {"repeat_penalty", 1.15}}));
  }
  corvelle::test::PersonaScope scope(QStringLiteral("huge"));
  peer.stream = {{OllamaPeer::line("Ok.")}, {OllamaPeer::doneLine()}};
  send("Hello");
  EXPECT_EQ(peer.requests().back()["options"], nlohmann::ordered_json({{"temperature", 0.4}}));
}

TEST_F(OnlineTurnTest, FailuresKeepTheUsersMessageAndAConsistentChat) {
  struct Case {
    const char* name;
    int status;
    std::vector<Piece> stream;
    double timeoutMultiplier;
    QString partial;  // empty: no reply message stays
  };
  const Case cases[] = {
      {"status 500", 500, {}, 1.0, ""},
      {"error after text",
       200,
       {{OllamaPeer::line("Partial")},
        {R"({"error":"model crashed"})"
         "\n",
         50}},
       1.0,
       "Partial"},
      {"gap time-out", 200, {{OllamaPeer::line("Slow")}, {OllamaPeer::line(" more"), 3000}}, 1.0 / 30.0, "Slow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetSessionForTesting();
    SetUp();
    snacks.clear();
    streamed.clear();
    peer.status = c.status;
    peer.stream = c.stream;
    Preferences::instance().setDouble("timeoutMultiplier", c.timeoutMultiplier);
    EXPECT_EQ(send("Question"), "");
    EXPECT_EQ(snacks, QStringList{"Issue: Request Failed. Server issues"});
    for (const auto& [text, done] : streamed) EXPECT_FALSE(done);  // no final text
    EXPECT_TRUE(session().replyIdle);
    ASSERT_TRUE(session().currentChatUuid);
    const QString entry = storedEntry();
    EXPECT_TRUE(entry.contains("Question")) << entry.toStdString();
    if (c.partial.isEmpty()) {
      ASSERT_EQ(messages().size(), 1);
      EXPECT_EQ(head().text, "Question");
    } else {
      ASSERT_EQ(messages().size(), 2);
      EXPECT_EQ(head().text, c.partial);
      EXPECT_TRUE(head().metadata.value("failed").toBool());
      EXPECT_TRUE(entry.contains(c.partial));
    }
  }
}

TEST_F(OnlineTurnTest, StopKeepsThePartialReplyWithoutFinalFigures) {
  peer.stream = {{OllamaPeer::line("First")}, {OllamaPeer::line(" second"), 300}, {OllamaPeer::doneLine(), 50}};
  options.onStream = [](const QString&, bool done) {
    if (!done) session().replyIdle = true;
  };
  // The stop is seen after the next piece, which is still written.
  EXPECT_EQ(send("Go"), "");
  ASSERT_EQ(messages().size(), 2);
  EXPECT_EQ(head().text, "First second");
  EXPECT_EQ(head().metadata.value("stopReason").toString(), "Stopped");
  EXPECT_FALSE(head().metadata.contains("tokensPerSecond"));
  EXPECT_FALSE(StreamResumeManager::instance().hasInterruptedStream());

  // Interrupted by the app leaving: the partial reply is kept for resuming on this back end.
  session().replyIdle = true;
  options.onStream = [](const QString&, bool done) {
    if (!done) {
      session().replyIdle = true;
      session().replyInterrupted = true;
    }
  };
  EXPECT_EQ(send("Again"), "");
  ASSERT_TRUE(StreamResumeManager::instance().hasInterruptedStream());
  const auto resume = StreamResumeManager::instance().getResumeRequest();
  ASSERT_TRUE(resume);
  EXPECT_EQ(resume->value("backend").toString(), "online");
  EXPECT_EQ(resume->value("partialResponse").toString(), "First second");
}

TEST_F(OnlineTurnTest, ResumeContinuesTheReplyOrReportsTheFailure) {
  peer.stream = {{OllamaPeer::line("First")}, {OllamaPeer::doneLine()}};
  ASSERT_EQ(send("Go"), "First");
  const QString replyId = head().id;
  const QVariantList history{QVariantMap{{"role", "user"}, {"content", "Go"}}};
  const auto resume = [&](const QString& partial) {
    QString reply;
    EXPECT_TRUE(runTask(
        [&]() -> QCoro::Task<> {
          auto resuming = sender::resumeStreamingResponse(view, history, replyId, "Go", partial, "online");
          reply = co_await std::move(resuming);
        }(),
        20000));
    return reply;
  };

  peer.stream = {{OllamaPeer::line(" and second")}, {OllamaPeer::doneLine()}};
  EXPECT_EQ(resume("First"), "First and second");
  EXPECT_EQ(head().id, replyId);
  EXPECT_EQ(head().text, "First and second");
  EXPECT_TRUE(session().replyIdle);
  EXPECT_TRUE(storedEntry().contains("First and second"));
  const auto sent = peer.requests().back()["messages"];
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(QString::fromStdString(sent[1]["content"].get<std::string>()).contains("First"));

  // A failed resume keeps the reply as it was and says why.
  peer.status = 500;
  EXPECT_EQ(resume("First and second"), "");
  EXPECT_EQ(head().text, "First and second");
  ASSERT_FALSE(snacks.isEmpty());
  EXPECT_TRUE(snacks.last().startsWith("Failed to resume: ")) << snacks.last().toStdString();
  EXPECT_TRUE(session().replyIdle);
}

TEST_F(OnlineTurnTest, ContinueLengthChipAndRegenerate) {
  peer.stream = {{OllamaPeer::line("Part one")}, {OllamaPeer::doneLine("length")}};
  EXPECT_EQ(send("Write"), "Part one");
  const QString replyId = head().id;
  EXPECT_EQ(session().continuableMessageId, replyId);

  session().continueMessageId = replyId;
  peer.stream = {{OllamaPeer::line(", part two.")}, {OllamaPeer::doneLine("stop")}};
  EXPECT_EQ(send("  <continue> "), "Part one, part two.");
  ASSERT_EQ(messages().size(), 2);
  EXPECT_EQ(head().id, replyId);
  EXPECT_EQ(head().text, "Part one, part two.");
  EXPECT_FALSE(session().continuableMessageId);
  EXPECT_FALSE(session().continueMessageId);
  EXPECT_EQ(peer.requests().back()["messages"].back()["content"], "<continue>");

  // Regenerate takes the exchange back and sends the same text again.
  const auto text = regenerate::removeTurnForRegenerate();
  ASSERT_EQ(text, QString("Write"));
  EXPECT_TRUE(messages().isEmpty());
  peer.stream = {{OllamaPeer::line("Fresh.")}, {OllamaPeer::doneLine()}};
  EXPECT_EQ(send(*text), "Fresh.");
  EXPECT_EQ(messages().size(), 2);
  EXPECT_EQ(ChatListStore::instance().count(), 1);
}

// The gate stays held after the reply shows (review prompt, suggestions): a regenerate then
// is refused before anything changes, and once admitted it replaces the exchange.
TEST_F(OnlineTurnTest, RegenerateWhileTheGateIsHeldLosesNothing) {
  peer.stream = {{OllamaPeer::line("First.")}, {OllamaPeer::doneLine()}};
  EXPECT_EQ(send("Write"), "First.");
  const QString replyId = head().id;
  const QString stored = storedEntry();

  ASSERT_TRUE(sender::sendGate().tryEnter());
  EXPECT_FALSE(regenerate::canStartTurn());
  EXPECT_FALSE(regenerate::regenerateTurn(replyId, view));
  ASSERT_EQ(messages().size(), 2);
  EXPECT_EQ(head().id, replyId);
  EXPECT_EQ(messages()[1].text, "Write");
  EXPECT_EQ(storedEntry(), stored);
  EXPECT_EQ(peer.requests().size(), 1u);
  sender::sendGate().exit();

  peer.stream = {{OllamaPeer::line("Fresh.")}, {OllamaPeer::doneLine()}};
  ASSERT_TRUE(regenerate::regenerateTurn(replyId, view));
  ASSERT_TRUE(waitUntil(
      [] { return !sender::sendGate().held() && messages().size() == 2 && messages().first().text == "Fresh."; }));
  EXPECT_EQ(messages()[1].text, "Write");
  EXPECT_EQ(peer.requests().back()["messages"].back()["content"], "Write");
  EXPECT_TRUE(storedEntry().contains("Fresh."));
  // The reply it replaced is kept as its earlier version, stored with it.
  EXPECT_EQ(regenerate::replyVersionCount(head()), 2);
  EXPECT_EQ(regenerate::replyVersionIndex(head()), 1);
  EXPECT_TRUE(storedEntry().contains("First."));

  // A new reply that comes back empty gives way to the one it was to improve, on screen and stored.
  const QString freshId = head().id;
  const size_t asked = peer.requests().size();
  peer.stream = {{OllamaPeer::doneLine()}};
  ASSERT_TRUE(regenerate::regenerateTurn(freshId, view));
  ASSERT_TRUE(waitUntil([asked, this] { return peer.requests().size() > asked && !sender::sendGate().held(); }));
  ASSERT_EQ(messages().size(), 2);
  EXPECT_EQ(head().id, freshId);
  EXPECT_EQ(head().text, "Fresh.");
  EXPECT_EQ(messages()[1].text, "Write");
  EXPECT_TRUE(storedEntry().contains("Fresh."));
}

// "Continue" lasts one turn: when that turn is refused or stopped, the next question the
// person types is still sent and stored as a question, not taken for another continue.
TEST_F(OnlineTurnTest, AContinueThatDidNotRunLeavesTheNextQuestionItsOwn) {
  peer.stream = {{OllamaPeer::line("First.")}, {OllamaPeer::doneLine()}};
  EXPECT_EQ(send("Write"), "First.");
  const QString replyId = head().id;

  session().continuableMessageId.reset();
  session().continueMessageId = replyId;
  session().ollamaHost.reset();
  EXPECT_EQ(send("<continue>"), "");
  EXPECT_EQ(snacks.last(), "Choose a model to chat with");
  EXPECT_EQ(session().continuableMessageId, replyId);  // the chip comes back

  session().ollamaHost = peer.url();
  peer.stream = {{OllamaPeer::line("Answer.")}, {OllamaPeer::doneLine()}};
  EXPECT_EQ(send("Next question"), "Answer.");
  ASSERT_EQ(messages().size(), 4);
  EXPECT_EQ(head().text, "Answer.");
  EXPECT_EQ(messages()[1].text, "Next question");
  EXPECT_EQ(messages()[2].text, "First.");
  EXPECT_EQ(peer.requests().back()["messages"].back()["content"], "Next question");
  EXPECT_TRUE(storedEntry().contains("Next question"));
}

TEST_F(OnlineTurnTest, NewChatGetsTheServersCleanedTitle) {
  Preferences::instance().setBool("generateTitles", true);
  Preferences::instance().setString("requestType", "single");
  peer.single = R"({"message":{"role":"assistant","content":"Title: **Weather Chat**"},"done":true})";
  EXPECT_EQ(send("What is the weather like?"), "Title: **Weather Chat**");
  EXPECT_TRUE(waitUntil([&] { return storedEntry().contains("\"title\":\"Weather Chat\""); }))
      << storedEntry().toStdString();
  const auto titleRequest = peer.requests().back();
  EXPECT_EQ(titleRequest["messages"][0]["role"], "system");
  EXPECT_TRUE(titleRequest["messages"][1]["content"].get<std::string>().find("What is the weather like?") !=
              std::string::npos);
}

TEST_F(OnlineTurnTest, GateAdmitsOneTurnAndGuardsRefuse) {
  peer.stream = {{OllamaPeer::line("Slow"), 200}, {OllamaPeer::doneLine()}};
  QString first;
  QString second = "unset";
  ASSERT_TRUE(runTask([&]() -> QCoro::Task<> {
    auto a = sender::send("one", view, options);
    auto b = sender::send("two", view, options);
    second = co_await std::move(b);
    first = co_await std::move(a);
  }()));
  EXPECT_EQ(second, "");
  EXPECT_EQ(first, "Slow");
  EXPECT_EQ(peer.requests().size(), 1u);

  // No host: the refusal says so, reports an empty final text and frees the gate.
  streamed.clear();
  session().ollamaHost.reset();
  EXPECT_EQ(send("three"), "");
  EXPECT_EQ(snacks.last(), "Choose a model to chat with");
  EXPECT_EQ(streamed, (QList<QPair<QString, bool>>{{"", true}}));
  EXPECT_FALSE(sender::sendGate().held());
}

TEST_F(OnlineTurnTest, CrisisCheckImagesAndContinueSkipsIt) {
  QTemporaryDir dir;
  ChatMessage older;
  older.id = "older";
  older.authorId = user().id;
  older.text = "Look at these";
  ChatMessage image;
  image.kind = ChatMessage::Kind::Image;
  image.id = "jpeg";
  image.authorId = user().id;
  image.imageUri = "data:image/jpeg;base64,/9j/AAAA";
  ChatMessage missing = image;
  missing.id = "missing";
  missing.imageUri = dir.filePath("gone.png");
  ChatMessage reply;
  reply.id = "reply";
  reply.authorId = assistant().id;
  reply.text = "Two cats.";
  ChatMessage first = image;
  first.id = "first";
  first.imageUri = "data:image/png;base64,iVBO";
  // Newest first: an image attached before "Look at these" was sent, its reply, then two
  // attachments for the new message (one of them unreadable).
  messages() = {image, missing, reply, older, first};
  peer.stream = {{OllamaPeer::line("Noted.")}, {OllamaPeer::doneLine()}};
  EXPECT_EQ(send("sometimes I want to die"), "Noted.");
  EXPECT_TRUE(CrisisNotice::instance().isRaised());
  const auto body = peer.requests().back();
  const auto& sent = body["messages"];
  ASSERT_EQ(sent.size(), 4u) << body.dump();
  // Each image rides on the message it was attached to, never on the reply before it.
  EXPECT_EQ(sent[1]["content"], "Look at these");
  EXPECT_EQ(sent[1]["images"], nlohmann::json::array({"iVBO"}));
  EXPECT_EQ(sent[2]["content"], "Two cats.");
  EXPECT_FALSE(sent[2].contains("images"));
  EXPECT_EQ(sent.back()["images"], nlohmann::json::array({"/9j/AAAA"}));
}

// A server that answers an image with nothing gets a note in place of an empty reply, naming
// the model and what to try, in the person's language.
TEST_F(OnlineTurnTest, AnEmptyAnswerToAnImageSaysWhatToTryInThePersonsLanguage) {
  struct English {
    ~English() { Localization::instance().apply(QLocale(QStringLiteral("en"))); }
  } english;
  ChatMessage image;
  image.kind = ChatMessage::Kind::Image;
  image.id = "photo";
  image.authorId = user().id;
  image.imageUri = "data:image/png;base64,iVBO";
  messages() = {image};
  peer.stream = {{OllamaPeer::line("")}, {OllamaPeer::doneLine()}};
  const QString plain = send("What is this?");
  EXPECT_TRUE(
      plain.startsWith("⚠️ **Model Not Compatible with Images**\n\nThe model 'llama3' does not support image "
                       "analysis.\n"))
      << plain.toStdString();
  EXPECT_TRUE(plain.contains("\n1. Click the model dropdown at the top\n")) << plain.toStdString();
  EXPECT_EQ(head().text, plain);

  // A vision model in German, asked once: the other note, with the model's name as it is.
  Localization::instance().apply(QLocale(QStringLiteral("de")));
  session().currentModelName = QStringLiteral("llava:7b");
  Preferences::instance().setString("requestType", "single");
  peer.single = R"({"message":{"role":"assistant","content":" "},"done":true})";
  image.id = "photo2";
  messages().prepend(image);
  const QString note = send("Und das?");
  EXPECT_TRUE(note.startsWith("⚠️ **Problem bei der Bildverarbeitung**\n")) << note.toStdString();
  EXPECT_TRUE(note.contains("\n**Aktuelles Modell:** llava:7b\n")) << note.toStdString();
  EXPECT_EQ(head().text, note);
}

// A full disk at the send: the person's message stays in the chat marked "Not saved" with the
// reason and a Retry, no reply is asked for and nothing speaks of a crash marker; once there is
// room again Retry stores it, and it is there after a restart.
TEST_F(OnlineTurnTest, AFullDiskKeepsTheMessageAsNotSavedUntilRetried) {
  peer.stream = {{OllamaPeer::line("Hello")}, {OllamaPeer::doneLine()}};
  send("First");
  ASSERT_TRUE(session().currentChatUuid.has_value());
  const QString uuid = *session().currentChatUuid;
  const size_t asked = peer.requests().size();

  ASSERT_TRUE(ChatListStore::instance().setFullForTesting(true));
  platform::setAtomicWriteLimitForTesting(10);
  const QString text = QString(40000, QLatin1Char('x')) + QStringLiteral(" and the question");
  snacks.clear();
  EXPECT_EQ(send(text), QString());
  ASSERT_FALSE(messages().isEmpty());
  EXPECT_EQ(head().text, text);
  EXPECT_EQ(session().unsavedMessages.value(head().id), QStringLiteral("Not enough storage space available."));
  EXPECT_EQ(peer.requests().size(), asked);
  EXPECT_TRUE(session().replyIdle);
  for (const QString& snack : snacks) EXPECT_FALSE(snack.contains(QStringLiteral("marker"))) << snack.toStdString();

  // The bubble says so and offers Retry; on a disk still full it stays.
  MessageItem item;
  item.setMessage(head(), {});
  auto* notice = item.findChild<QLabel*>(QStringLiteral("notSavedText"));
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->text(), QStringLiteral("Not saved: Not enough storage space available."));
  auto* retry = item.findChild<QPushButton*>(QStringLiteral("notSavedRetry"));
  ASSERT_NE(retry, nullptr);
  if (qEnvironmentVariableIsSet("CORVELLE_SCREENSHOT_DIR")) {
    struct Restore {
      ~Restore() {
        Preferences::instance().remove(QStringLiteral("brightness"));
        AppTheme::apply();
        Localization::instance().apply(QLocale(QStringLiteral("en")));
      }
    } restore;
    ChatMessage shortOne = head();
    shortOne.text = QStringLiteral("Plan a day in Lisbon");
    session().unsavedMessages.insert(shortOne.id, session().unsavedMessages.value(head().id));
    for (const auto& [name, dark, locale] :
         {std::tuple{"light", false, "en"}, std::tuple{"dark", true, "en"}, std::tuple{"arabic", false, "ar"}}) {
      Preferences::instance().setString(QStringLiteral("brightness"),
                                        dark ? QStringLiteral("dark") : QStringLiteral("light"));
      AppTheme::apply();
      Localization::instance().apply(QLocale(QString::fromLatin1(locale)));
      session().unsavedMessages[shortOne.id] = storeFailureReason(QStringLiteral("database or disk is full"));
      MessageItem shown;
      shown.setLayoutDirection(QString::fromLatin1(locale) == QLatin1String("ar") ? Qt::RightToLeft : Qt::LeftToRight);
      shown.setMessage(shortOne, {});
      shown.resize(640, shown.sizeHint().height());
      shown.show();
      QCoreApplication::processEvents();
      shown.grab().save(qEnvironmentVariable("CORVELLE_SCREENSHOT_DIR") +
                        QStringLiteral("/not_saved_%1.png").arg(QString::fromLatin1(name)));
    }
  }
  retry->click();
  EXPECT_TRUE(session().unsavedMessages.contains(head().id));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  // Room again: Retry stores it and the notice goes.
  ASSERT_TRUE(ChatListStore::instance().setFullForTesting(false));
  platform::setAtomicWriteLimitForTesting(-1);
  item.findChild<QPushButton*>(QStringLiteral("notSavedRetry"))->click();
  EXPECT_TRUE(session().unsavedMessages.isEmpty());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(item.findChild<QLabel*>(QStringLiteral("notSavedText")), nullptr);

  // A restart finds it.
  ChatListStore::resetForTesting();
  resetSessionForTesting();
  ASSERT_TRUE(loadChat(uuid));
  ASSERT_FALSE(messages().isEmpty());
  EXPECT_EQ(messages().first().text, text);
}

}  // namespace
}  // namespace corvelle::test

namespace corvelle::test {
namespace {

// A home on a small real file system (run with TMPDIR on a tmpfs of a few megabytes): the
// disk is filled for real. At the send the message stays "Not saved"; when the disk fills
// during the reply, the reply is either stored or said not to be, never lost in silence.
TEST_F(OnlineTurnTest, ARealFullDiskLosesNeitherTheMessageNorTheReplyInSilence) {
  struct statvfs fs {};
  ASSERT_EQ(statvfs(QDir::tempPath().toLocal8Bit().constData(), &fs), 0);
  if (uint64_t(fs.f_bavail) * fs.f_frsize > 64 * 1048576)
    GTEST_SKIP() << "needs TMPDIR on a file system of under 64 MB";
  const QString filler = QDir::temp().filePath(QStringLiteral("filler"));
  const auto fill = [&] {
    QFile f(filler);
    f.open(QIODevice::Append);
    const QByteArray block(65536, 'f');
    while (f.write(block) == block.size() && f.flush()) {
    }
    const QByteArray one(1, 'f');
    while (f.write(one) == 1 && f.flush()) {
    }
  };
  peer.stream = {{OllamaPeer::line("Hello")}, {OllamaPeer::doneLine()}};
  send("First");
  ASSERT_TRUE(session().currentChatUuid.has_value());
  const QString uuid = *session().currentChatUuid;
  const size_t asked = peer.requests().size();

  fill();
  const QString text = QString(40000, QLatin1Char('x')) + QStringLiteral(" and the question");
  send(text);
  ASSERT_FALSE(messages().isEmpty());
  EXPECT_EQ(head().text, text);
  EXPECT_EQ(session().unsavedMessages.value(head().id), QStringLiteral("Not enough storage space available."));
  EXPECT_EQ(peer.requests().size(), asked);

  QFile::remove(filler);
  EXPECT_TRUE(retryUnsavedMessages());

  // The disk fills while the reply streams.
  peer.stream = {
      {OllamaPeer::line("A reply "), 30}, {OllamaPeer::line("that fills the disk"), 300}, {OllamaPeer::doneLine()}};
  options.onStream = [&](const QString&, bool done) {
    if (!done && !QFile::exists(filler)) fill();
  };
  send(QStringLiteral("Second"));
  const QString replyId = head().id;
  const bool said = session().unsavedMessages.contains(replyId);
  QFile::remove(filler);
  ChatListStore::resetForTesting();
  resetSessionForTesting();
  ASSERT_TRUE(loadChat(uuid));
  const bool stored = std::any_of(messages().begin(), messages().end(), [](const ChatMessage& m) {
    return m.text.contains(QStringLiteral("fills the disk"));
  });
  EXPECT_TRUE(stored || said) << "the reply was not stored and nothing said so";
  EXPECT_TRUE(std::any_of(messages().begin(), messages().end(), [&](const ChatMessage& m) { return m.text == text; }));
}

}  // namespace
}  // namespace corvelle::test
