/*
 * Turns a skill and the entered values into the scope, goal and plan of a run, or into a list of
 * errors. `bind` works in stages and returns early when a stage has found errors: first the
 * declared requirements, then the filled roots and criteria, then the criterion paths against the
 * roots. Scope, goal and plan are set only after the last stage, so a result with errors carries
 * none of them. `skillRunsSupervised` stands apart and decides from tools, author and earlier runs
 * whether a person watches.
 */
#include "skills/skill_validator.h"

#include "agents/tools/agent_tool_registry.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <cmath>

namespace corvelle::app {

namespace {

using ojson = nlohmann::ordered_json;

// Names must keep the same form as in `isPlaceholderRoot`, since `bind` uses this pattern to pick
// the folder out of a root accepted there. Text such as "{{ name }}" or "{{1st}}" does not match
// and stays as written.
const QRegularExpression& skillPlaceholder() {
  static const QRegularExpression pattern(QStringLiteral(R"(\{\{([a-zA-Z_][a-zA-Z0-9_]*)\}\})"));
  return pattern;
}

// Fills every placeholder left to right; a name without a value becomes empty text and is
// recorded in `unresolved` when asked.
QString resolveSkillText(const QString& text, const SkillParamValues& values, QStringList* unresolved) {
  QString out;
  qsizetype last = 0;
  // Matches are taken from the template, not from `out`, so a value that itself contains
  // "{{other}}" is inserted as it stands. With n = 3 and no folder, "{{n}} in {{folder}}" becomes
  // "3 in " and folder is recorded.
  auto it = skillPlaceholder().globalMatch(text);
  while (it.hasNext()) {
    const auto match = it.next();
    out += QStringView(text).mid(last, match.capturedStart() - last);
    const QString name = match.captured(1);
    const auto value = values.find(name);
    const auto textValue = value == values.end() ? std::nullopt : SkillValidator::valueText(value->second);
    if (textValue) {
      out += *textValue;
    } else if (unresolved) {
      unresolved->append(QStringLiteral("Unresolved placeholder: ") + name);
    }
    last = match.capturedEnd();
  }
  out += QStringView(text).mid(last);
  return out;
}

// Fills string values at the top level only; keys, numbers and strings inside nested arrays or
// objects are copied unchanged.
ojson resolveSkillObject(const ojson& object, const SkillParamValues& values, QStringList* unresolved) {
  ojson copy = object;
  for (auto& [key, value] : copy.items())
    if (value.is_string())
      value = resolveSkillText(QString::fromStdString(value.get<std::string>()), values, unresolved).toStdString();
  return copy;
}

QStringList resolveSkillList(const QStringList& list, const SkillParamValues& values) {
  QStringList out;
  for (const QString& entry : list) out.append(resolveSkillText(entry, values, nullptr));
  return out;
}

// A bound root must be a folder that exists, given as an absolute path, and never the whole
// file system.
std::optional<QString> boundRootError(const QString& root) {
  const QFileInfo info(root);
  if (!QDir::isAbsolutePath(root) || !info.isDir())
    return QStringLiteral("Scope root is not an existing folder: ") + root;
  // Compared in canonical form, so "/tmp/.." or a link to "/" is refused as well.
  const QString canonical = info.canonicalFilePath();
  if (canonical.isEmpty() || canonical == QLatin1String("/"))
    return QStringLiteral("Scope root cannot be the file system root: ") + root;
  return std::nullopt;
}

// The deepest existing entry on the way to `path`, every link followed; empty when that entry is
// a link that leads nowhere (it could be made to lead anywhere later).
QString existingCanonical(const QString& path) {
  QString at = QDir::cleanPath(path);
  for (;;) {
    const QFileInfo info(at);
    // Must come before the `exists` test: a dangling link counts as not existing, and the walk
    // would otherwise step past it to its parent and accept that.
    if (info.isSymLink() && !info.exists()) return {};
    if (info.exists()) return info.canonicalFilePath();
    const QString up = info.path();
    if (up == at) return {};
    at = up;
  }
}

// A root below the picked folder ("{{folder}}/out") stays below it as the kernel resolves it:
// a link inside the folder must not widen the run to what the link points at.
std::optional<QString> boundSubRootError(const QString& bound, const QString& picked) {
  const QString base = QFileInfo(picked).canonicalFilePath();
  const QString landing = existingCanonical(bound);
  if (base.isEmpty() || landing.isEmpty() || !SkillValidator::pathInside(landing, base))
    return QStringLiteral("Scope root leaves the picked folder: ") + bound;
  return std::nullopt;
}

// The path a criterion looks at, for the scope check in `bind`; none for kinds without one, which
// that check skips.
std::optional<QString> criterionPath(const SuccessCriterion& criterion) {
  return std::visit(
      [](const auto& kind) -> std::optional<QString> {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, FileExists>) return kind.pathGlob;
        if constexpr (std::is_same_v<K, FileCountInFolder>) return kind.folder;
        if constexpr (std::is_same_v<K, FileContainsText>) return kind.path;
        if constexpr (std::is_same_v<K, AllFilesMoved>) return kind.fromFolder;
        return std::nullopt;
      },
      criterion.kind);
}

}  // namespace

std::optional<QString> SkillValidator::valueText(const ojson& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  if (value.is_boolean()) return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
  // Dumped rather than read as a double, so large 64-bit integers keep all their digits.
  if (value.is_number_integer()) return QString::fromStdString(value.dump());
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // Whole floats lose their fraction, 3.0 giving "3"; the bound keeps the cast within qint64.
    // Others get 17 digits, enough to read back the same double, so 0.1 becomes
    // "0.10000000000000001".
    if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 1e15)
      return QString::number(qint64(number));
    return QString::number(number, 'g', 17);
  }
  return QString::fromStdString(value.dump());
}

// Compares text only and follows no links; a caller that cares about links passes canonical paths,
// as `boundSubRootError` does.
bool SkillValidator::pathInside(const QString& path, const QString& root) {
  if (path.isEmpty() || root.isEmpty()) return false;
  const QString p = QDir::cleanPath(path);
  const QString r = QDir::cleanPath(root);
  if (p == r) return true;
  // The closing slash keeps "/data/pictures" out of "/data/pic". A root of "/" already ends in one
  // and must not become "//".
  const QString prefix = r.endsWith(QLatin1Char('/')) ? r : r + QLatin1Char('/');
  return p.startsWith(prefix);
}

bool SkillValidator::isPlaceholderRoot(const QString& root) {
  static const QRegularExpression form(QStringLiteral(R"(^\{\{[a-zA-Z_][a-zA-Z0-9_]*\}\}(/.*)?$)"));
  const auto match = form.match(root);
  if (!match.hasMatch()) return false;
  const QString rest = match.captured(1);
  // One parameter names the folder; the rest is a plain relative path beneath it.
  if (rest.contains(QLatin1String("{{")) || rest.contains(QLatin1Char('\\')) || rest.contains(QLatin1Char('\0')))
    return false;
  // Compared part by part, so "{{folder}}/a..b" is accepted and "{{folder}}/../b" is not.
  for (const auto& part : QStringView(rest).split(QLatin1Char('/')))
    if (part == QLatin1String("..")) return false;
  return true;
}

SkillBindResult SkillValidator::bind(const Skill& skill, const QSet<QString>& installedTools,
                                     const SkillParamValues& values) {
  SkillBindResult result;
  QStringList& errors = result.errors;
  // Only presence is tested here. A null value passes, but is still reported as unresolved if a
  // root or a criterion uses it.
  for (const auto& parameter : skill.parameters)
    if (parameter.required && values.find(parameter.key) == values.end())
      errors.append(QStringLiteral("Missing required parameter: ") + parameter.key);
  for (const QString& tool : skill.toolAllowlist)
    if (!installedTools.contains(tool)) errors.append(QStringLiteral("Tool not installed: ") + tool);
  // A step's tool must be on the skill's own allowlist; names starting with "$" are exempt and
  // reach the plan unchanged.
  if (skill.planTemplate)
    for (const auto& step : *skill.planTemplate)
      if (!step.tool.startsWith(QLatin1Char('$')) && !skill.toolAllowlist.contains(step.tool))
        errors.append(QStringLiteral("Plan references non-allowlisted tool: ") + step.tool);
  for (const auto* roots : {&skill.scopeTemplate.allowedRoots, &skill.scopeTemplate.readOnlyRoots})
    for (const QString& root : *roots)
      if (!isPlaceholderRoot(root))
        errors.append(QStringLiteral("Scope root must be a {{parameter}} placeholder: ") + root);
  // The root binding below relies on each root having the placeholder form, so nothing is filled
  // before this return.
  if (!errors.isEmpty()) return result;

  QStringList unresolved;
  QStringList rootErrors;
  auto bindRoots = [&](const QStringList& roots) {
    QStringList bound;
    for (const QString& root : roots) {
      const qsizetype before = unresolved.size();
      const QString resolved = resolveSkillText(root, values, &unresolved);
      // A root whose placeholder got no value is reported once, as unresolved; its leftover text,
      // such as "/out", is not judged as a folder too.
      if (unresolved.size() == before) {
        // Judge the picked folder itself, not the relative part beneath it.
        const auto match = skillPlaceholder().match(root);
        // For "{{folder}}/out" with folder = /home/u/pics this is /home/u/pics. That folder must
        // exist, while "out" may still be missing.
        const QString picked = resolveSkillText(match.captured(0), values, nullptr);
        if (const auto error = boundRootError(picked))
          rootErrors.append(*error);
        else if (const auto escape = boundSubRootError(QDir::cleanPath(resolved), picked))
          rootErrors.append(*escape);
      }
      bound.append(QDir::cleanPath(resolved));
    }
    return bound;
  };
  const QStringList allowed = bindRoots(skill.scopeTemplate.allowedRoots);
  const QStringList readOnly = bindRoots(skill.scopeTemplate.readOnlyRoots);
  // A skill can add to the standard denied list but not shorten it.
  QStringList denied = FsScope::standardDenied();
  for (const QString& suffix : skill.scopeTemplate.deniedPathSuffixes)
    if (!denied.contains(suffix)) denied.append(suffix);
  FsScope scope(allowed, readOnly, skill.scopeTemplate.allowTmpWorkspace, denied);

  QList<SuccessCriterion> criteria;
  for (const auto& raw : skill.goalTemplate.criteria)
    criteria.append(SuccessCriterion::fromJson(resolveSkillObject(raw, values, &unresolved)));
  errors.append(unresolved);
  errors.append(rootErrors);
  if (!errors.isEmpty()) return result;

  for (const auto& criterion : criteria) {
    const auto path = criterionPath(criterion);
    if (!path) continue;
    // Only the writable roots count: a criterion that looks into a read-only root is refused.
    const bool inside =
        std::any_of(allowed.begin(), allowed.end(), [&](const QString& root) { return pathInside(*path, root); });
    if (!inside) errors.append(QStringLiteral("Criterion path outside scope: ") + *path);
  }
  if (!errors.isEmpty()) return result;

  Goal goal;
  // From here on missing values are not collected: a placeholder without a value in the statement,
  // deliverables, constraints or plan arguments simply becomes empty text.
  goal.statement = resolveSkillText(skill.goalTemplate.statement, values, nullptr);
  goal.criteria = criteria;
  goal.deliverables = resolveSkillList(skill.goalTemplate.deliverables, values);
  goal.constraints = resolveSkillList(skill.goalTemplate.constraints, values);
  if (skill.planTemplate) {
    QList<PlanTemplateAction> plan;
    for (const auto& step : *skill.planTemplate)
      plan.append(PlanTemplateAction{step.tool, resolveSkillObject(step.args, values, nullptr), step.ifNeeded});
    result.plan = plan;
  }
  result.scope = scope;
  result.goal = goal;
  return result;
}

bool skillRunsSupervised(const Skill& skill, bool hasRunBefore) {
  // Tools are judged before the author, so even a built-in skill is watched when it holds one of
  // these.
  const auto& outward = AgentToolRegistry::exfiltrationTools();
  for (const QString& tool : skill.toolAllowlist)
    if (outward.contains(tool)) return true;
  switch (skill.author) {
    case SkillAuthor::imported:
      return true;
    case SkillAuthor::user:
      return !hasRunBefore;
    case SkillAuthor::builtin:
      return false;
  }
  // Reached only for an author value outside the cases above, which is then watched.
  return true;
}

}  // namespace corvelle::app
