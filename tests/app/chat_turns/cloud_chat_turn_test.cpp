// The cloud turn against a loopback peer speaking the OpenAI event stream.

#include "chat_turns/reply_writer.h"
#include "cloud_providers/cloud_inference.h"
#include "cloud_providers/cloud_provider_manager.h"
#include "cloud_providers/cloud_usage_tracker.h"
#include "common/http_peer.h"
#include "l10n/gen/app_localizations.h"
#include "persona_scope.h"
#include "turn_fixture.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include <gtest/gtest.h>

namespace corvelle::test {
namespace {

using namespace corvelle::app;
using platform::Preferences;
using json = nlohmann::ordered_json;

// Runs cloud turns with the provider, inference and usage singletons reset around each test. The
// base fixture is set up first and torn down last, so these resets happen while its environment
// stands.
class CloudChatTurnTest : public TurnFixture {
 protected:
  CloudChatTurnTest() : TurnFixture(InferenceMode::Cloud) {}
  void SetUp() override {
    TurnFixture::SetUp();
    CloudProviderManager::instance().resetForTesting();
    CloudInference::instance().resetForTesting();
    // An earlier test's usage database belongs to a home that is gone.
    CloudUsageTracker::instance().resetForTesting();
  }
  void TearDown() override {
    // A reply's usage line is written from a zero timer: it goes into this test's home, not
    // the next one's.
    QCoreApplication::processEvents();
    // Has to follow the event processing above: the tracker must still be usable when the pending
    // usage line is written.
    CloudUsageTracker::instance().resetForTesting();
    CloudProviderManager::instance().resetForTesting();
    TurnFixture::TearDown();
  }
  // The chat goes to the OpenAI-style provider at a loopback peer, with a key and a model.
  static void answerFromOpenAiPeer(const QString& url) {
    Preferences::instance().setString(QStringLiteral("cloud.openai_base_url"), url);
    // The key is needed for a turn to start at all: the last test sets only the active provider
    // and is refused.
    auto& manager = CloudProviderManager::instance();
    manager.setActiveProvider(QStringLiteral("openai"));
    manager.setApiKey(QStringLiteral("openai"), QStringLiteral("sk-test"));
    manager.setSelectedModel(QStringLiteral("openai"), QStringLiteral("gpt-4o"));
  }
};

TEST_F(CloudChatTurnTest, SendsTheChatAndWritesTheStreamedReply) {
  HttpPeer peer;
  // The handler runs on a server thread while the test body reads the recorded requests, so both
  // sides take this lock.
  std::mutex mutex;
  std::vector<json> bodies;
  // An idle kept-alive connection is closed after one second, so it doesn't hold a server thread
  // for long once the reply is sent.
  peer.server.set_keep_alive_timeout(1);
  peer.server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      bodies.push_back(json::parse(req.body));
    }
    // The reply is split over two events, and the second starts with a blank that must survive:
    // "Hello" and " world" join to "Hello world".
    res.set_content(
        "data: {\"choices\":[{\"delta\":{\"content\":\"Hello\"}}]}\n\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\" world\"}}]}\n\ndata: [DONE]\n\n",
        "text/event-stream");
  });
  peer.start();
  answerFromOpenAiPeer(peer.url());

  EXPECT_EQ(send(QStringLiteral("Hi there")), QStringLiteral("Hello world"));
  EXPECT_TRUE(snacks.isEmpty()) << snacks.join(QLatin1Char('\n')).toStdString();
  ASSERT_EQ(messages().size(), 2);
  // The chat is kept newest first, so index 0 is the reply and index 1 the message it answers. The
  // request below runs the other way, with the newest message last.
  EXPECT_EQ(messages()[0].text, QStringLiteral("Hello world"));
  EXPECT_EQ(messages()[1].text, QStringLiteral("Hi there"));
  EXPECT_TRUE(session().replyIdle);

  std::lock_guard lock(mutex);
  // Exactly one request: a silent retry or an extra call would show here.
  ASSERT_EQ(bodies.size(), 1u);
  const json& sent = bodies[0]["messages"];
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent.front()["role"], "system");
  EXPECT_EQ(sent.back()["role"], "user");
  EXPECT_EQ(sent.back()["content"], "Hi there");
}

// The active persona's sampling values and prompt, with the person's own text after it.
TEST_F(CloudChatTurnTest, ThePersonasSamplingAndPromptReachTheRequest) {
  HttpPeer peer;
  std::mutex mutex;
  std::vector<json> bodies;
  peer.server.set_keep_alive_timeout(1);
  peer.server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      bodies.push_back(json::parse(req.body));
    }
    res.set_content("data: {\"choices\":[{\"delta\":{\"content\":\"Once\"}}]}\n\ndata: [DONE]\n\n",
                    "text/event-stream");
  });
  peer.start();
  Preferences::instance().setString(QStringLiteral("system"), QStringLiteral("Keep it short."));
  answerFromOpenAiPeer(peer.url());
  // Lives to the end of the test, so the turn and the later getSystemPrompt call see the same
  // persona.
  PersonaScope persona(QStringLiteral("creative"));

  EXPECT_EQ(send(QStringLiteral("A story, please")), QStringLiteral("Once"));
  std::lock_guard lock(mutex);
  ASSERT_EQ(bodies.size(), 1u);
  // Compared as exact doubles. A value widened from float on its way, such as 0.8999999761581421,
  // would fail.
  EXPECT_EQ(bodies[0]["temperature"], 0.9);
  EXPECT_EQ(bodies[0]["top_p"], 0.95);
  const json& system = bodies[0]["messages"].front();
  EXPECT_EQ(system["role"], "system");
  EXPECT_EQ(QString::fromStdString(system["content"].get<std::string>()),
            PersonaManager::getSystemPrompt() + QStringLiteral("\n\nAdditional instructions: Keep it short."));
}

// An overload event after the first words: the reply stays as far as it came, marked failed,
// and the turn neither logs usage nor offers the text as an answer.
TEST_F(CloudChatTurnTest, AnErrorEventMidReplySavesTheReplyAsFailed) {
  HttpPeer peer;
  peer.server.set_keep_alive_timeout(1);
  peer.server.Post("/v1/messages", [&](const httplib::Request&, httplib::Response& res) {
    // The message_stop after the error matters: the stream still closes in the regular way, and
    // the turn must report failure all the same.
    res.set_content(
        "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":9}}}\n\n"
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
        "\"delta\":{\"type\":\"text_delta\",\"text\":\"Half an\"}}\n\n"
        "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"invalid_request_error\","
        "\"message\":\"Stream broke\"}}\n\n"
        "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
        "text/event-stream");
  });
  peer.start();
  Preferences::instance().setString(QStringLiteral("cloud.anthropic_base_url"), peer.url());
  auto& manager = CloudProviderManager::instance();
  manager.setActiveProvider(QStringLiteral("anthropic"));
  manager.setApiKey(QStringLiteral("anthropic"), QStringLiteral("sk-test"));
  manager.setSelectedModel(QStringLiteral("anthropic"), QStringLiteral("claude-sonnet-5"));

  // The returned text is empty although "Half an" is kept in the chat, so a caller can tell a
  // broken reply from a finished one.
  EXPECT_EQ(send(QStringLiteral("Tell me")), QString());
  ASSERT_EQ(snacks.size(), 1);
  EXPECT_TRUE(snacks[0].contains(QLatin1String("Stream broke"))) << snacks[0].toStdString();
  ASSERT_EQ(messages().size(), 2);
  EXPECT_EQ(messages()[0].text, QStringLiteral("Half an"));
  EXPECT_TRUE(messages()[0].metadata.value(QStringLiteral("failed")).toBool());
  EXPECT_FALSE(messages()[0].metadata.contains(QStringLiteral("stopReason")));
  EXPECT_TRUE(session().replyIdle);
  // A usage line is written from a zero timer, so the events must run before the count is read.
  // Without this the count would be 0 even if the turn had logged usage.
  QCoreApplication::processEvents();
  EXPECT_EQ(CloudUsageTracker::instance().getTodaySummary().value("message_count", 0), 0);
}

// The live turn end to end: 40 texts under a JPEG attached just now, a reply with reasoning
// that stops at its length limit.
TEST_F(CloudChatTurnTest, ALongChatWithAnImageAndAReplyCutAtItsLimit) {
  HttpPeer peer;
  std::mutex mutex;
  std::vector<json> bodies;
  peer.server.set_keep_alive_timeout(1);
  peer.server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      bodies.push_back(json::parse(req.body));
    }
    // The reasoning opens in one event and closes in the next, so the tags have to be found in the
    // joined text. The stop reason comes last, in an event without content.
    res.set_content(
        "data: {\"choices\":[{\"delta\":{\"content\":\"<think>plan\"}}]}\n\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"</think>Answer\"}}]}\n\n"
        "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}\n\ndata: [DONE]\n\n",
        "text/event-stream");
  });
  peer.start();
  answerFromOpenAiPeer(peer.url());

  // Starts with the JPEG signature FF D8 FF. The hex escape \xE0 ends there because "r" is no hex
  // digit; a following letter from a to f would be read as part of it.
  const QString jpeg = QString::fromLatin1(QByteArray("\xFF\xD8\xFF\xE0rest").toBase64());
  QList<ChatMessage> chat;
  ChatMessage image;
  image.kind = ChatMessage::Kind::Image;
  image.id = QStringLiteral("img");
  image.authorId = user().id;
  image.imageUri = QStringLiteral("data:image/jpeg;base64,") + jpeg;
  chat.append(image);
  // Appended newest first, as the chat is kept: the image at index 0, then message 39 down to
  // message 0. Odd numbers belong to the assistant, so the history alternates.
  for (int i = 39; i >= 0; --i) {
    ChatMessage m;
    m.id = QStringLiteral("m%1").arg(i);
    m.authorId = i % 2 ? assistant().id : user().id;
    m.text = QStringLiteral("message %1").arg(i);
    chat.append(m);
  }
  messages() = chat;

  // The typed text is trimmed before it is stored and sent. The returned reply keeps its reasoning
  // tags, while the metadata checked below holds the two parts separately.
  EXPECT_EQ(send(QStringLiteral("  What is this?  ")), QStringLiteral("<think>plan</think>Answer"));
  EXPECT_TRUE(snacks.isEmpty()) << snacks.join(QLatin1Char('\n')).toStdString();
  const ChatMessage& reply = messages()[0];
  EXPECT_EQ(reply.authorId, assistant().id);
  EXPECT_EQ(reply.metadata.value(QStringLiteral("thinking")).toString(), QStringLiteral("plan"));
  EXPECT_EQ(reply.metadata.value(QStringLiteral("response")).toString(), QStringLiteral("Answer"));
  EXPECT_EQ(reply.metadata.value(QStringLiteral("stopReason")).toString(),
            friendlyStopReason(QStringLiteral("length")));
  EXPECT_TRUE(reply.metadata.contains(QStringLiteral("ttftMs")));
  EXPECT_EQ(session().continuableMessageId, reply.id);  // the "Continue" chip
  EXPECT_EQ(messages()[1].text, QStringLiteral("What is this?"));

  std::lock_guard lock(mutex);
  ASSERT_EQ(bodies.size(), 1u);
  const json& sent = bodies[0]["messages"];
  // One system entry, 30 texts of history and the new message make 32. Messages 0 to 9 fall away,
  // so position 1 holds message 10 and position 30 message 39.
  ASSERT_EQ(sent.size(), 32u) << sent.dump();
  EXPECT_EQ(sent[1]["content"], "message 10");
  EXPECT_EQ(sent[30]["content"], "message 39");
  // The image isn't sent as an entry of its own: it travels with the question, whose content
  // becomes a list of parts, text first and image second.
  const json& parts = sent[31]["content"];
  ASSERT_TRUE(parts.is_array()) << parts.dump();
  EXPECT_EQ(parts[0]["text"], "What is this?");
  EXPECT_EQ(parts[1]["image_url"]["url"], "data:image/jpeg;base64," + jpeg.toStdString());
}

// A reply sent at once in countless tiny events is shown a bounded number of times, not once
// per event (each showing reads the whole reply), and all of it is written.
TEST_F(CloudChatTurnTest, AReplyOfCountlessTinyEventsIsShownInBatchesAndWrittenWhole) {
  constexpr int kEvents = 20000;
  // The handler captures this by reference. It is declared before the peer, so it is destroyed
  // after the server that reads from it.
  std::string body;
  for (int i = 0; i < kEvents; ++i) body += "data: {\"choices\":[{\"delta\":{\"content\":\"ab\"}}]}\n\n";
  body += "data: [DONE]\n\n";
  HttpPeer peer;
  peer.server.set_keep_alive_timeout(1);
  peer.server.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "text/event-stream");
  });
  peer.start();
  answerFromOpenAiPeer(peer.url());
  int showings = 0;
  // Counts the calls made while the reply grows and keeps the text of the closing call apart, so
  // the final showing doesn't enter the count.
  options.onStream = [&](const QString& text, bool done) {
    if (done)
      finalText = text;
    else
      ++showings;
  };

  const QString whole = QStringLiteral("ab").repeated(kEvents);
  EXPECT_EQ(send(QStringLiteral("Hi")), whole);
  EXPECT_EQ(finalText, whole);
  EXPECT_GE(showings, 1);
  // At most 1999 showings for 20000 events. The exact number depends on timing, so only bounds are
  // checked, while the text must be complete: 40000 characters.
  EXPECT_LT(showings, kEvents / 10);
  ASSERT_EQ(messages().size(), 2);
  EXPECT_EQ(messages()[0].text, whole);
}

// Only the provider is chosen; SetUp has reset the manager, and no key or model is set here.
TEST_F(CloudChatTurnTest, WithoutAKeyTheTurnIsRefused) {
  CloudProviderManager::instance().setActiveProvider(QStringLiteral("openai"));
  EXPECT_EQ(send(QStringLiteral("Hi")), QString());
  ASSERT_EQ(snacks.size(), 1);
  EXPECT_EQ(snacks[0], AppLocalizations::current().chatTurnsCloudNotConfigured());
  // The refusal comes before the chat is touched, so not even the person's own message is added,
  // and the session is idle and ready for another try.
  EXPECT_TRUE(messages().isEmpty());
  EXPECT_TRUE(session().replyIdle);
}

}  // namespace
}  // namespace corvelle::test
