/*
 * Checks the way from an outside file to a stored card: parsing JSON or PNG bytes, refusing bad
 * input with a precise reason, saving, and loading again. Small helpers build PNG files byte by
 * byte, so a test can break one length, checksum or header and leave the rest valid. Parsing tests
 * call CharacterImport directly and touch no disk. Tests that store cards create a TempHome first,
 * then reset and initialize CharacterManager, because its state is shared by the whole process.
 */
#include "characters/character_import.h"
#include "characters/character_manager.h"
#include "common/temp_home.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QtEndian>

#include <sys/stat.h>

using namespace corvelle::app;
using corvelle::test::TempHome;
using ojson = nlohmann::ordered_json;
using Reason = CharacterImportError::Reason;

namespace {

QByteArray be(quint32 value) {
  QByteArray out(4, 0);
  qToBigEndian(value, out.data());
  return out;
}

// Lays out length, type, data and checksum. The length counts the data alone, while the checksum
// covers type and data. A bad checksum differs from the right one in a single bit, so nothing else
// about the chunk can cause the refusal.
QByteArray chunk(const QByteArray& type, const QByteArray& data, bool goodCrc = true) {
  const QByteArray body = type + data;
  const quint32 crc = pngCrc32(body.constData(), body.size());
  return be(quint32(data.size())) + body + be(goodCrc ? crc : crc ^ 1);
}

// The explicit size 5 is needed because the literal holds zero bytes, and a plain conversion would
// stop at the first. With two sides of 4 bytes the data is 13 bytes long.
QByteArray ihdr(quint32 width, quint32 height) {
  return chunk("IHDR", be(width) + be(height) + QByteArray("\x08\x06\x00\x00\x00", 5));
}

// There is no IDAT chunk: reading a card needs the chunk structure, not a picture that can be
// decoded.
QByteArray pngWith(const QByteArray& chunks) {
  return QByteArray("\x89PNG\r\n\x1a\n", 8) + ihdr(1, 1) + chunks + chunk("IEND", {});
}

QByteArray charaText(const QByteArray& keyword, const QByteArray& json) {
  return chunk("tEXt", keyword + QByteArray(1, '\0') + json.toBase64());
}

const QByteArray kV2 = R"({"spec":"chara_card_v2","spec_version":"2.0","data":{"name":"Ada","mood":"calm"}})";

// If nothing is thrown, the returned NotPng is only a filler; ADD_FAILURE has already failed the
// test, so a row that expects NotPng can't pass by accident.
Reason reasonOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const CharacterImportError& e) {
    return e.reason();
  }
  ADD_FAILURE() << "no refusal";
  return Reason::NotPng;
}

}  // namespace

// IEND carries no data, so its checksum covers just the four type letters and is the same in any
// PNG.
TEST(CharacterImport, CrcMatchesThePngStandard) { EXPECT_EQ(pngCrc32("IEND", 4), 0xAE426082u); }

TEST(CharacterImport, ReadsCardsFromJsonAndPng) {
  const auto v2 = CharacterImport::cardFromJson(CharacterImport::parseCardFromJson(kV2), std::nullopt, "id1");
  EXPECT_EQ(v2.name, QStringLiteral("Ada"));
  EXPECT_EQ(v2.raw["mood"], "calm");
  // The card names no parameters, so this value is the default given at import.
  EXPECT_EQ(v2.param(QStringLiteral("penaltyRepeat")), 1.1);

  const QByteArray v3 = R"({"spec":"chara_card_v3","data":{"name":"Vee","extensions":{"depth":2}}})";
  const auto card3 = CharacterImport::cardFromJson(CharacterImport::parseCardFromJson(v3), std::nullopt, "id2");
  const auto exported = ojson::parse(CharacterImport::exportToJsonString(card3).toStdString());
  // A version 3 card is exported as version 2, with its extensions carried over.
  EXPECT_EQ(exported["spec"], "chara_card_v2");
  EXPECT_EQ(exported["data"]["extensions"]["depth"], 2);

  const auto bare = CharacterImport::cardFromJson(
      CharacterImport::parseCardFromJson(R"({"name":"Ada","description":"d"})"), std::nullopt, "id3");
  EXPECT_EQ(bare.description, QStringLiteral("d"));

  const auto fromPng = CharacterImport::parseCardFromPng(pngWith(charaText("other", "{}") + charaText("chara", kV2)));
  EXPECT_EQ(fromPng["data"]["name"], "Ada");
}

// Each unacceptable file is refused with its own reason.
TEST(CharacterImport, RefusesHostileFiles) {
  const QByteArray sig("\x89PNG\r\n\x1a\n", 8);
  // The header promises 5000 bytes but only 25 follow, so the length must be compared with what is
  // left before the data is touched.
  QByteArray pastEnd = sig + ihdr(1, 1) + be(5000) + "tEXt" + "chara";
  pastEnd += QByteArray(20, 'x');
  // Read as a signed 32-bit number this length is -16, and added to a 32-bit offset it would wrap
  // backwards instead of passing the end.
  const QByteArray hugeLength = sig + ihdr(1, 1) + be(0xFFFFFFF0u) + "tEXt" + QByteArray(20, 'x');
  const QByteArray compressedBomb = pngWith(chunk("zTXt", "chara" + QByteArray(2, '\0') + QByteArray(4096, 'x')));
  // The sides make 10,000,000,000 pixels. A valid card follows, so the refusal can only come from
  // the header.
  const QByteArray hugeImage =
      sig + ihdr(100000, 100000) + chunk("IDAT", QByteArray(64, 0)) + charaText("chara", kV2) + chunk("IEND", {});
  QByteArray badCrc = pngWith(chunk("tEXt", "chara" + QByteArray(1, '\0') + kV2.toBase64(), false));
  QByteArray deep(200, '[');
  deep += QByteArray(200, ']');
  const QByteArray deepCard = "{\"name\":\"Ada\",\"x\":" + deep + "}";

  struct Row {
    const char* what;
    std::function<void()> call;
    Reason reason;
  };
  // The inner lambdas copy the bytes, since they run in the loop below, after the temporaries that
  // built the rows are gone.
  const auto png = [](QByteArray bytes) { return [bytes] { CharacterImport::parseCardFromPng(bytes); }; };
  const auto json = [](QByteArray bytes) { return [bytes] { CharacterImport::parseCardFromJson(bytes); }; };
  const auto card = [](QByteArray bytes) {
    return [bytes] { CharacterImport::cardFromJson(CharacterImport::parseCardFromJson(bytes), std::nullopt, "x"); };
  };
  // Several rows pin the order of the checks. 21 << 20 spaces are not JSON, yet the reason is
  // TooLarge, so size is tested before parsing. 7 MiB of spaces becomes 9,786,712 base64
  // characters and fails the chara bound, while 100 << 20 characters give TooLarge. A bad checksum
  // or huge IHDR after a good card is still found, so reading can't stop at the card. Sides of
  // 2^32 - 1 multiply to 1 in 32 bits and overflow a signed 64-bit product, so the size test must
  // not wrap.
  const std::vector<Row> rows = {
      {"short", png("\x89PNG"), Reason::NotPng},
      {"not png", png(QByteArray(40, 'a')), Reason::NotPng},
      {"no chara", png(pngWith(charaText("title", kV2))), Reason::NoCharaChunk},
      {"empty keyword", png(pngWith(charaText("", kV2))), Reason::NoCharaChunk},
      {"Chara", png(pngWith(charaText("Chara", kV2))), Reason::NoCharaChunk},
      {"chunk past the end", png(pastEnd), Reason::NoCharaChunk},
      {"length 0xFFFFFFF0", png(hugeLength), Reason::NoCharaChunk},
      {"bad crc", png(badCrc), Reason::BadChecksum},
      {"bad crc after the card", png(pngWith(charaText("chara", kV2) + chunk("tEXt", "x", false))),
       Reason::BadChecksum},
      {"IHDR sides of 2^32 - 1", png(sig + ihdr(0xFFFFFFFFu, 0xFFFFFFFFu) + charaText("chara", kV2)),
       Reason::ImageTooLarge},
      {"huge IHDR after the card", png(pngWith(charaText("chara", kV2) + ihdr(100000, 100000))), Reason::ImageTooLarge},
      {"zTXt is never inflated", png(compressedBomb), Reason::NoCharaChunk},
      {"IDAT under a huge IHDR", png(hugeImage), Reason::ImageTooLarge},
      {"bad base64", png(pngWith(chunk("tEXt", QByteArray("chara\0@@@", 9)))), Reason::CorruptChara},
      {"bad utf-8", png(pngWith(charaText("chara", "{\"name\":\"\xff\xfe\"}"))), Reason::CorruptChara},
      {"chara is a list", png(pngWith(charaText("chara", "[1]"))), Reason::CorruptChara},
      {"deep chara", png(pngWith(charaText("chara", deepCard))), Reason::TooDeep},
      {"9 MB of chara", png(pngWith(charaText("chara", QByteArray(7 * 1024 * 1024, ' ')))), Reason::CharaTooLarge},
      {"100 MB of base64", png(pngWith(chunk("tEXt", "chara" + QByteArray(1, '\0') + QByteArray(100 << 20, 'A')))),
       Reason::TooLarge},
      {"bad json", json("{nope"), Reason::NotJson},
      {"json list", json("[]"), Reason::NotCardJson},
      {"deep json", json(deepCard), Reason::TooDeep},
      {"huge json", json(QByteArray(21 << 20, ' ')), Reason::TooLarge},
      {"v2 without data", card(R"({"spec":"chara_card_v2","data":"x"})"), Reason::NoDataObject},
      {"name and data", card(R"({"name":"A","data":{}})"), Reason::UnsupportedFormat},
      {"no name", card(R"({"description":"d"})"), Reason::UnsupportedFormat},
      {"blank name", card(R"({"name":"   "})"), Reason::NoName},
      {"number name", card(R"({"spec":"chara_card_v3","data":{"name":3}})"), Reason::NoName},
  };
  for (const auto& row : rows) EXPECT_EQ(reasonOf(row.call), row.reason) << row.what;
}

TEST(CharacterImport, ImportWritesAvatarOnlyForAValidCard) {
  TempHome home;
  CharacterManager::resetForTesting();
  CharacterManager::initialize();
  const QDir avatars(CharacterManager::avatarsDir());

  // The PNG itself is sound and only the name is blank, so this fails late; no avatar may be left
  // for a card that was never stored.
  EXPECT_THROW(CharacterImport::importFile(QStringLiteral("bad.PNG"), pngWith(charaText("chara", R"({"name":"  "})"))),
               CharacterImportError);
  EXPECT_TRUE(avatars.entryList(QDir::Files).isEmpty());
  EXPECT_TRUE(CharacterManager::customs().isEmpty());

  const auto card = CharacterImport::importFile(QStringLiteral("ada.PNG"), pngWith(charaText("chara", kV2)));
  ASSERT_TRUE(card.avatarPath);
  // The avatar is named after the card's new id with a lower-case suffix, not after the picked
  // file.
  EXPECT_EQ(*card.avatarPath, avatars.filePath(card.id + QStringLiteral(".png")));
  EXPECT_TRUE(QFile::exists(*card.avatarPath));
  EXPECT_TRUE(CharacterManager::getById(card.id));

  // A name without a dot reads as JSON.
  const auto fromJson = CharacterImport::importFile(QStringLiteral("card"), R"({"name":"Bo"})");
  EXPECT_FALSE(fromJson.avatarPath);
  CharacterManager::resetForTesting();
}

TEST(CharacterImport, ExportNameIsSafe) {
  CharacterCard card;
  card.name = QStringLiteral("Tom & Jerry's");
  // Characters are replaced one for one and spaces stay: two dots and a slash become three
  // underscores, so the name can't climb out of a folder.
  EXPECT_EQ(CharacterImport::exportFileName(card), QStringLiteral("Tom _ Jerry_s.json"));
  card.name = QStringLiteral("../etc/x");
  EXPECT_EQ(CharacterImport::exportFileName(card), QStringLiteral("___etc_x.json"));
}

namespace {

// A bare card whose extra data nests `depth` levels in all, the card object counted.
QByteArray nestedCard(int depth) {
  std::string inner = "1";
  // For depth 3 this wraps twice, giving {"a":{"a":1}}, and the card object around it is the third
  // level.
  for (int i = 0; i < depth - 1; ++i) inner = "{\"a\":" + inner + "}";
  return QByteArray::fromStdString(R"({"name":"Deep","extensions":)" + inner + "}");
}

}  // namespace

// What import accepts comes back at the next start: a card of 12 MB and one nested as deep
// as import allows load again; deeper is refused at import, and a file the store cannot
// read is listed as unreadable until it is deleted.
TEST(CharacterImport, AcceptedCardsComeBackAfterARestart) {
  TempHome home;
  CharacterManager::resetForTesting();
  CharacterManager::initialize();
  ojson book = ojson::array();
  const std::string entry(60'000, 'x');
  // 200 entries of 60,000 characters make 12,000,000 before keys and quotes, which is why the size
  // check below holds.
  for (int i = 0; i < 200; ++i) book.push_back({{"keys", {"k"}}, {"content", entry}});
  const ojson big = {{"spec", "chara_card_v2"}, {"data", {{"name", "Big"}, {"character_book", {{"entries", book}}}}}};
  const QByteArray bigBytes = QByteArray::fromStdString(big.dump());
  ASSERT_GT(bigBytes.size(), 12'000'000);
  const auto bigCard = CharacterImport::importFile(QStringLiteral("big.json"), bigBytes);
  // toAppJson puts a card's data two objects further down, under card and data, so a loader that
  // held the whole stored file to kMaxDepth would lose this card.
  const auto deepCard =
      CharacterImport::importFile(QStringLiteral("deep.json"), nestedCard(CharacterImport::kMaxDepth));
  try {
    CharacterImport::importFile(QStringLiteral("deeper.json"), nestedCard(CharacterImport::kMaxDepth + 1));
    ADD_FAILURE() << "imported";
  } catch (const CharacterImportError& e) {
    EXPECT_EQ(e.reason(), Reason::TooDeep);
  }
  {
    // The text is cut off inside a list, so it can't parse. The block ends the QFile's life and so
    // flushes it before the folder is read again.
    QFile odd(CharacterManager::charactersDir() + QStringLiteral("/odd.json"));
    ASSERT_TRUE(odd.open(QIODevice::WriteOnly));
    odd.write("[1, 2");
  }

  // Stands for a restart: what is found from here on has to come from disk.
  CharacterManager::resetForTesting();
  CharacterManager::initialize();
  ASSERT_TRUE(CharacterManager::getById(bigCard.id));
  EXPECT_EQ(CharacterManager::getById(bigCard.id)->raw["character_book"]["entries"].size(), 200u);
  // Lookups hand out the card's extra data without copying it.
  EXPECT_EQ(&CharacterManager::getById(bigCard.id)->raw.json(), &CharacterManager::getById(bigCard.id)->raw.json());
  EXPECT_TRUE(CharacterManager::getById(deepCard.id));
  // Just the big and the deep card count; the refused one left nothing behind, and the odd file is
  // no card.
  EXPECT_EQ(CharacterManager::customs().size(), 2);
  EXPECT_EQ(CharacterManager::unreadableFiles(), QStringList{QStringLiteral("odd.json")});
  CharacterManager::removeUnreadable(QStringLiteral("odd.json"));
  EXPECT_FALSE(QFile::exists(CharacterManager::charactersDir() + QStringLiteral("/odd.json")));
  EXPECT_TRUE(CharacterManager::unreadableFiles().isEmpty());
  CharacterManager::resetForTesting();
}

// A picked path that is a pipe is refused at once, not waited on; a regular file reads.
TEST(CharacterImport, ReadsRegularFilesOnly) {
  TempHome home;
  const QString fifo = home.file(QStringLiteral("card.json"));
  // Opening a pipe that has no writer blocks the reader, so the file type must be checked before
  // the open. The name ends in .json to show that the suffix doesn't decide.
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  try {
    CharacterImport::readPickedFile(fifo);
    ADD_FAILURE() << "read a pipe";
  } catch (const CharacterImportError& e) {
    EXPECT_EQ(e.reason(), Reason::NotAFile);
  }
  try {
    CharacterImport::readPickedFile(home.file(QString()));
    ADD_FAILURE() << "read a folder";
  } catch (const CharacterImportError& e) {
    EXPECT_EQ(e.reason(), Reason::NotAFile);
  }
  const QString plain = home.file(QStringLiteral("ada.json"));
  QFile file(plain);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(R"({"name":"Ada"})");
  // QFile buffers its writes, so the file is closed before it is read through its path.
  file.close();
  EXPECT_EQ(CharacterImport::readPickedFile(plain), QByteArray(R"({"name":"Ada"})"));
}
