/*
 * Keeps the character cards in one process-wide state, filled by initialize() from bundled
 * resources and from one JSON file per custom card. Lookups answer from that memory, while save()
 * and remove() also change the folder and leave the disk alone until initialize() has set it.
 * Chats refer to cards by an id in the preferences, resolved again at each lookup. Starting a chat
 * needs a chat list writer handed in first; the entry is stored and only then bound, so a refused
 * entry leaves no binding.
 */
#include "characters/character_manager.h"

#include "characters/character_relationship.h"
#include "characters/user_persona.h"
#include "cloud_services/remote_config_gate.h"
#include "platform/app_paths.h"
#include "platform/atomic_file.h"
#include "platform/json_depth.h"
#include "platform/preferences.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>

#include <algorithm>

namespace corvelle::app {

using ojson = nlohmann::ordered_json;

namespace {

constexpr qint64 kMaxCardFile = CharacterManager::kMaxCardFileBytes;
constexpr int kMaxCardDepth = CharacterManager::kMaxCardFileDepth;

// Shared by the manager, the launcher and the feature flag. There is no lock, so the manager's
// single-thread rule covers the other two as well.
struct State {
  bool initialized = false;
  QString dir;
  QList<CharacterCard> builtIns;
  QList<CharacterCard> customs;
  QStringList unreadable;
  CharacterChatLauncher::ChatListWriter chatListWriter;
  CharacterChatLauncher::ChatOpener chatOpener;
  bool featureEnabled = false;
};

State& state() {
  static State s;
  return s;
}

platform::Preferences& prefs() { return platform::Preferences::instance(); }

// Turns a stored file's bytes into a card, or none when a step fails. Size and nesting are tested
// on the raw text first, so an oversized or deeply nested file is turned away before a JSON tree
// is built from it.
std::optional<CharacterCard> readCard(const QByteArray& bytes) {
  if (bytes.size() > kMaxCardFile) return std::nullopt;
  const std::string_view text(bytes.constData(), size_t(bytes.size()));
  if (platform::jsonNestsDeeperThan(text, kMaxCardDepth)) return std::nullopt;
  const auto json = ojson::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  try {
    return CharacterCard::fromAppJson(json);
  } catch (const CharacterCardError&) {
    return std::nullopt;
  }
}

// Stability matters to save(): a card prepended before the sort stays ahead of others with the
// same createdAt.
void sortNewestFirst(QList<CharacterCard>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const CharacterCard& a, const CharacterCard& b) { return a.createdAt > b.createdAt; });
}

// Joins the id in unchecked, so callers test isSafeId() first; otherwise an id holding "../" would
// name a file outside the folder.
QString cardFile(const QString& id) { return state().dir + QLatin1Char('/') + id + QStringLiteral(".json"); }

// The avatar file when it really lies directly in the avatars folder (links and ".."
// resolved), else none.
std::optional<QString> ownedAvatar(const QString& path) {
  const QFileInfo file(path);
  const QString canonical = file.canonicalFilePath();
  if (canonical.isEmpty()) return std::nullopt;
  const QString avatars = QFileInfo(CharacterManager::avatarsDir()).canonicalFilePath();
  // Only the direct parent counts: avatars/a.png is accepted, while avatars/sub/a.png has the
  // parent avatars/sub and is refused.
  if (avatars.isEmpty() || QFileInfo(canonical).absolutePath() != avatars) return std::nullopt;
  return canonical;
}

}  // namespace

const QStringList& CharacterManager::builtInAssetNames() {
  static const QStringList names = {QStringLiteral("orvik.json"),           QStringLiteral("noir_detective.json"),
                                    QStringLiteral("quest_companion.json"), QStringLiteral("ship_ai.json"),
                                    QStringLiteral("language_friend.json"), QStringLiteral("socratic_mentor.json"),
                                    QStringLiteral("interview_coach.json"), QStringLiteral("game_master.json"),
                                    QStringLiteral("pirate_captain.json"),  QStringLiteral("time_traveler.json"),
                                    QStringLiteral("nonna_chef.json"),      QStringLiteral("reflective_listener.json"),
                                    QStringLiteral("writing_partner.json"), QStringLiteral("japanese_partner.json"),
                                    QStringLiteral("blunt_friend.json")};
  return names;
}

QString CharacterManager::assetResource(const QString& assetPath) { return QStringLiteral(":/corvelle/") + assetPath; }

bool CharacterManager::isAssetPath(const QString& path) { return path.startsWith(QLatin1String("assets/")); }

bool CharacterManager::isSafeId(const QString& id) {
  // Dots and slashes are outside the pattern, so "../x" and "a.b" fail. The first character must
  // be a letter or digit, and at most 127 more from the wider set may follow it.
  static const QRegularExpression shape(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$"));
  return shape.match(id).hasMatch();
}

// May be called again to reread everything. The lists are gathered in locals and then replace the
// old ones, so cards whose files have gone drop out. A failure to create the folders throws before
// the state is touched.
void CharacterManager::initialize() {
  auto& s = state();
  const QString dir = platform::AppPaths::documentsDir() + QStringLiteral("/characters");
  if (!QDir().mkpath(dir + QStringLiteral("/avatars")))
    throw CharacterStoreError("could not create the characters folder");
  s.dir = dir;
  s.initialized = true;

  QList<CharacterCard> customs;
  QStringList unreadable;
  const auto files = QDir(dir).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name);
  for (const auto& info : files) {
    if (!info.fileName().endsWith(QLatin1String(".json"))) continue;
    QFile file(info.filePath());
    std::optional<CharacterCard> card;
    // The listed size may be out of date by the time of reading. Asking for one byte over the
    // bound, 20,971,521 in all, lets readCard() see that a file has grown past 20,971,520 and
    // reject it without loading the rest.
    if (info.size() <= kMaxCardFile && file.open(QIODevice::ReadOnly)) card = readCard(file.read(kMaxCardFile + 1));
    // A card whose id could not name its own file is never taken in: saving or deleting it
    // would reach outside the folder. A file that gives no card is listed, so it can go.
    if (!card || !isSafeId(card->id)) {
      unreadable << info.fileName();
      continue;
    }
    customs << *card;
  }
  sortNewestFirst(customs);
  s.customs = customs;
  s.unreadable = unreadable;

  QList<CharacterCard> builtIns;
  for (const auto& name : builtInAssetNames()) {
    QFile file(assetResource(QStringLiteral("assets/characters/") + name));
    if (!file.open(QIODevice::ReadOnly)) continue;
    if (auto card = readCard(file.readAll())) builtIns << *card;
  }
  s.builtIns = builtIns;
}

bool CharacterManager::isInitialized() { return state().initialized; }
QString CharacterManager::charactersDir() { return state().dir; }
QString CharacterManager::avatarsDir() { return state().dir + QStringLiteral("/avatars"); }

QList<CharacterCard> CharacterManager::all() { return state().builtIns + state().customs; }
QList<CharacterCard> CharacterManager::builtIns() { return state().builtIns; }
QList<CharacterCard> CharacterManager::customs() { return state().customs; }

// Built-ins are searched first, so one hides a custom card with the same id. The result is a copy
// and does not follow later changes to the lists.
std::optional<CharacterCard> CharacterManager::getById(const QString& id) {
  for (const auto& card : state().builtIns)
    if (card.id == id) return card;
  for (const auto& card : state().customs)
    if (card.id == id) return card;
  return std::nullopt;
}

bool CharacterManager::readableFile(const QByteArray& bytes) {
  // The bounds readCard() applies; the bytes are the store's own dump, so they parse.
  return bytes.size() <= kMaxCardFile &&
         !platform::jsonNestsDeeperThan(std::string_view(bytes.constData(), size_t(bytes.size())), kMaxCardDepth);
}

namespace {

// Whether any text inside the extra data runs past the text bound (its depth is bounded by
// the parse that made it).
bool rawTextTooLong(const ojson& value) {
  // The byte count is a cheap first test: UTF-8 never takes fewer bytes than UTF-16 takes units,
  // so a string within the bound in bytes needs no conversion. Past it the units decide: "é" is
  // two bytes but one unit, so accented text may still fit.
  if (value.is_string())
    return qsizetype(value.get_ref<const std::string&>().size()) > kCharacterTextMax &&
           QString::fromStdString(value.get<std::string>()).size() > kCharacterTextMax;
  if (value.is_object() || value.is_array())
    for (const auto& element : value)
      if (rawTextTooLong(element)) return true;
  return false;
}

}  // namespace

bool CharacterManager::textsWithinBounds(const CharacterCard& card) {
  if (card.name.size() > kCharacterNameMax) return false;
  for (const QString* text : {&card.description, &card.personality, &card.scenario, &card.firstMes, &card.mesExample,
                              &card.creator, &card.creatorNotes, &card.systemPrompt})
    if (text->size() > kCharacterTextMax) return false;
  for (const QStringList* list : {&card.alternateGreetings, &card.tags}) {
    if (list->size() > kCharacterListMax) return false;
    for (const QString& text : *list)
      if (text.size() > kCharacterTextMax) return false;
  }
  return !rawTextTooLong(card.raw.json());
}

QByteArray CharacterManager::fileBytes(const CharacterCard& card) {
  // Compact output on one line. The replace handler turns invalid UTF-8 into U+FFFD where the
  // default would throw, so a damaged string does not make the dump fail.
  return QByteArray::fromStdString(card.toAppJson().dump(-1, ' ', false, ojson::error_handler_t::replace));
}

void CharacterManager::save(const CharacterCard& card) {
  auto& s = state();
  if (!s.initialized) throw CharacterStoreError("the characters folder is not ready");
  if (!isSafeId(card.id)) throw CharacterStoreError("the character's id cannot name a file");
  if (!textsWithinBounds(card)) throw CharacterStoreError(kTextTooLong);
  const QByteArray bytes = fileBytes(card);
  // A file the next start could not read back would make the card vanish then.
  if (!readableFile(bytes)) throw CharacterStoreError("the character is too large or too deeply nested to store");
  // Dropping the old entry first makes a second save of the same id an update, not a duplicate.
  s.customs.removeIf([&](const CharacterCard& c) { return c.id == card.id; });
  s.customs.prepend(card);
  sortNewestFirst(s.customs);
  QString error;
  if (!platform::writeFileAtomically(cardFile(card.id), bytes, &error)) throw CharacterStoreError(error.toStdString());
}

QStringList CharacterManager::unreadableFiles() { return state().unreadable; }

void CharacterManager::removeUnreadable(const QString& fileName) {
  auto& s = state();
  // Only names recorded by the last initialize() are accepted, so a caller cannot have some other
  // file deleted through this path.
  if (!s.unreadable.contains(fileName)) return;
  const QString path = s.dir + QLatin1Char('/') + fileName;
  if (QFile::exists(path) && !QFile::remove(path)) throw CharacterStoreError("could not delete the character file");
  s.unreadable.removeAll(fileName);
}

void CharacterManager::remove(const QString& id) {
  auto& s = state();
  // Copied before the list changes, because the avatar path is needed after the card has been
  // dropped.
  const auto card = getById(id);
  if (s.initialized && isSafeId(id)) {
    // The file goes first: a card that could not be removed stays listed rather than
    // vanishing until the next start.
    const QString path = cardFile(id);
    if (QFile::exists(path) && !QFile::remove(path)) throw CharacterStoreError("could not delete the character");
  }
  s.customs.removeIf([&](const CharacterCard& c) { return c.id == id; });
  if (!s.initialized || !isSafeId(id)) return;
  // The avatar goes last and its outcome is ignored, so a leftover image does not turn a finished
  // deletion into an error. Built-ins and "assets/" paths are passed over, since those images are
  // shipped resources.
  if (card && !card->isBuiltIn && card->avatarPath && !isAssetPath(*card->avatarPath))
    if (const auto avatar = ownedAvatar(*card->avatarPath)) QFile::remove(*avatar);
}

QString CharacterManager::bindingKey(const QString& chatId) {
  return QStringLiteral("chat_") + chatId + QStringLiteral("_character_id");
}

bool CharacterManager::bindToChat(const QString& chatId, const QString& characterId) {
  return prefs().setString(bindingKey(chatId), characterId);
}

std::optional<QString> CharacterManager::boundCharacterId(const QString& chatId) {
  if (chatId.isEmpty()) return std::nullopt;
  return prefs().getString(bindingKey(chatId));
}

// remove() does not clear bindings, so a chat may hold the id of a deleted card; that gives none
// here, although boundCharacterId() still returns the id.
std::optional<CharacterCard> CharacterManager::boundCharacter(const QString& chatId) {
  const auto id = boundCharacterId(chatId);
  return id ? getById(*id) : std::nullopt;
}

std::optional<ModelParams> CharacterManager::modelParamsForChat(const std::optional<QString>& chatId) {
  if (!chatId || chatId->isEmpty()) return std::nullopt;
  const auto card = boundCharacter(*chatId);
  if (!card || card->modelParams.empty()) return std::nullopt;
  return card->modelParams;
}

void CharacterManager::forgetChat(const QString& chatId) {
  if (chatId.isEmpty()) return;
  prefs().remove(bindingKey(chatId));
  prefs().remove(CharacterRelationshipStore::prefsKey(chatId));
}

void CharacterManager::resetForTesting() {
  auto& s = state();
  s.initialized = false;
  s.dir.clear();
  s.builtIns.clear();
  s.customs.clear();
  s.unreadable.clear();
  s.chatListWriter = {};
  s.chatOpener = {};
  s.featureEnabled = false;
}

void CharacterChatLauncher::setChatListWriter(ChatListWriter writer) { state().chatListWriter = std::move(writer); }
void CharacterChatLauncher::setChatOpener(ChatOpener opener) { state().chatOpener = std::move(opener); }

QString CharacterChatLauncher::startChat(const CharacterCard& card, const std::optional<QString>& greeting) {
  auto& s = state();
  if (!s.chatListWriter) throw CharacterStoreError("the chat list is not available");
  const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  // Only a missing greeting falls back to the card's first message; an empty one that is passed in
  // is kept. Macros are expanded now, so the stored message keeps the names in use at this moment.
  const QString text = substituteMacros(greeting.value_or(card.firstMes), card.name, UserPersonaStore::activeName());
  ojson messages = ojson::array();
  messages.push_back(ojson{{"role", "assistant"}, {"content", text.toStdString()}});
  const std::string now = characterTimeText(QDateTime::currentDateTime()).toStdString();
  ojson entry = ojson::object();
  entry["title"] = card.name.toStdString();
  entry["uuid"] = id.toStdString();
  entry["model"] = prefs().getString(QStringLiteral("model"), QString()).toStdString();
  // The messages are serialized to text and stored as a string, not as a nested array, so a reader
  // has to parse this field a second time.
  entry["messages"] = messages.dump();
  entry["pinned"] = false;
  entry["archived"] = false;
  entry["createdAt"] = now;
  entry["updatedAt"] = now;
  if (!s.chatListWriter(QString::fromStdString(entry.dump()))) throw CharacterStoreError("the chat was not stored");
  CharacterManager::bindToChat(id, card.id);
  return id;
}

void CharacterChatLauncher::openChat(const QString& chatId) {
  if (state().chatOpener) state().chatOpener(chatId);
}

QCoro::Task<> CharacterFeature::refresh() {
  auto& config = RemoteConfig::instance();
  // The default goes in before the fetch, so the flag reads as off if the service has no value for
  // it. When fetching throws, featureEnabled keeps its last value, which is false at start.
  config.setDefaults({{QString::fromLatin1(kFlag), false}});
  try {
    auto fetching = RemoteConfigGate::ensureFetched();
    co_await std::move(fetching);
    state().featureEnabled = config.getBool(QString::fromLatin1(kFlag));
  } catch (const std::exception& e) {
    qWarning().noquote() << "Characters: the feature flag was not refreshed -" << e.what();
  }
}

bool CharacterFeature::enabled() { return state().featureEnabled; }
void CharacterFeature::setEnabledForTesting(bool value) { state().featureEnabled = value; }

MascotPrefs& MascotPrefs::instance() {
  static MascotPrefs prefsInstance;
  return prefsInstance;
}

QString MascotPrefs::key(const QString& characterId) {
  return QStringLiteral("character_") + characterId + QStringLiteral("_mascot_enabled");
}

bool MascotPrefs::mascotEnabled(const std::optional<CharacterCard>& card) {
  if (!card || !card->capabilities || !card->capabilities->mascot) return false;
  // A missing preference counts as shown, so the mascot is hidden only after an explicit choice.
  return prefs().getBool(key(card->id), true);
}

void MascotPrefs::setMascotEnabled(const CharacterCard& card, bool value) {
  if (!card.capabilities || !card.capabilities->mascot) return;
  prefs().setBool(key(card.id), value);
  auto& self = instance();
  // The counter is raised before the signal goes out, so a directly connected slot that reads
  // changes() finds the number it was given. The signal is sent even when the stored value stays
  // the same.
  Q_EMIT self.changed(++self._changes);
}

}  // namespace corvelle::app
