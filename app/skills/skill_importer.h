#pragma once

// A skill file the person picked, brought in as an imported skill: a fresh id, the author
// `imported`, and folder roots that only name folders picked at launch.

#include "skills/skill.h"

#include <QString>

namespace corvelle::app {

class SkillRegistry;

class SkillImporter {
 public:
  // Reads, checks and saves the file into the initialised `registry`; the saved skill. Throws
  // SkillFormatError (a file that is no skill, a root that is not a placeholder) or
  // std::runtime_error (unreadable, too large, not written); nothing is saved then.
  static Skill readFile(const QString& path, SkillRegistry& registry);

  // "imported-" and a millisecond time in base 36; the next free millisecond when taken, so two
  // imports in the same millisecond never share an id.
  static QString freshImportedId(const SkillRegistry& registry, qint64 msSinceEpoch);
};

}  // namespace corvelle::app
