// The note generator on each back end: loopback servers of both kinds and a cloud provider
// with scripted replies, the tiny local model reciting one, and the unavailable states; and
// the flows that store an action, an answer and a translation in a note on a temp home.

#include "notes/note_generator.h"
#include "chat_turns/online_server_client.h"
#include "cloud_providers/cloud_inference.h"
#include "cloud_providers/cloud_provider_manager.h"
#include "common/await_result.h"
#include "common/http_peer.h"
#include "local_inference/inference_manager.h"
#include "local_inference/local_inference.h"
#include "notes/note_ai_flows.h"
#include "notes/note_chunking.h"
#include "notes/note_store.h"
#include "platform/preferences.h"
#include "servers/ollama_profiles.h"
#include "tiny_model_facade.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::test::resultOf;
using json = nlohmann::ordered_json;

namespace {

// Gives each test a temporary home and a loopback peer, with the process-wide managers reset
// around it so that a provider or mode chosen by one test does not reach the next. Tests register
// their handlers on the peer, start it, point the settings at its URL and then read the recorded
// request bodies.
class NoteGenerators : public ::testing::Test {
 protected:
  corvelle::test::TempHome home;
  HttpPeer peer;
  // Guards bodies: the handlers append on the server's own threads while the test thread reads
  // through lastBody.
  std::mutex mutex;
  std::vector<json> bodies;

  // The temporary home is a member, so it already exists when the preferences and managers are set
  // up here. The inference manager is initialised last, after its reset.
  void SetUp() override {
    // One request a connection, so the peer stops without waiting out an idle one.
    peer.server.set_keep_alive_max_count(1);
    corvelle::platform::Preferences::setPrefix(QStringLiteral("ollama."));
    corvelle::platform::Preferences::instance();
    CloudProviderManager::instance().resetForTesting();
    CloudInference::instance().resetForTesting();
    InferenceManager::instance().resetForTesting();
    corvelle::test::finish(InferenceManager::instance().initialize());
  }
  void TearDown() override {
    CloudProviderManager::instance().resetForTesting();
    InferenceManager::instance().resetForTesting();
  }
  corvelle::platform::Preferences& prefs() { return corvelle::platform::Preferences::instance(); }

  // Registers a streaming reply for each server kind and then starts the peer, so a test calls
  // this once, before useProfile. Both handlers record the parsed request before they answer.
  void serveBothServerKinds() {
    peer.server.Post("/api/chat", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      bodies.push_back(json::parse(req.body));
      std::string out;
      // One JSON object a line, in the manner of an Ollama stream. The pieces join to "  The team
      // ships on Friday. ", with an empty one in between, and the tests expect it trimmed. The
      // thinking text in each piece must stay out of the result.
      for (const char* piece : {"  The team ", "", "ships on Friday. "})
        out += json({{"message", {{"role", "assistant"}, {"content", piece}, {"thinking", "hidden"}}}, {"done", false}})
                   .dump() +
               "\n";
      out += "{\"message\":{\"role\":\"assistant\",\"content\":\"\"},\"done\":true}\n";
      res.set_content(out, "application/x-ndjson");
    });
    peer.server.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      bodies.push_back(json::parse(req.body));
      // The same idea as server-sent events: the two deltas join to "- Ana: book the room" plus a
      // line break, which the generator has to trim, and [DONE] ends the stream.
      res.set_content(
          "data: {\"choices\":[{\"delta\":{\"content\":\"- Ana: \"}}]}\n\n"
          "data: {\"choices\":[{\"delta\":{\"content\":\"book the room\\n\"}}]}\n\ndata: [DONE]\n\n",
          "text/event-stream");
    });
    peer.start();
  }
  // Replaces the saved profiles with a single active one, so a test can call it again to switch
  // server kind or limit. With no maxTokens the profile sets no reply limit, which leaves the
  // caller's in force. The selected model is a separate preference and is not touched here.
  void useProfile(OnlineBackendType type, std::optional<int> maxTokens = std::nullopt) {
    OllamaProfileManager::saveProfiles({});
    OllamaProfile p;
    p.id = QStringLiteral("1");
    p.name = QStringLiteral("Desk");
    p.host = peer.url();
    p.backendType = type;
    p.maxTokens = maxTokens;
    p.authValue = QStringLiteral("s3cret");
    OllamaProfileManager::addProfile(p);
    OllamaProfileManager::setActiveProfile(p.id);
  }
  // Returns the text a user would see when no generator can be made, or an empty string when
  // creation succeeds. Other exception types are not caught and fail the test.
  QString unavailableMessage(qint64 maxTokens = NoteGeneratorFactory::kDefaultMaxTokens) {
    try {
      resultOf(NoteGeneratorFactory::create(maxTokens));
    } catch (const NoteGeneratorUnavailable& e) {
      return e.message();
    }
    return {};
  }
  // Gives a null JSON value when no request has arrived, so a comparison on it fails instead of
  // reading past an empty list.
  json lastBody() {
    std::lock_guard lock(mutex);
    return bodies.empty() ? json() : bodies.back();
  }
};

}  // namespace

TEST_F(NoteGenerators, OnlineServersOfBothKinds) {
  InferenceManager::instance().setModeSync(InferenceMode::Online);
  const QString noServer =
      QStringLiteral("No online server or model is selected. Pick one in Settings, then try again.");
  EXPECT_EQ(unavailableMessage(), noServer);
  EXPECT_EQ(resultOf(NoteGeneratorFactory::describeActiveModel()), QStringLiteral("no online server selected"));
  serveBothServerKinds();
  useProfile(OnlineBackendType::ollama);
  EXPECT_EQ(unavailableMessage(), noServer);  // a server without a selected model
  prefs().setString(QStringLiteral("model"), QStringLiteral("llama3"));
  EXPECT_EQ(resultOf(NoteGeneratorFactory::describeActiveModel()), QStringLiteral("llama3 on Desk"));

  // A whole action on the Ollama server: one call, the reply trimmed.
  auto generator = resultOf(NoteGeneratorFactory::create());
  // With no context size and a short transcript the text goes out in one piece, so the last body
  // is the whole exchange.
  const QString summary = resultOf(note_chunking::runAction(generator, NoteActionKind::summary, QStringLiteral("de"),
                                                            std::nullopt, QStringLiteral("We ship on Friday.")));
  EXPECT_EQ(summary, QStringLiteral("The team ships on Friday."));
  json body = lastBody();
  EXPECT_EQ(body["model"], "llama3");
  // The options object is compared as a whole: a reply limit or any other extra entry in it would
  // fail here.
  EXPECT_EQ(body["options"], json({{"think", false}, {"temperature", 0.3}}));
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  // Building the expected prompt with the same function ties this to the wiring, that is the kind,
  // the transcript and the language, and not to the prompt's wording.
  EXPECT_EQ(body["messages"][0]["content"],
            note_actions::buildActionPrompt(NoteActionKind::summary, QStringLiteral("We ship on Friday."),
                                            QStringLiteral("de"))
                .toStdString());

  // The OpenAI-compatible kind: the profile's own reply limit wins over the caller's.
  useProfile(OnlineBackendType::openaiCompatible, 77);
  // The generator is created again after the profile changes, so that it is made for the new
  // server kind. The caller asks for 64 while the profile says 77.
  generator = resultOf(NoteGeneratorFactory::create(64));
  EXPECT_EQ(resultOf(generator(QStringLiteral("Who books?"))), QStringLiteral("- Ana: book the room"));
  body = lastBody();
  EXPECT_EQ(body["max_tokens"], 77);
  EXPECT_EQ(body["temperature"], 0.3);
  EXPECT_EQ(body["model"], "llama3");
  EXPECT_EQ(body["messages"], json::array({{{"role", "user"}, {"content", "Who books?"}}}));
  // The same server kind without a profile limit: now the caller's 64 must reach the request.
  useProfile(OnlineBackendType::openaiCompatible);
  generator = resultOf(NoteGeneratorFactory::create(64));
  resultOf(generator(QStringLiteral("Again")));
  EXPECT_EQ(lastBody()["max_tokens"], 64);
}

TEST_F(NoteGenerators, StreamErrorsPassThrough) {
  peer.server.Post("/api/chat", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("{\"error\":\"model exploded\"}", "application/json");
  });
  peer.start();
  InferenceManager::instance().setModeSync(InferenceMode::Online);
  useProfile(OnlineBackendType::ollama);
  prefs().setString(QStringLiteral("model"), QStringLiteral("llama3"));
  // Creation stands outside the EXPECT_THROW because it must succeed; the server's status 500
  // surfaces when the generator runs. It must arrive as the client's own error type, not as
  // NoteGeneratorUnavailable.
  auto generator = resultOf(NoteGeneratorFactory::create());
  EXPECT_THROW(resultOf(generator(QStringLiteral("hi"))), OnlineServerError);
}

TEST_F(NoteGenerators, CloudProvider) {
  peer.server.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    bodies.push_back(json::parse(req.body));
    res.set_content("data: {\"choices\":[{\"delta\":{\"content\":\" Key point. \"}}]}\n\ndata: [DONE]\n\n",
                    "text/event-stream");
  });
  peer.start();
  InferenceManager::instance().setModeSync(InferenceMode::Cloud);
  // In cloud mode with no provider chosen the description falls back to a general name; once one
  // is active, its id is shown.
  EXPECT_EQ(resultOf(NoteGeneratorFactory::describeActiveModel()), QStringLiteral("cloud provider"));
  // Points the provider at the loopback peer, so the request below is answered by the scripted
  // handler.
  prefs().setString(QStringLiteral("cloud.openai_base_url"), peer.url());
  auto& manager = CloudProviderManager::instance();
  manager.setActiveProvider(QStringLiteral("openai"));
  manager.setApiKey(QStringLiteral("openai"), QStringLiteral("sk-test"));
  manager.setSelectedModel(QStringLiteral("openai"), QStringLiteral("gpt-4o"));
  EXPECT_EQ(resultOf(NoteGeneratorFactory::describeActiveModel()), QStringLiteral("openai"));
  auto generator = resultOf(NoteGeneratorFactory::create(300));
  EXPECT_EQ(resultOf(generator(QStringLiteral("Points?"))), QStringLiteral("Key point."));
  const json body = lastBody();
  EXPECT_EQ(body["model"], "gpt-4o");
  // Looks at the last message, which leaves room for others placed ahead of the prompt.
  EXPECT_EQ(body["messages"].back()["content"], "Points?");
  // The limit may travel under either field name, so the second is the fallback for the first. If
  // both are missing the value is null and the check fails.
  EXPECT_EQ(body.value("max_tokens", body.value("max_completion_tokens", json())), 300);
}

TEST_F(NoteGenerators, LocalModel) {
  // The fixture has already initialised the inference manager, so it is initialised again after
  // this reset, before the mode is set.
  corvelle::test::resetLocalInference();
  corvelle::test::finish(InferenceManager::instance().initialize());
  InferenceManager::instance().setModeSync(InferenceMode::Offline);
  EXPECT_EQ(unavailableMessage(), QStringLiteral("Load a local model first, then try this action again."));
  EXPECT_EQ(resultOf(NoteGeneratorFactory::describeActiveModel()), QStringLiteral("no local model loaded"));
  EXPECT_EQ(NoteGeneratorFactory::loadedContextSize(), std::nullopt);

  // The model recites "Fine" whatever the prompt, which makes the final text predictable. Its file
  // name without the extension is what describeActiveModel reports, and the 1024 in the
  // configuration is what loadedContextSize returns.
  const QString path = corvelle::test::tinyRecitingChatModel(QStringLiteral("notes-reciter.gguf"), "Fine");
  const auto loadError = corvelle::test::loadIntoFacade(path, corvelle::test::tinyModelConfig(1024), 120000);
  ASSERT_FALSE(loadError) << loadError->toStdString();
  EXPECT_EQ(NoteGeneratorFactory::loadedContextSize(), 1024);
  EXPECT_EQ(resultOf(NoteGeneratorFactory::describeActiveModel()), QStringLiteral("notes-reciter"));
  auto generator = resultOf(NoteGeneratorFactory::create());
  const QString result =
      resultOf(note_chunking::runAction(generator, NoteActionKind::keyPoints, std::nullopt,
                                        NoteGeneratorFactory::loadedContextSize(), QStringLiteral("We met.")),
               120000);
  EXPECT_EQ(result, QStringLiteral("Fine"));
  // The unload is run to its end before the registry is cleared, so the model does not stay loaded
  // for later tests.
  corvelle::test::runTask(LocalInference::instance().unloadModel(), 120000);
  RuntimeRegistry::instance().clearForTesting();
}

TEST_F(NoteGenerators, FlowsStoreTheirResults) {
  serveBothServerKinds();
  InferenceManager::instance().setModeSync(InferenceMode::Online);
  const NoteStore store(home.path());
  Note note;
  note.id = QStringLiteral("note_1767000000000");
  note.createdAt = NoteTime::local(QDateTime(QDate(2026, 3, 1), QTime(9, 0)));
  note.segments = {NoteSegment{0, QStringLiteral("We ship")}, NoteSegment{900, QStringLiteral("on Friday.")}};
  // An older summary without a language. The German one must be stored beside it under summary@de
  // and leave this entry in place.
  note.actions.set(QStringLiteral("summary"), QStringLiteral("old"));
  store.write(note);

  // Nothing selected: the note stays as it was.
  auto outcome = resultOf(note_ai_flows::runAction(store, note, NoteActionKind::summary, QStringLiteral("de")));
  EXPECT_EQ(outcome.message,
            QStringLiteral("No online server or model is selected. Pick one in Settings, then try again."));
  EXPECT_FALSE(outcome.note);

  useProfile(OnlineBackendType::ollama);
  prefs().setString(QStringLiteral("model"), QStringLiteral("llama3"));
  outcome = resultOf(note_ai_flows::runAction(store, note, NoteActionKind::summary, QStringLiteral("de")));
  ASSERT_TRUE(outcome.note);
  EXPECT_TRUE(outcome.message.isEmpty());
  // Reads the note back from the store, so the checks cover what was written and not just the
  // returned copy.
  Note stored = *store.read(note.id);
  EXPECT_EQ(stored.actions.keys(), (QList<QString>{QStringLiteral("summary"), QStringLiteral("summary@de")}));
  EXPECT_EQ(stored.actions.value(QStringLiteral("summary@de")), QStringLiteral("The team ships on Friday."));
  EXPECT_EQ(stored.outputLanguage, QStringLiteral("de"));

  outcome = resultOf(note_ai_flows::ask(store, stored, QStringLiteral("When?"), QStringLiteral("de")));
  ASSERT_TRUE(outcome.note);
  // Translation starts from the note that ask returned, which already holds the answer. The read
  // afterwards must find both the answer and the translation.
  outcome = resultOf(note_ai_flows::translate(store, *outcome.note, QStringLiteral("de")));
  ASSERT_TRUE(outcome.note);
  stored = *store.read(note.id);
  ASSERT_EQ(stored.qa.size(), 1);
  EXPECT_EQ(stored.qa[0].question, QStringLiteral("When?"));
  EXPECT_EQ(stored.qa[0].answer, QStringLiteral("The team ships on Friday."));
  ASSERT_TRUE(stored.translations.value(QStringLiteral("de")));
  // The peer sends the same single sentence for every prompt, so the two segments at 0 and 900
  // come back as one translated segment at 0.
  EXPECT_EQ(*stored.translations.value(QStringLiteral("de")),
            (QList<NoteSegment>{NoteSegment{0, QStringLiteral("The team ships on Friday.")}}));
  EXPECT_EQ(stored.segments, note.segments);

  // A note without transcript asks nothing of the model.
  const auto calls = bodies.size();
  Note silent = note;
  silent.segments.clear();
  EXPECT_EQ(resultOf(note_ai_flows::runAction(store, silent, NoteActionKind::keyPoints, std::nullopt)).message,
            QStringLiteral("This note has no transcript yet, so there is nothing to summarise. The audio is saved — "
                           "record again with speech, or re-transcribe this note when a better engine is "
                           "available."));
  // This note lacks both a transcript and a language, and the missing language is what gets
  // reported.
  EXPECT_EQ(resultOf(note_ai_flows::translate(store, silent, std::nullopt)).message,
            QStringLiteral("Pick an output language first."));
  EXPECT_EQ(bodies.size(), calls);
}
