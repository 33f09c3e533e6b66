/*
 * Drives the settings store through its JSON file, mostly by saving values, dropping the instance
 * and opening it again so that the answers come from disk. Each test creates its TempHome before
 * the store is opened, since the file lives there. Between them the tests cover key prefixes,
 * typed reads, saving without leftovers and starting over when the file cannot be used.
 */
#include "platform/preferences.h"
#include "common/temp_home.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace corvelle::platform;
using corvelle::test::TempHome;

namespace {
nlohmann::json readFile(const QString& path) {
  QFile f(path);
  // An ASSERT needs a function that returns void, so this check cannot stop the helper; if the
  // file did not open, the parse of empty text throws and ends the test.
  EXPECT_TRUE(f.open(QIODevice::ReadOnly));
  return nlohmann::json::parse(f.readAll().toStdString());
}

// The reset comes first because setPrefix is refused while a store is in use. Callers fetch
// instance() again afterwards, and that fresh store loads from disk.
void openWithPrefix() {
  Preferences::resetForTesting();
  Preferences::setPrefix("ollama.");
}
}  // namespace

TEST(Preferences, StoresEveryKeyUnderThePrefixEvenWhenItAlreadyHasIt) {
  TempHome home;
  openWithPrefix();
  auto& prefs = Preferences::instance();
  // The prefix is added without looking at the key, giving ollama.ollama.enc_key. If it were left
  // off here, the keys enc_key and ollama.enc_key would share one entry.
  ASSERT_TRUE(prefs.setString("ollama.enc_key", "k"));
  ASSERT_TRUE(prefs.setBool("maximizeOnStart", false));

  auto doc = readFile(prefs.filePath());
  EXPECT_EQ(doc["ollama.ollama.enc_key"], "k");
  EXPECT_EQ(doc["ollama.maximizeOnStart"], false);
  EXPECT_FALSE(doc.contains("ollama.enc_key"));

  // Reopened from disk, keys read back under their own names; foreign keys stay invisible.
  doc["unrelated"] = 5;
  QFile f(prefs.filePath());
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(QByteArray::fromStdString(doc.dump()));
  f.close();
  openWithPrefix();
  auto& again = Preferences::instance();
  EXPECT_EQ(again.getString("ollama.enc_key"), "k");
  EXPECT_EQ(again.getBool("maximizeOnStart"), false);
  QStringList keys = again.getKeys();
  keys.sort();
  EXPECT_EQ(keys, (QStringList{"maximizeOnStart", "ollama.enc_key"}));
  // The store is already open under its first prefix, so a different one is refused.
  EXPECT_FALSE(Preferences::setPrefix("other."));
}

TEST(Preferences, TypedReadsFallBackOnAbsentOrOtherTypes) {
  TempHome home;
  openWithPrefix();
  auto& p = Preferences::instance();
  p.setBool("b", true);
  p.setInt("i", 42);
  // A whole number on purpose: saved as 2 instead of 2.0, it would come back from the file as an
  // integer and fail the double read below.
  p.setDouble("d", 2.0);
  p.setString("s", "text");
  p.setStringList("l", {"x", "y"});

  // Each row says which typed reads find a value. Nothing is converted, so the int 42 is not
  // offered as a double, and the absent key matches no type.
  struct Case {
    const char* key;
    bool isBool, isInt, isDouble, isString, isList;
  } cases[] = {
      {"b", true, false, false, false, false}, {"i", false, true, false, false, false},
      {"d", false, false, true, false, false}, {"s", false, false, false, true, false},
      {"l", false, false, false, false, true}, {"absent", false, false, false, false, false},
  };
  // Reopen so that the types come from the file, not from memory.
  openWithPrefix();
  auto& q = Preferences::instance();
  for (const auto& c : cases) {
    EXPECT_EQ(q.getBool(c.key).has_value(), c.isBool) << c.key;
    EXPECT_EQ(q.getInt(c.key).has_value(), c.isInt) << c.key;
    EXPECT_EQ(q.getDouble(c.key).has_value(), c.isDouble) << c.key;
    EXPECT_EQ(q.getString(c.key).has_value(), c.isString) << c.key;
    EXPECT_EQ(q.getStringList(c.key).has_value(), c.isList) << c.key;
  }
  EXPECT_EQ(q.getInt("s", 7), 7);
  EXPECT_EQ(q.getDouble("d", 0), 2.0);
  EXPECT_EQ(q.getStringList("l"), (QStringList{"x", "y"}));
  EXPECT_TRUE(q.remove("i"));
  openWithPrefix();
  EXPECT_FALSE(Preferences::instance().containsKey("i"));
}

TEST(Preferences, SavesAtomicallyAndLeavesNoTemporaryFiles) {
  TempHome home;
  openWithPrefix();
  auto& p = Preferences::instance();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(p.setInt("counter", i));
  const QStringList files = QDir(home.path()).entryList(QDir::Files | QDir::Hidden);
  EXPECT_EQ(files, QStringList{"preferences.json"});
  EXPECT_EQ(readFile(p.filePath())["ollama.counter"], 19);
}

TEST(Preferences, UnreadableFileIsMovedAsideAndTheStoreStartsEmpty) {
  // The brackets balance, so this is well-formed JSON that is refused for its 200000 levels of
  // nesting; following them by recursion could exhaust the stack.
  const QByteArray deep = "{\"ollama.x\": " + QByteArray(200000, '[') + QByteArray(200000, ']') + "}";
  struct Case {
    const char* what;
    QByteArray damaged;  // empty: a folder stands where the file should be, so it cannot be opened
  } cases[] = {{"cut", "{\"ollama.model\": \"half a fi"}, {"too deep", deep}, {"a list", "[1]"}, {"not a file", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    const QString path = home.file("preferences.json");
    if (c.damaged.isEmpty()) {
      // The folder is given something inside, so it cannot be dropped as empty and has to be moved
      // aside whole.
      ASSERT_TRUE(QDir().mkpath(path + "/inside"));
    } else {
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(c.damaged);
      f.close();
    }

    openWithPrefix();
    auto& p = Preferences::instance();
    EXPECT_TRUE(p.getKeys().isEmpty());
    const QStringList aside = QDir(home.path()).entryList({"preferences.json.corrupt-*"}, QDir::AllEntries);
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(p.takeLoadProblem(), home.file(aside.first()));
    // Taking the problem also clears it, so the same damaged file is reported once.
    EXPECT_EQ(p.takeLoadProblem(), std::nullopt);
    if (c.damaged.isEmpty()) {
      EXPECT_TRUE(QDir(home.file(aside.first() + "/inside")).exists());
    } else {
      QFile kept(home.file(aside.first()));
      ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
      EXPECT_EQ(kept.readAll(), c.damaged);
    }

    // The store works again (saving included) and the old file stays.
    EXPECT_TRUE(p.setString("model", "m"));
    EXPECT_TRUE(QFile::exists(home.file(aside.first())));
    // The next round makes a new home, so the store tied to this one has to go first.
    Preferences::resetForTesting();
  }
}
