#include "startup/agent_tools_wiring.h"

#include "agents/agent_app_signatures.h"
#include "agents/tools/agent_tool_registry.h"
#include "agents/tools/doc_tools.h"
#include "agents/tools/orvik_workspace.h"
#include "knowledge/kb_tools.h"
#include "memory/memory_tools.h"
#include "mini_apps/mini_app_tools.h"
#include "notes/tools/note_tools.h"
#include "schedules/schedule_tools.h"
#include "skills/skill_tools.h"
#include "wiki/wiki_tools.h"

#include <nlohmann/json.hpp>

namespace corvelle::app {

namespace {

QCoro::Task<QString> unknownFamilyTool(QString name) {
  throw AgentToolError(QStringLiteral("Unsupported operation: Tool ") + name +
                       QStringLiteral(" not dispatched in registry."));
  co_return QString();
}

// The document's text and format for wiki_ingest, read from what the registry judged.
QCoro::Task<ExtractedText> wikiExtract(QString path, std::optional<ScopeDecision> judged) {
  ToolArgs args = ToolArgs::object();
  args["path"] = path.toStdString();
  auto extracting = DocTools::extractText(std::move(args), std::move(judged));
  const QString answer = co_await std::move(extracting);
  const auto parsed = nlohmann::ordered_json::parse(answer.toStdString(), nullptr, false);
  ExtractedText out;
  if (parsed.is_object()) {
    if (const auto text = parsed.find("text"); text != parsed.end() && text->is_string())
      out.text = QString::fromStdString(text->get<std::string>());
    if (const auto format = parsed.find("format"); format != parsed.end() && format->is_string())
      out.format = QString::fromStdString(format->get<std::string>());
  }
  co_return out;
}

QCoro::Task<QString> runWikiTool(QString name, ToolArgs args, std::optional<ScopeDecision> judged) {
  const AgentToolHandler handler =
      WikiTools::handler(name, [judged](const QString& path) { return wikiExtract(path, judged); });
  if (!handler) {
    auto failing = unknownFamilyTool(name);
    co_return co_await std::move(failing);
  }
  auto running = handler(args);
  co_return co_await std::move(running);
}

QCoro::Task<QString> runPlainTool(ToolFunction handler, QString name, ToolArgs args) {
  if (!handler) {
    auto failing = unknownFamilyTool(name);
    co_return co_await std::move(failing);
  }
  auto running = handler(std::move(args));
  co_return co_await std::move(running);
}

QCoro::Task<QString> runSkillTool(QString name, ToolArgs args) { co_return SkillTools::shared().dispatch(name, args); }
QCoro::Task<QString> runScheduleTool(QString name, ToolArgs args) { co_return ScheduleTools::dispatch(name, args); }
QCoro::Task<QString> runReminderTool(ToolArgs args) { co_return SchedulingTools::scheduleReminder(args); }
QCoro::Task<QString> runNotifyTool(QString name, ToolArgs args) { co_return NotifyTools::dispatch(name, args); }

QCoro::Task<QString> runMiniAppTool(QString name, ToolArgs args) { co_return MiniAppTools::dispatch(name, args); }

QCoro::Task<bool> wikiPageExists(QString wiki, QString title) { co_return WikiTools::pageExists(wiki, title); }

}  // namespace

void wireAgentTools() {
  OrvikWorkspace::addCreatedListener([](const QString& folder) { WikiTools::configureWithDirectory(folder); });
  OrvikWorkspace::addCreatedListener([](const QString& folder) { MiniAppTools::configure(folder); });
  AgentAppSignatures::setProvider(&MiniAppTools::signatures);
  AgentToolRegistry::setWikiPageExists(&wikiPageExists);
  AgentToolRegistry::installFamily(
      QStringLiteral("wiki"), WikiTools::toolNames(),
      AgentToolRegistry::JudgedFamilyDispatch([](QString name, ToolArgs args, std::optional<ScopeDecision> judged) {
        return runWikiTool(std::move(name), std::move(args), std::move(judged));
      }));
  AgentToolRegistry::installFamily(QStringLiteral("knowledge"), RagTools::toolNames(),
                                   AgentToolRegistry::FamilyDispatch([](QString name, ToolArgs args) {
                                     return runPlainTool(RagTools::handler(name), name, std::move(args));
                                   }));
  AgentToolRegistry::installFamily(QStringLiteral("memory"), MemoryTools::toolNames(),
                                   AgentToolRegistry::FamilyDispatch([](QString name, ToolArgs args) {
                                     return runPlainTool(MemoryTools::handler(name), name, std::move(args));
                                   }));
  AgentToolRegistry::installFamily(QStringLiteral("notes"), NoteTools::toolNames(),
                                   AgentToolRegistry::FamilyDispatch([](QString name, ToolArgs args) {
                                     return runPlainTool(NoteTools::handler(name), name, std::move(args));
                                   }));
  AgentToolRegistry::installFamily(QStringLiteral("skills"), SkillTools::toolNames(),
                                   AgentToolRegistry::FamilyDispatch([](QString name, ToolArgs args) {
                                     return runSkillTool(std::move(name), std::move(args));
                                   }));
  AgentToolRegistry::installFamily(QStringLiteral("schedules"), ScheduleTools::toolNames(),
                                   AgentToolRegistry::FamilyDispatch([](QString name, ToolArgs args) {
                                     return runScheduleTool(std::move(name), std::move(args));
                                   }));
  AgentToolRegistry::installFamily(
      QStringLiteral("reminders"), SchedulingTools::toolNames(),
      AgentToolRegistry::FamilyDispatch([](QString, ToolArgs args) { return runReminderTool(std::move(args)); }));
  AgentToolRegistry::installFamily(QStringLiteral("notifications"), NotifyTools::toolNames(),
                                   AgentToolRegistry::FamilyDispatch([](QString name, ToolArgs args) {
                                     return runNotifyTool(std::move(name), std::move(args));
                                   }));
  AgentToolRegistry::installFamily(QString::fromLatin1(AgentToolRegistry::kMiniAppFamily), MiniAppTools::toolNames(),
                                   AgentToolRegistry::FamilyDispatch([](QString name, ToolArgs args) {
                                     return runMiniAppTool(std::move(name), std::move(args));
                                   }));
}

}  // namespace corvelle::app
