#pragma once

#include "chat_store/sqlite_db.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>

namespace corvelle::app {

// What the chat lists need of one stored entry, taken from it when it is written so that
// listing never decodes the entries themselves.
struct ChatEntryInfo {
  bool decoded = false;  // the text is a JSON object
  std::optional<QString> uuid;
  std::optional<QString> title;
  std::optional<QString> createdAt;
  bool pinned = false;
  bool archived = false;
  bool isBranch = false;

  static ChatEntryInfo of(const QString& entryText);
  static ChatEntryInfo of(const nlohmann::ordered_json& entry);
};

// The stored chat list `chats`: an ordered list of JSON texts, one a chat, each kept byte
// for byte as written. The list lives in an SQLite file beside the preferences
// (chat_store.db, write-ahead log) rather than in the preferences file, so that
// one change writes one entry instead of the whole list: an entry's position is a number,
// and moving an entry to the head changes that number only. A `chats` list found in the
// preferences is moved here once, on open. Searchable message texts are kept in a trigram
// index beside the entries, updated message by message as entries change.
// Commits are not synced one by one (the log is synced at each checkpoint): a crash of the
// process loses nothing, a power cut may lose the last saves but never damages the file.
// UI thread only; ChatSearcher reads the file through a connection of its own.
class ChatListStore {
 public:
  static constexpr const char* kFileName = "chat_store.db";

  // Opens the store under the app's data folder on first use.
  static ChatListStore& instance();
  static QString databasePath();
  // True when there is surely no chat yet, found without creating the store: it is not open,
  // its file does not exist and the preferences hold no chat list to move into it. A new
  // store's first write syncs the disk several times; an empty list needs none of it.
  static bool nothingStoredYet();
  // Drops the open instance so the next instance() opens the file again; tests only.
  static void resetForTesting();
  // Tests: the file cannot grow, so a write that needs room fails as on a full disk (SQLite's
  // own "database or disk is full"); false lifts it. False when the store is not open.
  bool setFullForTesting(bool full);

  bool isOpen() const { return _db.isOpen(); }
  QString lastError() const { return _db.lastError(); }

  int count() const { return int(_rows.size()); }
  QStringList entries() const;
  QString entryAt(int index) const;
  // The same text as UTF-8, as stored.
  QByteArray entryBytesAt(int index) const;
  const ChatEntryInfo& infoAt(int index) const { return _rows.at(index).info; }
  // The entry's key in the file; message rows of the search index carry it (slot << 20 | index).
  qint64 slotAt(int index) const { return _rows.at(index).slot; }
  static constexpr int kMessageBits = 20;
  // Positions of the entries with that uuid; -1 when there is none.
  int firstIndexOf(const QString& uuid) const;
  int lastIndexOf(const QString& uuid) const;
  // Every entry is a JSON object.
  bool allDecoded() const;
  // The messages of every entry that has a text uuid, counted by one query that builds no
  // document: an entry whose message list cannot be read adds none. -1 when the file cannot
  // be read.
  qint64 messageCount() const;
  // Every chat the person has is in the list and readable: the store is open, every entry
  // decodes and nothing of an older chat list was kept aside. Clean-ups that drop data of
  // chats that seem gone run only then.
  bool everyChatRead() const;
  // Change stamps: the list's moves on every change, an entry's whenever it is written.
  // Unique for the process, so a reopened store never repeats a stamp; views compare them
  // to redo only what changed.
  quint64 revision() const { return _revision; }
  quint64 revisionAt(int index) const { return _rows.at(index).rev; }

  // Each change is one transaction; false (and nothing changed) when it failed, which is
  // also reported to the person (platform::reportStoreProblem).
  bool append(const QString& text);
  bool insertAtHead(const QString& text);
  bool replaceAt(int index, const QString& text);
  bool moveToHead(int index, const QString& text);
  // The same for a writer that built the entry itself: `entry` is the object `text` encodes
  // and `messages` its message list, so neither is decoded again.
  bool moveToHead(int index, const QString& text, const nlohmann::ordered_json& entry,
                  const nlohmann::ordered_json& messages);
  bool removeAt(int index);
  // An entry taken out by removeEntries(), with its place in the list, to put it back.
  struct RemovedEntry {
    qint64 pos = 0;
    QString text;
  };
  // Removes every entry whose uuid is one of `uuids` in one transaction, so a chat never goes
  // without its branches or the other way round; the removed entries go to `removed` in list
  // order. False (and nothing changed) when it failed.
  bool removeEntries(const QStringList& uuids, QList<RemovedEntry>* removed);
  // Puts removed entries back at their places (search index included) in one transaction.
  bool restoreEntries(const QList<RemovedEntry>& entries);
  // The whole list at once (import, restore): the old list stays until the new one is in.
  bool replaceAll(const QStringList& texts);

  // For a restore on a worker thread, each through a connection of its own to the file at
  // `path`: the stored list, and the whole list replaced in one transaction (slots from
  // `firstSlot` on). The open store then takes the file's list with reload(). Any thread.
  static std::optional<QStringList> readAllAt(const QString& path, QString* error);
  static bool replaceAllAt(const QString& path, const QStringList& texts, qint64 firstSlot, QString* error);
  qint64 nextSlot() const { return _nextSlot; }
  // Reads the list again after another connection changed the file.
  bool reload();

 private:
  struct Row {
    qint64 slot = 0;
    qint64 pos = 0;
    ChatEntryInfo info;
    quint64 rev = 0;
  };

  ChatListStore() = default;
  bool open(const QString& path);
  bool loadRows();
  void migrateFromPreferences();
  // `messages`: the entry's decoded message list when the caller has it.
  bool writeRow(qint64 slot, qint64 pos, const QString& text, const ChatEntryInfo& info, bool insert,
                const nlohmann::ordered_json* messages = nullptr);
  bool deleteRow(qint64 slot);
  // Logs a failed change, tells the person and returns false.
  bool notSaved() const;
  bool indexMessages(qint64 slot, const QString& text, const nlohmann::ordered_json* messages);
  bool moveRowToHead(int index, const QString& text, const ChatEntryInfo& info, const nlohmann::ordered_json* messages);

  SqliteDb _db;
  // Prepared once: opening a chat reads its entry through it.
  mutable std::unique_ptr<SqliteStatement> _bodyQuery;
  QList<Row> _rows;
  qint64 _nextSlot = 1;
  quint64 _revision = 0;
  bool _everyChatRead = true;
  bool _openFoundDamage = false;  // the last open found the file not a database or damaged
};

}  // namespace corvelle::app
