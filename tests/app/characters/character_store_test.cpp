/*
 * Checks the card store behind the screens: loading built-in cards and JSON files, saving,
 * deleting, starting chats, and the preferences tied to a chat or card. StoreHome resets
 * CharacterManager but leaves initialize() to the test, so files can be put in the folder before
 * they are scanned. Results are compared both in memory, through CharacterManager, and outside it,
 * in files or preferences, because the two must agree after each change.
 */
#include "characters/character_manager.h"
#include "characters/character_relationship.h"
#include "characters/user_persona.h"
#include "common/temp_home.h"
#include "platform/app_paths.h"
#include "platform/preferences.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>

using namespace corvelle::app;
using corvelle::test::TempHome;
using ojson = nlohmann::ordered_json;

namespace {

corvelle::platform::Preferences& storePrefs() { return corvelle::platform::Preferences::instance(); }

// The order of the members matters: dir is worked out from documentsDir() after the temporary home
// has been set up.
struct StoreHome {
  TempHome home;
  QString dir = corvelle::platform::AppPaths::documentsDir() + QStringLiteral("/characters");
  StoreHome() {
    CharacterManager::resetForTesting();
    // Made here because write() opens files in the folder, often before initialize() has run.
    QDir().mkpath(dir);
  }
  ~StoreHome() { CharacterManager::resetForTesting(); }
  // ASSERT_TRUE needs a function returning void, and a failure leaves just this function; the
  // calling test goes on.
  void write(const QString& name, const QByteArray& bytes) const {
    QFile file(dir + QLatin1Char('/') + name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  }
};

// Builds a stored card file: the app's own fields under "app", the card itself under "card".
// Without an avatar the key is still written, with a JSON null. In nlohmann's brace syntax a list
// of pairs that start with a string becomes an object, so {{"name", name}} gives {"name": ...}.
QByteArray wrapper(const char* id, const char* name, const char* createdAt, const char* avatar = nullptr) {
  ojson app = {{"id", id}, {"avatarPath", avatar ? ojson(avatar) : ojson(nullptr)}, {"createdAt", createdAt}};
  return QByteArray::fromStdString(
      ojson{{"app", app}, {"card", {{"spec", "chara_card_v2"}, {"data", {{"name", name}}}}}}.dump());
}

// Takes the id as it is, even an unsafe one, so that tests can hand it to save() and see it
// refused.
CharacterCard customCard(const char* id, QDateTime created) {
  CharacterCard card;
  card.id = QString::fromUtf8(id);
  card.name = QStringLiteral("N");
  card.createdAt = created;
  return card;
}

}  // namespace

// Every shipped card and every image it names loads.
TEST(CharacterStore, BuiltInsLoadWithTheirArt) {
  StoreHome home;
  CharacterManager::initialize();
  const auto builtIns = CharacterManager::builtIns();
  ASSERT_EQ(builtIns.size(), 15);
  EXPECT_EQ(builtIns.first().id, QStringLiteral("orvik"));
  for (const auto& card : builtIns) {
    SCOPED_TRACE(card.id.toStdString());
    EXPECT_TRUE(card.isBuiltIn);
    EXPECT_TRUE(CharacterManager::isSafeId(card.id));
    EXPECT_FALSE(card.firstMes.isEmpty());
    // Stops the test here if the path is absent, since the next line dereferences it.
    ASSERT_TRUE(card.avatarPath);
    EXPECT_FALSE(QImage(CharacterManager::assetResource(*card.avatarPath)).isNull());
    // A card that declares a mascot must bring both sprites, idle and active; the others have none
    // to check.
    if (card.capabilities && card.capabilities->mascot) {
      EXPECT_FALSE(QImage(CharacterManager::assetResource(*card.capabilities->mascotIdle)).isNull());
      EXPECT_FALSE(QImage(CharacterManager::assetResource(*card.capabilities->mascotActive)).isNull());
    }
  }
}

TEST(CharacterStore, LoadsFolderSkippingWhatItCannotUse) {
  StoreHome home;
  home.write(QStringLiteral("old.json"), wrapper("old", "Old", "2020-01-01T00:00:00.000"));
  home.write(QStringLiteral("new.json"), wrapper("new", "New", "2024-01-01T00:00:00.000"));
  // Carries the id of new.json under another file name. Both cards are kept, so the file name does
  // not decide a card's identity on loading.
  home.write(QStringLiteral("dup.json"), wrapper("new", "Newer", "2025-01-01T00:00:00.000"));
  home.write(QStringLiteral("notes.txt"), wrapper("txt", "Txt", "2024-01-01T00:00:00.000"));
  // Valid JSON, but an array rather than an object, so it gives no card.
  home.write(QStringLiteral("list.json"), "[1, 2]");
  home.write(QStringLiteral("evil.json"), wrapper("../../escape", "Evil", "2024-01-01T00:00:00.000"));
  CharacterManager::initialize();

  QStringList names;
  for (const auto& card : CharacterManager::customs()) names << card.name;
  // Newest first by creation date: 2025, 2024, 2020. The text file, the list and the unsafe id are
  // left out.
  EXPECT_EQ(names, QStringList({QStringLiteral("Newer"), QStringLiteral("New"), QStringLiteral("Old")}));
  // With two cards of the same id, the lookup gives the newer one.
  EXPECT_EQ(CharacterManager::getById(QStringLiteral("new"))->name, QStringLiteral("Newer"));

  // Deleting the duplicated id drops both from memory and the one file named by it.
  home.write(QStringLiteral("new.json"), wrapper("new", "New", "2024-01-01T00:00:00.000"));
  CharacterManager::remove(QStringLiteral("new"));
  EXPECT_FALSE(CharacterManager::getById(QStringLiteral("new")));
  EXPECT_FALSE(QFile::exists(home.dir + QStringLiteral("/new.json")));
  EXPECT_TRUE(QFile::exists(home.dir + QStringLiteral("/dup.json")));
}

TEST(CharacterStore, SavePlacesByDateAndRefusesUnsafeIds) {
  StoreHome home;
  CharacterManager::initialize();
  const QDateTime now = QDateTime::currentDateTime();
  CharacterManager::save(customCard("b", now));
  CharacterManager::save(customCard("a", now.addDays(-3)));
  // Card a was saved last but is three days older than b, so it goes to the end: the place follows
  // createdAt, not the order of saving.
  EXPECT_EQ(CharacterManager::customs().last().id, QStringLiteral("a"));
  EXPECT_TRUE(QFile::exists(home.dir + QStringLiteral("/a.json")));

  // The id becomes the file name, as a.json above shows, so separators, a leading dot, an inner
  // dot and an empty id are all refused with an exception.
  for (const char* id : {"../x", "a/b", "", ".hidden", "x.json"})
    EXPECT_THROW(CharacterManager::save(customCard(id, now)), CharacterStoreError) << id;
  // These are a.json and b.json; the refused saves added nothing to the listing.
  EXPECT_EQ(QDir(home.dir).entryList(QDir::Files).size(), 2);
}

// Only an avatar that really lies in avatars/ is deleted with its card.
TEST(CharacterStore, DeleteTouchesOnlyOwnedAvatars) {
  StoreHome home;
  CharacterManager::initialize();
  const QString avatars = CharacterManager::avatarsDir();
  const QString outside = home.home.file(QStringLiteral("outside.png"));
  const QString sneaky = avatars + QStringLiteral("/../outside.png");  // starts with the folder's path
  const QString owned = avatars + QStringLiteral("/mine.png");
  // Both files really exist, so the checks at the end can tell a kept file from a deleted one.
  for (const auto& path : {outside, owned}) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("png");
  }
  auto a = customCard("a", QDateTime::currentDateTime());
  a.avatarPath = sneaky;
  auto b = customCard("b", QDateTime::currentDateTime());
  b.avatarPath = owned;
  CharacterManager::save(a);
  CharacterManager::save(b);
  CharacterManager::remove(QStringLiteral("a"));
  CharacterManager::remove(QStringLiteral("b"));
  EXPECT_TRUE(QFile::exists(outside));
  EXPECT_FALSE(QFile::exists(owned));
}

TEST(CharacterStore, StartChatStoresBoundEntry) {
  StoreHome home;
  CharacterManager::initialize();
  QStringList written;
  CharacterChatLauncher::setChatListWriter([&](const QString& entry) {
    written << entry;
    return true;
  });
  storePrefs().setString(QStringLiteral("model"), QStringLiteral("tiny.gguf"));
  // The spaces around the name are gone by the time it fills {{user}} in the message below.
  saveFirstRunIdentity(QStringLiteral("  Kim "), QString());
  auto card = customCard("c", QDateTime::currentDateTime());
  card.name = QStringLiteral("Cid");
  card.firstMes = QStringLiteral("Hello {{user}}, I am {{char}}");
  card.modelParams = {{QStringLiteral("temperature"), 0.3}};
  CharacterManager::save(card);

  // No greeting is chosen, so the card's first message opens the chat.
  const QString id = CharacterChatLauncher::startChat(card, std::nullopt);
  ASSERT_EQ(written.size(), 1);
  const auto entry = ojson::parse(written.first().toStdString());
  std::vector<std::string> keys;
  for (const auto& [key, value] : entry.items()) keys.push_back(key);
  // Comparing the keys as a list also fixes their order, which ordered_json preserves from the
  // text it parsed.
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "uuid", "model", "messages", "pinned", "archived", "createdAt",
                                            "updatedAt"}));
  EXPECT_EQ(entry["uuid"], id.toStdString());
  EXPECT_EQ(entry["model"], "tiny.gguf");
  // The messages are stored as a string that itself contains JSON, not as a nested array, so the
  // exact text is compared.
  EXPECT_EQ(entry["messages"], R"([{"role":"assistant","content":"Hello Kim, I am Cid"}])");
  EXPECT_EQ(CharacterManager::boundCharacterId(id), QStringLiteral("c"));
  EXPECT_EQ(CharacterManager::modelParamsForChat(id)->front().second, 0.3);

  // An empty first message and no greeting still make one (empty) assistant message.
  card.firstMes.clear();
  // The emptied card was not saved again, so this also shows that the chat is made from the card
  // passed in and not from the stored copy.
  CharacterChatLauncher::startChat(card, std::nullopt);
  EXPECT_EQ(ojson::parse(written.last().toStdString())["messages"], R"([{"role":"assistant","content":""}])");

  // Deleting the chat forgets its binding and note.
  CharacterRelationshipStore::save(id, {QStringLiteral("note"), 8, QDateTime::currentDateTime()});
  CharacterManager::forgetChat(id);
  EXPECT_FALSE(storePrefs().containsKey(CharacterManager::bindingKey(id)));
  EXPECT_FALSE(storePrefs().containsKey(CharacterRelationshipStore::prefsKey(id)));
}

TEST(CharacterStore, ModelParamsOnlyForABoundCardWithParams) {
  StoreHome home;
  CharacterManager::initialize();
  // This card exists but has no parameters, while chat2 is bound to an id that no card has. Both
  // give no value, as do an empty and an absent chat id.
  CharacterManager::save(customCard("empty", QDateTime::currentDateTime()));
  CharacterManager::bindToChat(QStringLiteral("chat1"), QStringLiteral("empty"));
  CharacterManager::bindToChat(QStringLiteral("chat2"), QStringLiteral("gone"));
  EXPECT_FALSE(CharacterManager::modelParamsForChat(QStringLiteral("chat1")));
  EXPECT_FALSE(CharacterManager::modelParamsForChat(QStringLiteral("chat2")));
  EXPECT_FALSE(CharacterManager::modelParamsForChat(QString()));
  EXPECT_FALSE(CharacterManager::modelParamsForChat(std::nullopt));
}

TEST(CharacterStore, MascotChoiceOnlyForMascotCards) {
  StoreHome home;
  auto plain = customCard("p", QDateTime::currentDateTime());
  auto mascot = plain;
  mascot.id = QStringLiteral("m");
  mascot.capabilities = CharacterCapabilities{};
  mascot.capabilities->mascot = true;
  EXPECT_FALSE(MascotPrefs::mascotEnabled(plain));
  EXPECT_FALSE(MascotPrefs::mascotEnabled(std::nullopt));
  EXPECT_TRUE(MascotPrefs::mascotEnabled(mascot));
  // The counter belongs to a shared instance and may already be above zero, so the checks compare
  // with its value at this point.
  const int before = MascotPrefs::instance().changes();
  // Setting the choice for a card without a mascot is ignored: no change is counted and no key is
  // written.
  MascotPrefs::setMascotEnabled(plain, false);
  EXPECT_EQ(MascotPrefs::instance().changes(), before);
  EXPECT_FALSE(storePrefs().containsKey(MascotPrefs::key(QStringLiteral("p"))));
  MascotPrefs::setMascotEnabled(mascot, false);
  EXPECT_EQ(MascotPrefs::instance().changes(), before + 1);
  EXPECT_FALSE(MascotPrefs::mascotEnabled(mascot));
}

// A card whose file cannot be removed stays listed, so the grid does not lose a card that
// comes back at the next start.
TEST(CharacterStore, AFailedDeleteKeepsTheCard) {
  StoreHome home;
  CharacterManager::initialize();
  CharacterManager::save(customCard("kept", QDateTime::currentDateTime()));
  // The file is removed first, because a folder cannot be created where a file of that name
  // stands.
  const QString file = home.dir + QStringLiteral("/kept.json");
  // A non-empty folder in the file's place cannot be removed as a file, even by root.
  ASSERT_TRUE(QFile::remove(file));
  ASSERT_TRUE(QDir().mkpath(file + QStringLiteral("/inner")));
  // The exception has to come before the card leaves the list in memory, which the lookup
  // afterwards confirms.
  EXPECT_THROW(CharacterManager::remove(QStringLiteral("kept")), CharacterStoreError);
  EXPECT_TRUE(CharacterManager::getById(QStringLiteral("kept")));
}
