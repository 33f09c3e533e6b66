#pragma once

// What the task detail screen derives from the steps it has received: the sources a finished
// task read, the phase of the tool that runs, the three reply drafts of the inbox skill, and
// the running figures (tools used, turns, the active tool, the last result) kept step by step
// so that a long run costs the same per step at its end as at its start.

#include "agents/agent_step.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

namespace corvelle::app {

struct AgentSource {
  QString label;
  std::optional<QString> url;
  bool operator==(const AgentSource&) const = default;
};

// The pages, knowledge bases and voice notes the steps read, in order of first use.
QList<AgentSource> agentSourcesFromSteps(const QList<AgentStep>& steps);

// The line shown while `toolName` runs ("Searching the web"…), in the person's language.
QString activityPhaseForTool(const QString& toolName);

// The part of a model reference after its last "/".
QString shortModelRef(const QString& modelRef);

// The inbox-reply skill answers with three drafts labelled Terse, Friendly and Formal.
inline constexpr const char* kInboxReplySkillId = "inbox-reply-draft";
bool looksLikeThreeDrafts(const QString& text);
// The drafts by label, in the order Terse, Friendly, Formal; empty where none was found.
std::array<QString, 3> splitOnLabels(const QString& text);

// The figures of the received steps, updated one step at a time.
class StepDigest {
 public:
  void add(const AgentStep& step);
  void clear() { *this = StepDigest(); }

  int turnCount() const { return _turns; }
  const QStringList& toolsUsed() const { return _tools; }
  const QList<CriterionStatus>& latestStatuses() const { return _statuses; }
  // Moves with every goal-progress step, so a view redraws the criteria only then.
  int statusesRevision() const { return _statusesRevision; }
  const std::optional<CompleteStep>& lastComplete() const { return _complete; }
  // The tool of the last action that has no observation after it, while the task runs.
  std::optional<QString> activeToolName(TaskStatus status) const;

 private:
  int _turns = 0;
  QStringList _tools;
  QSet<QString> _seenTools;
  QList<CriterionStatus> _statuses;
  int _statusesRevision = 0;
  std::optional<CompleteStep> _complete;
  std::optional<QString> _openAction;
};

}  // namespace corvelle::app
