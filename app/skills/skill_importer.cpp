#include "skills/skill_importer.h"

#include "platform/json_depth.h"
#include "skills/skill_registry.h"
#include "skills/skill_validator.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace corvelle::app {

namespace {

using ojson = nlohmann::ordered_json;

QString importedIdFor(qint64 ms) { return QStringLiteral("imported-") + QString::number(ms, 36); }

}  // namespace

QString SkillImporter::freshImportedId(const SkillRegistry& registry, qint64 msSinceEpoch) {
  const QDir folder(registry.folder());
  qint64 ms = std::max<qint64>(msSinceEpoch, 0);
  // A file can be there that this registry has not read (written by another one since).
  // A link there counts too, one that leads nowhere included: the save would follow it.
  auto taken = [&](const QString& id) {
    if (registry.get(id)) return true;
    if (registry.folder().isEmpty()) return false;
    const QFileInfo file(folder.filePath(id + QStringLiteral(".json")));
    return file.exists() || file.isSymLink();
  };
  while (taken(importedIdFor(ms))) ++ms;
  return importedIdFor(ms);
}

Skill SkillImporter::readFile(const QString& path, SkillRegistry& registry) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    throw std::runtime_error(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()).toStdString());
  const QByteArray bytes = file.read(SkillRegistry::kMaxSkillFileBytes + 1);
  if (bytes.size() > SkillRegistry::kMaxSkillFileBytes) throw SkillFormatError("Skill file is larger than 1 MB");
  if (platform::jsonNestsDeeperThan(std::string_view(bytes.constData(), size_t(bytes.size())),
                                    SkillRegistry::kMaxSkillJsonDepth))
    throw SkillFormatError("Skill file nests deeper than " + std::to_string(SkillRegistry::kMaxSkillJsonDepth) +
                           " levels");
  ojson object = ojson::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
  if (!object.is_object()) throw SkillFormatError("Skill file is not a JSON object");

  registry.initialize();
  object["id"] = freshImportedId(registry, QDateTime::currentMSecsSinceEpoch()).toStdString();
  object["author"] = "imported";
  const Skill skill = Skill::fromJson(object);
  // Both lists: a read-only root still lets the run read, and send, what lies beneath it.
  for (const auto* roots : {&skill.scopeTemplate.allowedRoots, &skill.scopeTemplate.readOnlyRoots})
    for (const QString& root : *roots)
      if (!SkillValidator::isPlaceholderRoot(root))
        throw SkillFormatError(
            (QStringLiteral("Imported skill scopeTemplate must use {{param}} placeholders, not absolute paths: ") +
             root)
                .toStdString());
  registry.save(skill);
  return skill;
}

}  // namespace corvelle::app
