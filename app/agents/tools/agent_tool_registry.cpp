/*
 * Runs one tool call of an agent task and returns the steps it leaves behind. execute first has
 * refusalFor judge the call, then works out its risk, asks for approval where needsApproval says
 * so, and hands it to dispatch, whose output or error becomes the closing observation. The scope
 * decision made in the first stage travels on to the approval and to the dispatch, so the order
 * matters. Approvals given during a task are remembered in the object, while installed tool
 * families and the wiki hook are process-wide.
 */
#include "agents/tools/agent_tool_registry.h"

#include "agents/agent_runtime.h"
#include "agents/agent_session.h"
#include "agents/model/agent_prompt_builder.h"
#include "agents/model/agent_system_prompt.h"
#include "agents/tools/device_tools.h"
#include "agents/tools/doc_tools.h"
#include "agents/tools/fs_search_tools.h"
#include "agents/tools/fs_tools.h"
#include "agents/tools/orvik_workspace.h"
#include "agents/tools/tool_budget.h"
#include "agents/tools/url_guard.h"
#include "agents/tools/web_tools.h"
#include "agents/untrusted_content.h"
#include "tools/builtin/calculator_tool.h"
#include "tools/builtin/datetime_tool.h"
#include "tools/builtin/mem0.h"
#include "tools/builtin/search_tool.h"
#include "tools/builtin/weather_tool.h"
#include "tools/tool_http.h"
#include "tools/tool_prefs.h"
#include "tools/tool_schemas.h"

#include <QHash>
#include <QRegularExpression>

#include <map>

namespace corvelle::app {

namespace {

const QString kRegistryLoadToolDetails = QStringLiteral("load_tool_details");

// Which folder operation a file tool performs on its path argument.
const QHash<QString, FsOperation>& registryFileOperations() {
  // Presence in this map is what makes a tool a file tool: refusalFor checks the types of its path
  // arguments and resolves them with the operation named here. A new tool that takes a local path
  // needs an entry, or refusalFor ends before the scope check.
  static const QHash<QString, FsOperation> map{{QStringLiteral("list_dir"), FsOperation::list},
                                               {QStringLiteral("read_file"), FsOperation::read},
                                               {QStringLiteral("stat_file"), FsOperation::stat},
                                               {QStringLiteral("extract_text"), FsOperation::extract},
                                               {QStringLiteral("summarize_file"), FsOperation::read},
                                               {QStringLiteral("create_file"), FsOperation::create},
                                               {QStringLiteral("write_file"), FsOperation::modify},
                                               {QStringLiteral("mkdir"), FsOperation::mkdir},
                                               {QStringLiteral("rename"), FsOperation::rename},
                                               {QStringLiteral("move"), FsOperation::move},
                                               {QStringLiteral("delete"), FsOperation::remove},
                                               {QStringLiteral("find_files"), FsOperation::list},
                                               {QStringLiteral("grep"), FsOperation::read},
                                               {QStringLiteral("wiki_ingest"), FsOperation::extract},
                                               {QStringLiteral("download_file"), FsOperation::create},
                                               {QStringLiteral("edit_file"), FsOperation::modify},
                                               {QStringLiteral("apply_patch"), FsOperation::modify}};
  return map;
}

using RegistryBuiltinFactory = std::shared_ptr<Tool> (*)();
const std::map<QString, RegistryBuiltinFactory>& registryBuiltinTools() {
  static const std::map<QString, RegistryBuiltinFactory> map{
      {QStringLiteral("calculator"), &createCalculatorTool},
      {QStringLiteral("advanced_calculator"), &createAdvancedCalculatorTool},
      {QStringLiteral("get_current_datetime"), &createDateTimeTool},
      {QStringLiteral("get_weather"), &createWeatherTool},
      {QStringLiteral("get_weather_forecast"), &createWeatherForecastTool},
      {QStringLiteral("get_air_quality"), &createAirQualityTool},
      {QStringLiteral("mem0_add_memory"), &createMem0AddMemoryTool},
      {QStringLiteral("mem0_search_memory"), &createMem0SearchMemoryTool},
      {QStringLiteral("mem0_list_memories"), &createMem0ListMemoriesTool},
      {QStringLiteral("mem0_delete_memory"), &createMem0DeleteMemoryTool},
      {QStringLiteral("web_search"), &createWebSearchTool},
      {QStringLiteral("wikipedia_search"), &createWikipediaSearchTool}};
  return map;
}

struct RegistryFamily {
  QStringList names;
  AgentToolRegistry::JudgedFamilyDispatch dispatch;
};
// A function-local static is built at first use, so a family can be installed during static
// start-up. The map is walked in id order, which decides the winner when two families list the
// same name.
std::map<QString, RegistryFamily>& registryFamilies() {
  static std::map<QString, RegistryFamily> installed;
  return installed;
}
std::function<QCoro::Task<bool>(QString, QString)>& registryWikiPageExists() {
  static std::function<QCoro::Task<bool>(QString, QString)> hook;
  return hook;
}

// Every name the registry runs itself, so none of them is ever taken for a mini-app action.
const QSet<QString>& registryOwnToolNames() {
  // Built once, at first use; families installed later do not add to it. looksLikeMiniAppTool
  // takes an unlisted name of the right shape, such as "chess_move", for a mini-app action, so a
  // new native tool with an underscore in its name has to appear in one of these sources.
  static const QSet<QString> names = [] {
    QSet<QString> all;
    for (const QString& name : AgentPromptBuilder::knownToolNames()) all.insert(name);
    for (auto it = registryFileOperations().begin(); it != registryFileOperations().end(); ++it) all.insert(it.key());
    for (const auto& [name, factory] : registryBuiltinTools()) all.insert(name);
    for (const char* name : {"schedule_check",  "schedule_list",      "schedule_cancel",    "notify_user",
                             "skill_create",    "skill_list",         "app_create",         "app_list",
                             "wiki_list",       "wiki_pages",         "wiki_read",          "wiki_write",
                             "wiki_graph",      "currency_convert",   "convert_units",      "http_get",
                             "http_post",       "read_url",           "clipboard_read",     "clipboard_write",
                             "open_url",        "share_text",         "send_sms",           "take_photo",
                             "flashlight_on",   "flashlight_off",     "send_email",         "send_sms_intent",
                             "create_contact",  "show_on_map",        "open_wifi_settings", "create_calendar_event",
                             "set_ringer_mode", "get_battery_status", "get_device_info",    "kb_list",
                             "kb_search",       "kb_get_chunk",       "kb_add_chunk",       "notes_list",
                             "notes_search",    "note_get",           "memory_list",        "memory_search",
                             "memory_remember", "schedule_reminder",  "load_tool_details"})
      all.insert(QString::fromLatin1(name));
    return all;
  }();
  return names;
}

QString registryQuote(const QString& text) { return QLatin1Char('"') + text + QLatin1Char('"'); }

// Gives no value for arguments that are not an object, an absent name or a value of another type,
// so callers need no type checks. An empty string is still returned as a value.
std::optional<QString> registryTextArg(const ToolArgs& args, const char* name) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

// A blank string counts as missing, but a number or false counts as supplied: {"path": "  "} lacks
// its path, {"limit": 0} has its limit.
bool registryIsMissing(const ToolArgs& args, const QString& name) {
  if (!args.is_object()) return true;
  const auto it = args.find(name.toStdString());
  if (it == args.end()) return true;
  return it->is_string() && QString::fromStdString(it->get<std::string>()).trimmed().isEmpty();
}

// The text a failed tool shows the model.
QString registryFailureText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const AgentToolError& e) {
    return e.message();
  } catch (const UrlGuardException& e) {
    return e.displayText();
  } catch (const std::exception& e) {
    return toolErrorText(e);
  } catch (...) {
    return QStringLiteral("Unknown error");
  }
}

// A tool that answers {"success": false, …} failed, whatever it returned normally.
void registryThrowInBandFailure(const QString& output) {
  if (!output.trimmed().startsWith(QLatin1Char('{'))) return;
  // Parsing is told not to throw, so text that merely starts with a brace gives a discarded value
  // and passes as ordinary output. A boolean false is required: {"success": false, "error": "No
  // key"} throws "No key", {"success": "false"} passes, and without an error text the whole output
  // becomes the message.
  const auto parsed = nlohmann::ordered_json::parse(output.toStdString(), nullptr, false);
  if (!parsed.is_object()) return;
  const auto success = parsed.find("success");
  if (success == parsed.end() || !success->is_boolean() || success->get<bool>()) return;
  const auto error = parsed.find("error");
  if (error != parsed.end() && error->is_string() && !error->get<std::string>().empty())
    throw AgentToolError(QString::fromStdString(error->get<std::string>()));
  throw AgentToolError(output);
}

// Tools whose answer is an outside server's body as it came.
bool registryReturnsOutsideBody(const QString& name) {
  return name == u"read_url" || name == u"http_get" || name == u"http_post";
}

// A scope that cannot be parsed becomes the empty scope instead of letting the constructor throw.
FsScope registryScopeOf(const AgentTask& task) {
  try {
    return FsScope::fromJson(task.scope);
  } catch (const std::exception&) {
    return FsScope::empty();
  }
}

}  // namespace

// Membership has two effects: needsApproval asks about the tool whatever its risk tier until it
// has been approved, and a call that still needs asking is turned away in an unattended run.
const QStringList& AgentToolRegistry::outwardTools() {
  static const QStringList names{QStringLiteral("send_email"),
                                 QStringLiteral("send_sms_intent"),
                                 QStringLiteral("create_contact"),
                                 QStringLiteral("show_on_map"),
                                 QStringLiteral("create_calendar_event"),
                                 QStringLiteral("set_ringer_mode"),
                                 QStringLiteral("web_search"),
                                 QStringLiteral("http_post"),
                                 QStringLiteral("download_file"),
                                 QStringLiteral("open_url"),
                                 QStringLiteral("mem0_add_memory"),
                                 QStringLiteral("mem0_delete_memory"),
                                 QStringLiteral("schedule_reminder")};
  return names;
}

const QStringList& AgentToolRegistry::exfiltrationTools() {
  static const QStringList names{QStringLiteral("send_email"),      QStringLiteral("send_sms"),
                                 QStringLiteral("send_sms_intent"), QStringLiteral("http_post"),
                                 QStringLiteral("share_text"),      QStringLiteral("create_contact")};
  return names;
}

QStringList withoutExfiltrationTools(const QStringList& tools) {
  QStringList kept;
  for (const QString& tool : tools)
    if (!AgentToolRegistry::exfiltrationTools().contains(tool)) kept.append(tool);
  return kept;
}

// The scope is read from the stored task, because the parameter has been moved from by then. This
// needs _task to be declared before _scope in the class, since members are initialised in
// declaration order.
AgentToolRegistry::AgentToolRegistry(AgentApprovalRequest requestApproval, AgentTask task,
                                     std::optional<int> contextWindow)
    : _requestApproval(std::move(requestApproval)),
      _task(std::move(task)),
      _scope(registryScopeOf(_task)),
      _contextWindow(contextWindow) {}

// The name needs an underscore that is neither its first nor its last character, and the part
// before the first one must be a lowercase slug of at most 32 characters. "chess_move" passes with
// the slug "chess"; "Chess_move", "_move" and "chess_" do not, and neither does "web_search",
// which is one of the registry's own names.
bool AgentToolRegistry::looksLikeMiniAppTool(const QString& name) {
  if (registryOwnToolNames().contains(name)) return false;
  const qsizetype first = name.indexOf(QLatin1Char('_'));
  if (first < 0) return false;
  bool inner = false;
  for (qsizetype i = 1; i + 1 < name.size() && !inner; ++i) inner = name[i] == QLatin1Char('_');
  if (!inner) return false;
  static const QRegularExpression slug(QStringLiteral("^[a-z][a-z0-9_-]{0,31}$"));
  return slug.match(name.left(first)).hasMatch();
}

void AgentToolRegistry::installFamily(const QString& familyId, QStringList toolNames, FamilyDispatch dispatch) {
  JudgedFamilyDispatch judged;
  // An empty function is passed on empty. Wrapping it would make a callable that looks installed
  // and throws when run.
  if (dispatch)
    judged = [dispatch = std::move(dispatch)](QString name, ToolArgs args, std::optional<ScopeDecision>) {
      return dispatch(std::move(name), std::move(args));
    };
  installFamily(familyId, std::move(toolNames), std::move(judged));
}

void AgentToolRegistry::installFamily(const QString& familyId, QStringList toolNames, JudgedFamilyDispatch dispatch) {
  registryFamilies()[familyId] = RegistryFamily{std::move(toolNames), std::move(dispatch)};
}

void AgentToolRegistry::setWikiPageExists(std::function<QCoro::Task<bool>(QString wiki, QString title)> pageExists) {
  registryWikiPageExists() = std::move(pageExists);
}

void AgentToolRegistry::resetFamiliesForTesting() {
  registryFamilies().clear();
  registryWikiPageExists() = nullptr;
}

QStringList AgentToolRegistry::installedToolNames() {
  QSet<QString> names;
  // An own name counts only when the registry itself runs it: wiki, notes and the like are
  // known names too, but only their family can run them.
  for (const QString& name : registryOwnToolNames()) {
    // Handlers are looked up here without being run, so an empty scope is enough to learn whether
    // one exists.
    const bool own = name == kRegistryLoadToolDetails || registryBuiltinTools().count(name) > 0 ||
                     FsTools::handler(name, FsScope::empty()) || FsSearchTools::handler(name, FsScope::empty()) ||
                     DocTools::handlerFor(name).has_value() || conversionToolHandlerFor(name).has_value() ||
                     WebTools::handlerFor(name).has_value() || DeviceTools::handlerFor(name).has_value() ||
                     DeviceActionsChannel::handlerFor(name).has_value();
    if (own) names.insert(name);
  }
  for (const auto& [id, family] : registryFamilies())
    if (family.dispatch)
      for (const QString& name : family.names) names.insert(name);
  QStringList sorted(names.begin(), names.end());
  sorted.sort();
  return sorted;
}

void AgentToolRegistry::install(AgentRuntime& runtime) {
  // The factory copies the task into a new registry for each gate, so approvals remembered by one
  // gate do not carry over to another.
  runtime.setToolGateFactory(
      [](const AgentTask& task, AgentApprovalRequest requestApproval, std::optional<int> contextWindow) {
        return std::unique_ptr<AgentToolGate>(
            std::make_unique<AgentToolRegistry>(std::move(requestApproval), task, contextWindow));
      });
}

// Leaves the same pair of steps as a call that ran without a question, an action and its
// observation at the next index. The action is marked out of scope whatever the ground for
// refusal, a missing argument included.
QList<AgentStep> AgentToolRegistry::refuse(const ToolCall& call, int index, const QString& message) const {
  return {AgentStep::make(_task.id, index, ActionStep{call, riskTierName(RiskTier::outOfScope)}),
          observation(call, index + 1, false, message)};
}

AgentStep AgentToolRegistry::observation(const ToolCall& call, int index, bool success, const QString& text) const {
  ToolResult result;
  result.toolName = call.toolName;
  result.arguments = call.arguments;
  result.success = success;
  if (success)
    result.result = text;
  else
    result.error = text;
  return AgentStep::make(_task.id, index, ObservationStep{result, success});
}

// Runs the checks in order and returns the text of the first that fails, or no value when the call
// may go on. `decision` is filled only for file tools whose path was resolved. Both `call` and
// `decision` are used across suspensions, so the caller must keep them alive until the task
// finishes, as execute does by awaiting it.
QCoro::Task<std::optional<QString>> AgentToolRegistry::refusalFor(const ToolCall& call, bool miniApp,
                                                                  std::optional<ScopeDecision>* decision) {
  const QString& n = call.toolName;
  const ToolArgs& a = call.arguments;
  // The detail lookup skips the allowlist and the switches.
  const bool details = n == kRegistryLoadToolDetails;

  // A mini app's actions are granted with "app_list" (or one by its own name).
  const bool allowed = miniApp
                           ? _task.toolAllowlist.contains(QStringLiteral("app_list")) || _task.toolAllowlist.contains(n)
                           : _task.toolAllowlist.contains(n);
  if (!details && !allowed)
    co_return QStringLiteral("Tool ") + registryQuote(n) + QStringLiteral(" not available in this task.");

  if (!details) {
    // A call made before start-up read the switches must not pass one that is off.
    auto loading = AgentToolPrefs::ensureLoaded();
    co_await std::move(loading);
    // Mini-app actions have no switch of their own here and follow the one for app_list.
    if (!AgentToolPrefs::isEnabled(miniApp ? QStringLiteral("app_list") : n))
      co_return QStringLiteral("Tool ") + registryQuote(n) + QStringLiteral(" is switched off in Settings > Tools.");
  }

  if (miniApp || n.startsWith(QLatin1String("wiki_")) || n == u"app_list" || n == u"app_create") {
    try {
      // The folder itself is not used here and a failure is swallowed, so a workspace that cannot
      // be opened does not refuse the call at this point.
      auto folder = OrvikWorkspace::directory();
      co_await std::move(folder);
    } catch (...) {
    }
  }

  QStringList missing;
  for (const QString& name : SnorrelToolSchemas::enforceableRequiredArgs(n))
    if (registryIsMissing(a, name)) missing.append(name);
  if (!missing.isEmpty())
    co_return registryQuote(n) + QStringLiteral(" needs ") + missing.join(QStringLiteral(", ")) +
        QStringLiteral(". Call it again and supply ") +
        (missing.size() == 1 ? QStringLiteral("that argument") : QStringLiteral("those arguments")) +
        QStringLiteral(".");

  const auto op = registryFileOperations().constFind(n);
  const bool fileTool = op != registryFileOperations().constEnd();
  const bool moves = n == u"rename" || n == u"move";
  if (fileTool && a.is_object()) {
    // A number or list given as a path would look absent to registryTextArg, and the scope check
    // further down would pass it by, so a wrong type is refused here. The example path is built
    // from the task's first root: "/docs" gives "/docs/file.txt", and no roots give
    // "/path/to/file.txt".
    for (const char* name : {"path", "from", "to", "toDir"}) {
      const auto it = a.find(name);
      if (it == a.end() || it->is_string()) continue;
      const QString example =
          _scope.allowedRoots().isEmpty() ? QStringLiteral("/path/to") : _scope.allowedRoots().first();
      co_return registryQuote(QString::fromLatin1(name)) + QStringLiteral(" must be a text path, for example ") +
          registryQuote(example + QStringLiteral("/file.txt")) + QStringLiteral(".");
    }
    if (const auto path = registryTextArg(a, moves ? "from" : "path");
        path && (path->startsWith(QLatin1String("http://")) || path->startsWith(QLatin1String("https://"))))
      co_return registryQuote(n) +
          QStringLiteral(" only works on local file paths. To fetch a web URL use http_get({") +
          registryQuote(QStringLiteral("url")) + QStringLiteral(": ") + registryQuote(*path) +
          QStringLiteral("}) instead.");
  }

  // Checked before approval, so the person is not asked about a call that cannot work.
  if (n.startsWith(QLatin1String("mem0_"))) {
    auto configured = Mem0Config::isConfigured();
    if (!co_await std::move(configured))
      co_return QStringLiteral(
          "Mem0 is not set up, so nothing was done. Use memory_remember to save a fact on this device, or "
          "memory_search / memory_list to look one up.");
  }

  const bool asksToAct =
      _request ? AgentPromptBuilder::asksToActText(QString(), *_request, {}) : AgentSystemPrompt::asksToAct(_task);
  // Stops a request that is a question from rewriting a page that is already there. A new page may
  // still be written, and the call also goes on when no hook is set or the hook throws, since
  // `exists` then stays false.
  if (n == u"wiki_write" && _task.source == TaskSource::adHoc && !asksToAct) {
    const auto wiki = registryTextArg(a, "wiki");
    const auto title = registryTextArg(a, "title");
    if (wiki && title && registryWikiPageExists()) {
      bool exists = false;
      try {
        auto asking = registryWikiPageExists()(*wiki, *title);
        exists = co_await std::move(asking);
      } catch (...) {
      }
      if (exists)
        co_return QStringLiteral("The request asks a question, so nothing should be written, and ") +
            registryQuote(*title) + QStringLiteral(" already exists in ") + *wiki +
            QStringLiteral(". Read it with wiki_read and answer from it.");
    }
  }

  // Tools without a folder operation end here with no decision, which execute treats as the
  // create-or-modify tier.
  if (!fileTool) co_return std::nullopt;
  if (n == u"apply_patch") {
    const auto edits = a.is_object() ? a.find("edits") : a.end();
    if (edits != a.end() && edits->is_array()) {
      // Edits are resolved one by one and the first one outside refuses the whole patch, before a
      // handler has touched a file.
      for (const auto& edit : *edits) {
        const auto path = registryTextArg(edit, "path");
        if (!path) continue;
        ScopeDecision d = _scope.resolve(*path, *op);
        if (!d.allowed) co_return QStringLiteral("Out of scope: ") + d.reason.value_or(QString());
        *decision = std::move(d);
      }
    }
    co_return std::nullopt;
  }
  // download_file names its folder in `dir`, and moves name their source in `from`. Without a text
  // value there is nothing to resolve and the decision stays empty.
  const auto path = registryTextArg(a, n == u"download_file" ? "dir" : (moves ? "from" : "path"));
  if (path) {
    ScopeDecision d = _scope.resolve(*path, *op);
    if (!d.allowed) co_return QStringLiteral("Out of scope: ") + d.reason.value_or(QString());
    *decision = std::move(d);
  }
  if (moves) {
    if (const auto to = registryTextArg(a, n == u"rename" ? "to" : "toDir")) {
      // The destination is judged as a creation and can refuse the call, but its decision is then
      // dropped: the risk tier of a move comes from its source.
      const ScopeDecision d = _scope.resolve(*to, FsOperation::create);
      if (!d.allowed) co_return QStringLiteral("Destination out of scope: ") + d.reason.value_or(QString());
    }
  }
  // A download onto a file that is there replaces it: judged as the overwrite it is.
  if (n == u"download_file" && *decision) {
    // The folder was resolved above, but whether something gets replaced depends on the file. With
    // `dir` "/docs" in scope and a target "/docs/a.pdf" that exists, the tier becomes destructive,
    // and the call asks even after plain downloads were approved.
    if (const auto target = FsSearchTools::downloadTarget(a)) {
      const ScopeDecision file = _scope.resolve(*target, FsOperation::create);
      if (file.allowed && file.exists) {
        (*decision)->tier = RiskTier::destructive;
        (*decision)->reason = QStringLiteral("overwrite");
      }
    }
  }
  // The operation map judges write_file as a modification. A file that does not exist yet gets the
  // create-or-modify tier, an existing one with `ifExists` set to "overwrite" becomes destructive,
  // and otherwise the tier the scope gave stays.
  if (n == u"write_file" && *decision) {
    ScopeDecision& d = **decision;
    if (!d.exists) {
      d.tier = RiskTier::createOrModifyInScope;
    } else if (registryTextArg(a, "ifExists") == QStringLiteral("overwrite")) {
      d.tier = RiskTier::destructive;
      d.reason = QStringLiteral("overwrite");
    }
  }
  co_return std::nullopt;
}

bool AgentToolRegistry::isOverwriteForm(const QString& name, RiskTier risk) {
  return risk == RiskTier::destructive && (name == u"download_file" || name == u"write_file");
}

// A scheduled task counts as unattended even when it is supervised; a skill counts while its
// supervised flag is off.
bool AgentToolRegistry::runsUnattended() const {
  return (_task.source == TaskSource::skill && !_task.supervised) || _task.scheduledConfigId.has_value();
}

// The order decides the answer. The overwrite form is tested first and against its own set, so
// approving download_file for a new file does not cover a later replacement. A tool approved for
// the task then passes before the outward and destructive tests, and supervision asks about
// whatever is left.
bool AgentToolRegistry::needsApproval(const QString& name, RiskTier risk) const {
  if (isOverwriteForm(name, risk)) return !_approvedOverwrites.contains(name);
  if (_approvedTools.contains(name)) return false;
  if (outwardTools().contains(name)) return true;
  if (risk == RiskTier::destructive) return true;
  return _task.supervised;
}

// Chooses the wording alone; needsApproval has already decided to ask. Named tools come before the
// general grounds, so that delete gets its own text and not the one for overwriting.
QString AgentToolRegistry::approvalReason(const QString& name, RiskTier risk) const {
  if (name == u"schedule_reminder")
    return QStringLiteral("This will schedule a background notification on your device.");
  if (name == u"http_post") return QStringLiteral("This will send data to an external server.");
  if (name == u"web_search") return QStringLiteral("This will send your search query to a web service.");
  static const QStringList systemApps{
      QStringLiteral("send_email"),  QStringLiteral("send_sms_intent"),       QStringLiteral("create_contact"),
      QStringLiteral("show_on_map"), QStringLiteral("create_calendar_event"), QStringLiteral("set_ringer_mode")};
  if (systemApps.contains(name)) return QStringLiteral("This will open a system app on your device.");
  if (name == u"download_file")
    return risk == RiskTier::destructive ? QStringLiteral("Overwrites existing data.")
                                         : QStringLiteral("This will download a file from the web into your folder.");
  if (name == u"open_url") return QStringLiteral("This will open a web address in your browser.");
  if (name == u"mem0_add_memory") return QStringLiteral("This will store a memory on your Mem0 account.");
  if (name == u"mem0_delete_memory") return QStringLiteral("This will delete a memory from your Mem0 account.");
  if (name == u"delete") return QStringLiteral("Delete always requires confirmation.");
  if (risk == RiskTier::destructive) return QStringLiteral("Overwrites existing data.");
  if (_task.supervised) return QStringLiteral("Supervised-first-run of this task.");
  return QStringLiteral("Requires confirmation.");
}

// Finds the first source that knows the name, starts it and awaits it; a name with no source
// throws, which execute turns into a failed observation. `name` and `decision` are references used
// by a coroutine, so they must outlive the returned task.
QCoro::Task<QString> AgentToolRegistry::dispatch(const QString& name, ToolArgs args,
                                                 const std::optional<ScopeDecision>& decision) {
  // Each tool's task is bound before it is awaited (no temporaries inside a co_await).
  std::optional<AgentToolHandler> handler;
  if (AgentToolHandler fs = FsTools::handler(name, _scope))
    handler = std::move(fs);
  else if (AgentToolHandler search = FsSearchTools::handler(name, _scope))
    handler = std::move(search);
  else if ((handler = DocTools::handlerFor(name, decision))) {
    // The document reader opens what was judged, from its root's descriptor.
  } else if (const auto builtin = registryBuiltinTools().find(name); builtin != registryBuiltinTools().end()) {
    // Held here so the tool outlives the coroutine started on it.
    const std::shared_ptr<Tool> tool = builtin->second();
    auto running = tool->call(args);
    co_return co_await std::move(running);
  } else if (!(handler = conversionToolHandlerFor(name)) && !(handler = WebTools::handlerFor(name)) &&
             !(handler = DeviceTools::handlerFor(name)) && !(handler = DeviceActionsChannel::handlerFor(name))) {
    if (name == kRegistryLoadToolDetails)
      co_return AgentPromptBuilder::toolDetailFor(registryTextArg(args, "tool").value_or(QString()));
    JudgedFamilyDispatch run;
    for (const auto& [id, family] : registryFamilies())
      if (family.names.contains(name)) {
        // Copied out of the map, so replacing the family while this call waits does not destroy
        // the function it was started from.
        run = family.dispatch;
        break;
      }
    // Mini-app actions need not be listed in a family's names; the shape of the name is enough to
    // send them to the mini-app family.
    if (!run && looksLikeMiniAppTool(name)) {
      const auto apps = registryFamilies().find(QString::fromLatin1(kMiniAppFamily));
      if (apps == registryFamilies().end())
        throw AgentToolError(QStringLiteral("Mini-apps are not available in this context."));
      run = apps->second.dispatch;
    }
    if (!run)
      throw AgentToolError(QStringLiteral("Unsupported operation: Tool ") + name +
                           QStringLiteral(" not dispatched in registry."));
    auto running = run(name, args, decision);
    co_return co_await std::move(running);
  }
  // `handler` stays in this frame until the tool is done, because a coroutine lambda reads its
  // captures from the function object that started it.
  auto running = (*handler)(args);
  co_return co_await std::move(running);
}

// Leaves two steps, or three when the person was asked. With firstIndex 4 the action is 4 and the
// observation 5; with a question the approval takes 5 and the observation 6. `call` is taken by
// value so that it lives in the coroutine frame while judging, approval and the tool refer to it.
QCoro::Task<QList<AgentStep>> AgentToolRegistry::execute(ToolCall call, int firstIndex) {
  // The run's token is current only as this call starts: kept here and handed to the tool.
  const std::shared_ptr<ToolCancelToken> cancel = ToolCancelToken::current();
  const QString n = call.toolName;
  const bool miniApp = looksLikeMiniAppTool(n);
  std::optional<ScopeDecision> decision;
  auto judging = refusalFor(call, miniApp, &decision);
  if (const std::optional<QString> refusal = co_await std::move(judging)) co_return refuse(call, firstIndex, *refusal);

  const RiskTier risk = decision ? decision->tier : RiskTier::createOrModifyInScope;
  QList<AgentStep> steps{AgentStep::make(_task.id, firstIndex, ActionStep{call, riskTierName(risk)})};
  int next = firstIndex + 1;
  if (needsApproval(n, risk)) {
    // The stored flag is kept per tool and was most likely given to its plain form: a call that
    // replaces a person's file asks whatever it says.
    const bool overwrite = isOverwriteForm(n, risk);
    auto flag = ToolApprovalPrefs::isAlwaysAllowed(n);
    const bool alwaysAllowed = co_await std::move(flag);
    if (overwrite || !alwaysAllowed) {
      // Nobody watches a run like this: its presenter may answer for the person, so a call that
      // reaches outside is never put to it.
      if (outwardTools().contains(n) && runsUnattended()) {
        steps.append(observation(call, next, false,
                                 n + QStringLiteral(" needs the person's approval, and nobody is asked during an "
                                                    "unattended run, so it was not run. Carry on without it and say "
                                                    "in your answer what is left for the person to do.")));
        co_return steps;
      }
      const QString reason = approvalReason(n, risk);
      steps.append(AgentStep::make(_task.id, next++, ApprovalStep{call, reason}));
      auto asking = _requestApproval(call, reason);
      const ApprovalOutcome outcome = co_await std::move(asking);
      if (outcome == ApprovalOutcome::deny) {
        steps.append(observation(call, next, false, QStringLiteral("Denied by user.")));
        co_return steps;
      }
      // Consent for the task goes into the set for the form that was asked about; another answer
      // that is not a denial covers this one call.
      if (outcome == ApprovalOutcome::allowAllInTask || outcome == ApprovalOutcome::allowAlways)
        (overwrite ? _approvedOverwrites : _approvedTools).insert(n);
      // The stored flag is per tool name. Given to a replacing download, it lets plain downloads
      // run in later tasks without a question, while replacements there ask again.
      if (outcome == ApprovalOutcome::allowAlways) {
        auto storing = ToolApprovalPrefs::setAlwaysAllow(n, true);
        co_await std::move(storing);
      }
    }
  }

  // A task cancelled while its question was open runs nothing.
  if (cancel && cancel->isCancelled()) {
    steps.append(observation(call, next, false, QStringLiteral("Cancelled")));
    co_return steps;
  }
  bool success = true;
  QString text;
  try {
    // Declared outside the inner block so that the task outlives it. A QCoro task starts running
    // when it is called and returns at its first suspension, so the tool can pick up the token
    // inside the block, while the wait happens after the token has stopped being current. An
    // exception in dispatch surfaces at the await, within this try.
    std::optional<QCoro::Task<QString>> running;
    {
      // Current only while the tool starts, so nothing else that runs meanwhile takes it.
      ToolCancelToken::Scope current(cancel);
      running.emplace(dispatch(n, call.arguments, decision));
    }
    text = co_await std::move(*running);
    // A fetched body is the page's data, whatever it says of itself; it reaches the model fenced.
    if (!registryReturnsOutsideBody(n)) registryThrowInBandFailure(text);
  } catch (...) {
    success = false;
    text = registryFailureText(std::current_exception());
    // A failure of a tool that brings in outside or file text may carry that text (a page's
    // error object, a file's name): fenced like its output, so it cannot pass as instructions.
    // Cut first, so the transcript's own cut never takes the closing marker away.
    if (UntrustedContent::isUntrusted(n)) {
      constexpr qsizetype kFencedFailureChars = 3000;
      // The note gives the length before cutting: a 5,000-character error is cut at 3,000 and ends
      // in "[truncated — 5000 chars total]" before the fence goes around it.
      if (text.size() > kFencedFailureChars)
        text = agentTextPrefix(text, kFencedFailureChars) + QStringLiteral("\n[truncated \u2014 ") +
               QString::number(text.size()) + QStringLiteral(" chars total]");
      text = UntrustedContent::wrap(n, text);
    }
  }
  // Failures are not cut here, and without a known context window no limit applies at this point.
  // The note is added on top of the limit, so the text can end up slightly longer than it.
  if (success && _contextWindow) {
    if (const auto limit = ToolBudget::observationCharsFor(_contextWindow); limit && text.size() > *limit)
      text = agentTextPrefix(text, *limit) + QStringLiteral("\n[truncated \u2014 ") + QString::number(text.size()) +
             QStringLiteral(" chars total]");
  }
  steps.append(observation(call, next, success, text));
  co_return steps;
}

}  // namespace corvelle::app
