/*
 * Keeps a folder of JSON skill files and an in-memory list of them in step. initialize() makes the
 * folder, brings the built-in files up to date and then reads what is there, while save() changes
 * the list first and the file second. Files from the folder must pass a size limit and a nesting
 * limit before their JSON is parsed. The id index holds positions in the list; skills are replaced
 * in place or appended, so a position stays right until loadAll() clears both together.
 */
#include "skills/skill_registry.h"

#include "platform/app_paths.h"
#include "platform/atomic_file.h"
#include "platform/json_depth.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace corvelle::app {

namespace {

using ojson = nlohmann::ordered_json;

// None means the file could not be opened or is too large; an empty file gives empty bytes, which
// later fail to parse. The reported size spares reading a large file, and reading one byte past
// the limit catches a file that holds more than it reported.
std::optional<QByteArray> readSkillBytes(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  if (file.size() > SkillRegistry::kMaxSkillFileBytes) return std::nullopt;
  QByteArray bytes = file.read(SkillRegistry::kMaxSkillFileBytes + 1);
  if (bytes.size() > SkillRegistry::kMaxSkillFileBytes) return std::nullopt;
  return bytes;
}

// Does not throw on bad input: text that is too deep or is not JSON gives a discarded value, so
// callers only need to test is_object(). The depth is checked on the raw text, before a tree is
// built.
ojson parseSkillBytes(const QByteArray& bytes) {
  if (platform::jsonNestsDeeperThan(std::string_view(bytes.constData(), size_t(bytes.size())),
                                    SkillRegistry::kMaxSkillJsonDepth))
    return ojson(ojson::value_t::discarded);
  return ojson::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
}

// The installer's version: a number truncated, 0 when absent; none when it is not a number.
std::optional<qint64> installerVersion(const ojson& object) {
  const auto it = object.find("version");
  if (it == object.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<qint64>();
  if (it->is_number_float()) {
    const double value = it->get<double>();
    // The bound lies just under the largest qint64, about 9.22e18, so the cast below cannot
    // overflow. A version of 2.9 gives 2, and 1e19 gives none.
    if (!std::isfinite(value) || std::fabs(value) > 9.0e18) return std::nullopt;
    return qint64(std::trunc(value));
  }
  return std::nullopt;
}

void writeSkillFile(const QString& path, const QByteArray& bytes) {
  QString error;
  if (!platform::writeFileAtomically(path, bytes, &error))
    throw std::runtime_error(QStringLiteral("Could not write %1: %2").arg(path, error).toStdString());
}

}  // namespace

// Each id names both the file in the skills folder and, through builtinResourcePath(), the
// resource it is copied from. An id added here without its resource makes installBuiltins() throw,
// and initialize() with it.
const QStringList& SkillRegistry::builtinIds() {
  static const QStringList ids{QStringLiteral("summarize-folder"),
                               QStringLiteral("organize-downloads"),
                               QStringLiteral("rename-by-content"),
                               QStringLiteral("draft-weekly-update"),
                               QStringLiteral("cleanup-duplicates"),
                               QStringLiteral("research-topic"),
                               QStringLiteral("llm-wiki"),
                               QStringLiteral("app-creator"),
                               QStringLiteral("draft-and-send-email"),
                               QStringLiteral("navigate-to"),
                               QStringLiteral("morning-brief"),
                               QStringLiteral("save-contact-from-text"),
                               QStringLiteral("quick-text"),
                               QStringLiteral("event-from-clipboard"),
                               QStringLiteral("share-my-location"),
                               QStringLiteral("focus-mode"),
                               QStringLiteral("daily-journal"),
                               QStringLiteral("meeting-prep"),
                               QStringLiteral("clipboard-polish"),
                               QStringLiteral("document-digest"),
                               QStringLiteral("trip-planner"),
                               QStringLiteral("voice-actions"),
                               QStringLiteral("quick-capture"),
                               QStringLiteral("smart-reminder"),
                               QStringLiteral("inbox-reply-draft")};
  return ids;
}

QString SkillRegistry::builtinResourcePath(const QString& id) {
  return QStringLiteral(":/corvelle/skills/builtin/") + QString(id).replace(QLatin1Char('-'), QLatin1Char('_')) +
         QStringLiteral(".json");
}

void SkillRegistry::initialize() {
  if (_initialized) return;
  const QString dir = platform::AppPaths::documentsDir() + QStringLiteral("/skills");
  if (!QDir().mkpath(dir) || !QFileInfo(dir).isDir())
    throw std::runtime_error(QStringLiteral("Could not create the skills folder %1").arg(dir).toStdString());
  // Set before the next two calls because both build their paths from it. The flag is set last, so
  // an exception from either leaves the work to be done again by the next call.
  _dir = dir;
  installBuiltins();
  loadAll();
  _initialized = true;
}

void SkillRegistry::installBuiltins() {
  // Shipped texts stay loaded for the life of the process, as every registry installs them.
  static QHash<QString, QByteArray> assets;
  for (const QString& id : builtinIds()) {
    auto asset = assets.find(id);
    if (asset == assets.end()) {
      QFile file(builtinResourcePath(id));
      if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(QStringLiteral("Built-in skill %1 is missing").arg(id).toStdString());
      asset = assets.insert(id, file.readAll());
    }
    const QString path = _dir + QLatin1Char('/') + id + QStringLiteral(".json");
    // A link under a built-in's name is the person's own arrangement: a write would land on
    // whatever it points at, which may be no skill at all.
    if (QFileInfo(path).isSymLink()) continue;
    if (!QFileInfo::exists(path)) {
      writeSkillFile(path, *asset);
      continue;
    }
    // A file the person edited survives while its version is at least the shipped one.
    const auto existing = readSkillBytes(path);
    // Only a readable JSON object with a usable version can keep its place. A file that is too
    // large, broken or has a version such as "two" falls through and is replaced by the shipped
    // text.
    if (existing) {
      const ojson current = parseSkillBytes(*existing);
      const ojson shipped = parseSkillBytes(*asset);
      if (current.is_object() && shipped.is_object()) {
        const auto have = installerVersion(current);
        const auto ship = installerVersion(shipped);
        // Equal versions keep the file: 3 on disk against 3 shipped stays, 2 against 3 is
        // overwritten. Two files without a version compare as 0 and 0, so the one on disk stays.
        if (have && ship && *have >= *ship) continue;
      }
    }
    writeSkillFile(path, *asset);
  }
}

void SkillRegistry::loadAll() {
  _skills.clear();
  _index.clear();
  const QDir dir(_dir);
  const auto entries = dir.entryInfoList(QStringList{QStringLiteral("*.json")}, QDir::Files, QDir::NoSort);
  for (const QFileInfo& entry : entries) {
    // The name filter above ignores case, so it also lets "NOTES.JSON" through; this comparison
    // does not, and save() writes the suffix in lower case.
    if (!entry.isFile() || !entry.fileName().endsWith(QLatin1String(".json"))) continue;
    const auto bytes = readSkillBytes(entry.filePath());
    if (!bytes) continue;
    const ojson object = parseSkillBytes(*bytes);
    if (!object.is_object()) continue;
    try {
      Skill skill = Skill::fromJson(object);
      // The id inside the skill counts here, not the file's name. When two files carry the same
      // id, the one read later takes over the earlier one's position, and as the listing is
      // unsorted neither file is sure to win.
      const auto known = _index.constFind(skill.id);
      if (known != _index.constEnd()) {
        _skills[*known] = std::move(skill);
      } else {
        _index.insert(skill.id, _skills.size());
        _skills.append(std::move(skill));
      }
    } catch (const SkillFormatError&) {
      // Left out without a message; the file stays on disk.
    } catch (const nlohmann::json::exception&) {
    }
  }
}

QList<Skill> SkillRegistry::getAll() const {
  // Sorts a copy, since _index points at positions in _skills. The sort is stable, so skills with
  // equal names stay in insertion order.
  QList<Skill> all = _skills;
  // By UTF-16 code units, not the locale and not code points.
  std::stable_sort(all.begin(), all.end(), [](const Skill& a, const Skill& b) {
    return std::lexicographical_compare(a.name.utf16(), a.name.utf16() + a.name.size(), b.name.utf16(),
                                        b.name.utf16() + b.name.size());
  });
  return all;
}

std::optional<Skill> SkillRegistry::get(const QString& id) const {
  const auto known = _index.constFind(id);
  if (known == _index.constEnd()) return std::nullopt;
  return _skills.at(*known);
}

void SkillRegistry::save(const Skill& skill) {
  // The id becomes part of a path below, so it is checked before anything else. This check, the
  // folder check and the size check all come before the first change.
  if (!isValidSkillId(skill.id))
    throw std::invalid_argument(QStringLiteral("Not a skill id: \"%1\"").arg(skill.id).toStdString());
  if (_dir.isEmpty()) throw std::logic_error("SkillRegistry::save before initialize");
  // A file the loader would skip is never written: the skill would vanish at the next start.
  const std::string text = skill.toJson().dump(2);
  if (qint64(text.size()) > kMaxSkillFileBytes)
    throw std::invalid_argument(
        QStringLiteral("A skill file holds at most 1 MB; this skill takes %1 bytes").arg(text.size()).toStdString());
  const auto known = _index.constFind(skill.id);
  if (known != _index.constEnd()) {
    // Replacing in place keeps the index entry valid. The list changes before the file is written,
    // so if the write throws, get() already returns the new skill while the listeners have not
    // been called.
    _skills[*known] = skill;
  } else {
    _index.insert(skill.id, _skills.size());
    _skills.append(skill);
  }
  writeSkillFile(_dir + QLatin1Char('/') + skill.id + QStringLiteral(".json"), QByteArray::fromStdString(text));
  for (const auto& listener : _listeners) listener();
}

}  // namespace corvelle::app
