#pragma once

#include "characters/character_card.h"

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
  static constexpr qint64 kMaxFileBytes = 20 * 1024 * 1024;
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
  static bool isPngName(const QString& fileName);

  static QString exportToJsonString(const CharacterCard& card);
  // The suggested file name: the name with every character but ASCII letters, digits, "_",
  // "-" and the space replaced by "_", then ".json".
  static QString exportFileName(const CharacterCard& card);
};

quint32 pngCrc32(const char* data, qint64 size, quint32 crc = 0);

}  // namespace corvelle::app
