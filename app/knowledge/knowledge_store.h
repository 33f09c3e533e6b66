#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <set>

namespace corvelle::app {

class SqliteDatabase;

// The knowledge bases' stored lists: one JSON text a key, in the SQLite file
// "databases/knowledge.db" (chunk lists are far too big for the preferences file, which is
// rewritten whole on every change). Reads and writes are synchronous, so a read-change-write
// of one list never interleaves with another. UI thread only.
//
// A text that cannot be read in full is first copied to key + "_unreadable" (numbered when
// that holds another text); when the copy cannot be written the key is held and no write may
// replace it for the rest of the run.
class KnowledgeStore {
 public:
  static KnowledgeStore& instance();

  // Replaces the text under `key`; false when it is held or the database refused.
  bool write(const QString& key, const nlohmann::ordered_json& value);
  bool remove(const QString& key);
  // The raw text under `key` (tests and the unreadable copies).
  std::optional<QString> text(const QString& key);
  void setText(const QString& key, const QString& text);

  // Copies a text that could not be read in full aside before anything replaces it; when
  // the copy fails the key is held. Returns whether the copy exists.
  bool keepAside(const QString& key, const QString& text);
  bool isHeld(const QString& key) const { return _held.count(key) > 0; }

  // Grows with every change (and with a reopened file), so what is built from the lists can
  // tell it is out of date.
  quint64 revision() const { return _revision; }

  static QString databasePath();
  // Drops the open file (tests switch homes).
  void resetForTesting();

 private:
  KnowledgeStore();
  ~KnowledgeStore();
  SqliteDatabase* db();

  std::unique_ptr<SqliteDatabase> _db;
  QString _path;
  std::set<QString> _held;
  quint64 _revision = 0;
};

}  // namespace corvelle::app
