// Message polish on the loaded tiny model in offline mode.

#include "chat_session/session_state.h"
#include "common/await_result.h"
#include "prompt_aids/message_polisher.h"
#include "tiny_model_facade.h"

#include <gtest/gtest.h>

using namespace corvelle::app;

// The model recites its script after the prompt's last token ("p", not in the script): a
// line feed first, which the trim takes off.
TEST(MessagePolishLocal, TheLoadedModelsTextIsTrimmed) {
  corvelle::test::TempHome home;
  resetSessionForTesting();
  corvelle::test::resetLocalInference();
  corvelle::test::runTask(InferenceManager::instance().initialize());
  InferenceManager::instance().setModeSync(InferenceMode::Offline);
  const QString model = corvelle::test::tinyRecitingChatModel(QStringLiteral("corvelle-tiny-polish.gguf"), "\nNeat!");
  const auto error = corvelle::test::loadIntoFacade(model, corvelle::test::tinyModelConfig(), 120000);
  ASSERT_FALSE(error) << error->toStdString();

  const auto polished = corvelle::test::resultOf(
      MessagePolisher::rewrite(MessagePolisher::buildPrompt(QStringLiteral("clearer"), QStringLiteral("tidy up"))));
  EXPECT_EQ(polished, QStringLiteral("Neat!"));
  EXPECT_FALSE(LocalInference::instance().generationQueue()->isBusy());
  corvelle::test::runTask(LocalInference::instance().unloadModel(), 120000);
  RuntimeRegistry::instance().clearForTesting();
}
