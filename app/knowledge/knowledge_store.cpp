#include "knowledge/knowledge_store.h"

#include "cloud_providers/sqlite_database.h"
#include "platform/app_paths.h"
#include "platform/store_problems.h"

#include <QDebug>

namespace corvelle::app {

KnowledgeStore& KnowledgeStore::instance() {
  static KnowledgeStore store;
  return store;
}

KnowledgeStore::KnowledgeStore() = default;
KnowledgeStore::~KnowledgeStore() = default;

QString KnowledgeStore::databasePath() {
  return platform::AppPaths::dataFile(QStringLiteral("databases/knowledge.db"));
}

void KnowledgeStore::resetForTesting() {
  ++_revision;
  _db.reset();
  _path.clear();
  _held.clear();
}

SqliteDatabase* KnowledgeStore::db() {
  const QString path = databasePath();
  if (_db && path == _path) return _db.get();
  _db.reset();
  _held.clear();
  ++_revision;
  try {
    _db = SqliteDatabase::openStore(path, QStringLiteral("KnowledgeStore"), [](SqliteDatabase& db) {
      db.exec("CREATE TABLE IF NOT EXISTS lists (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);");
    });
    _path = path;
  } catch (const SqliteError& e) {
    qWarning().noquote() << "[knowledge] cannot open" << path << e.what();
  }
  return _db.get();
}

std::optional<QString> KnowledgeStore::text(const QString& key) {
  auto* d = db();
  if (!d) return std::nullopt;
  try {
    const auto rows = d->query("SELECT value FROM lists WHERE key = ?", {key});
    if (rows.empty() || !rows[0]["value"].is_string()) return std::nullopt;
    return QString::fromStdString(rows[0]["value"].get<std::string>());
  } catch (const SqliteError& e) {
    qWarning().noquote() << "[knowledge] read failed:" << e.what();
    return std::nullopt;
  }
}

void KnowledgeStore::setText(const QString& key, const QString& text) {
  auto* d = db();
  if (!d) return;
  ++_revision;
  d->run("INSERT INTO lists (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
         {key, text});
}

bool KnowledgeStore::write(const QString& key, const nlohmann::ordered_json& value) {
  if (_held.count(key)) {
    qWarning().noquote() << "[knowledge] not writing" << key << "over a text that could not be kept aside";
    platform::reportStoreProblem(platform::StoreProblem::NotSaved, key);
    return false;
  }
  try {
    setText(key, QString::fromStdString(value.dump()));
    if (_db) return true;
    // No file could be opened: the change must not look kept.
    platform::reportStoreProblem(platform::StoreProblem::NotSaved, databasePath());
    return false;
  } catch (const SqliteError& e) {
    qWarning().noquote() << "[knowledge] write failed:" << e.what();
    platform::reportStoreProblem(platform::StoreProblem::NotSaved, QString::fromUtf8(e.what()));
    return false;
  }
}

bool KnowledgeStore::remove(const QString& key) {
  if (_held.count(key)) return false;
  auto* d = db();
  if (!d) return false;
  try {
    ++_revision;
    d->run("DELETE FROM lists WHERE key = ?", {key});
    return true;
  } catch (const SqliteError& e) {
    qWarning().noquote() << "[knowledge] delete failed:" << e.what();
    return false;
  }
}

bool KnowledgeStore::keepAside(const QString& key, const QString& text) {
  const QString base = key + QStringLiteral("_unreadable");
  try {
    for (int n = 1;; ++n) {
      const QString aside = n == 1 ? base : base + QString::number(n);
      const auto held = this->text(aside);
      if (held == text) return true;
      if (held) continue;
      setText(aside, text);
      if (!_db) throw SqliteError("no database");
      qWarning().noquote() << "[knowledge] kept an unreadable" << key << "as" << aside;
      platform::reportStoreProblem(platform::StoreProblem::Unreadable, key);
      return true;
    }
  } catch (const SqliteError& e) {
    qWarning().noquote() << "[knowledge] cannot keep" << key << "aside:" << e.what();
    _held.insert(key);
    platform::reportStoreProblem(platform::StoreProblem::Unreadable, key);
    return false;
  }
}

}  // namespace corvelle::app
