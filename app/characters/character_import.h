#pragma once

#include "characters/character_card.h"
#include "characters/character_manager.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <stdexcept>

namespace corvelle::app {

// A file that is not an acceptable character card; the message is shown as it is.
class CharacterImportError : public std::runtime_error {
 public:
  enum class Reason {
    NotPng,
    NoCharaChunk,
    CorruptChara,
    NotJson,
    NotCardJson,
    NoDataObject,
    UnsupportedFormat,
    NoName,
    TooLarge,
    CharaTooLarge,
    BadChecksum,
    TooDeep,
    ImageTooLarge,
    TextTooLong,
    NotAFile,
  };
  explicit CharacterImportError(Reason reason);
  Reason reason() const { return _reason; }
  // The English text, logged with the analytics event.
  QString message() const;

 private:
  Reason _reason;
};

// Community character cards in and out: JSON ("chara_card_v2", "chara_card_v3" or a bare
// card) and PNG images whose "chara" text chunk holds the card as Base64 JSON.
class CharacterImport {
 public:
  static constexpr qint64 kMaxFileBytes = CharacterManager::kMaxCardFileBytes;
  static constexpr qint64 kMaxCharaBytes = 8 * 1024 * 1024;
  static constexpr int kMaxDepth = 32;
  static constexpr qint64 kMaxPixels = 64LL * 1024 * 1024;
  static constexpr const char* kDisclaimerKey = "character_import_disclaimer_shown";

  static nlohmann::ordered_json parseCardFromJson(const QByteArray& bytes);
  // Walks the chunks (every CRC checked, nothing inflated) to the first "chara" text chunk.
  static nlohmann::ordered_json parseCardFromPng(const QByteArray& bytes);
  static CharacterCard cardFromJson(const nlohmann::ordered_json& json, const std::optional<QString>& avatarPath,
                                    const QString& id);
  static ModelParams defaultModelParams();

  // Reads a picked file into a new custom card and saves it. A PNG becomes the card's avatar
  // (written only once the card is valid). Throws CharacterImportError for an unacceptable
  // file, CharacterStoreError when storing fails.
  static CharacterCard importFile(const QString& fileName, const QByteArray& bytes);
  // importFile() in two steps: prepare() parses and checks (any thread; nothing is written),
  // commit() writes the avatar and saves the card (UI thread).
  struct Prepared {
    CharacterCard card;
    std::optional<QByteArray> avatar;  // the PNG's bytes, to become the avatar file
  };
  static Prepared prepare(const QString& fileName, const QByteArray& bytes, const QString& avatarsDir);
  static CharacterCard commit(const Prepared& prepared);
  // The bytes of a picked file: a regular file only (a pipe or device is refused without
  // waiting on it), at most kMaxFileBytes. Any thread.
  static QByteArray readPickedFile(const QString& path);
  // Throws TextTooLong for a name, text, list or extra text past the card bounds, and
  // TooLarge or TooDeep for a card whose stored file would not load again.
  static void checkBounds(const CharacterCard& card);
  static bool isPngName(const QString& fileName);

  static QString exportToJsonString(const CharacterCard& card);
  // The suggested file name: the name with every character but ASCII letters, digits, "_",
  // "-" and the space replaced by "_", then ".json".
  static QString exportFileName(const CharacterCard& card);
};

quint32 pngCrc32(const char* data, qint64 size, quint32 crc = 0);

}  // namespace corvelle::app
