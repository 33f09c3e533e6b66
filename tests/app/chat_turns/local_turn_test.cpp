// The local turn on the tiny GGUF model through sender::send: the reply with its figures and
// runtime label, the crash marker cleared on every path, the usage record, a stop, and the
// one generation queue shared with the local API.

#include "app_services/wake_lock_guard.h"
#include "chat_turns/engine_errors.h"
#include "chat_turns/sender.h"
#include "l10n/gen/app_localizations.h"
#include "local_turn_fixture.h"
#include "persona_scope.h"
#include "platform/detach.h"
#include "prompt_aids/chat_suggestion_manager.h"
#include "telemetry/crash_sentinel.h"
#include "usage/usage_stats.h"

#include <gtest/gtest.h>

namespace corvelle::test {
namespace {

using namespace corvelle::app;
using platform::Preferences;

// The name picks a chat template without a trailing line feed: after one, the random weights
// end the reply at once.
QString modelPath() { return tinyChatModel(QStringLiteral("corvelle-tiny-mistral.gguf")); }

class LocalTurnTest : public LocalTurnFixture {
 protected:
  void SetUp() override {
    LocalTurnFixture::SetUp();
    options.onStream = [this](const QString& text, bool done) { streamed.append({text, done}); };
  }
  void load() { loadModel(modelPath(), 512, 24); }
  QString send(const QString& text) {
    QString reply;
    EXPECT_TRUE(runTask([&]() -> QCoro::Task<> { reply = co_await sender::send(text, view, options); }(), kTimeout));
    return reply;
  }

  SendOptions options;
  QList<QPair<QString, bool>> streamed;
};

TEST_F(LocalTurnTest, NoModelLoadedRefusesWithTheSteps) {
  EXPECT_EQ(send("Hello"), "");
  ASSERT_EQ(snacks.size(), 1);
  EXPECT_TRUE(snacks[0].startsWith("No local model loaded.\n\n1. Go to Settings > Local Models"));
  EXPECT_EQ(streamed, (QList<QPair<QString, bool>>{{"", true}}));
  EXPECT_TRUE(messages().isEmpty());
  EXPECT_TRUE(session().replyIdle);
}

TEST_F(LocalTurnTest, ReplyFiguresMarkerUsageAndOneFinalCall) {
  load();
  const qint64 callsBefore = AnalyticsManager::getTotalApiCalls();
  const QString reply = send("Hello there");
  ASSERT_EQ(messages().size(), 2);
  const ChatMessage& answer = messages().first();
  EXPECT_EQ(answer.authorId, assistant().id);
  EXPECT_EQ(answer.text, reply);
  EXPECT_EQ(answer.metadata.value("runtimeLabel").toString(), "GGUF");
  const QString stop = answer.metadata.value("stopReason").toString();
  EXPECT_TRUE(stop == "EOS Token Found" || stop == "Length limit reached") << stop.toStdString();
  EXPECT_TRUE(answer.metadata.contains("totalTimeMs"));
  // Exactly one call carries the final text.
  qsizetype finals = 0;
  for (const auto& [text, done] : streamed) finals += done ? 1 : 0;
  EXPECT_EQ(finals, 1);
  EXPECT_EQ(streamed.last(), qMakePair(reply, true));
  // The crash marker is gone, the generation queue free, the wake lock released.
  EXPECT_FALSE(Preferences::instance().containsKey(CrashSentinel::kModelKey));
  EXPECT_FALSE(LocalInference::instance().generationQueue()->isBusy());
  EXPECT_TRUE(waitUntil([] { return WakeLockGuard::instance().holderCount() == 0; }));
  if (answer.metadata.contains("tokensPerSecond")) {
    EXPECT_EQ(AnalyticsManager::getTotalApiCalls(), callsBefore + 1);
  }
  EXPECT_TRUE(ChatListStore::instance().entryAt(0).contains("Hello there"));
}

// The persona's values go over the settings' in the options the engine is given (the tool
// turn receives the very options the generation would use).
TEST_F(LocalTurnTest, ThePersonasSamplingReachesTheEngineOptions) {
  load();
  const LocalToolHooks saved = LocalToolHooks::instance();
  std::optional<CompleteStreamOptions> given;
  auto& hooks = LocalToolHooks::instance();
  hooks.toolsActive = [] { return true; };
  hooks.preDetect = [](const QString&) { return std::optional<LocalToolCall>(LocalToolCall{"probe", {}}); };
  hooks.runToolTurn = [&given](LocalToolTurnInput input) -> QCoro::Task<LocalToolTurnResult> {
    given = input.sampling;
    co_return LocalToolTurnResult{LocalToolTurnResult::Kind::Direct, "done", 0, {}};
  };
  {
    PersonaScope persona("brainstorm");
    send("Ideas");
  }
  LocalToolHooks::instance() = saved;
  ASSERT_TRUE(given);
  const InferenceConfig config = InferenceManager::instance().config();
  EXPECT_EQ(given->temperature, 0.95);
  EXPECT_EQ(given->topP, 0.98);
  EXPECT_EQ(given->topK, config.topK);  // the persona has none: the settings' value stays
  EXPECT_EQ(given->penaltyRepeat, config.penaltyRepeat);
}

TEST_F(LocalTurnTest, WaitsForTheModelsGenerationTurnAndStops) {
  load();
  auto queue = LocalInference::instance().generationQueue();
  // Someone else (a local API request) holds the model: the chat turn waits its turn.
  std::shared_ptr<GenerationQueue::Turn> held;
  ASSERT_TRUE(runTask([&]() -> QCoro::Task<> { held = co_await queue->acquire(nullptr); }()));
  bool done = false;
  QString reply = "unset";
  platform::detach(
      [](bool* d, QString* r, TurnView v, SendOptions o) -> QCoro::Task<> {
        *r = co_await sender::send("Tell me more", v, o);
        *d = true;
      }(&done, &reply, view, options),
      "test send");
  ASSERT_TRUE(waitUntil([&] { return queue->waitingCount() == 1; }));
  EXPECT_TRUE(streamed.isEmpty());
  EXPECT_FALSE(done);
  held.reset();
  ASSERT_TRUE(waitUntil([&] { return done; }, kTimeout));
  EXPECT_FALSE(queue->isBusy());

  // A stop after the first piece (when the reply is longer than one) clears the crash marker too.
  options.onStream = [](const QString&, bool finished) {
    if (!finished) session().replyIdle = true;
  };
  send("Again please");
  EXPECT_TRUE(session().replyIdle);
  EXPECT_FALSE(Preferences::instance().containsKey(CrashSentinel::kModelKey));
  EXPECT_FALSE(queue->isBusy());
  // The stopped reply says so, with its own figures: never "EOS Token Found".
  ASSERT_FALSE(messages().isEmpty());
  const ChatMessage& stopped = messages().front();
  ASSERT_EQ(stopped.authorId, assistant().id);
  EXPECT_EQ(stopped.metadata.value("stopReason").toString(), QStringLiteral("Stopped"));
  EXPECT_GE(stopped.metadata.value("tokenCount").toLongLong(), 1);
}

// The tiny model's vocabulary is bytes: a text has about four times the tokens that the
// four-characters-a-token estimate says, as code or other scripts do on real models. The
// second long message must still be answered, with the oldest turn left out of the prompt.
TEST_F(LocalTurnTest, ALongChatIsFittedByTheModelsOwnCount) {
  load();
  Preferences::instance().setBool("useSystem", false);  // the chat alone fills the window
  const QString first = QString(QStringLiteral("alpha beta ")).repeated(27);
  const QString second = QString(QStringLiteral("gamma delta ")).repeated(25);
  send(first);
  ASSERT_TRUE(snacks.isEmpty()) << snacks.join('\n').toStdString();
  send(second);
  EXPECT_TRUE(snacks.isEmpty()) << snacks.join('\n').toStdString();
  ASSERT_EQ(messages().size(), 4);
  EXPECT_EQ(messages()[0].authorId, assistant().id);
  EXPECT_FALSE(messages()[0].metadata.value("failed").toBool());
  EXPECT_EQ(messages()[1].text, second.trimmed());  // a message is kept without its trailing space
}

// The follow-up suggestions are a generation like any other: they wait for the model's turn
// and, when their time is up while waiting, leave the queue without generating.
TEST_F(LocalTurnTest, SuggestionsWaitForTheModelsTurnAndLeaveAtTheirLimit) {
  load();
  Preferences::instance().setBool("showFollowUpSuggestions", true);
  suggestionLimits().request = std::chrono::milliseconds(400);
  auto queue = LocalInference::instance().generationQueue();
  std::shared_ptr<GenerationQueue::Turn> held;
  ASSERT_TRUE(runTask([&]() -> QCoro::Task<> { held = co_await queue->acquire(nullptr); }()));
  bool done = false;
  QStringList found;
  const QString reply = "Here is how a for loop in Python works, with an example you can run yourself.";
  platform::detach(
      [](bool* d, QStringList* out, QString r) -> QCoro::Task<> {
        *out = co_await ChatSuggestionManager::instance().generateSuggestions(r, "How do loops work?");
        *d = true;
      }(&done, &found, reply),
      "test suggestions");
  EXPECT_TRUE(waitUntil([&] { return queue->waitingCount() == 1; }));
  ASSERT_TRUE(waitUntil([&] { return done; }, kTimeout));
  EXPECT_EQ(queue->waitingCount(), 0);
  EXPECT_FALSE(found.isEmpty());  // the keyword tables answer instead
  held.reset();
  EXPECT_FALSE(queue->isBusy());
  suggestionLimits() = SuggestionLimits{};
}

TEST(LocalEngineFailureText, SaysWhatToDo) {
  const auto& l = AppLocalizations::current();
  const struct {
    const char* raw;
    QString shown;
  } cases[] = {
      {"Error: the prompt (11858 tokens) does not fit the context size (n_ctx 8192)", l.chatTurnsEngineContextFull()},
      {"No model loaded. Call loadModel() first.", l.chatTurnsEngineNoModel()},
      {"decoding the prompt failed (status -3)", l.chatTurnsEngineOutOfMemory()},
      {"the prompt holds media but the request names no projector", l.chatTurnsEngineNoMedia()},
      {"Error: Error: something else", l.chatTurnsError("something else")},
  };
  for (const auto& c : cases) EXPECT_EQ(localEngineFailureText(QString::fromUtf8(c.raw)), c.shown) << c.raw;
}

}  // namespace
}  // namespace corvelle::test
