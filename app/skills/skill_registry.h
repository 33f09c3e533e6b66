#pragma once

// The in-memory view of the skills folder ($CORVELLE_HOME/documents/skills): installs and
// upgrades the built-in skills, reads every skill file, lists, looks up and saves. Registries
// are cheap and not shared: each caller that needs the folder's content of the moment makes a
// fresh one. UI thread only.

#include "skills/skill.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace corvelle::app {

class SkillRegistry {
 public:
  // The built-in ids in the order they are installed.
  static const QStringList& builtinIds();
  // The resource holding a built-in skill's file ("summarize-folder" → summarize_folder.json).
  static QString builtinResourcePath(const QString& id);
  // Larger skill files are not read: a skill is a few kilobytes.
  static constexpr qint64 kMaxSkillFileBytes = 1 << 20;
  // Nor are deeper ones: copies and dumps of the tree recurse once per level.
  static constexpr int kMaxSkillJsonDepth = 64;

  SkillRegistry() = default;

  // Makes the folder, installs the built-ins, loads every skill. Does nothing the second time.
  // Throws std::runtime_error when the folder cannot be made or a built-in cannot be loaded or
  // written; the registry then stays uninitialised and a later call starts over.
  void initialize();
  bool isInitialized() const { return _initialized; }
  const QString& folder() const { return _dir; }

  // Sorted by name, comparing UTF-16 code units (upper case before lower case).
  QList<Skill> getAll() const;
  std::optional<Skill> get(const QString& id) const;
  // Stores the skill in the map and its file, then tells the listeners. Throws
  // std::invalid_argument for an id that cannot be a skill file's name or a skill whose file
  // would be larger than the loader reads (nothing is changed), and std::runtime_error when
  // the file cannot be written (the map already holds it).
  void save(const Skill& skill);

  // Called after each save.
  void onSaved(std::function<void()> listener) { _listeners.append(std::move(listener)); }

 private:
  void installBuiltins();
  void loadAll();

  QHash<QString, qsizetype> _index;  // id → position in _skills
  QList<Skill> _skills;              // insertion order
  QList<std::function<void()>> _listeners;
  QString _dir;
  bool _initialized = false;
};

}  // namespace corvelle::app
