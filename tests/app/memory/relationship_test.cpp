// The relationship note of a character chat, rewritten after replies by the loaded tiny model.

#include "characters/character_manager.h"
#include "characters/character_relationship.h"
#include "chat_session/session_state.h"
#include "chat_turns/post_turn_memory.h"
#include "common/await_result.h"
#include "local_inference/inference_manager.h"
#include "memory_home.h"
#include "tiny_gguf.h"
#include "tiny_model_facade.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace corvelle::app;

namespace {

constexpr auto kChat = "rel-chat";

void addMessage(const ChatUser& author, const QString& text) {
  ChatMessage message;
  message.id = QString::number(messages().size());
  message.authorId = author.id;
  message.createdAt = QDateTime::currentDateTime();
  message.text = text;
  messages().prepend(message);
}

// A character reply after a line of the person's; the prompt then ends in "i", which is not in
// the script, so the model recites all of it.
void addExchange() {
  addMessage(user(), QStringLiteral("hi"));
  addMessage(assistant(), QStringLiteral("hi"));
}

QCoro::Task<> afterReply() {
  return post_turn_memory::postTurnMemoryWork(QStringLiteral("hello"), QString::fromLatin1(kChat),
                                              QStringLiteral("hi"));
}

TEST(RelationshipNote, SummaryCallsNeedALocalMode) {
  corvelle::test::TempHome home;
  InferenceManager::instance().resetForTesting();
  struct Case {
    InferenceMode mode;
    bool can;
  };
  for (const Case c : {Case{InferenceMode::Offline, true}, Case{InferenceMode::Auto, false},
                       Case{InferenceMode::Online, false}, Case{InferenceMode::Cloud, false}}) {
    InferenceManager::instance().setModeSync(c.mode);
    EXPECT_EQ(post_turn_memory::canSummarizeWithActiveModel(), c.can) << inferenceModeName(c.mode).toStdString();
  }
  InferenceManager::instance().setModeSync(InferenceMode::Cloud);
  try {
    corvelle::test::resultOf(post_turn_memory::summarizeWithActiveModel(QStringLiteral("x")));
    ADD_FAILURE() << "cloud mode summarised";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "summarization unsupported for mode " + inferenceModeName(InferenceMode::Cloud).toStdString());
  }
  QStringList lines;
  for (int i = 14; i >= 1; --i) lines << QString::number(i);
  EXPECT_EQ(post_turn_memory::recentTurnsForSummary(lines).first(), QStringLiteral("3"));
  EXPECT_EQ(post_turn_memory::recentTurnsForSummary(lines).last(), QStringLiteral("14"));
}

// The model recites its script after the prompt, so every note it writes reads the same.
TEST(RelationshipNote, EighthReplyRewritesTheNoteOnce) {
  corvelle::test::MemoryHome m;
  resetSessionForTesting();
  corvelle::test::resetLocalInference();
  InferenceManager::instance().resetForTesting();
  CharacterManager::resetForTesting();
  CharacterManager::initialize();
  const auto card = CharacterManager::builtIns().first();
  ASSERT_TRUE(CharacterManager::bindToChat(QString::fromLatin1(kChat), card.id));
  session().currentChatUuid = QString::fromLatin1(kChat);

  QTemporaryDir dir;
  corvelle::test::TinyGgufOptions opts;
  opts.embeddingWidth = 128;
  opts.feedForwardWidth = 512;
  opts.contextLength = 2048;
  for (const unsigned char b : std::string("\nKey: Bo."))
    opts.script.push_back(corvelle::test::kTinyFirstByteToken + b);
  const QString path = dir.filePath(QStringLiteral("note.gguf"));
  std::string error;
  ASSERT_TRUE(corvelle::test::writeTinyGguf(path.toStdString(), opts, &error)) << error;
  InferenceManager::instance().setModeSync(InferenceMode::Offline);
  const auto loadError = corvelle::test::loadIntoFacade(path, corvelle::test::tinyModelConfig(2048), 120000);
  ASSERT_FALSE(loadError) << loadError->toStdString();

  // Seven replies: no note yet.
  for (int i = 0; i < 7; ++i) addExchange();
  corvelle::test::finish(afterReply(), 120000);
  EXPECT_FALSE(CharacterRelationshipStore::load(QString::fromLatin1(kChat)));

  // The eighth: the note is written with the count it covers.
  addExchange();
  corvelle::test::finish(afterReply(), 120000);
  auto note = CharacterRelationshipStore::load(QString::fromLatin1(kChat));
  ASSERT_TRUE(note);
  EXPECT_EQ(note->text, QStringLiteral("Key: Bo."));
  EXPECT_EQ(note->turnsSummarized, 8);

  // Eight more, and a second request while the rewrite runs is dropped at once.
  for (int i = 0; i < 8; ++i) addExchange();
  auto first = post_turn_memory::maybeUpdateRelationship(QString::fromLatin1(kChat));
  EXPECT_TRUE(post_turn_memory::relationshipUpdateRunning());
  auto second = post_turn_memory::maybeUpdateRelationship(QString::fromLatin1(kChat));
  EXPECT_TRUE(second.isReady());
  EXPECT_FALSE(first.isReady());
  corvelle::test::finish(std::move(first), 120000);
  EXPECT_FALSE(post_turn_memory::relationshipUpdateRunning());
  EXPECT_EQ(CharacterRelationshipStore::load(QString::fromLatin1(kChat))->turnsSummarized, 16);

  // A chat opened while the model writes keeps the old note.
  for (int i = 0; i < 8; ++i) addExchange();
  auto switched = post_turn_memory::maybeUpdateRelationship(QString::fromLatin1(kChat));
  session().currentChatUuid = QStringLiteral("other");
  corvelle::test::finish(std::move(switched), 120000);
  EXPECT_EQ(CharacterRelationshipStore::load(QString::fromLatin1(kChat))->turnsSummarized, 16);

  corvelle::test::runTask(LocalInference::instance().unloadModel(), 120000);
  RuntimeRegistry::instance().clearForTesting();
  CharacterManager::resetForTesting();
  resetSessionForTesting();
}

}  // namespace
