/*
 * Sends typed lines through the real slash command handler and checks the returned result, what
 * the screens were asked, and what changed in the session, the chat store, the preferences and the
 * memory. run() passes a line to execute() with a context whose callbacks write into Screens,
 * which also holds the answers they give. Where a test needs a callback that Screens leaves out,
 * such as the settings or the skill sheet, it takes a context of its own and adds it. The
 * registry, stores, memory and session are shared by the process, so they are reset around each
 * test, and the commands are registered again before it.
 */
#include "chat_session/session_state.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/chat_store_testing.h"
#include "chat_store/sqlite_db.h"
#include "common/await_result.h"
#include "common/temp_home.h"
#include "l10n/gen/app_localizations.h"
#include "memory/memory_manager.h"
#include "platform/preferences.h"
#include "skills/skill_registry.h"
#include "skills/slash_command_handler.h"
#include "skills/slash_command_registry.h"
#include "skills/slash_commands.h"

#include <QFile>

#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace corvelle::app;
using corvelle::platform::Preferences;
using corvelle::test::resultOf;

namespace chat_commands_test {

// Keeps the order of the list, so one comparison checks both which commands are there and how they
// are sorted.
QStringList names(const QList<SlashCommand>& commands) {
  QStringList out;
  for (const auto& c : commands) out << c.name;
  return out;
}

// For a picture, body is the file name: it goes into text as for any message, and the commands
// later show it as "[Image: cat.png]".
ChatMessage message(const QString& id, const ChatUser& author, const QString& body,
                    ChatMessage::Kind kind = ChatMessage::Kind::Text) {
  ChatMessage m;
  m.kind = kind;
  m.id = id;
  m.authorId = author.id;
  m.text = body;
  // The time depends only on the length of the id: "a1", "p1" and "u1" all get 1700000000002.
  // Nothing can be sorted by time here, so the order in the list is what counts.
  m.createdAt = QDateTime::fromMSecsSinceEpoch(1700000000000 + id.size());
  if (kind == ChatMessage::Kind::Image) {
    m.imageUri = QStringLiteral("data:image/png;base64,iVBORw0KGgo=");
    m.imageSize = 8;
  }
  return m;
}

// What the screens a command opens were asked, with scripted answers.
struct Screens {
  QStringList copied;
  QStringList asked;  // titles of the questions
  bool answerYes = true;
  // Empty means the question was dismissed, while a set but empty string means it was answered
  // with nothing. The tests use both.
  std::optional<QString> typed;
  std::optional<SlashExportChoice> exportChoice;
  // Stays empty until showStats is called, which shows that the command got that far.
  std::optional<SlashChatStats> stats;
  QStringList help;

  // The callbacks hold this, so a Screens must outlive its contexts. Each call builds a new
  // context: callbacks a test adds to its copy do not reach run(). Those not set here, such as
  // openSettings, stay empty, and their commands then answer that they are not available.
  SlashCommandContext context() {
    SlashCommandContext c;
    c.copyText = [this](const QString& text) { copied << text; };
    c.confirm = [this](const QString& title, const QString&, const QString&) {
      asked << title;
      return answerYes;
    };
    c.askText = [this](const QString& title, const QString&, const QString&) {
      asked << title;
      return typed;
    };
    c.chooseExport = [this]() { return exportChoice; };
    c.showStats = [this](const SlashChatStats& s) { stats = s; };
    c.showHelp = [this](const QList<SlashCommand>& commands) { help = names(commands); };
    return c;
  }
};

struct ChatCommandsTest : ::testing::Test {
  corvelle::test::TempHome home;
  Screens screens;

  void SetUp() override {
    resetChatStoresForTesting();
    resetSessionForTesting();
    MemoryManager::resetForTesting();
    session().sharedPrefs = &Preferences::instance();
    // Emptied before the built-in commands are registered, since a name that is already there
    // would be kept in place of the new one.
    SlashCommandRegistry::instance().resetForTesting();
    initializeSlashCommands();
  }
  void TearDown() override {
    SlashCommandRegistry::instance().resetForTesting();
    MemoryManager::resetForTesting();
    resetChatStoresForTesting();
    resetSessionForTesting();
  }

  // Records in screens pile up over several runs in a test, so checks look at the last entry or
  // clear the list first.
  SlashCommandResult run(const QString& line) {
    return resultOf(slashCommandHandler().execute(screens.context(), line));
  }

  // A stored chat "c1" (hi, a picture, hello) open on screen.
  void openStoredChat() {
    // The list runs from newest to oldest: "hello" is the latest message and "hi" the first one.
    messages() = {message(QStringLiteral("a1"), assistant(), QStringLiteral("hello")),
                  message(QStringLiteral("p1"), user(), QStringLiteral("cat.png"), ChatMessage::Kind::Image),
                  message(QStringLiteral("u1"), user(), QStringLiteral("hi"))};
    session().currentChatUuid = QStringLiteral("c1");
    // The stored entry has an empty message list. The three messages exist only in the session,
    // and that is where the commands under test find them.
    ASSERT_TRUE(
        ChatListStore::instance().insertAtHead(QStringLiteral(R"({"uuid":"c1","title":"Old","messages":"[]"})")));
    ASSERT_GE(ChatListStore::instance().firstIndexOf(QStringLiteral("c1")), 0);
  }
  static QString storedTitle(const QString& uuid) {
    auto& store = ChatListStore::instance();
    const int index = store.firstIndexOf(uuid);
    // A negative index means the chat is not stored. The empty result then looks the same as a
    // stored chat without a title.
    if (index < 0) return {};
    const auto entry = nlohmann::ordered_json::parse(store.entryAt(index).toStdString());
    return QString::fromStdString(entry.value("title", std::string()));
  }
};

}  // namespace chat_commands_test

using chat_commands_test::ChatCommandsTest;
using chat_commands_test::message;

TEST_F(ChatCommandsTest, TheRegistryHoldsTheCommandsInTheirOrderAndKeepsTheFirstOfAName) {
  // The order of registration, which lists and suggestions follow, so a command added in the
  // middle changes the expectations below too.
  const QStringList order = {"help",     "clear", "new",    "copy",  "regenerate", "model",  "settings", "export",
                             "voice",    "theme", "search", "share", "delete",     "rename", "stats",    "summarize",
                             "tutorial", "agent", "skill",  "image", "remember",   "forget", "recall"};
  EXPECT_EQ(chat_commands_test::names(SlashCommandRegistry::instance().all()), order);
  // Registering the built-in commands a second time must not double them.
  initializeSlashCommands();
  SlashCommand other;
  // Names are compared without regard to case, so this one counts as "help" and is refused as a
  // whole: its alias "zz" finds nothing below either.
  other.name = QStringLiteral("HELP");
  other.aliases = {QStringLiteral("zz")};
  SlashCommandRegistry::instance().registerCommand(other);
  EXPECT_EQ(chat_commands_test::names(SlashCommandRegistry::instance().all()), order);
  EXPECT_EQ(SlashCommandRegistry::instance().all().front().aliases, (QStringList{"h", "?"}));

  auto& handler = slashCommandHandler();
  // Aliases count as well as names: "/s" offers export because it also answers to "/save". The
  // results keep the registry's order and are not sorted by how well they fit.
  const std::pair<const char*, QStringList> suggestions[] = {
      {"/s", {"settings", "export", "search", "share", "stats", "summarize", "skill"}},
      {"/d", {"theme", "delete"}},
      {"/zz", {}},
  };
  for (const auto& [line, expected] : suggestions)
    EXPECT_EQ(chat_commands_test::names(handler.getSuggestions(QString::fromUtf8(line))), expected) << line;
  // Nothing after the slash matches everything, so all 23 commands are offered.
  EXPECT_EQ(handler.getSuggestions(QStringLiteral("/")).size(), 23);
}

TEST_F(ChatCommandsTest, ParsingFindsTheCommandAndItsArgument) {
  struct Case {
    const char* line;
    bool isCommand;
    const char* name;
    const char* argument;  // nullptr: none
  };
  // The name ends at the first white space, a line break included, and is lower-cased. The
  // argument is trimmed but keeps its letter case, so "/theme   Dark  " gives "theme" and "Dark".
  // Aliases are not resolved at this stage: "/h" stays "h". parseInput also splits lines that are
  // no command, as "hello /help" shows, so its result means something only together with
  // isSlashCommand.
  const Case cases[] = {
      {"/HELP", true, "help", nullptr},
      {"/h", true, "h", nullptr},
      {"/?", true, "?", nullptr},
      {"/Help me", true, "help", "me"},
      {"/theme   Dark  ", true, "theme", "Dark"},
      {"/remember\nI like tea", true, "remember", "I like tea"},
      {"//help", true, "/help", nullptr},
      {"/", false, "", nullptr},
      {"/ help", false, "", "help"},
      {"hello /help", false, "hello", "/help"},
  };
  auto& handler = slashCommandHandler();
  for (const auto& c : cases) {
    const QString line = QString::fromUtf8(c.line);
    EXPECT_EQ(handler.isSlashCommand(line), c.isCommand) << c.line;
    const auto parsed = SlashCommandHandler::parseInput(line);
    EXPECT_EQ(parsed.name, QString::fromUtf8(c.name)) << c.line;
    // A missing argument has to come back as no value, which is not the same as an empty string.
    EXPECT_EQ(parsed.argument, c.argument ? std::optional<QString>(QString::fromUtf8(c.argument)) : std::nullopt)
        << c.line;
  }
  // The lookup accepts the name with its slash.
  EXPECT_EQ(handler.findCommand(QStringLiteral("/help"))->name, QStringLiteral("help"));

  // Names close to the typed one are offered on a second line, which is left out when none is
  // near, as for "/xyz".
  const std::pair<const char*, const char*> unknown[] = {
      {"/hepl", "Unknown command: /hepl\nDid you mean: /help?"},
      {"/setings", "Unknown command: /setings\nDid you mean: /settings, /search, /share?"},
      {"/xyz", "Unknown command: /xyz"},
  };
  for (const auto& [line, expected] : unknown) {
    const auto result = run(QString::fromUtf8(line));
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.showMessage);
    EXPECT_EQ(result.message, QString::fromUtf8(expected));
  }
}

// Export, share, stats and search over a stored chat that holds a picture.
TEST_F(ChatCommandsTest, ChatCommandsReadPicturesByNameAndCountOnlyText) {
  openStoredChat();
  screens.exportChoice = SlashExportChoice::Text;
  auto result = run(QStringLiteral("/export"));
  EXPECT_EQ(result.message, QStringLiteral("Chat copied as text"));
  // The export turns the list round and starts with the oldest message.
  EXPECT_EQ(screens.copied.last(), QStringLiteral("User: hi\n\nUser: [Image: cat.png]\n\nAssistant: hello\n\n"));
  screens.exportChoice = SlashExportChoice::Markdown;
  run(QStringLiteral("/save"));
  EXPECT_EQ(screens.copied.last(),
            QStringLiteral("**User:**\nhi\n\n**User:**\n[Image: cat.png]\n\n**Assistant:**\nhello\n\n"));
  // Closing the chooser is no failure: the command succeeds and has nothing to say.
  screens.exportChoice.reset();
  result = run(QStringLiteral("/export"));
  EXPECT_TRUE(result.success);
  EXPECT_FALSE(result.message);

  result = run(QStringLiteral("/share"));
  EXPECT_TRUE(result.success);
  // Sharing puts a heading before the same text form as the export and hands it to the clipboard
  // callback.
  EXPECT_TRUE(screens.copied.last().startsWith(QStringLiteral("Chat from Corvelle\n\nUser: hi\n\n")));

  session().currentModelName = QStringLiteral("tiny");
  session().lastTokensPerSecond = 12.345;
  run(QStringLiteral("/stats"));
  ASSERT_TRUE(screens.stats);
  EXPECT_EQ(screens.stats->total, 3);
  // The picture counts as one of the user's two messages, but adds nothing to the characters: 2
  // for "hi" and 5 for "hello" make 7.
  EXPECT_EQ(screens.stats->yours, 2);
  EXPECT_EQ(screens.stats->others, 1);
  EXPECT_EQ(screens.stats->characters, 7);  // "hi" and "hello"; the picture's name is no text
  EXPECT_EQ(screens.stats->model, QStringLiteral("tiny"));
  EXPECT_FALSE(screens.stats->server);
  // 999 and 1000 lie on either side of the first separator, and 1234567 needs two.
  for (const auto& [value, text] : std::initializer_list<std::pair<qint64, const char*>>{
           {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}})
    EXPECT_EQ(slashFormatNumber(value), QString::fromUtf8(text));

  // Search without a term asks for one; the newest match wins.
  screens.typed = QStringLiteral("HI");
  result = run(QStringLiteral("/find"));
  EXPECT_TRUE(result.success);
  EXPECT_EQ(session().findHighlightMessageId, QStringLiteral("u1"));
  // A dismissed question ends the search quietly and still counts as success.
  screens.typed.reset();
  EXPECT_TRUE(run(QStringLiteral("/search")).success);

  // Copy takes the assistant's newest text.
  result = run(QStringLiteral("/cp"));
  EXPECT_EQ(result.message, QStringLiteral("Response copied to clipboard"));
  EXPECT_EQ(screens.copied.last(), QStringLiteral("hello"));
}

TEST_F(ChatCommandsTest, RenameDeleteAndClearGoThroughTheChatStore) {
  openStoredChat();
  auto result = run(QStringLiteral("/rename Trip plans"));
  EXPECT_EQ(result.message, QStringLiteral("Chat renamed to \"Trip plans\""));
  // The title came with the command, so no question may be asked.
  EXPECT_TRUE(screens.asked.isEmpty());
  EXPECT_EQ(storedTitle(QStringLiteral("c1")), QStringLiteral("Trip plans"));
  // An empty answer, unlike a dismissed one, does reach the command, which must keep the old title
  // and not store a blank one.
  screens.typed = QString();
  result = run(QStringLiteral("/title"));
  EXPECT_TRUE(result.success);
  EXPECT_FALSE(result.message);
  EXPECT_EQ(storedTitle(QStringLiteral("c1")), QStringLiteral("Trip plans"));

  // A refused delete changes nothing.
  screens.answerYes = false;
  result = run(QStringLiteral("/delete"));
  EXPECT_EQ(result.message, QStringLiteral("Delete cancelled"));
  // The text is there for the caller, but is marked as not to be shown.
  EXPECT_FALSE(result.showMessage);
  EXPECT_EQ(messages().size(), 3);
  screens.answerYes = true;
  result = run(QStringLiteral("/del"));
  EXPECT_EQ(result.message, QStringLiteral("Chat deleted"));
  EXPECT_LT(ChatListStore::instance().firstIndexOf(QStringLiteral("c1")), 0);
  EXPECT_TRUE(messages().isEmpty());
  // The id is dropped together with the chat. Without that, the next two commands would look for
  // an entry that no longer exists.
  EXPECT_FALSE(session().currentChatUuid);
  EXPECT_EQ(run(QStringLiteral("/delete")).message, QStringLiteral("No chat to delete"));
  EXPECT_EQ(run(QStringLiteral("/rename x")).message, QStringLiteral("No chat to rename. Save the chat first."));
  // An id the store does not know is a different case from having no id, and gets a different
  // answer.
  session().currentChatUuid = QStringLiteral("gone");
  EXPECT_EQ(run(QStringLiteral("/rename x")).message, QStringLiteral("Could not find chat to rename"));

  // Clear removes the stored chat too; a chat never stored is only emptied.
  openStoredChat();
  // The chat was stored and opened again just before, under the same id, so both the entry and the
  // messages must go a second time.
  result = run(QStringLiteral("/cls"));
  EXPECT_EQ(result.message, QStringLiteral("Chat cleared"));
  EXPECT_LT(ChatListStore::instance().firstIndexOf(QStringLiteral("c1")), 0);
  EXPECT_TRUE(messages().isEmpty());
  EXPECT_EQ(run(QStringLiteral("/clear")).message, QStringLiteral("Chat is already empty"));
}

// A store that cannot write keeps the chat on screen and in storage, and says so.
TEST_F(ChatCommandsTest, ClearAndDeleteWithAFailingWriteEmptyNothing) {
  openStoredChat();
  // Another connection makes the file refuse every removal of an entry.
  SqliteDb blocker;
  // A trigger belongs to the database file and not to a connection, so it also stops the store's
  // own deletes. RAISE(ABORT) undoes the statement and makes it return an error.
  ASSERT_TRUE(blocker.open(ChatListStore::databasePath()));
  ASSERT_TRUE(
      blocker.exec("CREATE TRIGGER refuse BEFORE DELETE ON chat_entries BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  // Both commands have to remove the stored entry before they empty the session: the other way
  // round, a refused write would leave a blank screen over a chat that still exists. Since the
  // first command changes nothing, the second meets the same state.
  for (const char* line : {"/clear", "/delete"}) {
    const auto result = run(QString::fromUtf8(line));
    EXPECT_FALSE(result.success) << line;
    EXPECT_TRUE(result.showMessage) << line;
    EXPECT_TRUE(result.message->startsWith(QStringLiteral("Error executing /"))) << result.message->toStdString();
    EXPECT_EQ(messages().size(), 3) << line;
    EXPECT_EQ(session().currentChatUuid, QStringLiteral("c1")) << line;
    EXPECT_GE(ChatListStore::instance().firstIndexOf(QStringLiteral("c1")), 0) << line;
  }
  ASSERT_TRUE(blocker.exec("DROP TRIGGER refuse;"));
  // The same command works once the trigger is gone, so the failed attempts left the store usable.
  EXPECT_EQ(run(QStringLiteral("/clear")).message, QStringLiteral("Chat cleared"));
}

TEST_F(ChatCommandsTest, NewSummarizeAndTheCommandsNotInThisBuild) {
  messages() = {message(QStringLiteral("u1"), user(), QStringLiteral("hi"))};
  session().currentChatUuid = QStringLiteral("c9");
  // Stands for a reply that is still streaming.
  session().replyIdle = false;
  EXPECT_EQ(run(QStringLiteral("/sum")).message, QStringLiteral("Please wait for current response to complete"));
  EXPECT_EQ(run(QStringLiteral("/new")).message, QStringLiteral("New chat started"));  // no model: not refused
  session().currentModelName = QStringLiteral("tiny");
  // The earlier "/new" emptied the chat, so it is filled again. Now that a model is set, the same
  // command is refused.
  messages() = {message(QStringLiteral("u1"), user(), QStringLiteral("hi"))};
  EXPECT_EQ(run(QStringLiteral("/n")).message, QStringLiteral("Please wait for current response to complete"));
  // Nor is the chat emptied or deleted under a streaming reply, asked or not.
  session().currentChatUuid = QStringLiteral("c9");
  for (const char* line : {"/clear", "/delete"}) {
    EXPECT_EQ(run(QString::fromUtf8(line)).message, QStringLiteral("Please wait for current response to complete"));
    EXPECT_EQ(messages().size(), 1) << line;
    EXPECT_EQ(session().currentChatUuid, QStringLiteral("c9")) << line;
  }
  session().replyIdle = true;
  const auto summary = run(QStringLiteral("/sum action items"));
  // The message carries a prompt behind a marker and showMessage is false, so the caller must read
  // the prefix and not print the text.
  EXPECT_TRUE(summary.success);
  EXPECT_FALSE(summary.showMessage);
  EXPECT_TRUE(summary.message->startsWith(QStringLiteral(
      "__REGENERATE__:Please provide a summary of our conversation with the following focus: action items\n\n")));
  EXPECT_EQ(run(QStringLiteral("/new")).message, QStringLiteral("New chat started"));
  EXPECT_TRUE(messages().isEmpty());
  EXPECT_FALSE(session().currentChatUuid);
  EXPECT_EQ(run(QStringLiteral("/summarize")).message, QStringLiteral("No messages to summarize"));

  // /voice flips the stored switch the chat's call button and the voice call read.
  const bool voiceBefore = session().sharedPrefs->getBool(QStringLiteral("voiceModeEnabled"), false);
  const auto voice = run(QStringLiteral("/v"));
  EXPECT_TRUE(voice.success);
  EXPECT_EQ(voice.message, voiceBefore ? QStringLiteral("Voice mode disabled") : QStringLiteral("Voice mode enabled"));
  EXPECT_EQ(session().sharedPrefs->getBool(QStringLiteral("voiceModeEnabled"), false), !voiceBefore);
  EXPECT_EQ(run(QStringLiteral("/tts")).message,
            voiceBefore ? QStringLiteral("Voice mode enabled") : QStringLiteral("Voice mode disabled"));
  EXPECT_EQ(session().sharedPrefs->getBool(QStringLiteral("voiceModeEnabled"), false), voiceBefore);

  // The context from Screens has no callbacks for settings, agent and image. Once they are added
  // below, the same commands succeed.
  for (const char* name : {"tutorial", "image", "agent", "settings"}) {
    const auto result = run(QStringLiteral("/") + QString::fromUtf8(name));
    EXPECT_FALSE(result.success) << name;
    EXPECT_EQ(result.message,
              QStringLiteral("/") + QString::fromUtf8(name) + QStringLiteral(" is not available in this build"));
  }
  int opened = 0;
  // One context is kept for the next calls, because run() would build a new one without the added
  // callbacks.
  auto context = screens.context();
  context.openSettings = [&opened]() { ++opened; };
  EXPECT_TRUE(resultOf(slashCommandHandler().execute(context, QStringLiteral("/prefs"))).success);
  EXPECT_EQ(opened, 1);
  QStringList requests;
  // The request is taken by value, so the coroutine owns its copy. The captured reference lives in
  // the lambda object, which context keeps alive until the command has ended.
  context.openAgentSheet = [&requests](QString request) -> QCoro::Task<> {
    requests << request;
    co_return;
  };
  EXPECT_TRUE(resultOf(slashCommandHandler().execute(context, QStringLiteral("/agent Tidy my downloads"))).success);
  EXPECT_EQ(requests, QStringList{QStringLiteral("Tidy my downloads")});
  // The studio opens with what follows the command as its prompt, or with none.
  QStringList prompts;
  context.openImageStudio = [&prompts](QString prompt) { prompts << prompt; };
  EXPECT_TRUE(resultOf(slashCommandHandler().execute(context, QStringLiteral("/image a red fox"))).success);
  EXPECT_TRUE(resultOf(slashCommandHandler().execute(context, QStringLiteral("/image"))).success);
  // Without an argument the studio gets an empty prompt. The callback is called in both cases.
  EXPECT_EQ(prompts, (QStringList{QStringLiteral("a red fox"), QString()}));
  // With neither a model nor a host in the session, "/model" has nothing to list and points to the
  // server set-up.
  session().currentModelName.reset();
  EXPECT_EQ(run(QStringLiteral("/model")).message,
            QStringLiteral("No server configured. Please set up a server first."));
  // "/?" is an alias of help, which hands over every registered command, also those that have just
  // answered that they are not available.
  run(QStringLiteral("/?"));
  EXPECT_EQ(screens.help.size(), 23);
}

TEST_F(ChatCommandsTest, MemoryCommandsPinForgetAndRecall) {
  EXPECT_EQ(run(QStringLiteral("/remember")).message, QStringLiteral("/remember needs some text."));
  EXPECT_EQ(run(QStringLiteral("/pin I like green tea")).message, QStringLiteral("Pinned: I like green tea"));
  // The answer repeats the new spelling, but the fact is the same apart from letter case, so it is
  // not added twice: with the cat there are 2 facts and not 3.
  EXPECT_EQ(run(QStringLiteral("/pin i LIKE green tea")).message, QStringLiteral("Pinned: i LIKE green tea"));
  run(QStringLiteral("/remember My cat is Tom"));
  EXPECT_EQ(MemoryManager::instance().getCurrentFacts().size(), 2);
  EXPECT_EQ(run(QStringLiteral("/recall cat")).message, QStringLiteral("• My cat is Tom"));
  EXPECT_EQ(run(QStringLiteral("/recall dog")).message, QStringLiteral("Nothing matches \"dog\"."));
  EXPECT_EQ(run(QStringLiteral("/forget")).message, QStringLiteral("/forget needs a search term."));
  // The term matches inside a fact and in any letter case. The count of 1 shows again that the tea
  // was kept once.
  EXPECT_EQ(run(QStringLiteral("/forget TEA")).message, QStringLiteral("Forgot 1 memory entry."));
  EXPECT_EQ(run(QStringLiteral("/forget tea")).message, QStringLiteral("No memory matches \"tea\"."));
  // A single letter is enough: the "i" in "My cat is Tom" matches, which leaves the memory empty
  // for the next check.
  run(QStringLiteral("/forget i"));
  const auto empty = run(QStringLiteral("/recall"));
  EXPECT_TRUE(empty.success);
  EXPECT_EQ(empty.message, QStringLiteral("No memories yet."));
}

TEST_F(ChatCommandsTest, SkillFindsByIdThenByNameAndOpensTheSheet) {
  SkillRegistry registry;
  // This has to run before the file is written, because QFile can create a file but not the folder
  // it goes into.
  registry.initialize();
  // A hand-written file may carry an id that the registry's own saves would refuse.
  Skill plants;
  plants.id = QStringLiteral("Water-Check");
  plants.name = QStringLiteral("Plants");
  plants.description = QStringLiteral("d");
  plants.budget = {1, 1, std::nullopt};
  plants.goalTemplate.statement = QStringLiteral("s");
  QFile capital(registry.folder() + QStringLiteral("/Water-Check.json"));
  ASSERT_TRUE(capital.open(QIODevice::WriteOnly));
  capital.write(QByteArray::fromStdString(plants.toJson().dump()));
  // Closing writes out what is still buffered. The command reads the folder afterwards and would
  // otherwise miss the skill or find half of it.
  capital.close();

  QStringList opened;
  auto context = screens.context();
  // Only the id is kept, which is enough to tell which skill was found.
  context.openSkillSheet = [&opened](Skill skill) -> QCoro::Task<> {
    opened << skill.id;
    co_return;
  };
  // Hides the fixture's run(), whose context lacks openSkillSheet.
  const auto run = [&](const char* line) {
    return resultOf(slashCommandHandler().execute(context, QString::fromUtf8(line)));
  };
  struct Case {
    const char* line;
    QString opens;
  };
  // The id is tried before the names, and the argument is trimmed first, so "/skill  dr " searches
  // for "dr".
  const Case found[] = {
      {"/skill Research-Topic", QStringLiteral("research-topic")},  // the id, in any letter case
      {"/sk water-check", QStringLiteral("Water-Check")},           // by id, lower-cased on both sides
      {"/skill digest", QStringLiteral("document-digest")},         // a word of a name
      {"/skill  dr ", QStringLiteral("draft-weekly-update")},       // three names hold it: the first by name
  };
  for (const Case& c : found) {
    // Emptied for each case, so the comparison below also fails when a command opens two sheets.
    opened.clear();
    const auto result = run(c.line);
    EXPECT_TRUE(result.success) << c.line;
    EXPECT_FALSE(result.message) << c.line;
    EXPECT_EQ(opened, QStringList{c.opens}) << c.line;
  }
  opened.clear();
  // Blanks alone count as no argument and lead to the usage line, not to a search that would match
  // everything.
  EXPECT_EQ(run("/skill   ").message, QStringLiteral("Usage: /skill <name or id>"));
  const auto none = run("/skill Teleport");
  EXPECT_FALSE(none.success);
  EXPECT_TRUE(none.showMessage);
  EXPECT_EQ(none.message, QStringLiteral("No skill found matching \"Teleport\". Open the Skills tab to browse."));
  EXPECT_TRUE(opened.isEmpty());
}

// A result message is laid out whole on the UI thread (a 1 MB line takes seconds): what it
// repeats of the person's text is cut, what the command does with the text is not.
TEST_F(ChatCommandsTest, AMegabyteArgumentIsRepeatedOnlyByItsStart) {
  openStoredChat();
  // 1 << 20 is 1,048,576 letters, all the same, so only the length matters.
  const QString huge(1 << 20, QLatin1Char('q'));
  // What a message may repeat: the first 60 characters and an ellipsis.
  const QString shown = QString(60, QLatin1Char('q')) + QChar(0x2026);
  struct Case {
    QString line;
    QString message;
  };
  // Expected texts come from the same localization the commands use, so a changed wording does not
  // break the test.
  const auto& l = AppLocalizations::current();
  // The rename is the last case, and its stored title is checked after the loop.
  const std::vector<Case> cases = {
      {QStringLiteral("/") + huge, l.slashUnknownCommand(shown)},
      {QStringLiteral("/theme ") + huge, l.slashUnknownTheme(shown)},
      {QStringLiteral("/search ") + huge, l.slashSearchNotFound(shown)},
      {QStringLiteral("/skill ") + huge, l.slashSkillNotFound(shown)},
      {QStringLiteral("/forget ") + huge, l.slashNoMemoryMatches(shown)},
      {QStringLiteral("/recall ") + huge, l.slashNothingMatches(shown)},
      {QStringLiteral("/rename ") + huge, l.slashChatRenamed(shown)},
  };
  for (const auto& c : cases) {
    const auto result = run(c.line);
    ASSERT_TRUE(result.message) << c.line.left(20).toStdString();
    // Compared by its start, because a message may go on after the repeated text, as the hints for
    // an unknown command do. The size limit then covers whatever follows.
    EXPECT_TRUE(result.message->startsWith(c.message)) << result.message->left(200).toStdString();
    EXPECT_LT(result.message->size(), 400) << c.line.left(20).toStdString();
  }
  // The title is stored with all its 1,048,576 letters: the cut applies to the message alone.
  EXPECT_EQ(storedTitle(QStringLiteral("c1")), huge);
  // A pair of UTF-16 units is never split.
  EXPECT_EQ(slashShownArgument(QString(59, QLatin1Char('a')) + QStringLiteral("\U0001F600tail")),
            QString(59, QLatin1Char('a')) + QChar(0x2026));
}
