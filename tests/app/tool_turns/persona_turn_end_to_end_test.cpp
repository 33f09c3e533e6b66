// The persona's tool turn as a person meets it: a message goes through the chat's one send
// path, start-up's persona attempt takes it, and the tiny local model (reciting a fixed reply)
// drives the real tool loop over the real agent tool registry. What is checked is what ends up
// in the chat and in its stored record.

#include "agents/tools/agent_tool_registry.h"
#include "agents/tools/tool_budget.h"
#include "agents/ui/approval_dialog.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/stored_chats.h"
#include "chat_store/ui/chat_item_options.h"
#include "chat_turns/sender.h"
#include "chat_turns/turn_completion.h"
#include "local_turn_fixture.h"
#include "model_library/local_model.h"
#include "model_library/local_model_manager.h"
#include "personas/persona_manager.h"
#include "platform/stream_channel.h"
#include "startup/persona_turn_wiring.h"
#include "tool_routing/snorrel_engine.h"
#include "tool_turns/chat_agent_bridge.h"
#include "tool_turns/orvik_chat_turn.h"
#include "tool_turns/orvik_progress.h"
#include "tools/tool_prefs.h"
#include "widgets/navigator.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

namespace corvelle::test {
namespace {

using namespace corvelle::app;
using platform::Preferences;

// The tiny model reciting `reply` (one token) whatever it is asked.
QString recitingModel(const QString& fileName, const std::string& reply, int contextLength) {
  static QTemporaryDir dir;
  const QString path = dir.filePath(fileName);
  TinyGgufOptions opts;
  opts.embeddingWidth = 128;
  opts.feedForwardWidth = 512;
  opts.contextLength = contextLength;
  opts.extraPieces = {reply};
  opts.script = {tinyGgufVocabSize()};
  std::string error;
  if (!writeTinyGguf(path.toStdString(), opts, &error)) throw std::runtime_error(error);
  return path;
}

const QString kModelId = QStringLiteral("tiny-chat-3b");

class PersonaTurnEndToEnd : public LocalTurnFixture {
 protected:
  void SetUp() override {
    LocalTurnFixture::SetUp();
    LocalModelManager::instance().resetForTesting();
    AgentToolPrefs::resetForTesting();
    OrvikFeature::setEnabledForTesting(true);
    Preferences::instance().setBool(QStringLiteral("tools_globally_enabled"), true);
    TurnDispatch::instance().setPersonaAttempt(
        [](TurnRequest request, InferenceMode mode) { return tryOrvikTurn(std::move(request), mode); });
    view.setState = [this] {
      if (onRefresh) onRefresh();
    };
  }
  void TearDown() override {
    OrvikFeature::setEnabledForTesting(false);
    orvikProgress().set(std::nullopt);
    LocalModelManager::instance().resetForTesting();
    LocalTurnFixture::TearDown();
  }

  // The model as a downloaded, selected 3B model (a tier that gets tools), loaded with
  // `contextSize` tokens.
  void useModel(const QString& source, qint64 contextSize) {
    auto& manager = LocalModelManager::instance();
    ASSERT_TRUE(runTask(manager.initialize(), kTimeout));
    const QString path = manager.getModelsDirectory() + QLatin1Char('/') + kModelId + QStringLiteral(".gguf");
    QFile::remove(path);
    ASSERT_TRUE(QFile::copy(source, path));
    LocalModel model;
    model.id = kModelId;
    model.name = kModelId;
    model.filePath = path;
    model.isDownloaded = true;
    model.modelFormat = ModelFormat::Gguf;
    model.parameterCount = QStringLiteral("3B");
    model.downloadedAt = QDateTime::currentDateTime();
    Preferences::instance().setStringList(QStringLiteral("downloaded_models"),
                                          {QString::fromStdString(model.toJson().dump())});
    Preferences::instance().setString(QStringLiteral("selected_local_model_id"), kModelId);
    manager.resetForTesting();
    loadModel(path, contextSize, 64);
  }
  QString chatId() const { return session().currentChatUuid.value_or(QString()); }
  QString send(const QString& text) {
    QString reply;
    EXPECT_TRUE(runTask(
        [&]() -> QCoro::Task<> {
          auto sending = sender::send(text, view, {});
          reply = co_await std::move(sending);
        }(),
        kTimeout));
    return reply;
  }
  // The chat's messages, oldest first, as the store holds them.
  QStringList storedTexts() {
    const QList<ChatMessage> open = messages();
    messages().clear();
    EXPECT_TRUE(loadChat(chatId()));
    QStringList out;
    for (const ChatMessage& m : messages()) out.prepend((m.authorId == user().id ? "me: " : "") + m.text);
    messages() = open;
    return out;
  }
  int countOf(const QString& text) const {
    int n = 0;
    for (const ChatMessage& m : messages()) n += m.authorId == user().id && m.text == text;
    return n;
  }

  std::function<void()> onRefresh;
};

TEST_F(PersonaTurnEndToEnd, AToolCallIsAnsweredWithItsToolLineAndTheRenderedResult) {
  // The model guesses after its call; the real calculator's result is the reply.
  useModel(recitingModel(QStringLiteral("calc.gguf"),
                         "Action: calculator({\"expression\": \"6*7\"})\nDone: It is about forty.", 4096),
           4096);
  const QString reply = send(QStringLiteral("What is six times seven?"));
  EXPECT_TRUE(reply.contains(QStringLiteral("42"))) << reply.toStdString();
  EXPECT_FALSE(reply.contains(QStringLiteral("forty")));
  const QStringList stored = storedTexts();
  ASSERT_EQ(stored.size(), 3) << stored.join(" | ").toStdString();
  EXPECT_EQ(stored[0], QStringLiteral("me: What is six times seven?"));
  EXPECT_EQ(stored[1], QString::fromUtf8("🔧 calculator"));
  EXPECT_EQ(stored[2], reply);
  EXPECT_TRUE(messages()[1].metadata.value(QStringLiteral("is_orvik_tool")).toBool());
  EXPECT_FALSE(orvikProgress().value());
  EXPECT_TRUE(session().replyIdle);
}

#ifdef SNORREL_LIB
// A small chat model with the router on: the chat model only says a tool is needed, the router
// model (through the real library, on the app's one engine) plans the calculator call, and the
// reply is written from the result.
TEST_F(PersonaTurnEndToEnd, TheRouterPlansTheCallOfASmallChatModel) {
  static QTemporaryDir dir;
  TinyGgufOptions router;
  router.contextLength = 4096;
  router.extraPieces = {"{\"function_calls\":[", "{\"name\":\"calculator\",\"arguments\":{\"expression\":\"6*7\"}}",
                        "]}"};
  const int first = tinyGgufVocabSize();
  router.script = {first, first + 1, first + 2};
  const std::string routerPath = dir.filePath(QStringLiteral("router.gguf")).toStdString();
  std::string error;
  ASSERT_TRUE(writeTinyGguf(routerPath, router, &error)) << error;
  qputenv("SNORREL_MODEL_PATH", QByteArray::fromStdString(routerPath));
  qputenv("SNORREL_LIB_PATH", SNORREL_LIB);
  Preferences::instance().setBool(QStringLiteral("snorrel_enabled"), true);
  ASSERT_TRUE(waitUntil([] { return SnorrelEngine::instance().isAvailable(); }, kTimeout));

  // One byte token a character: the schemas of every default tool would not fit the router's
  // window, so the person has switched all but two off.
  QStringList off = defaultChatCard().capabilities->toolAllowlist;
  off.removeAll(QStringLiteral("calculator"));
  off.removeAll(QStringLiteral("get_current_datetime"));
  ASSERT_TRUE(runTask(AgentToolPrefs::setAllEnabled(off, false)));
  useModel(recitingModel(QStringLiteral("gate.gguf"), "TOOL: calculate six times seven", 4096), 4096);
  const QString reply = send(QStringLiteral("Could you multiply six by seven for me, friend?"));
  EXPECT_TRUE(reply.contains(QStringLiteral("42"))) << reply.toStdString();
  const QStringList stored = storedTexts();
  ASSERT_EQ(stored.size(), 3) << stored.join(" | ").toStdString();
  EXPECT_EQ(stored[1], QString::fromUtf8("🔧 calculator"));
  EXPECT_EQ(stored[2], reply);
}
#endif

TEST_F(PersonaTurnEndToEnd, AChatOpenedWhileTheTurnPreparesKeepsEachChatItsOwn) {
  useModel(recitingModel(QStringLiteral("calc3.gguf"),
                         "Action: calculator({\"expression\": \"6*7\"})\nDone: It is about forty.", 4096),
           4096);
  sender::createChatRecord();
  const QString other = chatId();
  ChatMessage kept;
  kept.id = QStringLiteral("b1");
  kept.authorId = user().id;
  kept.createdAt = QDateTime::currentDateTime();
  kept.text = QStringLiteral("A message of the other chat");
  messages() = {kept};
  ASSERT_TRUE(saveChat(other));
  messages().clear();
  sender::createChatRecord();
  const QString asked = chatId();
  // The person opens the other chat while the turn still recalls memories.
  TurnHooks::instance().memoryScope = [other](QString) -> std::optional<QString> {
    if (session().currentChatUuid != other) {
      EXPECT_TRUE(loadChat(other));
      session().currentChatUuid = other;
    }
    return std::nullopt;
  };
  send(QStringLiteral("What is six times seven?"));
  TurnHooks::instance().memoryScope = {};
  messages().clear();
  QStringList inAsked;
  if (loadChat(asked))
    for (const ChatMessage& m : messages()) inAsked.append(m.text);
  EXPECT_FALSE(inAsked.contains(kept.text)) << "the other chat was saved into this one";
  messages().clear();
  ASSERT_TRUE(loadChat(other));
  int copies = 0;
  for (const ChatMessage& m : messages()) copies += m.text == kept.text;
  EXPECT_EQ(copies, 1);
}

TEST_F(PersonaTurnEndToEnd, AFailureBeforeAnyToolLeavesTheMessageToThePlainTurnOnce) {
  // The tool preamble takes the persona's prompt past this small window, while the plain
  // turn's prompt (no preamble) fits: the engine refuses the first, the plain turn answers.
  useModel(recitingModel(QStringLiteral("small.gguf"), "Action: calculator({\"expression\": \"1+1\"})", 2048), 2048);
  const int system = int(PersonaManager::getSystemPrompt().size());
  const qsizetype preamble = ChatAgentBridge::buildToolPreamble(
                                 OrvikChatTurn::policyFor(defaultChatCard(), ToolBudget::preambleCharsFor(2048, system),
                                                          AgentModelTier::skillCapable))
                                 .size();
  ASSERT_GT(preamble, 700);
  // One byte token a character: the persona's prompt about half a preamble over the window,
  // the plain one as far under it.
  const QString message =
      QStringLiteral("Please read this: ") + QString(2048 - system - int(preamble / 2) - 100, QLatin1Char('x'));
  QStringList toolLines;
  bool started = false;
  onRefresh = [&] {
    started = started || orvikProgress().value();
    for (const ChatMessage& m : messages())
      if (m.metadata.value(QStringLiteral("is_orvik_tool")).toBool()) toolLines.append(m.text);
  };
  const QString reply = send(message);
  EXPECT_TRUE(started);  // the persona took the message first
  EXPECT_TRUE(toolLines.isEmpty()) << toolLines.join(" | ").toStdString();
  EXPECT_EQ(countOf(message), 1);
  ASSERT_EQ(messages().size(), 2);
  EXPECT_EQ(messages().first().text, reply);
  EXPECT_FALSE(reply.isEmpty());
  const QStringList stored = storedTexts();
  EXPECT_EQ(stored.count(QStringLiteral("me: ") + message), 1);
  EXPECT_FALSE(orvikProgress().value());
}

TEST_F(PersonaTurnEndToEnd, AnErrorAfterAToolRanEndsWithTheErrorAndTheToolsThatRan) {
  // The clipboard's text comes back whole into the model's next prompt, which no longer fits
  // the window: the turn cannot go on, and the plain turn must not answer as if nothing ran.
  useModel(recitingModel(QStringLiteral("clip.gguf"), "Action: clipboard_read({})", 2048), 2048);
  QApplication::clipboard()->setText(QString(1800, QLatin1Char('y')));
  const QString reply = send(QStringLiteral("What is on my clipboard?"));
  QApplication::clipboard()->clear();
  EXPECT_TRUE(reply.contains(QStringLiteral("clipboard_read"))) << reply.toStdString();
  EXPECT_TRUE(reply.contains(QStringLiteral("does not fit"))) << reply.toStdString();
  const QStringList stored = storedTexts();
  ASSERT_EQ(stored.size(), 3) << stored.join(" | ").toStdString();
  EXPECT_EQ(stored[0], QStringLiteral("me: What is on my clipboard?"));
  EXPECT_EQ(stored[1], QString::fromUtf8("🔧 clipboard_read"));
  EXPECT_TRUE(stored[2].startsWith(QString::fromUtf8("⚠️ "))) << stored[2].toStdString();
  EXPECT_EQ(countOf(QStringLiteral("What is on my clipboard?")), 1);
}

TEST_F(PersonaTurnEndToEnd, StopAfterAToolLineLeavesAStoppedReply) {
  useModel(recitingModel(QStringLiteral("stop.gguf"), "Action: calculator({\"expression\": \"2+3\"})\nDone: 5", 4096),
           4096);
  bool pressed = false;
  onRefresh = [&] {
    if (pressed || messages().isEmpty() || !messages().first().text.startsWith(QString::fromUtf8("🔧"))) return;
    pressed = true;
    requestOrvikCancel();
    EXPECT_TRUE(orvikProgress().value() && orvikProgress().value()->stopping);
  };
  const QString reply = send(QStringLiteral("Add two and three"));
  EXPECT_TRUE(pressed);
  EXPECT_EQ(reply, QStringLiteral("Stopped. calculator had already run."));
  const QStringList stored = storedTexts();
  ASSERT_EQ(stored.size(), 3) << stored.join(" | ").toStdString();
  EXPECT_EQ(stored[2], QString::fromUtf8("⏹ Stopped. calculator had already run."));
  EXPECT_FALSE(orvikProgress().value());
  // The next turn starts afresh: the stop does not carry over.
  pressed = true;
  const QString next = send(QStringLiteral("Add two and three again"));
  EXPECT_TRUE(next.contains(QStringLiteral("5"))) << next.toStdString();
}

TEST_F(PersonaTurnEndToEnd, StopEndsATurnWhoseToolNeverReturns) {
  // A tool that ignores its token and never answers: Stop must still end the turn, whether it
  // comes from the strip or marks the chat idle (the composer's Stop, a model switch).
  auto held = platform::StreamChannel<int>::create();
  bool started = false;
  AgentToolRegistry::installFamily("wiki", {"wiki_list"}, [&, held](QString, ToolArgs) -> QCoro::Task<QString> {
    started = true;
    auto waiting = held->next();
    co_await waiting;
    co_return QStringLiteral(R"({"wikis": []})");
  });
  useModel(recitingModel(QStringLiteral("hang.gguf"), "Action: wiki_list({})", 4096), 4096);
  const std::pair<const char*, std::function<void()>> presses[] = {
      {"the strip's Stop", [] { requestOrvikCancel(); }}, {"the chat marked idle", [] { session().replyIdle = true; }}};
  for (const auto& [how, stop] : presses) {
    SCOPED_TRACE(how);
    started = false;
    bool pressed = false;
    bool busy = false;
    QTimer press;
    QObject::connect(&press, &QTimer::timeout, [&, stop = stop] {
      if (pressed || !started) return;
      // While it runs the chat is busy: it cannot be deleted or switched away from under the turn.
      busy = !session().replyIdle && !chatItemOptionsAllowed(chatId());
      pressed = true;
      stop();
    });
    press.start(20);
    const QString reply = send(QStringLiteral("Which wikis do I have?"));
    press.stop();
    EXPECT_TRUE(pressed);
    EXPECT_TRUE(busy);
    EXPECT_EQ(reply, QStringLiteral("Stopped."));
    const QStringList stored = storedTexts();
    ASSERT_FALSE(stored.isEmpty());
    EXPECT_EQ(stored.last(), QString::fromUtf8("⏹ Stopped."));
    EXPECT_FALSE(orvikProgress().value());
    EXPECT_TRUE(session().replyIdle);
  }
  held->close();
  QCoreApplication::processEvents();
  AgentToolRegistry::resetFamiliesForTesting();
}

TEST_F(PersonaTurnEndToEnd, TheApprovalNamesThePersonaAndEscapeDenies) {
  useModel(
      recitingModel(QStringLiteral("remind.gguf"),
                    "Action: schedule_reminder({\"text\": \"Call Kim\", \"whenIso\": \"2030-01-01T09:00:00\"})", 4096),
      4096);
  QWidget window;
  auto* root = new Navigator(&window);
  Navigator::setRootNavigator(root);
  window.resize(700, 600);
  window.show();
  QString shownReason;
  bool sawDialog = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->objectName() != QLatin1String("agentApprovalDialog") || !w->isVisible()) continue;
      sawDialog = true;
      shownReason = w->findChild<QTextEdit*>(QStringLiteral("agentApprovalText"))->toPlainText();
      QTest::keyClick(w, Qt::Key_Escape);
    }
  });
  poll.start(50);
  send(QStringLiteral("Remind me to call Kim in five minutes"));
  poll.stop();
  Navigator::setRootNavigator(nullptr);
  ASSERT_TRUE(sawDialog);
  EXPECT_TRUE(shownReason.startsWith(QStringLiteral("Orvik wants to use schedule_reminder.")))
      << shownReason.toStdString();
  bool denied = false;
  for (const ChatMessage& m : messages())
    denied = denied || m.text.startsWith(QString::fromUtf8("⚠️ schedule_reminder failed"));
  EXPECT_TRUE(denied);
}

TEST_F(PersonaTurnEndToEnd, StopWhileTheApprovalIsOpenTakesTheQuestionAway) {
  useModel(
      recitingModel(QStringLiteral("remind2.gguf"),
                    "Action: schedule_reminder({\"text\": \"Call Kim\", \"whenIso\": \"2030-01-01T09:00:00\"})", 4096),
      4096);
  QWidget window;
  auto* root = new Navigator(&window);
  Navigator::setRootNavigator(root);
  window.resize(700, 600);
  window.show();
  const auto shownDialog = [] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == QLatin1String("agentApprovalDialog") && w->isVisible()) return true;
    return false;
  };
  bool pressed = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (pressed || !shownDialog()) return;
    pressed = true;
    requestOrvikCancel();
  });
  poll.start(50);
  const QString reply = send(QStringLiteral("Remind me to call Kim in five minutes"));
  poll.stop();
  EXPECT_TRUE(pressed);
  EXPECT_EQ(reply, QStringLiteral("Stopped."));
  // The question went with the turn: nothing is left to answer.
  EXPECT_TRUE(waitUntil([&] { return !shownDialog(); }, 1000));
  Navigator::setRootNavigator(nullptr);
}

}  // namespace
}  // namespace corvelle::test
