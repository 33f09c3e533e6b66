// Chat store figures with 2,000 stored chats of 40 messages each:
//  - saving one chat after one new message, against writing that chat's bytes atomically to
//    a file in the same folder;
//  - opening the history list and loading one chat, against reading that chat's bytes;
//  - search times for a query typed one character at a time.
// Last line: ratio=<save over bare write>.
#include "bench_support.h"
#include "chat_session/session_state.h"
#include "chat_store/chat_entry.h"
#include "chat_store/chat_history.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/chat_searcher.h"
#include "chat_store/stored_chats.h"
#include "platform/atomic_file.h"
#include "platform/preferences.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace corvelle;
using namespace corvelle::app;
using corvelle::bench::median;
using nlohmann::ordered_json;

namespace {

constexpr int kChats = 2000;
constexpr int kMessages = 40;
constexpr int kRuns = 30;

// Text with a vocabulary like a real one: a few very common words, then a long tail of
// rarer ones drawn with Zipf-like frequencies (rank ~ N^u).
QStringList vocabulary() {
  QStringList words = {"the",  "a",  "and", "of", "to",  "with", "for",   "is",     "on",   "that",
                       "this", "we", "you", "it", "can", "in",   "model", "answer", "code", "local"};
  QRandomGenerator rng(11);
  const char* const syllables[] = {"ka",  "lo", "mi",  "ren", "dor", "pel", "tas", "vi", "sun", "bar",
                                   "quo", "ne", "zel", "fin", "hu",  "gra", "ost", "li", "mar", "tek"};
  while (words.size() < 3000) {
    QString w;
    const int n = 2 + rng.bounded(3);
    for (int i = 0; i < n; ++i) w += QLatin1String(syllables[rng.bounded(int(std::size(syllables)))]);
    words.append(w);
  }
  words[180] = QStringLiteral("garden");
  words[420] = QStringLiteral("music");
  return words;
}

QString words(QRandomGenerator& rng, int count) {
  static const QStringList vocab = vocabulary();
  QString out;
  for (int i = 0; i < count; ++i) {
    if (i) out += QLatin1Char(' ');
    const int rank =
        std::min<int>(int(vocab.size()) - 1, int(std::pow(double(vocab.size()), rng.generateDouble())) - 1);
    out += vocab.at(std::max(0, rank));
  }
  return out;
}

QString chatEntry(QRandomGenerator& rng, int index) {
  auto list = ordered_json::array();
  list.push_back({{"role", "system"}, {"content", "You are a helpful assistant"}});
  for (int m = 0; m < kMessages; ++m) {
    const bool userTurn = m % 2 == 0;
    ordered_json e = {{"role", userTurn ? "user" : "assistant"}, {"content", toStd(words(rng, userTurn ? 25 : 180))}};
    if (!userTurn) e["metadata"] = {{"tokensPerSecond", 31.5}, {"runtime", "tamsel"}};
    e["id"] = toStd(QStringLiteral("m-%1-%2").arg(index).arg(m));
    list.push_back(std::move(e));
  }
  ordered_json entry = {{"title", toStd(QStringLiteral("Chat %1 ").arg(index) + words(rng, 3))},
                        {"uuid", toStd(QStringLiteral("00000000-0000-4000-8000-%1").arg(index, 12, 10, QChar('0')))},
                        {"model", "llama3.2:3b"},
                        {"messages", list.dump()},
                        {"pinned", false},
                        {"archived", false},
                        {"createdAt", "2026-01-01T10:00:00.000"},
                        {"updatedAt", "2026-01-01T10:00:00.000"}};
  return encodeCompact(entry);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  qputenv("CORVELLE_HOME", dir.path().toUtf8());
  QRandomGenerator rng(7);

  QStringList entries;
  for (int i = 0; i < kChats; ++i) entries.append(chatEntry(rng, i));
  QElapsedTimer fill;
  fill.start();
  if (!ChatListStore::instance().replaceAll(entries)) {
    std::fprintf(stderr, "could not fill the store: %s\n", qPrintable(ChatListStore::instance().lastError()));
    return 1;
  }
  std::printf("filled %d chats of %d messages in %.1f s (%.1f MB of entries)\n", kChats, kMessages,
              fill.elapsed() / 1000.0, entries.join(QString()).toUtf8().size() / 1e6);

  // Save one chat after one new message; the chat is somewhere in the middle of the list.
  const QString uuid = *ChatListStore::instance().infoAt(kChats / 2).uuid;
  loadChat(uuid);
  session().currentChatUuid = uuid;
  std::vector<double> save, bare;
  const QString barePath = QFileInfo(ChatListStore::databasePath()).absolutePath() + QStringLiteral("/bare.json");
  for (int r = 0; r < kRuns; ++r) {
    ChatMessage m;
    m.id = QStringLiteral("new-%1").arg(r);
    m.authorId = user().id;
    m.text = words(rng, 25);
    messages().prepend(m);
    QElapsedTimer t;
    t.start();
    if (!saveChat(uuid)) return 1;
    save.push_back(t.nsecsElapsed() / 1e3);
    const QByteArray bytes = ChatListStore::instance().entryAt(0).toUtf8();
    t.restart();
    platform::writeFileAtomically(barePath, bytes);
    bare.push_back(t.nsecsElapsed() / 1e3);
  }
  const double saveUs = median(save), bareUs = median(bare);
  std::printf(
      "save one chat: %.0f us (median of %d); bare atomic write of its %lld bytes: %.0f us; ratio %.2f "
      "(goal <= 3)\n",
      saveUs, kRuns, qlonglong(QFile(barePath).size()), bareUs, saveUs / bareUs);

  // Open the history list and one chat: warm (store open, as in the running app) and cold
  // (the store opened first, as at a start).
  std::vector<double> warm, rowsOnly, cold, openOnly, read;
  const QString target = *ChatListStore::instance().infoAt(kChats - 1).uuid;
  for (int r = 0; r < kRuns; ++r) {
    QElapsedTimer t;
    t.start();
    const auto rows = chatHistoryRows();
    rowsOnly.push_back(t.nsecsElapsed() / 1e3);
    loadChat(target);
    warm.push_back(t.nsecsElapsed() / 1e3);
    if (rows.size() != kChats) return 1;

    ChatListStore::resetForTesting();
    t.restart();
    ChatListStore::instance();
    openOnly.push_back(t.nsecsElapsed() / 1e3);
    const auto rows2 = chatHistoryRows();
    loadChat(target);
    cold.push_back(t.nsecsElapsed() / 1e3);

    t.restart();
    QFile file(barePath);
    file.open(QIODevice::ReadOnly);
    const QByteArray bytes = file.readAll();
    read.push_back(t.nsecsElapsed() / 1e3);
    if (bytes.isEmpty() || rows2.size() != kChats) return 1;
  }
  const double readUs = median(read);
  std::printf(
      "history list + load one chat, store open: %.0f us (list %.0f us), ratio %.1f (goal <= 5); "
      "reading the chat's bytes: %.0f us\n",
      median(warm), median(rowsOnly), median(warm) / readUs, readUs);
  std::printf("the same with the store opened first: %.0f us (opening %.0f us), ratio %.1f\n", median(cold),
              median(openOnly), median(cold) / readUs);

  // Search while typing.
  const QString query = QStringLiteral("garden music");
  for (int n = 1; n <= query.size(); ++n) {
    const QString typed = query.left(n);
    QElapsedTimer t;
    t.start();
    const auto hits = ChatSearcher::searchNow(typed);
    std::printf("search \"%s\": %lld hits in %.1f ms\n", qPrintable(typed), qlonglong(hits.size()),
                t.nsecsElapsed() / 1e6);
  }
  std::printf("ratio=%.2f\n", saveUs / bareUs);
  return 0;
}
