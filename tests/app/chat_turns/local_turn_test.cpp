// The local turn on the tiny GGUF model through sender::send: the reply with its figures and
// runtime label, the crash marker cleared on every path, the usage record, a stop, and the
// one generation queue shared with the local API.

#include "app_services/wake_lock_guard.h"
#include "chat_turns/sender.h"
#include "local_turn_fixture.h"
#include "platform/detach.h"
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
}

}  // namespace
}  // namespace corvelle::test
