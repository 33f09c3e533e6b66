/*
 * Defines the stored form of an agent task, with its goal, success criteria, status names and
 * timestamps. Reading runs top down, from AgentTask::fromJson through Goal and SuccessCriterion to
 * the agent_json readers, which check one field at a time and throw AgentRecordError; a throw
 * anywhere abandons the whole task. Enum values are stored by name through tables indexed by the
 * enum's number. The two factories start new tasks as queued, and copyWith applies later changes
 * to a copy.
 */
#include "agents/agent_task.h"

#include "chat_store/chat_time.h"

#include <QRegularExpression>

#include <array>
#include <chrono>

namespace corvelle::app {

using json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// Times

AgentTime AgentTime::now() {
  // QDateTime holds milliseconds, so the microseconds below that are kept apart: 1234567
  // microseconds become 1234 ms and a remainder of 567. Both come from one clock reading, so they
  // belong together.
  const qint64 micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return {QDateTime::fromMSecsSinceEpoch(micros / 1000).toLocalTime(), int(micros % 1000)};
}

QString AgentTime::text() const { return isoLocal(local, micros); }

std::optional<AgentTime> AgentTime::parse(const QString& text) {
  const auto time = parseIsoDateTime(text);
  if (!time) return std::nullopt;
  // The parser keeps milliseconds; the next three digits of the fraction are ours.
  static const QRegularExpression fraction(QStringLiteral(R"([.,]\d{3}(\d{1,3}))"));
  // Stays 0 when the fraction has three digits or fewer, as the pattern needs a fourth.
  int micros = 0;
  const auto m = fraction.match(text);
  // Padding on the right gives the digits their decimal weight: ".123456" yields 456, while
  // ".1234" captures "4" and yields 400, not 4. Digits after the sixth are ignored.
  if (m.hasMatch()) micros = m.captured(1).leftJustified(3, QLatin1Char('0')).toInt();
  return AgentTime{time->toLocalTime(), micros};
}

// ---------------------------------------------------------------------------------------------
// Enumerations

namespace {

// Entry i of each table names the enumerator with value i, for writing and for reading. Reordering
// an enum or its table alone would give stored names a different meaning; "paused" is entry 2.
const std::array<const char*, 7> kAgentStatusNames = {"queued", "running",   "paused",     "done",
                                                      "error",  "cancelled", "interrupted"};
const std::array<const char*, 2> kAgentSourceNames = {"adHoc", "skill"};
const std::array<const char*, 3> kAgentOutcomeNames = {"fullyAchieved", "partiallyAchieved", "notAchieved"};

// The comparison is exact, case included. An unknown name gives nullopt, and callers differ in
// what they make of it: AgentTask::fromJson throws for a source or status but drops an outcome.
template <typename E, size_t N>
std::optional<E> agentEnumNamed(const std::array<const char*, N>& names, const QString& name) {
  for (size_t i = 0; i < N; ++i)
    if (name == QLatin1String(names[i])) return E(i);
  return std::nullopt;
}

QString optionalPatternPart(const std::optional<QString>& pattern) {
  return pattern ? QStringLiteral(" matching ") + *pattern : QString();
}

// An unset value is written as null, so the key is still in the record; optionalText reads null
// and a missing key alike.
json optionalTextJson(const std::optional<QString>& text) { return text ? json(text->toStdString()) : json(nullptr); }

json optionalIntJson(const std::optional<qint64>& value) { return value ? json(*value) : json(nullptr); }

std::optional<qint64> optionalInteger(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return agent_json::integer(object, key);
}

}  // namespace

QString taskStatusName(TaskStatus status) { return QLatin1String(kAgentStatusNames[size_t(status)]); }
QString taskSourceName(TaskSource source) { return QLatin1String(kAgentSourceNames[size_t(source)]); }
QString goalOutcomeName(GoalOutcome outcome) { return QLatin1String(kAgentOutcomeNames[size_t(outcome)]); }
std::optional<TaskStatus> taskStatusNamed(const QString& name) {
  return agentEnumNamed<TaskStatus>(kAgentStatusNames, name);
}
std::optional<TaskSource> taskSourceNamed(const QString& name) {
  return agentEnumNamed<TaskSource>(kAgentSourceNames, name);
}
std::optional<GoalOutcome> goalOutcomeNamed(const QString& name) {
  return agentEnumNamed<GoalOutcome>(kAgentOutcomeNames, name);
}

// ---------------------------------------------------------------------------------------------
// JSON helpers

namespace agent_json {

namespace {
// Must not return: callers go straight on to use the iterator or value whose check has just
// failed.
[[noreturn]] void typeError(const char* key, const char* expected) {
  throw AgentRecordError(AgentRecordError::Kind::type,
                         QStringLiteral("\"%1\" must be %2").arg(QLatin1String(key), QLatin1String(expected)));
}
}  // namespace

// The common entry of the required-field readers. The reference points into `object`, which must
// outlive it; a null value counts as present and is left to the reader's own type check.
const json& field(const json& object, const char* key) {
  if (!object.is_object()) throw AgentRecordError(AgentRecordError::Kind::type, QStringLiteral("not a JSON object"));
  const auto it = object.find(key);
  if (it == object.end()) typeError(key, "present");
  return *it;
}

QString text(const json& object, const char* key) {
  const json& value = field(object, key);
  if (!value.is_string()) typeError(key, "a string");
  return QString::fromStdString(value.get<std::string>());
}

// An empty string is a value here and comes back engaged; only a missing key or null gives
// nullopt.
std::optional<QString> optionalText(const json& object, const char* key) {
  if (!object.is_object()) throw AgentRecordError(AgentRecordError::Kind::type, QStringLiteral("not a JSON object"));
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) typeError(key, "a string or null");
  return QString::fromStdString(it->get<std::string>());
}

qint64 integer(const json& object, const char* key) {
  const json& value = field(object, key);
  // A number written as 40.0 is a float to the JSON library and is refused, even though its value
  // is whole.
  if (!value.is_number_integer()) typeError(key, "an integer");
  return value.get<qint64>();
}

bool boolean(const json& object, const char* key) {
  const json& value = field(object, key);
  if (!value.is_boolean()) typeError(key, "a boolean");
  return value.get<bool>();
}

QStringList texts(const json& object, const char* key) {
  const json& value = field(object, key);
  if (!value.is_array()) typeError(key, "an array of strings");
  QStringList out;
  for (const auto& item : value) {
    if (!item.is_string()) typeError(key, "an array of strings");
    out.append(QString::fromStdString(item.get<std::string>()));
  }
  return out;
}

AgentTime time(const json& object, const char* key) {
  const QString value = text(object, key);
  const auto parsed = AgentTime::parse(value);
  if (!parsed) typeError(key, "a local ISO 8601 date-time");
  return *parsed;
}

json textArray(const QStringList& list) {
  // Starting from an array makes an empty list come out as [], which texts() accepts; a default
  // json would be null and be refused.
  json out = json::array();
  for (const auto& item : list) out.push_back(item.toStdString());
  return out;
}

}  // namespace agent_json

using namespace agent_json;

// ---------------------------------------------------------------------------------------------
// Success criteria

QString SuccessCriterion::typeName() const {
  // Follows the order of the alternatives in `kind`, whose index selects the name. fromJson
  // matches the same strings.
  static const std::array<const char*, 5> names = {"FileExists", "FileCountInFolder", "FileContainsText",
                                                   "AllFilesMoved", "CustomLlmCheck"};
  return QLatin1String(names[kind.index()]);
}

QString SuccessCriterion::description() const {
  if (const auto* c = std::get_if<FileExists>(&kind)) return QStringLiteral("File exists: ") + c->pathGlob;
  if (const auto* c = std::get_if<FileCountInFolder>(&kind)) {
    const QString where = c->folder + optionalPatternPart(c->pattern);
    // The tests ask whether a bound is set, not whether it is non-zero, so min 0 alone reads "At
    // least 0 files in" the folder. With folder out, pattern *.pdf, min 2 and max 5 the text is
    // "Files in out matching *.pdf: 2–5". Passing all values to one arg() call keeps a %1 inside a
    // folder name from being replaced.
    if (c->min && c->max)
      return QStringLiteral("Files in %1: %2\u2013%3").arg(where, QString::number(*c->min), QString::number(*c->max));
    if (c->min) return QStringLiteral("At least %1 files in %2").arg(QString::number(*c->min), where);
    if (c->max) return QStringLiteral("At most %1 files in %2").arg(QString::number(*c->max), where);
    return QStringLiteral("Files in ") + where;
  }
  if (const auto* c = std::get_if<FileContainsText>(&kind))
    return c->path + QStringLiteral(" contains \"") + c->substr + QLatin1Char('"');
  if (const auto* c = std::get_if<AllFilesMoved>(&kind))
    return QStringLiteral("All files in ") + c->fromFolder + optionalPatternPart(c->pattern) +
           QStringLiteral(" moved to ") + c->toFolder;
  // Whatever the tests above left over has to be CustomLlmCheck; std::get throws
  // std::bad_variant_access for another alternative, so a new kind needs its branch before this.
  return QStringLiteral("LLM check: ") + std::get<CustomLlmCheck>(kind).prompt;
}

json SuccessCriterion::toJson() const {
  json out = json::object();
  out["type"] = typeName().toStdString();
  if (const auto* c = std::get_if<FileExists>(&kind)) {
    out["pathGlob"] = c->pathGlob.toStdString();
  } else if (const auto* c = std::get_if<FileCountInFolder>(&kind)) {
    out["folder"] = c->folder.toStdString();
    out["min"] = optionalIntJson(c->min);
    out["max"] = optionalIntJson(c->max);
    out["pattern"] = optionalTextJson(c->pattern);
  } else if (const auto* c = std::get_if<FileContainsText>(&kind)) {
    out["path"] = c->path.toStdString();
    out["substr"] = c->substr.toStdString();
  } else if (const auto* c = std::get_if<AllFilesMoved>(&kind)) {
    out["fromFolder"] = c->fromFolder.toStdString();
    out["toFolder"] = c->toFolder.toStdString();
    out["pattern"] = optionalTextJson(c->pattern);
  } else {
    out["prompt"] = std::get<CustomLlmCheck>(kind).prompt.toStdString();
  }
  return out;
}

SuccessCriterion SuccessCriterion::fromJson(const json& object) {
  const QString type = text(object, "type");
  if (type == QLatin1String("FileExists")) return {FileExists{text(object, "pathGlob")}};
  if (type == QLatin1String("FileCountInFolder"))
    return {FileCountInFolder{text(object, "folder"), optionalInteger(object, "min"), optionalInteger(object, "max"),
                              optionalText(object, "pattern")}};
  if (type == QLatin1String("FileContainsText"))
    return {FileContainsText{text(object, "path"), text(object, "substr")}};
  if (type == QLatin1String("AllFilesMoved"))
    return {AllFilesMoved{text(object, "fromFolder"), text(object, "toFolder"), optionalText(object, "pattern")}};
  if (type == QLatin1String("CustomLlmCheck")) return {CustomLlmCheck{text(object, "prompt")}};
  // Unlike an unknown step type, an unknown criterion is an error: it stops the goal, and so the
  // task that holds it, from loading.
  throw AgentRecordError(AgentRecordError::Kind::unsupported, QStringLiteral("Unknown SuccessCriterion type: ") + type);
}

// ---------------------------------------------------------------------------------------------
// Goal

json Goal::toJson() const {
  json criteriaJson = json::array();
  for (const auto& c : criteria) criteriaJson.push_back(c.toJson());
  json out = json::object();
  out["statement"] = statement.toStdString();
  out["criteria"] = std::move(criteriaJson);
  out["deliverables"] = textArray(deliverables);
  out["constraints"] = textArray(constraints);
  return out;
}

// All four keys are required, though the three arrays may be empty. Criteria are read in stored
// order, so their positions survive a round trip.
Goal Goal::fromJson(const json& object) {
  Goal goal;
  goal.statement = text(object, "statement");
  const json& criteria = field(object, "criteria");
  if (!criteria.is_array())
    throw AgentRecordError(AgentRecordError::Kind::type, QStringLiteral("\"criteria\" must be an array"));
  for (const auto& c : criteria) goal.criteria.append(SuccessCriterion::fromJson(c));
  goal.deliverables = texts(object, "deliverables");
  goal.constraints = texts(object, "constraints");
  return goal;
}

// ---------------------------------------------------------------------------------------------
// Task

json emptyScopeJson() {
  // Both root lists start empty and the workspace flag is off, so the denied suffixes are the only
  // entries with content. The result is an object, as AgentTask::fromJson requires of a scope.
  json out = json::object();
  out["allowedRoots"] = json::array();
  out["readOnlyRoots"] = json::array();
  out["allowTmpWorkspace"] = false;
  out["deniedPathSuffixes"] = {".env",          ".git/", ".ssh/", "credentials.json", "service_account.json",
                               "node_modules/", "*.pem"};
  return out;
}

// Sets fixed budgets and takes no skill id, message limit or supervised flag, so those keep the
// defaults of AgentTask. The arguments come by value and are moved into the task.
AgentTask AgentTask::adHoc(QString id, QString title, Goal goal, std::optional<QString> chatId, json scope,
                           QStringList toolAllowlist, QString modelRef, std::optional<QString> scheduledConfigId) {
  AgentTask task;
  task.id = std::move(id);
  task.title = std::move(title);
  task.goal = std::move(goal);
  task.source = TaskSource::adHoc;
  task.chatId = std::move(chatId);
  task.scope = std::move(scope);
  task.toolAllowlist = std::move(toolAllowlist);
  task.modelRef = std::move(modelRef);
  task.status = TaskStatus::queued;
  task.stepBudget = 40;
  task.noProgressBudget = 5;
  task.timeBudgetSeconds = 600;
  task.createdAt = AgentTime::now();
  task.scheduledConfigId = std::move(scheduledConfigId);
  return task;
}

// Here the caller picks the step and time budgets, the message limit and supervision. There is no
// chat parameter, so chatId keeps its default.
AgentTask AgentTask::skill(QString id, QString title, Goal goal, QString skillId, json scope, QStringList toolAllowlist,
                           QString modelRef, int stepBudget, qint64 timeBudgetSeconds, std::optional<int> maxMessages,
                           bool supervised, std::optional<QString> scheduledConfigId) {
  AgentTask task;
  task.id = std::move(id);
  task.title = std::move(title);
  task.goal = std::move(goal);
  task.source = TaskSource::skill;
  task.skillId = std::move(skillId);
  task.scope = std::move(scope);
  task.toolAllowlist = std::move(toolAllowlist);
  task.modelRef = std::move(modelRef);
  task.status = TaskStatus::queued;
  task.stepBudget = stepBudget;
  task.noProgressBudget = 5;
  task.timeBudgetSeconds = timeBudgetSeconds;
  task.maxMessages = maxMessages;
  task.supervised = supervised;
  task.createdAt = AgentTime::now();
  task.scheduledConfigId = std::move(scheduledConfigId);
  return task;
}

// Works on a copy and leaves this task as it was. An unset change means "keep", so a time, outcome
// or preview can be replaced but not cleared here. Fields without a line below, such as the goal
// or scope, carry over.
AgentTask AgentTask::copyWith(const AgentTaskChanges& c) const {
  AgentTask t = *this;
  if (c.status) t.status = *c.status;
  if (c.startedAt) t.startedAt = c.startedAt;
  if (c.finishedAt) t.finishedAt = c.finishedAt;
  // Tests that a change was given, not its value, so passing false does unarchive the task.
  if (c.archived) t.archived = *c.archived;
  if (c.timeBudgetSeconds) t.timeBudgetSeconds = *c.timeBudgetSeconds;
  if (c.maxMessages) t.maxMessages = c.maxMessages;
  if (c.outcome) t.outcome = c.outcome;
  if (c.resultPreview) t.resultPreview = c.resultPreview;
  return t;
}

json AgentTask::toJson() const {
  auto optionalTime = [](const std::optional<AgentTime>& t) {
    return t ? json(t->text().toStdString()) : json(nullptr);
  };
  json out = json::object();
  out["id"] = id.toStdString();
  out["title"] = title.toStdString();
  out["goal"] = goal.toJson();
  out["source"] = taskSourceName(source).toStdString();
  out["skillId"] = optionalTextJson(skillId);
  out["chatId"] = optionalTextJson(chatId);
  out["scope"] = scope;
  out["toolAllowlist"] = textArray(toolAllowlist);
  out["modelRef"] = modelRef.toStdString();
  out["status"] = taskStatusName(status).toStdString();
  out["stepBudget"] = stepBudget;
  out["noProgressBudget"] = noProgressBudget;
  out["timeBudgetSeconds"] = timeBudgetSeconds;
  out["supervised"] = supervised;
  out["createdAt"] = createdAt.text().toStdString();
  out["startedAt"] = optionalTime(startedAt);
  out["finishedAt"] = optionalTime(finishedAt);
  out["archived"] = archived;
  out["scheduledConfigId"] = optionalTextJson(scheduledConfigId);
  // These three keys are left out when unset, where the optional fields above are written as null.
  // fromJson reads both forms as unset.
  if (maxMessages) out["maxMessages"] = *maxMessages;
  if (outcome) out["outcome"] = goalOutcomeName(*outcome).toStdString();
  if (resultPreview) out["resultPreview"] = resultPreview->toStdString();
  return out;
}

AgentTask AgentTask::fromJson(const json& object) {
  auto optionalTime = [&](const char* key) -> std::optional<AgentTime> {
    const auto it = object.find(key);
    // A missing key and null both mean unset; a value that is present has to parse, or time()
    // throws.
    if (it == object.end() || it->is_null()) return std::nullopt;
    return time(object, key);
  };
  AgentTask t;
  t.id = text(object, "id");
  t.title = text(object, "title");
  t.goal = Goal::fromJson(field(object, "goal"));
  const QString source = text(object, "source");
  const auto sourceValue = taskSourceNamed(source);
  if (!sourceValue)
    throw AgentRecordError(AgentRecordError::Kind::argument, QStringLiteral("Unknown task source: ") + source);
  t.source = *sourceValue;
  t.skillId = optionalText(object, "skillId");
  t.chatId = optionalText(object, "chatId");
  // Only the outer shape is checked; the entries inside are carried along unread.
  t.scope = field(object, "scope");
  if (!t.scope.is_object())
    throw AgentRecordError(AgentRecordError::Kind::type, QStringLiteral("\"scope\" must be an object"));
  t.toolAllowlist = texts(object, "toolAllowlist");
  t.modelRef = text(object, "modelRef");
  const QString status = text(object, "status");
  const auto statusValue = taskStatusNamed(status);
  if (!statusValue)
    throw AgentRecordError(AgentRecordError::Kind::argument, QStringLiteral("Unknown task status: ") + status);
  t.status = *statusValue;
  t.stepBudget = int(integer(object, "stepBudget"));
  t.noProgressBudget = int(integer(object, "noProgressBudget"));
  t.timeBudgetSeconds = integer(object, "timeBudgetSeconds");
  t.supervised = boolean(object, "supervised");
  t.createdAt = time(object, "createdAt");
  t.startedAt = optionalTime("startedAt");
  t.finishedAt = optionalTime("finishedAt");
  const auto archived = object.find("archived");
  // The order of the tests matters: boolean() throws on a missing key or null, so both are settled
  // as false first. Another non-boolean value still throws.
  t.archived = archived != object.end() && !archived->is_null() && boolean(object, "archived");
  t.scheduledConfigId = optionalText(object, "scheduledConfigId");
  if (const auto m = optionalInteger(object, "maxMessages")) t.maxMessages = int(*m);
  const auto outcome = object.find("outcome");
  // More lenient than source and status: a non-string value or an unknown name leaves the outcome
  // unset and the task still loads.
  if (outcome != object.end() && outcome->is_string())
    t.outcome = goalOutcomeNamed(QString::fromStdString(outcome->get<std::string>()));
  t.resultPreview = optionalText(object, "resultPreview");
  return t;
}

}  // namespace corvelle::app
