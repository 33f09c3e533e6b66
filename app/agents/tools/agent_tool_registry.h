#pragma once

// The one gate every tool call of an agent task (and of the persona's tool turn) passes: the
// task's allowlist, the person's switches, required arguments, the folder scope and a few
// special guards decide whether the call may run; outward and destructive calls wait for the
// person's approval; the call then runs through the tool of that name. Every outcome is a
// list of steps (an action, perhaps an approval, one observation); refusals and tool failures
// are observations the model reads, never exceptions. One registry per run. UI thread only.

#include "agents/agent_driver.h"
#include "agents/agent_step.h"
#include "agents/agent_task.h"
#include "agents/tools/agent_tool_handler.h"
#include "agents/tools/fs_scope.h"

#include <QCoroTask>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace corvelle::app {

class AgentRuntime;

// The list without the tools that can carry data away, order kept: an unattended task must
// not be able to send what it reads.
QStringList withoutExfiltrationTools(const QStringList& tools);

class AgentToolRegistry : public AgentToolGate {
 public:
  // Tools that reach outside the device or open another app: they always ask unless allowed.
  static const QStringList& outwardTools();
  // Tools that can carry the person's data away (mail, messages, posts, shares, contacts).
  static const QStringList& exfiltrationTools();

  // `contextWindow` (tokens), when known, caps each observation by ToolBudget.
  AgentToolRegistry(AgentApprovalRequest requestApproval, AgentTask task,
                    std::optional<int> contextWindow = std::nullopt);

  QCoro::Task<QList<AgentStep>> execute(ToolCall call, int firstIndex) override;

  const AgentTask& task() const { return _task; }
  // The person's own words when a chat turn backs this registry: its task is made up for the
  // turn and never asks for anything, so the guards that judge what was asked read these instead.
  void setRequest(QString request) { _request = std::move(request); }
  const QSet<QString>& approvedTools() const { return _approvedTools; }

  // A tool name of one of the person's mini apps: not a known agent tool, and "<slug>_<action>"
  // with a valid app slug before the first underscore.
  static bool looksLikeMiniAppTool(const QString& name);

  // The tool families that live above this area (wiki, notes, knowledge bases, memory, skills,
  // schedules, notifications, reminders, mini apps) plug in here at start-up: the family's tool
  // names and the function that runs one of them (name, arguments → the tool's text; it fails
  // by throwing). A family installed again replaces the earlier one.
  using FamilyDispatch = std::function<QCoro::Task<QString>(QString toolName, ToolArgs args)>;
  static void installFamily(const QString& familyId, QStringList toolNames, FamilyDispatch dispatch);
  // A family with file tools also gets the registry's judgement of the call's path (none when
  // the tool has no path to judge), so it reads what was judged and never reopens it by name.
  using JudgedFamilyDispatch =
      std::function<QCoro::Task<QString>(QString toolName, ToolArgs args, std::optional<ScopeDecision> judged)>;
  static void installFamily(const QString& familyId, QStringList toolNames, JudgedFamilyDispatch dispatch);
  // The family that runs "app_create", "app_list" and every mini-app action tool.
  static constexpr const char* kMiniAppFamily = "apps";
  // Whether a wiki page exists, for the guard that keeps a question from overwriting a page.
  static void setWikiPageExists(std::function<QCoro::Task<bool>(QString wiki, QString title)> pageExists);
  static void resetFamiliesForTesting();

  // The tools a run can dispatch now: the registry's own plus those of the installed families,
  // sorted. A family not installed yet (mini apps, skills, schedules…) adds none of its names.
  static QStringList installedToolNames();

  // Start-up: every run of the runtime gets a registry over its task, and downloads pass the
  // web tools' URL guard on every hop.
  static void install(AgentRuntime& runtime);

 private:
  QCoro::Task<std::optional<QString>> refusalFor(const ToolCall& call, bool miniApp,
                                                 std::optional<ScopeDecision>* decision);
  QCoro::Task<QString> dispatch(const QString& name, ToolArgs args, const std::optional<ScopeDecision>& decision);
  QList<AgentStep> refuse(const ToolCall& call, int index, const QString& message) const;
  bool needsApproval(const QString& name, RiskTier risk) const;
  // A skill run without supervision, or a scheduled run: nobody is there to answer a question.
  bool runsUnattended() const;
  static bool isOverwriteForm(const QString& name, RiskTier risk);
  QString approvalReason(const QString& name, RiskTier risk) const;
  AgentStep observation(const ToolCall& call, int index, bool success, const QString& text) const;

  AgentApprovalRequest _requestApproval;
  AgentTask _task;
  std::optional<QString> _request;
  FsScope _scope;
  std::optional<int> _contextWindow;
  QSet<QString> _approvedTools;
  // Tools whose overwriting form was allowed for the task: an answer to a plain call of a tool
  // whose risk depends on its arguments is no answer to the call that replaces a file.
  QSet<QString> _approvedOverwrites;
};

}  // namespace corvelle::app
