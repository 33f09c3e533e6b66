#pragma once

// The records of one agent task: what was asked (the goal and its success criteria), how the
// task runs (model, folder scope, tools, budgets) and where it stands. Immutable values with
// JSON forms whose key order is part of the stored format.

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <variant>

namespace corvelle::app {

// A record that cannot be decoded. `type`: a key is missing or holds another JSON type;
// `argument`: a name outside its enumeration; `unsupported`: a kind this version does not know.
class AgentRecordError : public std::runtime_error {
 public:
  enum class Kind { type, argument, unsupported };
  AgentRecordError(Kind kind, const QString& message)
      : std::runtime_error(message.toStdString()), _kind(kind), _message(message) {}
  Kind kind() const { return _kind; }
  const QString& message() const { return _message; }

 private:
  Kind _kind;
  QString _message;
};

// A local time with microseconds, as agent records store it: "2026-03-01T09:15:00.250" or,
// when the microseconds are not zero, "2026-03-01T09:15:00.250731". QDateTime holds only
// milliseconds, so the three digits beyond them travel alongside.
struct AgentTime {
  QDateTime local;
  int micros = 0;  // 0..999, beyond the milliseconds of `local`

  static AgentTime now();
  static AgentTime from(const QDateTime& time) { return {time.toLocalTime(), 0}; }
  static std::optional<AgentTime> parse(const QString& text);
  QString text() const;
  qint64 microsSinceEpoch() const { return local.toMSecsSinceEpoch() * 1000 + micros; }
  bool operator==(const AgentTime& other) const { return microsSinceEpoch() == other.microsSinceEpoch(); }
};

enum class TaskStatus { queued, running, paused, done, error, cancelled, interrupted };
enum class TaskSource { adHoc, skill };
enum class GoalOutcome { fullyAchieved, partiallyAchieved, notAchieved };

QString taskStatusName(TaskStatus status);
QString taskSourceName(TaskSource source);
QString goalOutcomeName(GoalOutcome outcome);
std::optional<TaskStatus> taskStatusNamed(const QString& name);
std::optional<TaskSource> taskSourceNamed(const QString& name);
std::optional<GoalOutcome> goalOutcomeNamed(const QString& name);

struct FileExists {
  QString pathGlob;
  bool operator==(const FileExists&) const = default;
};
struct FileCountInFolder {
  QString folder;
  std::optional<qint64> min;
  std::optional<qint64> max;
  std::optional<QString> pattern;
  bool operator==(const FileCountInFolder&) const = default;
};
struct FileContainsText {
  QString path;
  QString substr;
  bool operator==(const FileContainsText&) const = default;
};
struct AllFilesMoved {
  QString fromFolder;
  QString toFolder;
  std::optional<QString> pattern;
  bool operator==(const AllFilesMoved&) const = default;
};
struct CustomLlmCheck {
  QString prompt;
  bool operator==(const CustomLlmCheck&) const = default;
};

// One of the five kinds of success criterion.
struct SuccessCriterion {
  std::variant<FileExists, FileCountInFolder, FileContainsText, AllFilesMoved, CustomLlmCheck> kind;

  // The kind's class name, the JSON "type".
  QString typeName() const;
  QString description() const;
  nlohmann::ordered_json toJson() const;
  static SuccessCriterion fromJson(const nlohmann::ordered_json& json);
  bool operator==(const SuccessCriterion&) const = default;
};

struct Goal {
  QString statement;
  QList<SuccessCriterion> criteria;
  QStringList deliverables;
  QStringList constraints;

  nlohmann::ordered_json toJson() const;
  static Goal fromJson(const nlohmann::ordered_json& json);
  bool operator==(const Goal&) const = default;
};

// The folder scope granted to a task travels as its own JSON object (allowedRoots,
// readOnlyRoots, allowTmpWorkspace, deniedPathSuffixes); the scope rules read it from there.
nlohmann::ordered_json emptyScopeJson();

// What `copyWith` may change; a field left empty keeps the task's own value.
struct AgentTaskChanges {
  std::optional<TaskStatus> status;
  std::optional<AgentTime> startedAt;
  std::optional<AgentTime> finishedAt;
  std::optional<bool> archived;
  std::optional<qint64> timeBudgetSeconds;
  std::optional<int> maxMessages;
  std::optional<GoalOutcome> outcome;
  std::optional<QString> resultPreview;
};

struct AgentTask {
  QString id;
  QString title;
  Goal goal;
  TaskSource source = TaskSource::adHoc;
  std::optional<QString> skillId;
  std::optional<QString> chatId;
  nlohmann::ordered_json scope = emptyScopeJson();
  QStringList toolAllowlist;
  QString modelRef;
  TaskStatus status = TaskStatus::queued;
  int stepBudget = 0;
  int noProgressBudget = 0;
  qint64 timeBudgetSeconds = 0;
  bool supervised = false;
  AgentTime createdAt;
  std::optional<AgentTime> startedAt;
  std::optional<AgentTime> finishedAt;
  bool archived = false;
  std::optional<QString> scheduledConfigId;
  std::optional<int> maxMessages;
  std::optional<GoalOutcome> outcome;
  std::optional<QString> resultPreview;

  static AgentTask adHoc(QString id, QString title, Goal goal, std::optional<QString> chatId,
                         nlohmann::ordered_json scope, QStringList toolAllowlist, QString modelRef,
                         std::optional<QString> scheduledConfigId = std::nullopt);
  static AgentTask skill(QString id, QString title, Goal goal, QString skillId, nlohmann::ordered_json scope,
                         QStringList toolAllowlist, QString modelRef, int stepBudget, qint64 timeBudgetSeconds,
                         std::optional<int> maxMessages, bool supervised,
                         std::optional<QString> scheduledConfigId = std::nullopt);

  AgentTask copyWith(const AgentTaskChanges& changes) const;
  nlohmann::ordered_json toJson() const;
  // Throws AgentRecordError.
  static AgentTask fromJson(const nlohmann::ordered_json& json);
  bool operator==(const AgentTask&) const = default;
};

// Helpers shared by the record decoders: each throws AgentRecordError(type) naming the key.
namespace agent_json {
const nlohmann::ordered_json& field(const nlohmann::ordered_json& json, const char* key);
QString text(const nlohmann::ordered_json& json, const char* key);
std::optional<QString> optionalText(const nlohmann::ordered_json& json, const char* key);
qint64 integer(const nlohmann::ordered_json& json, const char* key);
bool boolean(const nlohmann::ordered_json& json, const char* key);
QStringList texts(const nlohmann::ordered_json& json, const char* key);
AgentTime time(const nlohmann::ordered_json& json, const char* key);
nlohmann::ordered_json textArray(const QStringList& list);
inline std::string utf8(const QString& text) { return text.toStdString(); }
}  // namespace agent_json

}  // namespace corvelle::app
