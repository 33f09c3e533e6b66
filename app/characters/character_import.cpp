/*
 * Turns the bytes of a JSON or PNG file into a checked character card, stores it, and exports
 * cards as JSON text. importFile runs the two halves in order: prepare picks the parser by file
 * name, builds the card and checks its bounds, and commit then writes the avatar and the card.
 * Content that is refused throws CharacterImportError with a reason, while trouble with the files
 * themselves throws CharacterStoreError. readPickedFile supplies bytes already held to the size
 * limit, though the parsers check the size again for other callers.
 */
#include "characters/character_import.h"

#include "characters/character_manager.h"
#include "platform/atomic_file.h"
#include "platform/json_depth.h"

#include <QFile>
#include <QStringDecoder>
#include <QUuid>

#include <array>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvelle::app {

using ojson = nlohmann::ordered_json;

namespace {

using Reason = CharacterImportError::Reason;

[[noreturn]] void refuse(Reason reason) { throw CharacterImportError(reason); }

// Serves both what() and message(). The switch has no default, so a compiler can warn when a new
// reason is given no text.
const char* reasonText(Reason reason) {
  switch (reason) {
    case Reason::NotPng:
      return "Not a PNG file";
    case Reason::NoCharaChunk:
      return "No character data found in this PNG (missing chara chunk)";
    case Reason::CorruptChara:
      return "Character data in PNG is corrupt";
    case Reason::NotJson:
      return "File is not valid JSON";
    case Reason::NotCardJson:
      return "Not a character card JSON";
    case Reason::NoDataObject:
      return "Card has no data object";
    case Reason::UnsupportedFormat:
      return "Unsupported character card format";
    case Reason::NoName:
      return "Character card has no name";
    case Reason::TooLarge:
      return "This file is too large to be a character card";
    case Reason::CharaTooLarge:
      return "Character data in PNG is too large";
    case Reason::BadChecksum:
      return "PNG file is damaged (a chunk checksum does not match)";
    case Reason::TooDeep:
      return "Character card is nested too deeply";
    case Reason::ImageTooLarge:
      return "PNG image is too large";
    case Reason::TextTooLong:
      return CharacterManager::kTextTooLong;
    case Reason::NotAFile:
      return "This is not a regular file";
  }
  return "";
}

quint32 be32(const char* p) {
  // Read as unsigned, since char may be signed and a byte such as 0xFF would then widen to a
  // negative value. The bytes 00 00 01 02 give 258.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (quint32(u[0]) << 24) | (quint32(u[1]) << 16) | (quint32(u[2]) << 8) | quint32(u[3]);
}

// Built once, on the first call. Each entry is the effect of one byte on the CRC, worked out bit
// by bit with PNG's polynomial in reflected form: 128 is shifted down to 1 in seven steps and the
// eighth yields 0xEDB88320 itself.
const std::array<quint32, 256>& crcTable() {
  static const auto table = [] {
    std::array<quint32, 256> t{};
    for (quint32 n = 0; n < 256; ++n) {
      quint32 c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

// Parses JSON text that has passed the size check; nesting is bounded before parsing.
std::optional<ojson> parseBounded(std::string_view text, bool* tooDeep) {
  // Callers set tooDeep to false beforehand and look at it before the result, since an empty
  // result alone would read as "not JSON".
  if (platform::jsonNestsDeeperThan(text, CharacterImport::kMaxDepth)) {
    *tooDeep = true;
    return std::nullopt;
  }
  // The last argument turns exceptions off; malformed text comes back as a discarded value.
  auto json = ojson::parse(text, nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  return json;
}

}  // namespace

CharacterImportError::CharacterImportError(Reason reason) : std::runtime_error(reasonText(reason)), _reason(reason) {}

QString CharacterImportError::message() const { return QString::fromUtf8(reasonText(_reason)); }

quint32 pngCrc32(const char* data, qint64 size, quint32 crc) {
  const auto& table = crcTable();
  // Inverted on entry and again on return, so the result for one part can be passed in as crc to
  // continue with the next. Empty data returns crc unchanged.
  crc = ~crc;
  for (qint64 i = 0; i < size; ++i) crc = table[(crc ^ quint8(data[i])) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

ModelParams CharacterImport::defaultModelParams() {
  return {{QStringLiteral("temperature"), 0.85}, {QStringLiteral("penaltyRepeat"), 1.1}};
}

ojson CharacterImport::parseCardFromJson(const QByteArray& bytes) {
  if (bytes.size() > kMaxFileBytes) refuse(Reason::TooLarge);
  // Malformed UTF-8 is replaced, as a text editor would show it.
  const QString text = QStringDecoder(QStringDecoder::Utf8)(bytes);
  // The parser rejects malformed UTF-8, so it is given the repaired text and not the raw bytes.
  const std::string utf8 = text.toStdString();
  bool tooDeep = false;
  const auto json = parseBounded(utf8, &tooDeep);
  if (tooDeep) refuse(Reason::TooDeep);
  if (!json) refuse(Reason::NotJson);
  if (!json->is_object()) refuse(Reason::NotCardJson);
  return *json;
}

ojson CharacterImport::parseCardFromPng(const QByteArray& bytes) {
  static const char kSignature[] = {char(137), 'P', 'N', 'G', '\r', '\n', char(26), '\n'};
  const qint64 size = bytes.size();
  if (size > kMaxFileBytes) refuse(Reason::TooLarge);
  // The signature and one empty chunk take 8 + 12 bytes, so nothing shorter can be a PNG. The size
  // test comes first to keep memcmp within the data.
  if (size < 20 || memcmp(bytes.constData(), kSignature, 8) != 0) refuse(Reason::NotPng);
  const char* base = bytes.constData();
  // The walk goes on past the card, so every chunk of the file that becomes the avatar is
  // checked; only the first "chara" chunk counts.
  std::optional<ojson> card;
  qint64 pos = 8;
  while (pos + 8 <= size) {
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC. Held in 64 bits, so no
    // 32-bit length can wrap the sums below. For a first chunk at 8 with length 13, the data
    // starts at 16 and the next chunk at 33.
    const qint64 length = be32(base + pos);
    const QByteArray type(base + pos + 4, 4);
    const qint64 dataStart = pos + 8;
    // The chunk and its CRC must fit in what remains; otherwise the walk ends here.
    if (length > size - dataStart - 4) break;
    const qint64 next = dataStart + length + 4;
    // The CRC covers the type and the data but not the length field, hence the start at pos + 4
    // and the 4 extra bytes.
    if (pngCrc32(base + pos + 4, length + 4) != be32(base + dataStart + length)) refuse(Reason::BadChecksum);
    if (type == "IHDR") {
      if (length < 8) refuse(Reason::NotPng);
      const qint64 width = be32(base + dataStart);
      const qint64 height = be32(base + dataStart + 4);
      // Either side alone may be up to 2^32 - 1; checking it first keeps the product in range.
      if (width > kMaxPixels || height > kMaxPixels || width * height > kMaxPixels) refuse(Reason::ImageTooLarge);
    } else if (type == "tEXt") {
      const char* chunk = base + dataStart;
      // A tEXt chunk is a keyword, a zero byte and the text. One without a zero byte or with an
      // empty keyword is passed over.
      const auto zero = static_cast<const char*>(memchr(chunk, 0, size_t(length)));
      if (!card && zero && zero != chunk && QByteArray(chunk, zero - chunk) == "chara") {
        // What remains after the keyword and its zero byte: a chunk of 106 bytes with "chara"
        // leaves 100. It is checked before decoding, so an oversized text is never expanded.
        const qint64 textLength = length - (zero - chunk) - 1;
        if (textLength > kMaxCharaBytes) refuse(Reason::CharaTooLarge);
        const auto decoded =
            QByteArray::fromBase64Encoding(QByteArray(zero + 1, textLength), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) refuse(Reason::CorruptChara);
        // Stateless makes a sequence cut off at the end count as an error; otherwise the decoder
        // would hold it back for a next call.
        auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        // The decoding runs when the result is turned into a QString, so this must come before
        // hasError(). The text has no other use: the parser gets the bytes.
        const QString text = decoder(decoded.decoded);
        if (decoder.hasError()) refuse(Reason::CorruptChara);
        bool tooDeep = false;
        const auto json =
            parseBounded(std::string_view(decoded.decoded.constData(), size_t(decoded.decoded.size())), &tooDeep);
        if (tooDeep) refuse(Reason::TooDeep);
        if (!json || !json->is_object()) refuse(Reason::CorruptChara);
        card = std::move(*json);
      }
    } else if (type == "IEND") {
      break;
    }
    pos = next;
  }
  // Unreadable "chara" data was refused inside the loop, so no card here means no such chunk was
  // found.
  if (!card) refuse(Reason::NoCharaChunk);
  return std::move(*card);
}

CharacterCard CharacterImport::cardFromJson(const ojson& json, const std::optional<QString>& avatarPath,
                                            const QString& id) {
  // Two shapes are accepted: a v2 or v3 wrapper, whose texts sit under "data", and a flat object
  // with "name" at the top and no "data". Both parsers guarantee that json is an object.
  const ojson* data = &json;
  const auto spec = json.find("spec");
  if (spec != json.end() && spec->is_string() &&
      (spec->get<std::string>() == "chara_card_v2" || spec->get<std::string>() == "chara_card_v3")) {
    const auto it = json.find("data");
    if (it == json.end() || !it->is_object()) refuse(Reason::NoDataObject);
    data = &*it;
  } else if (!json.contains("name") || json.contains("data")) {
    refuse(Reason::UnsupportedFormat);
  }
  const auto name = data->find("name");
  // Checked ahead of fromV2Data, so a name of the wrong type is reported as a missing name and not
  // as a CharacterCardError. A name of spaces alone counts as none.
  if (name == data->end() || !name->is_string() || QString::fromStdString(name->get<std::string>()).trimmed().isEmpty())
    refuse(Reason::NoName);
  CharacterCard card = CharacterCard::fromV2Data(*data, id, avatarPath, defaultModelParams());
  card.createdAt = QDateTime::currentDateTime();
  checkBounds(card);
  return card;
}

void CharacterImport::checkBounds(const CharacterCard& card) {
  if (!CharacterManager::textsWithinBounds(card)) refuse(Reason::TextTooLong);
  const QByteArray stored = CharacterManager::fileBytes(card);
  if (stored.size() > CharacterManager::kMaxCardFileBytes) refuse(Reason::TooLarge);
  // The stored form puts the data inside the app wrapper and so nests deeper than the picked file;
  // a card that passed the parser's depth limit can still fail here.
  if (!CharacterManager::readableFile(stored)) refuse(Reason::TooDeep);
}

QByteArray CharacterImport::readPickedFile(const QString& path) {
  // Opened without blocking, so a pipe with no writer cannot hold the open; then only a
  // regular file is read.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw CharacterStoreError("the file cannot be opened");
  struct stat info {};
  // Asks about the open descriptor and not the path, so the answer holds for the very file that is
  // read below.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    refuse(Reason::NotAFile);
  }
  if (info.st_size > kMaxFileBytes) {
    ::close(fd);
    refuse(Reason::TooLarge);
  }
  QFile file;
  // Once this succeeds the QFile owns the descriptor and closes it, also when refuse() throws.
  // Until then each way out has to close it by hand.
  if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    throw CharacterStoreError("the file cannot be read");
  }
  // The file may grow after the size was taken: one byte past the bound is enough to refuse.
  const QByteArray bytes = file.read(kMaxFileBytes + 1);
  if (bytes.size() > kMaxFileBytes) refuse(Reason::TooLarge);
  return bytes;
}

// Goes by the last extension alone, in any letter case: "a.PNG" is a PNG, "a.png.json" and "png"
// are not.
bool CharacterImport::isPngName(const QString& fileName) {
  const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
  return dot >= 0 && fileName.mid(dot + 1).compare(QLatin1String("png"), Qt::CaseInsensitive) == 0;
}

CharacterImport::Prepared CharacterImport::prepare(const QString& fileName, const QByteArray& bytes,
                                                   const QString& avatarsDir) {
  Prepared out;
  // One fresh id names both the card and its avatar file, so two imports of the same file do not
  // collide.
  const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
  if (!isPngName(fileName)) {
    out.card = cardFromJson(parseCardFromJson(bytes), std::nullopt, id);
    return out;
  }
  const ojson json = parseCardFromPng(bytes);
  // Only the path is settled here; the picture is written in commit.
  const QString avatar = avatarsDir + QLatin1Char('/') + id + QStringLiteral(".png");
  out.card = cardFromJson(json, avatar, id);
  out.avatar = bytes;
  return out;
}

CharacterCard CharacterImport::commit(const Prepared& prepared) {
  const CharacterCard& card = prepared.card;
  if (!prepared.avatar) {
    CharacterManager::save(card);
    return card;
  }
  // Relies on prepare, which sets the avatar bytes and the avatar path together.
  const QString avatar = *card.avatarPath;
  QString error;
  // The picture is written before the card, so no stored card points to a picture that was not
  // written. If saving the card then fails, the picture is removed again and the caller gets the
  // original error.
  if (!platform::writeFileAtomically(avatar, *prepared.avatar, &error)) throw CharacterStoreError(error.toStdString());
  try {
    CharacterManager::save(card);
  } catch (...) {
    QFile::remove(avatar);
    throw;
  }
  return card;
}

CharacterCard CharacterImport::importFile(const QString& fileName, const QByteArray& bytes) {
  return commit(prepare(fileName, bytes, CharacterManager::avatarsDir()));
}

QString CharacterImport::exportToJsonString(const CharacterCard& card) {
  // Exports the community card with its extra keys; the app's own settings, such as the id, voice
  // and model parameters, stay out.
  return QString::fromStdString(card.toV2Card().dump());
}

QString CharacterImport::exportFileName(const CharacterCard& card) {
  QString safe;
  // Works on UTF-16 units, so a character outside the basic plane becomes two underscores. Dots
  // and slashes are replaced too: "Zoë 2/3" gives "Zo_ 2_3.json".
  for (const QChar ch : card.name) {
    const char16_t u = ch.unicode();
    const bool keep =
        (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '-' || u == ' ';
    safe += keep ? ch : QLatin1Char('_');
  }
  return safe + QStringLiteral(".json");
}

}  // namespace corvelle::app
