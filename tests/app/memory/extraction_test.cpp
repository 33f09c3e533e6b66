// Extraction: the prefilter, the back-off on an injected clock, reading the model's reply,
// sorting proposals against current facts, and the fact source on each back end (loopback
// peers with scripted replies, and the tiny local model reciting one).

#include "chat_session/session_state.h"
#include "chat_turns/post_turn_memory.h"
#include "cloud_providers/cloud_inference.h"
#include "cloud_providers/cloud_provider_manager.h"
#include "common/await_result.h"
#include "common/http_peer.h"
#include "local_inference/inference_manager.h"
#include "memory/memory_chip_controller.h"
#include "memory_home.h"
#include "servers/ollama_profiles.h"
#include "tiny_model_facade.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include <gtest/gtest.h>

using namespace corvelle::app;
using corvelle::test::resultOf;
using json = nlohmann::ordered_json;

namespace {

const QString kLong = QStringLiteral("I moved to Bergen last spring with my dog");
const QString kReply =
    QStringLiteral("{\"facts\":[{\"text\":\"Lives in Bergen\",\"tags\":[\"home\"],\"importance\":0.8}]}");

class Extraction : public ::testing::Test {
 protected:
  corvelle::test::MemoryHome m;
  int calls = 0;
  bool failing = false;
  QList<ExtractorPrompt> prompts;
  QList<ExtractedCandidate> answer;

  FactSource source() {
    return [this](ExtractorPrompt prompt) -> QCoro::Task<QList<ExtractedCandidate>> {
      ++calls;
      prompts << prompt;
      if (failing) throw std::runtime_error("peer down");
      // A copy: g++ 12 moves from a member named in co_return.
      QList<ExtractedCandidate> out = answer;
      co_return out;
    };
  }
  ExtractionResult extract(const QString& user, const QString& chat = QStringLiteral("c1")) {
    return resultOf(MemoryExtractor::extract(chat, source(), QStringLiteral("Sounds lovely."), user));
  }
  static ExtractedCandidate candidate(const QString& text, QStringList tags = {}) {
    return ExtractedCandidate{text, tags, 0.5, std::nullopt};
  }
};

TEST_F(Extraction, Prefilter) {
  struct Case {
    QString text;
    bool skipped;
  };
  const QList<Case> cases{
      {QStringLiteral("  nineteen chars ok  ").left(21), true},
      {QString(19, u'x'), true},
      {QString(20, u'x'), false},
      {QStringLiteral("EXPLAIN how tides work on other planets"), true},
      {QStringLiteral("Could you explain how tides work please"), false},
      {QStringLiteral("```\nint main() { return 0; }\n```"), true},
      {QStringLiteral("```\nint main() {}\n```\nwhy does this compile?"), false},
      {QStringLiteral("summarise this long article for me now"), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MemoryExtractor::preFilter(c.text).has_value(), c.skipped) << c.text.toStdString();
  EXPECT_TRUE(extract(QStringLiteral("hi there")).skipped);
  EXPECT_EQ(calls, 0);
}

TEST_F(Extraction, ThreeFailuresBackOffForFiveMinutes) {
  auto now = std::make_shared<QDateTime>(QDateTime(QDate(2026, 3, 1), QTime(9, 0)));
  MemoryExtractor::setClockForTesting([now]() { return *now; });
  failing = true;
  for (int i = 0; i < 3; ++i) {
    const auto r = extract(kLong);
    EXPECT_FALSE(r.skipped);
    EXPECT_EQ(r.error, QStringLiteral("peer down"));
  }
  *now = now->addSecs(299);
  EXPECT_TRUE(extract(kLong).skipped);
  EXPECT_EQ(calls, 3);
  *now = now->addSecs(1);
  failing = false;
  EXPECT_FALSE(extract(kLong).skipped);
  EXPECT_EQ(calls, 4);
}

TEST_F(Extraction, ParseFacts) {
  const auto facts = MemoryExtractor::parseFacts(
      QStringLiteral("Sure! {\"facts\":[{\"text\":\"  Likes tea \"},{\"text\":\"Is 40\",\"importance\":1.4,"
                     "\"tags\":[\" age \",\"\",3]},{\"text\":null},{\"text\":\"\"}]} hope that helps"));
  ASSERT_EQ(facts.size(), 2);
  EXPECT_EQ(facts[0].text, QStringLiteral("Likes tea"));
  EXPECT_EQ(facts[0].importance, 0.5);
  EXPECT_EQ(facts[1].importance, 1.0);
  EXPECT_EQ(facts[1].tags, (QStringList{"age", "3"}));
  for (const char* bad : {"{\"facts\":[7]}", "no json", "} {", "{\"facts\":[{\"text\":5}]}", "{\"facts\":3}",
                          "{\"facts\":[{\"text\":\"x\",\"importance\":\"high\"}]}"})
    EXPECT_TRUE(MemoryExtractor::parseFacts(QString::fromLatin1(bad)).isEmpty()) << bad;
}

TEST_F(Extraction, ProposalsAgainstCurrentFacts) {
  const auto dog = *resultOf(m.store().add(QStringLiteral("Has a dog named Rex!"), 0.5, {QStringLiteral("Pets")}));
  const auto job = *resultOf(m.store().add(QStringLiteral("Works at the hospital"), 0.5, {QStringLiteral("work")}));
  answer = {candidate(QStringLiteral("has a DOG named rex")),                              // same text
            candidate(QStringLiteral("works night shifts"), {QStringLiteral("WORK")}),     // 1 of 4 words: novel
            candidate(QStringLiteral("works hospital nights"), {QStringLiteral("work")}),  // 2 of 3: replaces
            candidate(QStringLiteral("Owns a cat"), {QStringLiteral("pets")}),
            candidate(QStringLiteral("Dislikes olives"))};
  MemoryExtractor::markDiscarded(QStringLiteral("c1"), QStringLiteral("dislikes olives."));
  const auto r = extract(kLong);
  ASSERT_EQ(r.confirmations.size(), 1);
  EXPECT_EQ(r.confirmations[0].id, dog.id);
  ASSERT_EQ(r.candidates.size(), 3);
  EXPECT_FALSE(r.candidates[0].replacesId);
  EXPECT_EQ(r.candidates[1].replacesId, job.id);
  EXPECT_FALSE(r.candidates[2].replacesId);
  EXPECT_EQ(prompts.last().existingFacts, (QStringList{dog.content, job.content}));
  EXPECT_EQ(prompts.last().negatives, QStringList{QStringLiteral("dislikes olives")});

  // Another chat was never told; a deleted chat forgets.
  const auto other = extract(kLong, QStringLiteral("c2"));
  EXPECT_FALSE(other.error) << other.error->toStdString();
  EXPECT_EQ(other.candidates.size(), 4);
  MemoryExtractor::clearChatCache(QStringLiteral("c1"));
  EXPECT_EQ(extract(kLong).candidates.size(), 4);
}

TEST_F(Extraction, FactsInOtherScriptsAreComparedByTheirLetters) {
  const auto tea = *resultOf(m.store().add(QStringLiteral("أحب الشاي"), 0.5));
  resultOf(m.store().add(QStringLiteral("🐱🐱"), 0.5));
  answer = {candidate(QStringLiteral("أحبّ الشاي!")), candidate(QStringLiteral("أعيش في القاهرة")),
            candidate(QStringLiteral("東京に住んでいる")), candidate(QStringLiteral("🐶")),
            candidate(QStringLiteral("Я люблю кофе"))};
  MemoryExtractor::markDiscarded(QStringLiteral("c1"), QStringLiteral("Я люблю кофе."));
  const auto r = extract(kLong);
  ASSERT_EQ(r.confirmations.size(), 1);
  EXPECT_EQ(r.confirmations[0].id, tea.id);
  QStringList texts;
  for (const auto& c : r.candidates) texts << c.text;
  EXPECT_EQ(texts,
            (QStringList{QStringLiteral("أعيش في القاهرة"), QStringLiteral("東京に住んでいる"), QStringLiteral("🐶")}));
}

TEST_F(Extraction, PromptTexts) {
  const QString message = MemoryExtractor::buildUserMessage({QStringLiteral("u"), QStringLiteral("a"), {}, {}});
  EXPECT_EQ(message, QStringLiteral("Existing memories:\n- (none)\n\nLast exchange:\nUser: u\nAssistant: a\n"));
  EXPECT_TRUE(MemoryExtractor::buildUserMessage({"u", "a", {"x"}, {"n"}})
                  .contains(QStringLiteral("- x\n\nNegative cache (DO NOT re-propose):\n- n\n\nLast")));
  EXPECT_TRUE(MemoryExtractor::localPrompt({"u", "a", {}, {}}).endsWith(QStringLiteral("\n\nOutput JSON now:")));
  EXPECT_TRUE(MemoryExtractor::systemText().startsWith(
      QStringLiteral("You extract durable facts about the USER (not the assistant) from the last exchange.\n")));
}

// The fact source on the back end in use.
class FactSources : public ::testing::Test {
 protected:
  corvelle::test::MemoryHome m;
  void SetUp() override {
    resetSessionForTesting();
    CloudProviderManager::instance().resetForTesting();
    CloudInference::instance().resetForTesting();
  }
  void TearDown() override {
    CloudProviderManager::instance().resetForTesting();
    InferenceManager::instance().resetForTesting();
  }
  static ExtractorPrompt prompt() { return {kLong, QStringLiteral("Nice!"), {QStringLiteral("Has a dog")}, {}}; }
  QList<ExtractedCandidate> ask() { return resultOf(post_turn_memory::liveFactSource(prompt()), 120000); }
  QString failure() {
    try {
      ask();
    } catch (const std::exception& e) {
      return QString::fromUtf8(e.what());
    }
    return {};
  }
  void useProfile(const QString& host, OnlineBackendType type) {
    OllamaProfile p;
    p.id = QStringLiteral("1");
    p.name = QStringLiteral("Peer");
    p.host = host;
    p.backendType = type;
    OllamaProfileManager::addProfile(p);
    OllamaProfileManager::setActiveProfile(p.id);
  }
};

TEST_F(FactSources, OnlineServersOfBothKinds) {
  InferenceManager::instance().setModeSync(InferenceMode::Online);
  EXPECT_EQ(failure(), QStringLiteral("No active online profile for memory extraction."));
  HttpPeer peer;
  std::mutex mutex;
  std::vector<json> bodies;
  peer.server.Post("/api/chat", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    bodies.push_back(json::parse(req.body));
    std::string out;
    for (const auto& piece : {std::string("{\"facts\":[{\"text\":\"Lives in "), std::string("Bergen\"}]}")})
      out += json({{"message", {{"role", "assistant"}, {"content", piece}}}, {"done", false}}).dump() + "\n";
    out += "{\"message\":{\"role\":\"assistant\",\"content\":\"\"},\"done\":true}\n";
    res.set_content(out, "application/x-ndjson");
  });
  peer.server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    bodies.push_back(json::parse(req.body));
    res.set_content(
        "data: {\"choices\":[{\"delta\":{\"content\":\"{\\\"facts\\\":[{\\\"text\\\":\\\"Owns\"}}]}\n\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\" a cat\\\"}]}\"}}]}\n\ndata: [DONE]\n\n",
        "text/event-stream");
  });
  peer.start();
  useProfile(peer.url(), OnlineBackendType::ollama);
  EXPECT_EQ(failure(), QStringLiteral("No selected model for memory extraction."));
  m.prefs().setString(QStringLiteral("model"), QStringLiteral("llama3"));
  auto facts = ask();
  ASSERT_EQ(facts.size(), 1);
  EXPECT_EQ(facts[0].text, QStringLiteral("Lives in Bergen"));
  {
    std::lock_guard lock(mutex);
    const json& body = bodies.back();
    EXPECT_EQ(body["model"], "llama3");
    EXPECT_EQ(body["options"], json({{"temperature", 0.2}, {"num_predict", 256}}));
    EXPECT_EQ(body["messages"][0]["content"], MemoryExtractor::systemText().toStdString());
    EXPECT_EQ(body["messages"][1]["content"], MemoryExtractor::buildUserMessage(prompt()).toStdString());
  }
  OllamaProfileManager::saveProfiles({});
  useProfile(peer.url(), OnlineBackendType::openaiCompatible);
  facts = ask();
  ASSERT_EQ(facts.size(), 1);
  EXPECT_EQ(facts[0].text, QStringLiteral("Owns a cat"));
  std::lock_guard lock(mutex);
  EXPECT_EQ(bodies.back()["max_tokens"], 256);
}

TEST_F(FactSources, CloudProvider) {
  InferenceManager::instance().setModeSync(InferenceMode::Cloud);
  EXPECT_EQ(failure(), QStringLiteral("No active cloud provider for memory extraction."));
  HttpPeer peer;
  std::mutex mutex;
  json body;
  peer.server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    body = json::parse(req.body);
    const std::string content = json(kReply.toStdString()).dump();
    res.set_content("data: {\"choices\":[{\"delta\":{\"content\":" + content + "}}]}\n\ndata: [DONE]\n\n",
                    "text/event-stream");
  });
  peer.start();
  m.prefs().setString(QStringLiteral("cloud.openai_base_url"), peer.url());
  auto& manager = CloudProviderManager::instance();
  manager.setActiveProvider(QStringLiteral("openai"));
  EXPECT_EQ(failure(), QStringLiteral("No API key for openai."));
  manager.setApiKey(QStringLiteral("openai"), QStringLiteral("sk-test"));
  EXPECT_EQ(failure(), QStringLiteral("No selected model for openai."));
  manager.setSelectedModel(QStringLiteral("openai"), QStringLiteral("gpt-4o"));
  const auto facts = ask();
  ASSERT_EQ(facts.size(), 1);
  EXPECT_EQ(facts[0].tags, QStringList{QStringLiteral("home")});
  std::lock_guard lock(mutex);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["model"], "gpt-4o");
}

TEST_F(FactSources, LocalModel) {
  corvelle::test::resetLocalInference();
  // A model that answers with one scripted token holding the whole reply.
  corvelle::test::TinyGgufOptions opts;
  opts.embeddingWidth = 128;
  opts.feedForwardWidth = 512;
  opts.contextLength = 2048;
  opts.extraPieces = {"{\"facts\":[{\"text\":\"Owns\u2581a\u2581cat\",\"tags\":[\"pets\"]}]}"};
  opts.script = {corvelle::test::tinyGgufVocabSize()};
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("reciter.gguf"));
  std::string error;
  ASSERT_TRUE(corvelle::test::writeTinyGguf(path.toStdString(), opts, &error)) << error;
  InferenceManager::instance().setModeSync(InferenceMode::Offline);
  const auto loadError = corvelle::test::loadIntoFacade(path, corvelle::test::tinyModelConfig(2048), 120000);
  ASSERT_FALSE(loadError) << loadError->toStdString();
  const auto facts = ask();
  ASSERT_EQ(facts.size(), 1);
  EXPECT_EQ(facts[0].text, QStringLiteral("Owns a cat"));
  EXPECT_EQ(facts[0].tags, QStringList{QStringLiteral("pets")});
  corvelle::test::runTask(LocalInference::instance().unloadModel(), 120000);
  RuntimeRegistry::instance().clearForTesting();
}

TEST_F(FactSources, PostTurnWorkPublishesChipsAndCountsConfirmations) {
  const auto dog = *resultOf(m.store().add(QStringLiteral("Has a dog"), 0.5));
  QList<PendingChip> chips;
  auto connection = QObject::connect(&MemoryChipController::instance(), &MemoryChipController::published,
                                     [&](const PendingChip& c) { chips << c; });
  FactSource source = [](ExtractorPrompt) -> QCoro::Task<QList<ExtractedCandidate>> {
    co_return QList<ExtractedCandidate>{{QStringLiteral("has a dog."), {}, 0.5, {}},
                                        {QStringLiteral("Lives in Bergen"), {}, 0.8, {}}};
  };
  // Off by default: nothing runs.
  corvelle::test::finish(post_turn_memory::postTurnMemoryWork(QStringLiteral("ok"), std::nullopt, kLong, source));
  EXPECT_TRUE(chips.isEmpty());
  m.prefs().setBool(QStringLiteral("memory_v2_enabled"), true);
  corvelle::test::finish(post_turn_memory::postTurnMemoryWork(QStringLiteral("ok"), std::nullopt, kLong, source));
  QObject::disconnect(connection);
  ASSERT_EQ(chips.size(), 1);
  EXPECT_EQ(chips[0].chatId, QStringLiteral("default"));
  EXPECT_EQ(chips[0].candidate.text, QStringLiteral("Lives in Bergen"));
  EXPECT_EQ(m.store().getById(dog.id)->useCount, 1);
}

}  // namespace
