/*
 * Sets aside stored data that could not be read, so a store can start afresh without overwriting
 * it. Text is copied to another key in Preferences, while a damaged file is renamed together with
 * its journal files. Both look for a free name first and return it, or an empty text on failure.
 */
#include "unreadable_store.h"

#include "preferences.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>

namespace corvelle::platform {

QString keepUnreadableAside(const QString& key, const QString& text, const QString& component) {
  auto& prefs = Preferences::instance();
  const QString base = key + QStringLiteral("_unreadable");
  QString aside = base;
  // For key notes the names tried are notes_unreadable, notes_unreadable_2, notes_unreadable_3 and
  // so on.
  for (int i = 2;; ++i) {
    const auto held = prefs.getString(aside);
    // getString() is also empty for a value that is not text, so containsKey() decides whether the
    // name is really free.
    if (!held && !prefs.containsKey(aside)) break;
    if (held && *held == text) return aside;  // kept already by an earlier start
    aside = base + QStringLiteral("_%1").arg(i);
  }
  if (prefs.setString(aside, text)) {
    qWarning().noquote() << component + QStringLiteral(": could not read") << key << "- kept it as" << aside;
    return aside;
  }
  qWarning().noquote() << component + QStringLiteral(": could not read") << key << "and could not keep a copy";
  return {};
}

QString storedText(const QString& key) {
  const auto& prefs = Preferences::instance();
  if (const auto text = prefs.getString(key)) return *text;
  const auto value = prefs.getJson(key);
  // A stored JSON null counts as missing, while the number 42 comes back as the text 42.
  return value && !value->is_null() ? QString::fromStdString(value->dump()) : QString();
}

QString keepDamagedFileAside(const QString& path, const QString& component) {
  const QString aside =
      path + QStringLiteral(".corrupt-") + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
  // exists() follows links and is false for a dangling one, so links are checked separately.
  const auto taken = [](const QString& p) { return QFileInfo::exists(p) || QFileInfo(p).isSymLink(); };
  QString target = aside;
  // The time has whole seconds, so a second move within one gets -1 added. A leftover -wal also
  // rules a name out, since rename() does not overwrite.
  for (int i = 1; taken(target) || taken(target + QStringLiteral("-wal")); ++i)
    target = aside + QStringLiteral("-%1").arg(i);
  if (!QFile::rename(path, target)) {
    qWarning().noquote() << component + QStringLiteral(": could not read") << path
                         << "and could not move it aside; it stays untouched";
    return {};
  }
  // A journal left beside a fresh file would be replayed into it: it goes with the file it
  // belongs to.
  for (const char* suffix : {"-wal", "-journal", "-shm"}) {
    const QString from = path + QLatin1String(suffix);
    if (!taken(from) || QFile::rename(from, target + QLatin1String(suffix))) continue;
    if (QLatin1String(suffix) == QLatin1String("-shm") && QFile::remove(from)) continue;  // rebuilt from the journal
    qWarning().noquote() << component + QStringLiteral(": moved") << path << "to" << target << "but not its" << suffix;
    return {};
  }
  qWarning().noquote() << component + QStringLiteral(": could not read") << path << "- moved it to" << target;
  return target;
}

}  // namespace corvelle::platform
