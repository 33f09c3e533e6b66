// A relationship note written by the loaded tiny model in offline mode.

#include "characters/character_relationship.h"
#include "chat_session/session_state.h"
#include "chat_turns/post_turn_memory.h"
#include "tiny_model_facade.h"

#include <gtest/gtest.h>

using namespace corvelle::app;

// The model recites its script after the prompt's last token ("i", not in the script).
TEST(CharacterNoteLocal, TheLoadedModelWritesTheNote) {
  corvelle::test::TempHome home;
  resetSessionForTesting();
  corvelle::test::resetLocalInference();
  corvelle::test::runTask(InferenceManager::instance().initialize());

  // No model: the summarising call fails, so there is no note.
  std::optional<RelationshipSummary> note;
  const QStringList lines = {QStringLiteral("Ria: hello"), QStringLiteral("User: hi")};
  const auto generate = [&]() -> QCoro::Task<> {
    note = co_await CharacterRelationshipSummarizer::generate(8, QStringLiteral("Ria"), lines, QStringLiteral("Bo"),
                                                              post_turn_memory::summarizeWithActiveModel,
                                                              post_turn_memory::stripReasoningForNote);
  };
  ASSERT_TRUE(corvelle::test::runTask(generate()));
  EXPECT_FALSE(note);

  InferenceManager::instance().setModeSync(InferenceMode::Offline);
  const QString model = corvelle::test::tinyRecitingChatModel(QStringLiteral("corvelle-tiny-note.gguf"), "\nKey: Bo.");
  const auto error = corvelle::test::loadIntoFacade(model, corvelle::test::tinyModelConfig(), 120000);
  ASSERT_FALSE(error) << error->toStdString();
  ASSERT_TRUE(corvelle::test::runTask(generate(), 120000));
  ASSERT_TRUE(note);
  EXPECT_EQ(note->text, QStringLiteral("Key: Bo."));
  EXPECT_EQ(note->turnsSummarized, 8);
  EXPECT_FALSE(LocalInference::instance().generationQueue()->isBusy());
  corvelle::test::runTask(LocalInference::instance().unloadModel(), 120000);
  RuntimeRegistry::instance().clearForTesting();
}
