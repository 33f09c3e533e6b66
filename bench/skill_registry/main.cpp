// A fresh SkillRegistry (initialize, then getAll) as every caller makes one, over the 25
// built-ins and 1,000 user skill files in a temporary CORVELLE_HOME, against a bare loop that
// lists the same folder, reads every file and parses it as JSON. Both run alternately in the
// same process. Last line: ratio=<registry time over bare loop time> (best of the rounds).

#include "platform/app_paths.h"
#include "skills/skill_registry.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <limits>

using namespace corvelle;
using namespace corvelle::app;

namespace {

constexpr int kUserSkills = 1000;
constexpr int kRounds = 9;

Skill userSkill(int n) {
  Skill skill;
  skill.id = QStringLiteral("user-skill-%1").arg(n);
  skill.name = QStringLiteral("User skill %1").arg((n * 7919) % kUserSkills);
  skill.description = QStringLiteral("Does the thing number %1 in a folder the person picks").arg(n);
  skill.parameters = {SkillParameter{QStringLiteral("folder"), QStringLiteral("Folder"), ParamType::folder, true},
                      SkillParameter{QStringLiteral("topic"), QStringLiteral("Topic"), ParamType::string, false}};
  skill.toolAllowlist = {QStringLiteral("list_dir"), QStringLiteral("read_file"), QStringLiteral("create_file")};
  skill.scopeTemplate.allowedRoots = {QStringLiteral("{{folder}}")};
  skill.budget = {12, 300, 14};
  skill.systemPrompt = QStringLiteral("Read each file in {{folder}} and write notes about {{topic}}.");
  skill.goalTemplate.statement = *skill.systemPrompt;
  skill.goalTemplate.criteria = {{{"type", "FileExists"}, {"pathGlob", "{{folder}}/notes.md"}}};
  skill.followUps = {QStringLiteral("Again"), QStringLiteral("Shorter")};
  return skill;
}

qint64 timeRegistry(qsizetype* count) {
  QElapsedTimer timer;
  timer.start();
  SkillRegistry registry;
  registry.initialize();
  *count = registry.getAll().size();
  return timer.nsecsElapsed();
}

qint64 timeBare(const QString& dir, qsizetype* count) {
  QElapsedTimer timer;
  timer.start();
  qsizetype objects = 0;
  const auto entries = QDir(dir).entryInfoList(QStringList{QStringLiteral("*.json")}, QDir::Files, QDir::NoSort);
  for (const QFileInfo& entry : entries) {
    QFile file(entry.filePath());
    if (!file.open(QIODevice::ReadOnly)) continue;
    const QByteArray bytes = file.readAll();
    const auto json =
        nlohmann::ordered_json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (json.is_object()) ++objects;
  }
  *count = objects;
  return timer.nsecsElapsed();
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir home;
  if (!home.isValid()) return 1;
  qputenv("CORVELLE_HOME", home.path().toUtf8());
  QCoreApplication app(argc, argv);

  const QString dir = platform::AppPaths::documentsDir() + QStringLiteral("/skills");
  {
    SkillRegistry first;
    first.initialize();
    for (int n = 0; n < kUserSkills; ++n) first.save(userSkill(n));
  }

  qint64 bestRegistry = std::numeric_limits<qint64>::max();
  qint64 bestBare = std::numeric_limits<qint64>::max();
  qsizetype registryCount = 0;
  qsizetype bareCount = 0;
  for (int round = 0; round < kRounds; ++round) {
    bestBare = std::min(bestBare, timeBare(dir, &bareCount));
    bestRegistry = std::min(bestRegistry, timeRegistry(&registryCount));
  }
  if (registryCount != bareCount || registryCount != kUserSkills + 25) {
    std::fprintf(stderr, "counts differ: registry %lld, bare %lld\n", (long long)registryCount, (long long)bareCount);
    return 1;
  }
  std::printf("skills=%lld\n", (long long)registryCount);
  std::printf("registry_ms=%.2f\n", bestRegistry / 1e6);
  std::printf("bare_ms=%.2f\n", bestBare / 1e6);
  std::printf("ratio=%.2f\n", double(bestRegistry) / double(bestBare));
  return 0;
}
