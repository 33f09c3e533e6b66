#pragma once

#include "memory/memory_fact.h"

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace corvelle::app {

class SqliteDatabase;

// The one store of remembered facts, current and retired, in insertion order.
//
// The list keeps the form of `ai_memories_v2` (one JSON object a fact, in store order) but
// lives in an SQLite file beside the preferences, one row a fact, as the chat list does: with
// vectors the list runs to megabytes, and a usage bump after every turn then writes the few
// rows it changed instead of the whole list into preferences.json. An `ai_memories_v2` value
// found in the preferences moves here once; the legacy `ai_memories_v1` list is appended
// (facts whose ids are missing) and removed.
// A stored element that cannot be read is skipped, kept in its row and never written over.
// UI thread only.
class MemoryManager {
 public:
  static constexpr int kSoftCap = 120;
  static constexpr const char* kFileName = "memory_store.db";
  static constexpr const char* kLegacyKey = "ai_memories_v1";
  static constexpr const char* kListKey = "ai_memories_v2";
  static constexpr const char* kEnabledKey = "memory_v2_enabled";

  using Embedder = std::function<QCoro::Task<std::optional<QVector<double>>>(QString text)>;

  static MemoryManager& instance();
  static QString databasePath();
  // Drops the instance (and its clock and embedder); the next instance() loads again. Tests only.
  static void resetForTesting();

  QList<MemoryFact> getCurrentFacts();
  QList<MemoryFact> getAllFactsIncludingHistory();
  std::optional<MemoryFact> getById(const QString& id);

  // None for an empty text and for one whose text or tags hold a secret; a current fact of the same scope
  // (or of none) whose text is the same after comparable() is returned unchanged. Throws MemoryError when the change
  // could not be written (it stays in memory).
  QCoro::Task<std::optional<MemoryFact>> add(QString text, double importance, QStringList tags = {},
                                             std::optional<QString> sourceChatUuid = std::nullopt,
                                             std::optional<QString> sourcePersonaId = std::nullopt);
  // None when the old fact is missing or retired, and for an empty new text (a replacement
  // by nothing would retire the fact and keep an empty one). Sources not given come from
  // the old fact.
  QCoro::Task<std::optional<MemoryFact>> supersede(QString newText, QStringList tags, QString oldId, double importance,
                                                   std::optional<QString> sourceChatUuid = std::nullopt,
                                                   std::optional<QString> sourcePersonaId = std::nullopt);
  // Retires a current fact; its text, tags and vector are wiped from the store and the file.
  void softDelete(const QString& id);
  void clearAll();
  void bumpUsage(const QStringList& ids);
  QCoro::Task<int> backfillMissingEmbeddings();

  void setEmbedder(Embedder embedder) { _embedder = std::move(embedder); }
  bool hasEmbedder() const { return bool(_embedder); }

  // A fact's text as facts are compared: lower case, blanks collapsed, final punctuation gone.
  static QString comparable(const QString& text);

  // The stored elements in order, as the file holds them (unreadable ones included).
  QStringList storedElements();

  // Now by the store's clock (the local clock unless a test set one).
  QDateTime currentTime() const { return now(); }

  // Tests and benchmarks: the clock of new facts, retirements and usage.
  void setClockForTesting(std::function<QDateTime()> clock) { _clock = std::move(clock); }

  ~MemoryManager();

 private:
  struct Row {
    qint64 slot = 0;
    std::optional<MemoryFact> fact;  // none: an element that could not be read, left as stored
  };

  MemoryManager();
  void ensureLoaded();
  void openFile();
  void moveListFromPreferences();
  void loadRows();
  void migrateLegacy();
  QString newId();
  QDateTime now() const;
  QCoro::Task<std::optional<QVector<double>>> embedText(QString text);
  int indexOf(const QString& id) const;
  std::optional<MemoryFact> currentDuplicate(const QString& text, const std::optional<QString>& scope,
                                             const QString& except = {}) const;
  void put(const MemoryFact& fact);  // replaces in place, or appends
  void retire(int index, const QString& supersededBy);
  void enforceSoftCap();
  void persist();

  std::unique_ptr<SqliteDatabase> _db;
  QString _openError;
  bool _loaded = false;
  QList<Row> _rows;
  QHash<QString, int> _byId;
  QSet<qint64> _dirty;
  QList<qint64> _deleted;
  bool _clearPending = false;
  bool _wiped = false;
  qint64 _nextSlot = 1;
  qint64 _counter = 0;
  Embedder _embedder;
  std::function<QDateTime()> _clock;
};

}  // namespace corvelle::app
