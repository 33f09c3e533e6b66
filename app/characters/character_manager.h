#pragma once

#include "characters/character_card.h"

#include <QList>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>
#include <stdexcept>

namespace corvelle::app {

class CharacterStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The character cards: the 15 built-ins shipped as resources and the custom cards, one
// JSON file each in <documents>/characters (avatars in its avatars/ folder), plus the
// binding of chats to characters in the preferences. Process-wide, UI thread only.
class CharacterManager {
 public:
  // What a stored card file may be and still be read: import checks a card against the same
  // bounds through readableFile(), so what it accepts comes back at the next start. The depth
  // is an imported card's bound plus the wrapper's two levels ("card", "data").
  static constexpr qint64 kMaxCardFileBytes = 20 * 1024 * 1024;
  static constexpr int kMaxCardFileDepth = 34;

  static const QStringList& builtInAssetNames();
  // The resource that an "assets/..." path names.
  static QString assetResource(const QString& assetPath);
  static bool isAssetPath(const QString& path);
  // Ids that may name a file: UUID- or slug-shaped (letters, digits, "-" and "_").
  static bool isSafeId(const QString& id);

  // Creates the folders (throws CharacterStoreError when it cannot) and (re)reads both lists.
  static void initialize();
  static bool isInitialized();
  static QString charactersDir();
  static QString avatarsDir();

  static QList<CharacterCard> all();
  static QList<CharacterCard> builtIns();
  static QList<CharacterCard> customs();
  static std::optional<CharacterCard> getById(const QString& id);

  // Puts the card in the custom list (by date) and writes its file; throws
  // CharacterStoreError when the id cannot name a file or the write fails.
  static void save(const CharacterCard& card);
  // The bytes save() writes for the card, and whether such bytes are inside the bounds the
  // load applies.
  static QByteArray fileBytes(const CharacterCard& card);
  static bool readableFile(const QByteArray& bytes);
  // Whether the name, every text, list and text of the extra data are inside the bounds an
  // import applies: save() refuses a card past them, so what it writes imports again.
  static bool textsWithinBounds(const CharacterCard& card);
  static constexpr const char* kTextTooLong = "A text in this character card is too long";
  // ".json" files of the folder that gave no card at the last initialize(), by file name,
  // and their removal (throws when the file cannot be removed).
  static QStringList unreadableFiles();
  static void removeUnreadable(const QString& fileName);
  // Drops every custom card with the id, its file and its avatar when that lies in the
  // avatars folder. Throws when the file cannot be removed.
  static void remove(const QString& id);

  static QString bindingKey(const QString& chatId);
  static bool bindToChat(const QString& chatId, const QString& characterId);
  static std::optional<QString> boundCharacterId(const QString& chatId);
  static std::optional<CharacterCard> boundCharacter(const QString& chatId);
  static std::optional<ModelParams> modelParamsForChat(const std::optional<QString>& chatId);
  // A deleted chat's binding and relationship note.
  static void forgetChat(const QString& chatId);

  static void resetForTesting();
};

// Starts chats with characters. The chat list lives above this area, so start-up hands in
// how an entry is put at the head of the stored chats and how a chat is opened.
class CharacterChatLauncher {
 public:
  using ChatListWriter = std::function<bool(const QString& entryText)>;
  using ChatOpener = std::function<void(const QString& chatId)>;
  static void setChatListWriter(ChatListWriter writer);
  static void setChatOpener(ChatOpener opener);

  // The new chat's id; the entry is stored and bound before it returns. Throws
  // CharacterStoreError when the chat list is not wired or refuses the entry.
  static QString startChat(const CharacterCard& card, const std::optional<QString>& greeting);
  static void openChat(const QString& chatId);
};

// The remote flag that offers the characters feature.
class CharacterFeature {
 public:
  static constexpr const char* kFlag = "rp_characters_enabled";
  static QCoro::Task<> refresh();
  static bool enabled();
  static void setEnabledForTesting(bool value);
};

// The person's choice to hide a character's mascot, and a counter the chat screen watches.
class MascotPrefs : public QObject {
  Q_OBJECT
 public:
  static MascotPrefs& instance();
  static QString key(const QString& characterId);
  static bool mascotEnabled(const std::optional<CharacterCard>& card);
  static void setMascotEnabled(const CharacterCard& card, bool value);
  int changes() const { return _changes; }

 Q_SIGNALS:
  void changed(int count);

 private:
  int _changes = 0;
};

}  // namespace corvelle::app
