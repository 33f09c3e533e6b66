// The local API on a model whose output splits characters over byte tokens, holds a byte
// that is no UTF-8 and cuts a character short: the whole reply arrives, broken
// characters as U+FFFD, in the stream and in one piece.

#include "server_fixture.h"

#include "local_api/local_inference_api_engine.h"
#include "local_inference/local_inference.h"
#include "local_inference/runtimes/runtime_registry.h"
#include "tiny_model_facade.h"

namespace corvelle::test {
namespace {

constexpr int kSplitTimeout = 120000;
// "H", "é" and "日" split over byte tokens, 0xFF, "€" without its last byte, "x", "😀", "!".
const std::string kRecited = "H\xC3\xA9\xE6\x97\xA5\xFF\xE2\x82x\xF0\x9F\x98\x80!";
// Well-formed characters pass through byte for byte, and each broken sequence turns into one EF BF
// BD. The lone FF gives one, and the cut-off E2 82 also gives one, not one per byte, so the 15
// recited bytes become 18. The "x" right after E2 82 checks that the decoder gives back the byte
// that breaks a sequence. It also ends the hex escape before it, since x is no hex digit.
const std::string kShown = "H\xC3\xA9\xE6\x97\xA5\xEF\xBF\xBD\xEF\xBF\xBDx\xF0\x9F\x98\x80!";

class LocalApiSplitTextTest : public LocalApiServerTest {
 protected:
  // The model is loaded before the engine is set and the server started, so the first request
  // already finds it. If loading fails, the fatal assertion leaves SetUp, the test body is skipped
  // and TearDown still runs.
  void SetUp() override {
    LocalApiServerTest::SetUp();
    resetLocalInference();
    const QString path = tinyRecitingChatModel(QStringLiteral("corvelle-tiny-mistral.gguf"), kRecited);
    const auto error = loadIntoFacade(path, tinyModelConfig(), kSplitTimeout);
    ASSERT_FALSE(error) << error->toStdString();
    server().setEngine(app::local_api::makeLocalInferenceApiEngine());
    startServer();
  }
  // The server fixture goes down before the model it answered from, and the registry is cleared
  // only after the unload has finished.
  void TearDown() override {
    LocalApiServerTest::TearDown();
    runTask(app::LocalInference::instance().unloadModel(), kSplitTimeout);
    app::RuntimeRegistry::instance().clearForTesting();
  }
};

TEST_F(LocalApiSplitTextTest, EveryCharacterArrivesAndTheReplyEndsAtTheModelsEnd) {
  for (const bool stream : {true, false}) {
    const RawResponse completion =
        post("/v1/completions", json{{"prompt", "Say it"}, {"max_tokens", 40}, {"temperature", 0}, {"stream", stream}});
    ASSERT_EQ(completion.status, 200) << completion.body;
    const RawResponse chat =
        post("/v1/chat/completions", json{{"messages", json::array({json{{"role", "user"}, {"content", "Say it"}}})},
                                          {"max_tokens", 40},
                                          {"temperature", 0},
                                          {"stream", stream}});
    ASSERT_EQ(chat.status, 200) << chat.body;
    std::string completionText, chatText, completionFinish, chatFinish;
    if (stream) {
      for (const auto& data : sseData(completion.body)) {
        // The end marker is not JSON, and parsing it would throw.
        if (data == "[DONE]") continue;
        const json choice = json::parse(data)["choices"][0];
        completionText += choice.value("text", "");
        if (choice["finish_reason"].is_string()) completionFinish = choice["finish_reason"];
      }
      for (const auto& data : sseData(chat.body)) {
        if (data == "[DONE]") continue;
        const json choice = json::parse(data)["choices"][0];
        // The choice is const, and [] on a const json must not meet an absent key, so each level
        // is checked first. A null content is skipped as well.
        if (choice.contains("delta") && choice["delta"].contains("content") && choice["delta"]["content"].is_string())
          chatText += choice["delta"]["content"].get<std::string>();
        if (choice["finish_reason"].is_string()) chatFinish = choice["finish_reason"];
      }
    } else {
      const json c = json::parse(completion.body)["choices"][0];
      completionText = c["text"];
      completionFinish = c["finish_reason"];
      const json m = json::parse(chat.body)["choices"][0];
      chatText = m["message"]["content"];
      chatFinish = m["finish_reason"];
    }
    EXPECT_EQ(completionText, kShown) << "stream " << stream;
    EXPECT_EQ(chatText, kShown) << "stream " << stream;
    // The limit of 40 tokens leaves room for all 15 bytes even at one token per byte, so "stop"
    // means the model ended the reply itself.
    EXPECT_EQ(completionFinish, "stop");
    EXPECT_EQ(chatFinish, "stop");
  }
}

}  // namespace
}  // namespace corvelle::test
