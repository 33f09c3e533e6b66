/*
 * Checks how follow-up questions are made from a chat reply and the user's message, either from
 * keyword tables or by asking a model server over HTTP. The table, common word, parser and prompt
 * tests call static functions and need no setup. The others go through the shared manager, whose
 * state, like the session, the preferences and the time limits, outlives a single test. These
 * therefore create a SuggestionHome first, and a local server after it where one is needed. When
 * the model gives no usable question, the manager is expected to fall back to the keyword result.
 */
#include "prompt_aids/chat_suggestion_manager.h"
#include "chat_session/session_state.h"
#include "common/await_result.h"
#include "common/http_peer.h"
#include "common/temp_home.h"
#include "local_inference/inference_manager.h"
#include "platform/preferences.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

using namespace corvelle::app;
using corvelle::test::resultOf;
using corvelle::test::TempHome;

namespace {

QString S(const char* text) { return QString::fromUtf8(text); }

// The chips expected for a reply with code, in the order the manager gives them. The middle one is
// left out when the reply also mentions a bug.
const char* const kExplainCode = "Can you explain how this code works?";
const char* const kImproveCode = "How can I improve this code?";
const char* const kShowExample = "Show me an example of using this";

// The preferences of one test, with the manager and the mode resolver fresh.
struct SuggestionHome {
  // As a member it is built before the constructor body, so the preference written there goes into
  // the temporary home, and it is destroyed after the destructor body.
  TempHome home;
  // The switch has to be written even for the usual case, because an absent value counts as off.
  SuggestionHome(bool on = true) {
    resetSessionForTesting();
    InferenceManager::instance().resetForTesting();
    ChatSuggestionManager::instance().clear();
    suggestionLimits() = SuggestionLimits{};
    corvelle::platform::Preferences::instance().setBool(S("showFollowUpSuggestions"), on);
  }
  // The limits are one object for the whole process, so a limit shortened by a test is put back
  // here as well as on entry.
  ~SuggestionHome() { suggestionLimits() = SuggestionLimits{}; }
};

// An online server answering POST /api/generate with `answer` after `delayMs`.
struct GenerateServer {
  HttpPeer peer;
  // Held while the handler stores the body and header; the hit counter is atomic because it is
  // raised outside this lock.
  std::mutex lock;
  std::string body;
  std::string header;
  std::atomic<int> hits{0};
  // Create this after SuggestionHome: it fills in the session's host and model, and SuggestionHome
  // resets the session.
  GenerateServer(std::string answer, int delayMs = 0) {
    // The answer and delay are captured by value because the handler runs long after the
    // constructor's parameters are gone.
    peer.server.Post("/api/generate", [this, answer, delayMs](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> guard(lock);
        body = req.body;
        header = req.get_header_value("X-Team");
      }
      // Counted before the delay, so a request that the caller gives up on is still seen: with a
      // 1200 ms delay and a 200 ms limit the count is 1.
      ++hits;
      if (delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      res.set_content(nlohmann::json{{"response", answer}, {"done", true}}.dump(), "application/json");
    });
    peer.server.set_keep_alive_max_count(1);  // the peer stops at once, with no idle connection
    peer.start();
    session().ollamaHost = peer.url(S("/"));
    session().currentModelName = S("tiny:1b");
  }
};

}  // namespace

// Calls the table function directly, so neither the preferences nor a model plays a part. Lists
// are compared with their order, which makes the order of the rows part of the contract.
TEST(FollowUpSuggestions, KeywordTables) {
  struct Case {
    const char* name;
    const char* reply;
    const char* message;
    QStringList expected;
  };
  const QStringList defaults = {S("Help me learn something new today"), S("Write a creative short story"),
                                S("Explain a complex topic simply")};
  // Messages such as "ok" and "tell me" add no chip themselves, as the rows with an empty result
  // show, so the chips in their other rows come from the reply. Topics need six letters: "Plato"
  // has five and ends the topic questions, even though "Aristotle" follows. Topic questions come
  // first and keyword rows fill what is left up to three, so "Andromeda" gives one topic question
  // and two about space.
  const Case cases[] = {
      {"a bare greeting word", "Nice to meet you.", "hello", defaults},
      {"a greeting then a comma", "Nice to meet you.", "  Hey, there", defaults},
      {"greeting letters inside a word", "Rome was founded long ago.", "history of rome", {}},
      {"the reply introduces itself", "As an AI, I can help.", "yo", defaults},
      {"introduction rows fire in order, capped at three",
       "I can write code, translate and do math.",
       "hi",
       {S("Write a Python function to sort a list"), S("Write a short poem about the ocean"),
        S("Translate \"Hello, how are you?\" to Spanish")}},
      {"one introduction row, then nothing else fires",
       "I can answer questions.",
       "hi",
       {S("Explain quantum physics in simple terms")}},
      {"substring keywords: star in start, war in software",
       "This software starts again.",
       "ok",
       {S("How far away is this from Earth?"), S("What discoveries have been made recently?"),
        S("What caused this to happen?")}},
      {"ai inside again", "Try again.", "ok", {S("How accurate is this technology?"), S("What are the limitations?")}},
      {"a bold topic of six or more letters",
       "The **Photosynthesis** process.",
       "tell me",
       {S("What are the key aspects of Photosynthesis?")}},
      {"two bold topics",
       "**Photosynthesis** needs **Chlorophyll**.",
       "tell me",
       {S("What are the key aspects of Photosynthesis?"), S("How does Photosynthesis relate to Chlorophyll?")}},
      {"a five-letter topic asks nothing", "Read **Plato** and **Aristotle** today.", "tell me", {}},
      {"a common word is no topic", "Read **Consider** now.", "tell me", {}},
      {"a quoted topic and a capitalised run",
       "He said \"Gradient descent\" about Isaac Newton.",
       "tell me",
       {S("What are the key aspects of Gradient descent?"), S("How does Gradient descent relate to Isaac Newton?"),
        S("How accurate is this technology?")}},  // "ai" inside "said"
      {"code fence",
       "Use this:\n```\nfor x in y: pass\n```",
       "show me a loop",
       {S(kExplainCode), S(kImproveCode), S(kShowExample)}},
      {"code that mentions a bug skips the improvement, then the message rows",
       "```\nx = 1\n```\nThe bug was a typo.",
       "fix the bug",
       {S(kExplainCode), S(kShowExample), S("What else could cause this?")}},
      {"a call with a colon is code", "Call run(x): done.", "go", {S(kExplainCode), S(kImproveCode), S(kShowExample)}},
      {"a numbered list and a what-is question",
       "Steps:\n1. Boil\n2. Serve",
       "what is pasta",
       {S("Tell me more about the first point"), S("Can you elaborate on this?"), S("Can you give me an example?")}},
      {"a hyphen list", "- a\n- b", "ok", {S("Tell me more about the first point"), S("Can you elaborate on this?")}},
      {"one hyphen is no list", "- a", "ok", {}},
      {"comparison",
       "Both are fine.",
       "tea vs coffee",
       {S("Which one should I use?"), S("What are the pros and cons?")}},
      {"a topic question comes before the keyword rows",
       "The **Andromeda** galaxy is near.",
       "tell me",
       {S("What are the key aspects of Andromeda?"), S("How far away is this from Earth?"),
        S("What discoveries have been made recently?")}},
      {"nothing fires", "Okay.", "thanks", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ChatSuggestionManager::patternBasedSuggestions(S(c.reply), S(c.message)), c.expected) << c.name;
}

// The whole text is compared without regard to case: "OLLAMA" matches, while "thesis" does not,
// although it begins with "the".
TEST(FollowUpSuggestions, CommonWordsAreWholeWords) {
  for (const char* word : {"the", "Hello", "OLLAMA", "Assistant", "consider"})
    EXPECT_TRUE(ChatSuggestionManager::isCommonWord(S(word))) << word;
  for (const char* word : {"machine learning", "thesis", "Photosynthesis", ""})
    EXPECT_FALSE(ChatSuggestionManager::isCommonWord(S(word))) << word;
}

TEST(FollowUpSuggestions, ParsesTheModelsAnswer) {
  struct Case {
    const char* name;
    const char* answer;
    QStringList expected;
  };
  // A line is cut after its last question mark, list marks and quotes are stripped, then filler
  // and short questions go. "What is it?" has 11 characters and stays, "Why is it?" has 10 and
  // goes. "How about trains instead?" is long enough but is dropped as filler.
  const Case cases[] = {
      {"one line, remark after the last question",
       "What is a black hole? How do stars form? Hope this helps.",
       {S("What is a black hole?"), S("How do stars form?")}},
      {"list marks and quotation marks go",
       "1. What is gravity made of?\n- How fast is light really?\n\u2022 \"Why is the sky blue?\"\n",
       {S("What is gravity made of?"), S("How fast is light really?"), S("Why is the sky blue?")}},
      {"other marks",
       "2) What causes ocean tides?\n\u2192 'How do magnets work?'\n>** Why do cats purr?",
       {S("What causes ocean tides?"), S("How do magnets work?"), S("Why do cats purr?")}},
      {"filler and short questions are dropped",
       "Would you like more details?\nWhy so?\nWhat drives ocean tides?\nHow about trains instead?",
       {S("What drives ocean tides?")}},
      {"only the first three",
       "What is mass made of?\nWhat is energy really?\nWhat is light made of?\nWhat is time really?\nWhat is "
       "space made of?",
       {S("What is mass made of?"), S("What is energy really?"), S("What is light made of?")}},
      {"no question mark", "Gravity\nLight\nTime", {}},
      {"eleven characters is enough, ten is not", "What is it?\nWhy is it?", {S("What is it?")}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ChatSuggestionManager::parseSuggestionResponse(S(c.answer)), c.expected) << c.name;
  // The first line is 148 letters and a question mark, 149 characters, and is kept. The second is
  // the same text followed by "a?", 151 characters, and adds nothing to the result.
  const QString longest = QString(148, QLatin1Char('a')) + QLatin1Char('?');
  EXPECT_EQ(ChatSuggestionManager::parseSuggestionResponse(longest + S("\n") + longest + S("a?")),
            QStringList{longest});
}

// The reply is cut at 500 characters and the message at 100, and the dots appear only where
// something was cut. Here 600 becomes 500 plus dots, while the message of exactly 100 passes
// whole.
TEST(FollowUpSuggestions, PromptCutsReplyAndMessage) {
  const QString reply = QString(600, QLatin1Char('r'));
  const QString message = QString(100, QLatin1Char('m'));
  EXPECT_EQ(ChatSuggestionManager::buildSuggestionPrompt(reply, message),
            S("Suggest 3 follow-up questions for this chat:\n\nUser said: \"") + message + S("\"\nAssistant said: \"") +
                QString(500, QLatin1Char('r')) +
                S("...\"\n\nWrite 3 short questions the user might ask next. One question per line:"));
  // One character more, 101, is enough to cut the message back to 100 and add the dots.
  EXPECT_TRUE(ChatSuggestionManager::buildSuggestionPrompt(S("x"), message + S("m"))
                  .contains(S("User said: \"") + message + S("...\"\n")));
}

TEST(FollowUpSuggestions, MasterSwitchOffClearsTheChips) {
  SuggestionHome home;
  auto& prefs = corvelle::platform::Preferences::instance();
  // Selects the keyword tables, so this test needs no server.
  prefs.setBool(S("llm_suggestions"), false);
  auto& manager = ChatSuggestionManager::instance();
  const QString reply = S("Use this:\n```\nfor x in y: pass\n```");
  EXPECT_EQ(resultOf(manager.generateSuggestions(reply, S("loop"))).size(), 3);
  EXPECT_TRUE(manager.hasSuggestions());
  EXPECT_EQ(manager.replyText(), reply);
  // The spy starts after the first chips are in place, so the single signal expected below is the
  // one for clearing them.
  QSignalSpy changed(&manager, &ChatSuggestionManager::changed);
  prefs.setBool(S("showFollowUpSuggestions"), false);
  EXPECT_TRUE(resultOf(manager.generateSuggestions(reply, S("loop"))).isEmpty());
  EXPECT_FALSE(manager.hasSuggestions());
  EXPECT_EQ(changed.count(), 1);
  prefs.remove(S("showFollowUpSuggestions"));  // absent is off too
  EXPECT_TRUE(resultOf(manager.generateSuggestions(reply, S("loop"))).isEmpty());
}

TEST(FollowUpSuggestions, OnlineModelPathAsksTheServer) {
  SuggestionHome home;
  GenerateServer server("1. What is a black hole made of?\n2. How do stars die?\n3. Why is space so dark?");
  session().hostHeadersJson = S("{\"X-Team\": \"blue\"}");
  // 49 characters, one below the length at which the model is asked; the "y" added later makes it
  // 50.
  const QString reply = QString(49, QLatin1Char('x'));
  EXPECT_TRUE(resultOf(ChatSuggestionManager::generateLLMSuggestions(InferenceMode::Online, reply, S("hi"))).isEmpty());
  EXPECT_EQ(server.hits.load(), 0);  // too short to ask

  const QString longer = reply + S("y");
  auto& manager = ChatSuggestionManager::instance();
  const QStringList expected = {S("What is a black hole made of?"), S("How do stars die?"), S("Why is space so dark?")};
  // The preference for model suggestions has not been set here, yet the server is asked: absent
  // means on, unlike the master switch.
  EXPECT_EQ(resultOf(manager.generateSuggestions(longer, S("hi"))), expected);
  EXPECT_EQ(manager.currentSuggestions(), expected);
  ASSERT_EQ(server.hits.load(), 1);
  // The ordered type keeps keys as they were sent, so comparing the dumps also fixes the order of
  // the fields.
  const auto body = nlohmann::ordered_json::parse(server.body);
  EXPECT_EQ(body.dump(), nlohmann::ordered_json(
                             {{"model", "tiny:1b"},
                              {"prompt", ChatSuggestionManager::buildSuggestionPrompt(longer, S("hi")).toStdString()},
                              {"options", {{"num_predict", 150}, {"temperature", 0.5}}},
                              {"stream", false}})
                             .dump());
  EXPECT_EQ(server.header, "blue");

  // Switched to the keyword tables: no request.
  corvelle::platform::Preferences::instance().setBool(S("llm_suggestions"), false);
  // The reply of x's matches no row, so both chips come from "what is" in the message. The hit
  // count staying at 1 shows that the server was not asked again.
  EXPECT_EQ(resultOf(manager.generateSuggestions(longer, S("what is this"))),
            (QStringList{S("Can you give me an example?"), S("How is this used in practice?")}));
  EXPECT_EQ(server.hits.load(), 1);
}

TEST(FollowUpSuggestions, ModelFailuresEndInTheKeywordPath) {
  // Well over 50 characters, so the model is tried, and it also matches the tables. The fallback
  // thus gives a known list that differs from the server's answer.
  const QString reply = S("The **Andromeda** galaxy is the nearest large neighbour of our own.");
  const QStringList keywords = {S("What are the key aspects of Andromeda?"), S("How far away is this from Earth?"),
                                S("What discoveries have been made recently?")};
  auto& manager = ChatSuggestionManager::instance();
  {
    SuggestionHome home;  // the server answers after the request's own limit
    // Set after SuggestionHome, which puts the limits back to their defaults when it is created.
    suggestionLimits().request = std::chrono::milliseconds(200);
    GenerateServer server("What is a black hole made of?", 1200);
    EXPECT_EQ(resultOf(manager.generateSuggestions(reply, S("tell me"))), keywords);
    EXPECT_EQ(server.hits.load(), 1);
  }
  {
    SuggestionHome home;  // the overall limit fires first; the late answer is dropped
    suggestionLimits().overall = std::chrono::milliseconds(200);
    GenerateServer server("What is a black hole made of?", 1200);
    EXPECT_EQ(resultOf(manager.generateSuggestions(reply, S("tell me"))), keywords);
    // The condition is never true, so this waits the full 1500 ms. That outlasts the server's 1200
    // ms delay, and a late answer has time to arrive and wrongly replace the chips.
    corvelle::test::waitUntil([] { return false; }, 1500);
    EXPECT_EQ(manager.currentSuggestions(), keywords);
  }
  {
    SuggestionHome home;  // answers without a usable question
    // No question mark anywhere, so the parser returns an empty list even though the request
    // succeeded.
    GenerateServer server("Sure. Gravity. Light.");
    EXPECT_EQ(resultOf(manager.generateSuggestions(reply, S("tell me"))), keywords);
  }
  {
    SuggestionHome home;  // a server error
    // Uses a bare peer because GenerateServer has no way to answer with an error status.
    HttpPeer peer;
    peer.server.Post("/api/generate", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    peer.server.set_keep_alive_max_count(1);
    peer.start();
    session().ollamaHost = peer.url();
    session().currentModelName = S("tiny:1b");
    EXPECT_EQ(resultOf(manager.generateSuggestions(reply, S("tell me"))), keywords);
  }
  {
    SuggestionHome home;  // no back end ready: no model loaded, no cloud provider, no host or model
    // Asks for each mode by name, so the result does not depend on which mode the manager would
    // pick.
    for (const InferenceMode mode : {InferenceMode::Offline, InferenceMode::Cloud, InferenceMode::Online})
      EXPECT_TRUE(resultOf(ChatSuggestionManager::generateLLMSuggestions(mode, reply, S("tell me"))).isEmpty());
    session().ollamaHost = S("http://127.0.0.1:9");  // nobody listens
    session().currentModelName = S("tiny:1b");
    EXPECT_TRUE(
        resultOf(ChatSuggestionManager::generateLLMSuggestions(InferenceMode::Online, reply, S("tell me"))).isEmpty());
    EXPECT_EQ(resultOf(manager.generateSuggestions(reply, S("tell me"))), keywords);
  }
}
