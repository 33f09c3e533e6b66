// The tutorial counters over 2,000 stored chats with 100,000 messages in all:
//  - manager: TutorialManager::chatCount() and messageCount() as the Help page reads them;
//  - bare: one SELECT of every entry's text from the same SQLite file, each entry decoded with
//    nlohmann, its "uuid" checked and its "messages" text decoded and counted.
// Both give the same counts (checked). Medians of 15 runs each, interleaved, same process.
// Last line: ratio=<manager over bare>.
#include "bench_support.h"
#include "chat_session/session_state.h"
#include "chat_store/chat_entry.h"
#include "chat_store/chat_list_store.h"
#include "onboarding/tutorial_manager.h"
#include "platform/preferences.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace corvelle;
using namespace corvelle::app;
using corvelle::bench::median;
using nlohmann::ordered_json;

namespace {

// Setup and the final check both use these two sizes: 2,000 chats of 50 messages make the 100,000
// messages that the bare count must reach.
constexpr int kChats = 2000;
constexpr int kMessages = 50;
constexpr int kRuns = 15;

const char* const kVocab[] = {"the",  "garden", "music", "model", "answer", "code",  "local", "plan",
                              "trip", "lisbon", "rust",  "qt",    "layout", "paint", "notes", "ideas"};

QString words(QRandomGenerator& rng, int count) { return bench::words(rng, kVocab, count); }

// Builds one stored chat. Even m is a user turn of 20 words and odd m an assistant turn of 120, so
// a chat holds 25 of each, 3,500 words in all.
QString chatEntry(QRandomGenerator& rng, int index) {
  auto list = ordered_json::array();
  for (int m = 0; m < kMessages; ++m) {
    const bool userTurn = m % 2 == 0;
    list.push_back({{"role", userTurn ? "user" : "assistant"},
                    {"content", toStd(words(rng, userTurn ? 20 : 120))},
                    {"id", toStd(QStringLiteral("m%1-%2").arg(index).arg(m))}});
  }
  // The message list goes in as dumped text, not as a nested array, so a reader has to decode
  // twice: the entry first, then its "messages" string. The index is padded to 12 digits, so chat
  // 7 ends in 000000000007 and no two chats share a uuid.
  ordered_json entry = {{"title", toStd(QStringLiteral("Chat %1").arg(index))},
                        {"uuid", toStd(QStringLiteral("00000000-0000-4000-8000-%1").arg(index, 12, 10, QChar('0')))},
                        {"model", "tiny"},
                        {"messages", list.dump()},
                        {"createdAt", "2026-01-01T10:00:00.000"}};
  return encodeCompact(entry);
}

struct Counts {
  qint64 chats = 0;
  qint64 messages = 0;
};

// What a program of its own would do with the file: every entry's text, decoded.
Counts bareCount(const QString& path) {
  Counts counts;
  sqlite3* db = nullptr;
  // A failed open returns zero counts, which main's check turns into exit code 1.
  if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return counts;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT body FROM chat_entries ORDER BY pos", -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    // Counted before the entry is decoded, so a row that does not parse still counts as a chat but
    // adds no messages.
    ++counts.chats;
    // The pointer belongs to SQLite and holds only until the next step or finalize. The text is
    // parsed by its length, since a blob carries no terminator.
    const char* body = static_cast<const char*>(sqlite3_column_blob(stmt, 0));
    const int size = sqlite3_column_bytes(stmt, 0);
    // With exceptions off, bad JSON gives a discarded value, which is not an object and is skipped
    // below.
    auto entry = nlohmann::json::parse(body, body + size, nullptr, false);
    if (!entry.is_object()) continue;
    auto uuid = entry.find("uuid");
    if (uuid == entry.end() || !uuid->is_string()) continue;
    auto messages = entry.find("messages");
    if (messages == entry.end()) continue;
    if (messages->is_array()) {
      counts.messages += qint64(messages->size());
    } else if (messages->is_string()) {
      // Text that does not decode to an array adds nothing. The reference avoids copying the
      // string before parsing it.
      auto list = nlohmann::json::parse(messages->get_ref<const std::string&>(), nullptr, false);
      if (list.is_array()) counts.messages += qint64(list.size());
    }
  }
  // The statement goes first, because sqlite3_close refuses to close a connection that still has
  // one open.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  // Set before the preferences and the store are first used; the folder is removed when main
  // returns.
  qputenv("CORVELLE_HOME", dir.path().toUtf8());
  auto& prefs = platform::Preferences::instance();
  session().sharedPrefs = &prefs;
  // The fixed seed gives the same chat texts on every run.
  QRandomGenerator rng(11);
  QStringList entries;
  for (int i = 0; i < kChats; ++i) entries.append(chatEntry(rng, i));
  if (!ChatListStore::instance().replaceAll(entries)) {
    std::fprintf(stderr, "could not fill the store\n");
    return 1;
  }
  const QString path = ChatListStore::databasePath();
  TutorialManager& manager = TutorialManager::instance();
  manager.initialize(&prefs);

  std::vector<double> managed, bare;
  Counts viaManager, viaBare;
  for (int r = 0; r < kRuns; ++r) {
    QElapsedTimer t;
    t.start();
    viaManager.chats = manager.chatCount();
    viaManager.messages = manager.messageCount();
    managed.push_back(t.nsecsElapsed() / 1e6);
    t.restart();
    // Opening and closing the database is part of the bare time in every round.
    viaBare = bareCount(path);
    bare.push_back(t.nsecsElapsed() / 1e6);
  }
  // Compares the counts of the last round. The third test catches both sides being wrong alike,
  // such as both finding nothing.
  if (viaManager.chats != viaBare.chats || viaManager.messages != viaBare.messages ||
      viaBare.messages != qint64(kChats) * kMessages) {
    std::fprintf(stderr, "counts differ: manager %lld chats %lld messages, bare %lld chats %lld messages\n",
                 static_cast<long long>(viaManager.chats), static_cast<long long>(viaManager.messages),
                 static_cast<long long>(viaBare.chats), static_cast<long long>(viaBare.messages));
    return 1;
  }
  std::printf("%d chats, %lld messages\n", kChats, static_cast<long long>(viaBare.messages));
  std::printf("manager (chatCount + messageCount): %.2f ms (median of %d)\n", median(managed), kRuns);
  std::printf("bare loop (SQLite + nlohmann): %.2f ms (median of %d)\n", median(bare), kRuns);
  // Above 1 the manager is slower: 30 ms over 20 ms prints 1.50.
  std::printf("ratio=%.2f\n", median(managed) / median(bare));
  return 0;
}
