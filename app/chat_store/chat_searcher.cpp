/*
 * Answers a chat search in two halves. The UI thread copies the ids, titles and dates of the chats
 * that are not archived into a snapshot; the scan then works from that copy and a database
 * connection of its own, so it can run on a worker thread. Title and message hits are gathered per
 * chat under its slot, laid out in list order and then sorted by creation time. Both entry points
 * trim and lower-case the query first and share the same scan.
 */
#include "chat_store/chat_searcher.h"

#include "chat_store/chat_list_store.h"
#include "chat_store/chat_time.h"
#include "chat_store/sqlite_db.h"

#include <QDebug>
#include <QHash>
#include <QThread>

#include <QCoroThread>
#include <QCoroTimer>

#include <algorithm>
#include <memory>

namespace corvelle::app {

namespace {

constexpr int kSnippetContext = 55;
constexpr int kSnippetMax = 120;

QString cutTo(const QString& text, qsizetype length) {
  if (text.size() <= length) return text;
  // With length 120 and the first half of a pair at index 119, 119 units are kept.
  if (length > 0 && text.at(length - 1).isHighSurrogate()) --length;  // never split a pair
  return text.left(length);
}

// Takes up to 55 units on both sides of the match. A 5-unit match at 100 in a text of 300 gives 45
// to 160, which is 115 units, or 117 with the two ellipses. A negative position means no match,
// and the snippet is then the head of the text.
QString snippetAt(const QString& content, qsizetype at, qsizetype matchLength) {
  if (at < 0) return cutTo(content, kSnippetMax);
  qsizetype start = std::max<qsizetype>(0, at - kSnippetContext);
  qsizetype end = std::min<qsizetype>(content.size(), at + matchLength + kSnippetContext);
  // An edge that falls inside a surrogate pair moves forward: the start skips the stray second
  // half, the end takes it in.
  if (start > 0 && content.at(start).isLowSurrogate()) ++start;
  if (end < content.size() && end > 0 && content.at(end - 1).isHighSurrogate()) ++end;
  QString snippet = content.mid(start, end - start);
  if (start > 0) snippet.prepend(QChar(0x2026));
  if (end < content.size()) snippet.append(QChar(0x2026));
  return cutTo(snippet, kSnippetMax);
}

struct ChatRef {
  QString uuid;
  QString title;
  QDateTime createdAt;
};

// The hash has no order of its own, so the slots are also kept as a list.
struct Snapshot {
  QString databasePath;
  QList<qint64> slots;  // list order
  QHash<qint64, ChatRef> chats;
};

// Taken on the UI thread: the worker never touches the store object.
Snapshot snapshot() {
  Snapshot snap;
  auto& store = ChatListStore::instance();
  snap.databasePath = ChatListStore::databasePath();
  // Stands in for a missing or unparsable creation time, so such a chat sorts behind those created
  // after 2000 began.
  static const QDateTime fallback(QDate(2000, 1, 1), QTime(0, 0));
  for (int i = 0; i < store.count(); ++i) {
    const ChatEntryInfo& info = store.infoAt(i);
    if (!info.decoded || info.archived) continue;
    ChatRef ref;
    ref.uuid = info.uuid.value_or(QString());
    ref.title = info.title.value_or(QString());
    const auto created = info.createdAt ? parseIsoDateTime(*info.createdAt) : std::nullopt;
    ref.createdAt = created ? *created : fallback;
    snap.slots.append(store.slotAt(i));
    snap.chats.insert(store.slotAt(i), ref);
  }
  return snap;
}

// Counts a surrogate pair as one, because the trigram index works on characters, not UTF-16 units:
// two emoji are four units but too short for the index.
qsizetype codePoints(const QString& text) {
  qsizetype n = 0;
  for (qsizetype i = 0; i < text.size(); ++i)
    if (!text.at(i).isLowSurrogate()) ++n;
  return n;
}

QList<ChatSearchResult> run(const Snapshot& snap, const QString& lowerQuery) {
  QHash<qint64, QList<ChatSearchResult>> bySlot;
  for (qint64 slot : snap.slots) {
    const ChatRef& ref = snap.chats[slot];
    // Title hits go in before the database is opened, so they come first within their chat and are
    // still returned if the file cannot be read.
    if (ref.title.toLower().contains(lowerQuery))
      bySlot[slot].append({ref.uuid, ref.title, ref.createdAt, ref.title, -1, false});
  }

  SqliteDb db;
  if (!db.open(snap.databasePath, true)) {
    qWarning().noquote() << "ChatSearcher: cannot open" << snap.databasePath << "-" << db.lastError();
  } else {
    // Three characters or more go through the trigram index; shorter queries read every row,
    // narrowed in SQL when they are ASCII (SQLite's lower() folds ASCII only).
    const bool indexed = codePoints(lowerQuery) >= 3;
    bool ascii = true;
    for (QChar c : lowerQuery) ascii = ascii && c.unicode() < 0x80;
    const char* sql = indexed ? "SELECT rowid, role, content FROM chat_text WHERE chat_text MATCH ? ORDER BY rowid"
                      : ascii ? "SELECT rowid, role, content FROM chat_text WHERE instr(lower(content), ?) > 0"
                                " ORDER BY rowid"
                              : "SELECT rowid, role, content FROM chat_text ORDER BY rowid";
    SqliteStatement q(db, sql);
    if (indexed) {
      // Quoted, the query is one FTS5 phrase, so words such as OR and signs such as * are searched
      // as text. A quote inside is doubled: a"b becomes "a""b".
      QString phrase = lowerQuery;
      phrase.replace(QLatin1Char('"'), QStringLiteral("\"\""));
      q.bind(1, QLatin1Char('"') + phrase + QLatin1Char('"'));
    } else if (ascii) {
      q.bind(1, lowerQuery);
    }
    // The mask is 1048575. Rowid 3145733 splits into slot 3 and message index 5, so ordering by
    // rowid also orders the messages within a chat.
    constexpr qint64 mask = (qint64(1) << ChatListStore::kMessageBits) - 1;
    while (q.step()) {
      const qint64 rowid = q.int64(0);
      const qint64 slot = rowid >> ChatListStore::kMessageBits;
      auto ref = snap.chats.constFind(slot);
      // Rows of chats left out of the snapshot, such as archived ones, are in the index too and
      // are dropped here.
      if (ref == snap.chats.cend()) continue;
      const QString content = q.text(2);
      // SQL only narrows the rows; this test decides, and for short non-ASCII queries it is the
      // sole filter. It also gives the position for the snippet.
      const qsizetype at = content.indexOf(lowerQuery, 0, Qt::CaseInsensitive);
      if (at < 0) continue;
      bySlot[slot].append({ref->uuid, ref->title, ref->createdAt, snippetAt(content, at, lowerQuery.size()),
                           int(rowid & mask), q.text(1) == QLatin1String("user")});
    }
    if (q.failed()) qWarning().noquote() << "ChatSearcher: search failed -" << db.lastError();
  }

  QList<ChatSearchResult> hits;
  for (qint64 slot : snap.slots) hits.append(bySlot.value(slot));
  // Stability keeps the title hit ahead of the messages of its chat, and chats with equal times in
  // list order.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const ChatSearchResult& a, const ChatSearchResult& b) { return a.createdAt > b.createdAt; });
  return hits;
}

}  // namespace

QString ChatSearcher::extractSnippet(const QString& content, const QString& lowerQuery) {
  return snippetAt(content, content.toLower().indexOf(lowerQuery), lowerQuery.size());
}

QList<ChatSearchResult> ChatSearcher::searchNow(const QString& query) {
  const QString q = query.trimmed().toLower();
  if (q.isEmpty()) return {};
  return run(snapshot(), q);
}

QCoro::Task<QList<ChatSearchResult>> ChatSearcher::search(const QString& query) {
  const QString q = query.trimmed().toLower();
  if (q.isEmpty()) co_return QList<ChatSearchResult>{};
  auto result = std::make_shared<QList<ChatSearchResult>>();
  // The query copy and the snapshot are made before the first suspension, so neither the caller's
  // string nor the store is needed afterwards.
  const Snapshot snap = snapshot();
  // The worker holds copies of its input and shares ownership of the result list, which is read
  // here only after the thread has finished.
  std::unique_ptr<QThread> thread(QThread::create([snap, q, result] { *result = run(snap, q); }));
  thread->start();
  // waitForFinished checks the thread's state first, so a search that ends early is not missed.
  auto finished = qCoro(thread.get()).waitForFinished();
  co_await std::move(finished);
  // Always answer from the event loop, even when the search ended before the wait began, so the
  // caller's "searching" state is the same however fast the thread was.
  co_await QCoro::sleepFor(std::chrono::milliseconds(0));
  co_return *result;
}

}  // namespace corvelle::app
