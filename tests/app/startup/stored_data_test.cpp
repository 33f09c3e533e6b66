// What a person stored survives damage and a full disk: each damaged store is started through
// the app's own start-up (the root view's load), and the rest of what was stored is still there.

#include "chat_session/session_state.h"
#include "chat_store/chat_folder_manager.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/chat_store_testing.h"
#include "chat_store/chat_tags_manager.h"
#include "chat_store/conversation_branch_manager.h"
#include "chat_store/message_feedback_manager.h"
#include "chat_store/stored_chats.h"
#include "chat_turns/sender.h"
#include "common/await_result.h"
#include "common/temp_home.h"
#include "model_library/local_model_manager.h"
#include "platform/app_paths.h"
#include "platform/atomic_file.h"
#include "platform/preferences.h"
#include "startup/auth_gate.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace corvelle::app;
using corvelle::platform::Preferences;
using corvelle::test::TempHome;
using corvelle::test::waitUntil;
using ordered_json = nlohmann::ordered_json;

namespace {

// Asks for the instance at each use, so that no reference is held across
// Preferences::resetForTesting().
Preferences& prefs() { return Preferences::instance(); }

// The app started on the current home, its load run to the end.
struct StartedApp {
  // Owned through a pointer so that the constructor can prepare the shared state first and the
  // destructor can take the gate down first.
  std::unique_ptr<AuthGate> gate;
  // The stores are singletons and may hold what an earlier case read, so they are emptied before
  // the gate loads the current home. Damaged data therefore has to be written before a StartedApp
  // is constructed.
  StartedApp() {
    resetSessionForTesting();
    resetChatStoresForTesting();
    LocalModelManager::instance().resetForTesting();
    session().sharedPrefs = &prefs();
    // Past the welcome flow: the app opens its main screen.
    prefs().setBool(QStringLiteral("welcomeFinished"), true);
    gate = std::make_unique<AuthGate>();
    gate->resize(1200, 800);
    gate->show();
    // gtest's fatal assertions cannot be used in a constructor, so a load that does not finish is
    // recorded as a failure and the test goes on.
    EXPECT_TRUE(waitUntil([this]() { return gate->loadReport().has_value(); }, 30000));
    // The load report does not vouch for the model manager, so its own flag is awaited too.
    EXPECT_TRUE(waitUntil([]() { return LocalModelManager::instance().isInitialized(); }));
  }
  // The gate goes first, while the session and the stores it was started on are still filled.
  ~StartedApp() {
    gate.reset();
    resetChatStoresForTesting();
    LocalModelManager::instance().resetForTesting();
    resetSessionForTesting();
  }
  // Gives an empty string when no bar is on screen, so a comparison with a message fails cleanly
  // instead of following a null pointer.
  QString snackBar() const {
    auto* bar = gate->findChild<QLabel*>(QStringLiteral("snackBarText"));
    return bar ? bar->text() : QString();
  }
};

// The messages are JSON text inside the JSON entry. A caller can pass text that is cut off and
// still get an entry that parses, which damages the messages and nothing around them.
QString chat(const char* uuid, const char* title, const char* messages = "[]") {
  ordered_json e = {{"title", title}, {"uuid", uuid}, {"messages", messages}};
  return QString::fromStdString(e.dump());
}

QString modelPath(const QString& id) {
  return QDir(corvelle::platform::AppPaths::documentsDir()).filePath(QStringLiteral("models/") + id + ".gguf");
}

// Writes the model's file as well as its record, so the record points at a file that exists. Its
// text is 14 bytes long, the same as sizeBytes.
QString modelRecord(const QString& id) {
  // Opening a file does not create its folder.
  QDir().mkpath(QFileInfo(modelPath(id)).absolutePath());
  QFile f(modelPath(id));
  f.open(QIODevice::WriteOnly);
  f.write("GGUF0123456789");
  ordered_json m = {{"id", id.toStdString()},
                    {"name", "Mine"},
                    {"description", "d"},
                    {"sizeBytes", 14},
                    {"quantization", "Q4"},
                    {"downloadUrl", "http://127.0.0.1:9/x"},
                    {"filePath", modelPath(id).toStdString()},
                    {"isDownloaded", true}};
  return QString::fromStdString(m.dump());
}

}  // namespace

// Each case writes its data into a fresh home, starts the app on it and checks what is left. A
// value stored beside the damage has to survive in every case.
TEST(StoredData, EachDamagedStoreLosesNothingElse) {
  struct Case {
    const char* name;
    std::function<void()> store;  // writes the damaged and the good data before the start
    std::function<void(StartedApp&)> check;
  };
  // An opening brace and a string without its end, which no JSON parser accepts.
  const QString bad = QStringLiteral("{\"cut");
  // Damaged text, or a value that is not text at all; either is kept as text beside the key.
  auto sideStore = [bad](const char* key, std::function<void()> save, ordered_json damaged = nullptr) {
    // Null means that the caller gave no value of its own, and the cut text is used.
    if (damaged.is_null()) damaged = bad.toStdString();
    // Text is kept as it is, any other value as its JSON: the number 5 becomes "5" and the list
    // holding 1 becomes "[1]".
    const QString kept = QString::fromStdString(damaged.is_string() ? damaged.get<std::string>() : damaged.dump());
    // The lambdas copy what they need, because they run long after this call has returned. The key
    // stays a plain pointer and so has to be a string literal.
    return Case{key, [damaged, key]() { prefs().setJson(QString::fromLatin1(key), damaged); },
                [kept, key, save](StartedApp&) {
                  // The save is the moment at which the damaged value would be overwritten, so the
                  // copy is checked after it.
                  save();  // the store's next save
                  EXPECT_EQ(prefs().getString(QString::fromLatin1(key) + "_unreadable", ""), kept);
                }};
  };
  // chatReactions() takes no chat, so the chat is loaded first and named again at the save. The x
  // in its id is also the end of the key chat_reactions_x.
  const auto reactionsSave = []() {
    reactions::loadReactions("x");
    reactions::chatReactions().addReaction("m", "👍");
    reactions::saveReactions("x");
  };
  const Case cases[] = {
      {"a chat list element that is not text",
       []() {
         // The number sits between two good chats, so reading has to go on past it.
         prefs().setJson("chats", ordered_json::array({chat("a", "A").toStdString(), 5, chat("b", "B").toStdString()}));
         prefs().setString("chat_tags", R"({"a":["work"],"b":["home"]})");
       },
       [](StartedApp&) {
         auto& store = ChatListStore::instance();
         ASSERT_EQ(store.count(), 2);
         EXPECT_TRUE(store.lastIndexOf("a") >= 0 && store.lastIndexOf("b") >= 0);
         // Just the element that could not be read is put aside, still wrapped in a list.
         EXPECT_EQ(prefs().getString("chats_unreadable", ""), "[5]");
         // The chats have moved to the chat list store, and their old key is gone.
         EXPECT_FALSE(prefs().containsKey("chats"));
         // The tag clean-up did not run: not every chat was read.
         EXPECT_EQ(ChatTagsManager::getTagsForChat("a"), QStringList{"work"});
         EXPECT_EQ(ChatTagsManager::getTagsForChat("b"), QStringList{"home"});
         // The start-up date rule reached the moved entries.
         EXPECT_TRUE(store.infoAt(0).createdAt.has_value());
         // A later save must leave the copy that was put aside as it is.
         ChatTagsManager::addTag("a", "more");
         EXPECT_EQ(prefs().getString("chats_unreadable", ""), "[5]");
       }},
      {"a chat whose messages do not decode",
       []() {
         // The list of messages breaks off inside a value, while the entry around it still parses.
         prefs().setJson("chats", ordered_json::array({chat("c", "Cut", "[{\"role\":\"us").toStdString(),
                                                       chat("d", "Fine").toStdString()}));
       },
       [](StartedApp& app) {
         auto& store = ChatListStore::instance();
         ASSERT_EQ(store.count(), 2);
         // The entry's exact text, taken before the chat is opened, is what the later checks
         // compare with.
         const QString before = store.entryAt(store.lastIndexOf("c"));
         session().currentChatUuid = "c";
         // Opening succeeds although the messages are lost: the chat is shown empty and locked,
         // and is not turned away.
         ASSERT_TRUE(loadChat("c"));
         EXPECT_TRUE(messages().isEmpty());
         // The key carries the chat's id, so damaged messages of two chats do not overwrite each
         // other.
         EXPECT_EQ(prefs().getString("chat_c_messages_unreadable", ""), "[{\"role\":\"us");
         EXPECT_EQ(app.snackBar(), "This chat could not be read. It is kept unchanged and opens read-only.");
         EXPECT_TRUE(isChatReadOnly("c"));
         // Neither the empty open chat nor a new message replaces it.
         EXPECT_FALSE(saveChat("c"));
         ChatMessage m;
         m.id = "m1";
         m.authorId = user().id;
         m.text = "new";
         messages() = {m};
         EXPECT_FALSE(saveChat("c"));
         ASSERT_GE(store.lastIndexOf("c"), 0);
         EXPECT_EQ(store.entryAt(store.lastIndexOf("c")), before);
         // A send into it is refused before anything changes.
         QStringList snacks;
         TurnView view;
         // Collects the messages, so that their number can be checked: the refusal is to be said
         // once.
         view.showSnackBar = [&snacks](const TurnSnackBar& bar) { snacks << bar.text; };
         // A refused send yields an empty string.
         EXPECT_EQ(corvelle::test::resultOf(sender::send("hello", view)), QString());
         EXPECT_EQ(snacks.size(), 1);
         EXPECT_EQ(store.entryAt(store.lastIndexOf("c")), before);
         // The lock belongs to the damaged chat and does not spread to its neighbour in the list.
         EXPECT_FALSE(isChatReadOnly("d"));
       }},
      {"a chat whose messages are neither text nor a list",
       []() {
         // Here the messages are an object, where the app expects text or a list. The JSON is
         // valid throughout, so a parser alone would not notice.
         const ordered_json odd = {{"title", "Odd"}, {"uuid", "f"}, {"messages", {{"role", "user"}}}};
         prefs().setJson("chats", ordered_json::array({odd.dump(), chat("g", "Fine").toStdString()}));
       },
       [](StartedApp&) {
         auto& store = ChatListStore::instance();
         ASSERT_GE(store.lastIndexOf("f"), 0);
         const QString before = store.entryAt(store.lastIndexOf("f"));
         session().currentChatUuid = "f";
         ASSERT_TRUE(loadChat("f"));
         EXPECT_TRUE(isChatReadOnly("f"));
         // The copy is the object written out as compact JSON.
         EXPECT_EQ(prefs().getString("chat_f_messages_unreadable", ""), R"({"role":"user"})");
         ChatMessage m;
         m.id = "m1";
         m.authorId = user().id;
         m.text = "new";
         messages() = {m};
         EXPECT_FALSE(saveChat("f"));
         EXPECT_EQ(store.entryAt(store.lastIndexOf("f")), before);
         EXPECT_FALSE(isChatReadOnly("g"));
       }},
      {"a chat whose message list holds one element that is not a message",
       []() {
         // Two good messages with the number 42 between them.
         prefs().setJson("chats", ordered_json::array({chat("e", "Mixed",
                                                            R"([{"role":"user","content":"hi","id":"u1"},42,)"
                                                            R"({"role":"assistant","content":"hello","id":"a1"}])")
                                                           .toStdString()}));
       },
       [](StartedApp&) {
         session().currentChatUuid = "e";
         ASSERT_TRUE(loadChat("e"));
         // The two readable messages are opened and the number is left out.
         EXPECT_EQ(messages().size(), 2);
         // The next save writes the open messages only: the whole list was kept aside first.
         ChatMessage m;
         m.id = "u2";
         m.authorId = user().id;
         m.text = "more";
         messages().prepend(m);
         // Unlike the chats that could not be read at all, this one stays writable.
         EXPECT_TRUE(saveChat("e"));
         // The copy holds the original list in full, the readable messages included, and not just
         // the odd element.
         EXPECT_EQ(prefs().getString("chat_e_messages_unreadable", ""),
                   R"([{"role":"user","content":"hi","id":"u1"},42,{"role":"assistant","content":"hello","id":"a1"}])");
       }},
      {"a downloaded model element that cannot be read",
       []() {
         // One good record, one text that is cut off and one number.
         prefs().setJson("downloaded_models",
                         ordered_json::array({modelRecord("mine").toStdString(), "{\"id\":\"broken\"", 7}));
       },
       [](StartedApp&) {
         auto& manager = LocalModelManager::instance();
         ASSERT_EQ(manager.downloadedModels().size(), 1);
         EXPECT_EQ(manager.downloadedModels().first().id, "mine");
         EXPECT_EQ(prefs().getString("downloaded_models_unreadable", ""), "{\"id\":\"broken\"");
         // A second unreadable element gets a key of its own ending in _2, so the first copy is
         // not replaced.
         EXPECT_EQ(prefs().getString("downloaded_models_unreadable_2", ""), "7");
         // The next save of the list keeps the elements it could not read.
         manager.markMtpSupported("mine");
         const auto stored = prefs().getJson("downloaded_models");
         ASSERT_TRUE(stored && stored->is_array());
         // One readable record and the two unreadable elements, which keep their places behind it
         // and their original types.
         ASSERT_EQ(stored->size(), 3u);
         EXPECT_EQ((*stored)[1], "{\"id\":\"broken\"");
         EXPECT_EQ((*stored)[2], 7);
       }},
      sideStore("chat_tags", []() { ChatTagsManager::addTag("x", "work"); }),
      sideStore("all_tags", []() { ChatTagsManager::addTag("x", "work"); }),
      sideStore("chat_folders", []() { ChatFolderManager::createFolder("#ff0000", "folder", "F"); }),
      sideStore("chat_folder_assignments", []() { ChatFolderManager::assignChatToFolder("x", "f"); }),
      sideStore("conversation_branches", []() { ConversationBranchManager::deleteBranchesForChat("x"); }),
      sideStore("message_feedback", []() { MessageFeedbackManager::recordFeedback("x", "m", FeedbackType::helpful); }),
      sideStore("chat_reactions_x", reactionsSave),
      sideStore(
          "chat_tags", []() { ChatTagsManager::addTag("x", "work"); }, 5),
      sideStore(
          "all_tags", []() { ChatTagsManager::addTag("x", "work"); }, ordered_json::array({1})),
      sideStore(
          "chat_folders", []() { ChatFolderManager::createFolder("#ff0000", "folder", "F"); }, 5),
      sideStore(
          "chat_folder_assignments", []() { ChatFolderManager::assignChatToFolder("x", "f"); }, 5),
      sideStore(
          "conversation_branches", []() { ConversationBranchManager::deleteBranchesForChat("x"); }, 5),
      sideStore(
          "message_feedback", []() { MessageFeedbackManager::recordFeedback("x", "m", FeedbackType::helpful); }, 5),
      sideStore("chat_reactions_x", reactionsSave, 5),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the app, so the app is torn down while its home still exists.
    TempHome home;
    prefs().setString("kept", "yes");
    c.store();
    // Comes after the data is written, because the constructor runs the whole load.
    StartedApp app;
    c.check(app);
    EXPECT_EQ(prefs().getString("kept", ""), "yes");
    // Everything above is on disk, not only in memory.
    Preferences::resetForTesting();
    // The instance was dropped just before, so this value comes from the file.
    EXPECT_EQ(prefs().getString("kept", ""), "yes");
  }
}

// What a person types into a chat that opened read-only is refused at the composer, where the
// text stays; the snack bar says why.
TEST(StoredData, TextTypedIntoAReadOnlyChatStaysInTheComposer) {
  TempHome home;
  // The entry names a model, which opening the chat copies into the session; the check further
  // down relies on it.
  ordered_json entry = {{"title", "Cut"}, {"uuid", "c"}, {"model", "m"}, {"messages", "[{\"role\":\"us"}};
  prefs().setJson("chats", ordered_json::array({entry.dump()}));
  StartedApp app;
  // A server and a model are chosen, so nothing else refuses the send.
  session().ollamaHost = QStringLiteral("http://127.0.0.1:9");
  session().currentChatUuid = "c";
  ASSERT_TRUE(loadChat("c"));
  ASSERT_EQ(session().currentModelName, QStringLiteral("m"));
  auto& store = ChatListStore::instance();
  const QString before = store.entryAt(store.lastIndexOf("c"));
  // The session was changed behind the window's back, so the chat view is told to rebuild. The
  // callback may be unset, hence the test.
  if (session().mainChatSetState) session().mainChatSetState();
  QApplication::processEvents();
  auto* field = app.gate->findChild<QPlainTextEdit*>(QStringLiteral("composerField"));
  ASSERT_NE(field, nullptr);
  field->setPlainText(QStringLiteral("my long question"));
  // Control with Return is the composer's key for sending. The event goes straight to the field,
  // so the test does not depend on keyboard focus.
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::ControlModifier, QStringLiteral("\r"));
  QApplication::sendEvent(field, &enter);
  // Lets work that the key press has queued run before the text is checked.
  QApplication::processEvents();
  EXPECT_EQ(field->toPlainText(), QStringLiteral("my long question"));
  bool said = false;
  // Goes through every label, so it does not matter which widget carries the message.
  for (auto* label : app.gate->findChildren<QLabel*>())
    said = said || label->text() == QStringLiteral(
                                        "This chat is read-only because it could not be read. Start a new chat to "
                                        "continue.");
  EXPECT_TRUE(said);
  ASSERT_GE(store.lastIndexOf("c"), 0);
  EXPECT_EQ(store.entryAt(store.lastIndexOf("c")), before);
  // The refused text has not opened a new chat either.
  EXPECT_EQ(store.count(), 1);
}

// The reply shows before its turn lets go of the gate (the review prompt and the follow-up
// suggestions still run): a question sent then stays in the composer and the person is told.
TEST(StoredData, TextSentWhileTheLastTurnFinishesStaysInTheComposer) {
  TempHome home;
  StartedApp app;
  session().ollamaHost = QStringLiteral("http://127.0.0.1:9");
  session().currentModelName = QStringLiteral("m");
  // Marks the reply as finished for the window while the gate below is still held, which is the
  // gap this test is about.
  session().replyIdle = true;
  if (session().mainChatSetState) session().mainChatSetState();
  QApplication::processEvents();
  auto* field = app.gate->findChild<QPlainTextEdit*>(QStringLiteral("composerField"));
  ASSERT_NE(field, nullptr);
  // The test takes the gate itself, in place of the last turn. The assertion also makes sure that
  // no earlier test left it held.
  ASSERT_TRUE(sender::sendGate().tryEnter());
  field->setPlainText(QStringLiteral("a follow-up question"));
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::ControlModifier, QStringLiteral("\r"));
  QApplication::sendEvent(field, &enter);
  QApplication::processEvents();
  EXPECT_EQ(field->toPlainText(), QStringLiteral("a follow-up question"));
  bool said = false;
  for (auto* label : app.gate->findChildren<QLabel*>())
    said = said || label->text() == QStringLiteral("Please wait for the current response to finish");
  EXPECT_TRUE(said);
  // The gate is shared by the process, and a later send would be refused if it stayed closed.
  sender::sendGate().exit();
}

TEST(StoredData, AFullDiskIsSaidWithItsReason) {
  TempHome home;
  StartedApp app;
  // Makes a write past ten bytes fail, which stands in for a full disk without filling one.
  corvelle::platform::setAtomicWriteLimitForTesting(10);
  // The failure reaches the caller as false, besides the message on screen.
  EXPECT_FALSE(prefs().setString("theme", "dark"));
  // The limit is global, so it is lifted before the app is torn down and other tests write.
  corvelle::platform::setAtomicWriteLimitForTesting(-1);
  EXPECT_EQ(app.snackBar(), "Your change is shown but could not be saved: No space left on device");
}

// A settings file that cannot be read is kept aside at the start, the person is told where,
// and the next save writes a fresh file beside it.
TEST(StoredData, ADamagedSettingsFileIsKeptAsideAndSaid) {
  TempHome home;
  const QString path = home.file("preferences.json");
  {
    QFile damaged(path);
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    // Cut off in the middle of a value, as an interrupted write would leave it.
    damaged.write("{\"ollama.model\": \"half a fi");
  }
  // Makes the next use of Preferences open the damaged file and not go on with values in memory.
  Preferences::resetForTesting();
  StartedApp app;
  // The end of the name is not fixed, so the file is found by pattern.
  const QStringList aside = QDir(home.path()).entryList({"preferences.json.corrupt-*"}, QDir::Files);
  ASSERT_EQ(aside.size(), 1);
  EXPECT_EQ(app.snackBar(),
            "Something you stored could not be read. It is kept as it was: " + home.file(aside.first()));
  // With the damaged file moved out of the way, saving works again.
  EXPECT_TRUE(prefs().setString("theme", "dark"));
  // Read after that save, to show that the new settings did not touch the bytes put aside.
  QFile kept(home.file(aside.first()));
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), "{\"ollama.model\": \"half a fi");
}
