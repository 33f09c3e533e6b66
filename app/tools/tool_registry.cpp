/*
 * Holds the tools the app can run, each with an on/off switch, and turns tools, their errors and
 * their results into the text and JSON that others read. Tools and switches are two lists joined
 * by name: registering adds to both and removing takes from both. Tools should be registered
 * before loadEnabledState() runs, because it sets only the switches that exist at that moment.
 * What models are given comes from getEnabledTools(), which needs the switch on and the tool's own
 * offered() check, if it has one, to agree.
 */
#include "tools/tool_registry.h"

#include "platform/preferences.h"

#include <QRegularExpression>

#include <algorithm>

namespace corvelle::app {

namespace {
// Lists the tools that are on. A missing key and an empty list differ: the first turns everything
// on, the second turns everything off.
const QString kEnabledToolsKey = QStringLiteral("enabled_tools");
const QString kGloballyEnabledKey = QStringLiteral("tools_globally_enabled");
}  // namespace

// Without a default case the compiler can warn when a new category has no text here; the empty
// string is for a value outside the enum.
QString toolCategoryText(ToolCategory category) {
  switch (category) {
    case ToolCategory::utility:
      return QStringLiteral("ToolCategory.utility");
    case ToolCategory::search:
      return QStringLiteral("ToolCategory.search");
    case ToolCategory::datetime:
      return QStringLiteral("ToolCategory.datetime");
    case ToolCategory::mcp:
      return QStringLiteral("ToolCategory.mcp");
  }
  return {};
}

// ToolError

namespace {
// A free function because the ToolError constructor needs the text for its base class before its
// own fields are set. Kind general with "Cancelled" gives "Exception: Cancelled".
QString textFormOf(ToolError::Kind kind, const QString& _message) {
  using Kind = ToolError::Kind;
  switch (kind) {
    case Kind::argument:
      return QStringLiteral("Invalid argument(s): ") + _message;
    case Kind::general:
      return QStringLiteral("Exception: ") + _message;
    case Kind::format:
      return QStringLiteral("FormatException: ") + _message;
    case Kind::timeout:
      return QStringLiteral("TimeoutException: ") + _message;
    case Kind::type:
      return QStringLiteral("Type error: ") + _message;
  }
  return _message;
}
}  // namespace

// what() carries the text form so that generic handlers print what models would read.
ToolError::ToolError(Kind kind, QString message)
    : std::runtime_error(textFormOf(kind, message).toStdString()), _kind(kind), _message(std::move(message)) {}

QString ToolError::textForm() const { return textFormOf(_kind, _message); }

// An exception that is not a ToolError has no kind, so its what() is used without a prefix.
QString toolErrorText(const std::exception& error) {
  if (const auto* toolError = dynamic_cast<const ToolError*>(&error)) return toolError->textForm();
  return QString::fromUtf8(error.what());
}

// Tool

Tool::Tool(QString name, QString description, ToolArgs parameters, ToolFunction executor, ToolCategory category,
           bool requiresConfirmation, std::optional<QString> icon, bool requiresNetwork)
    : name(std::move(name)),
      description(std::move(description)),
      parameters(std::move(parameters)),
      executor(std::move(executor)),
      requiresConfirmation(requiresConfirmation),
      category(category),
      icon(std::move(icon)),
      requiresNetwork(requiresNetwork) {}

// A tool without an executor fails with a ToolError that the caller gets on awaiting the task.
QCoro::Task<QString> Tool::call(ToolArgs arguments) const {
  if (!executor) throw ToolError::general(QStringLiteral("Tool \"%1\" has no executor").arg(name));
  // A copy: the record may be replaced in the registry while the call is suspended.
  ToolFunction run = executor;
  // When the executor is a lambda coroutine, its captures live in `run`, which must therefore last
  // until the awaited task ends.
  co_return co_await run(std::move(arguments));
}

// Wraps the tool as {"type": "function", "function": {name, description, parameters}}. The
// parameters go in unchanged, so they must already have the form that toolParameters() builds.
ToolArgs Tool::toOllamaFormat() const {
  ToolArgs function = ToolArgs::object();
  function["name"] = name.toStdString();
  function["description"] = description.toStdString();
  function["parameters"] = parameters;
  ToolArgs out = ToolArgs::object();
  out["type"] = "function";
  out["function"] = std::move(function);
  return out;
}

QString Tool::toString() const {
  return QStringLiteral("Tool(name: %1, category: %2, requiresConfirmation: %3)")
      .arg(name, toolCategoryText(category), requiresConfirmation ? QStringLiteral("true") : QStringLiteral("false"));
}

QString Tool::iconOrDefault() const { return icon.value_or(QStringLiteral("🔧")); }

// Builds a JSON Schema object. One required string parameter "query" gives "query" under
// properties, with its type and description, and required as ["query"]. With no required
// parameters, required is an empty array rather than absent.
ToolArgs toolParameters(const std::vector<ToolParameter>& parameters) {
  ToolArgs properties = ToolArgs::object();
  ToolArgs required = ToolArgs::array();
  for (const auto& p : parameters) {
    ToolArgs property = ToolArgs::object();
    property["type"] = p.type.toStdString();
    property["description"] = p.description.toStdString();
    properties[p.name.toStdString()] = std::move(property);
    if (p.required) required.push_back(p.name.toStdString());
  }
  ToolArgs out = ToolArgs::object();
  out["type"] = "object";
  out["properties"] = std::move(properties);
  out["required"] = std::move(required);
  return out;
}

// ToolResult

QString toolTimestampText(const QDateTime& time) {
  // Local wall time without a zone designator; QDateTime holds no microseconds, so the
  // optional three extra digits never appear.
  return time.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

ToolResult ToolResult::failure(QString toolName, ToolArgs arguments, QString error) {
  ToolResult r;
  r.toolName = std::move(toolName);
  r.arguments = std::move(arguments);
  r.success = false;
  r.error = std::move(error);
  return r;
}

// Writes what fromJson() accepts: arguments that are not an object become {}, since fromJson()
// rejects anything else, and a missing error becomes null, which it reads back as no error.
nlohmann::ordered_json ToolResult::toJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["toolName"] = toolName.toStdString();
  out["arguments"] = arguments.is_object() ? arguments : ToolArgs::object();
  out["result"] = result.toStdString();
  out["success"] = success;
  out["error"] = error ? nlohmann::ordered_json(error->toStdString()) : nlohmann::ordered_json();
  out["timestamp"] = toolTimestampText(timestamp).toStdString();
  return out;
}

// Throws std::invalid_argument naming the field at fault. The tool name, result, arguments and
// timestamp must be present with the right type; success and error may be missing or null and then
// keep their defaults.
ToolResult ToolResult::fromJson(const nlohmann::ordered_json& json) {
  // It always throws, so the code after a failed check can use the iterator without testing it
  // again.
  auto fail = [](const char* what) { throw std::invalid_argument(std::string("ToolResult: ") + what); };
  if (!json.is_object()) fail("not an object");
  auto text = [&](const char* key) {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string()) fail(key);
    return QString::fromStdString(it->get<std::string>());
  };
  ToolResult r;
  r.toolName = text("toolName");
  r.result = text("result");
  const auto args = json.find("arguments");
  if (args == json.end() || !args->is_object()) fail("arguments");
  r.arguments = *args;
  const auto success = json.find("success");
  if (success != json.end() && !success->is_null()) {
    if (!success->is_boolean()) fail("success");
    r.success = success->get<bool>();
  }
  const auto error = json.find("error");
  if (error != json.end() && !error->is_null()) {
    if (!error->is_string()) fail("error");
    r.error = QString::fromStdString(error->get<std::string>());
  }
  const QString stamp = text("timestamp");
  QDateTime when = QDateTime::fromString(stamp, Qt::ISODateWithMs);
  if (!when.isValid()) {
    // Six fractional digits: Qt reads at most milliseconds.
    static const QRegularExpression micro(QStringLiteral("^(.*\\.\\d{3})\\d{3}(.*)$"));
    // The pattern keeps three digits and drops the next three: "10:20:30.123456Z" is read again as
    // "10:20:30.123Z", cut and not rounded.
    const auto m = micro.match(stamp);
    if (m.hasMatch()) when = QDateTime::fromString(m.captured(1) + m.captured(2), Qt::ISODateWithMs);
  }
  if (!when.isValid()) fail("timestamp");
  r.timestamp = when;
  return r;
}

// ToolRegistry

ToolRegistry& ToolRegistry::instance() {
  static ToolRegistry registry;
  return registry;
}

// A tool with a known name takes the old one's place in the list; a new name goes to the end. A
// null pointer is ignored.
void ToolRegistry::registerTool(ToolPtr tool) {
  if (!tool) return;
  const QString name = tool->name;
  auto it = std::find_if(_tools.begin(), _tools.end(), [&](const ToolPtr& t) { return t->name == name; });
  if (it != _tools.end())
    *it = std::move(tool);
  else
    _tools.push_back(std::move(tool));
  auto flag = std::find_if(_enabled.begin(), _enabled.end(), [&](const auto& e) { return e.first == name; });
  // Only a new name gets a switch, set to on, so replacing a tool that was turned off leaves it
  // off.
  if (flag == _enabled.end()) _enabled.emplace_back(name, true);
}

// The switch goes with the tool, so registering the same name later starts it as on again.
void ToolRegistry::removeTool(const QString& name) {
  auto it = std::find_if(_tools.begin(), _tools.end(), [&](const ToolPtr& t) { return t->name == name; });
  if (it == _tools.end()) return;
  _tools.erase(it);
  std::erase_if(_enabled, [&](const auto& e) { return e.first == name; });
}

ToolPtr ToolRegistry::getTool(const QString& name) const {
  for (const auto& t : _tools)
    if (t->name == name) return t;
  return nullptr;
}

QList<ToolPtr> ToolRegistry::getAllTools() const { return QList<ToolPtr>(_tools.begin(), _tools.end()); }

// Keeps registration order. offered() is asked on each call, so the result can change without any
// switch being touched; a tool with no such check counts as offered.
QList<ToolPtr> ToolRegistry::getEnabledTools() const {
  QList<ToolPtr> out;
  for (const auto& t : _tools)
    if (isToolEnabled(t->name) && (!t->offered || t->offered())) out.push_back(t);
  return out;
}

bool ToolRegistry::isToolOffered(const QString& name) const {
  const ToolPtr tool = getTool(name);
  return tool && isToolEnabled(name) && (!tool->offered || tool->offered());
}

// Counts switches without asking offered(), so it can be higher than the size of
// getEnabledTools().
int ToolRegistry::enabledToolCount() const {
  return static_cast<int>(std::count_if(_enabled.begin(), _enabled.end(), [](const auto& e) { return e.second; }));
}

bool ToolRegistry::isToolEnabled(const QString& name) const {
  for (const auto& e : _enabled)
    if (e.first == name) return e.second;
  return false;
}

// An unknown name does nothing: no save and no call to the observer. Otherwise the observer runs
// after the save, even when the value did not change.
QCoro::Task<> ToolRegistry::setToolEnabled(QString name, bool enabled) {
  auto flag = std::find_if(_enabled.begin(), _enabled.end(), [&](const auto& e) { return e.first == name; });
  if (flag == _enabled.end()) co_return;
  flag->second = enabled;
  saveEnabledState();
  if (_switchObserver) _switchObserver(name, enabled);
  co_return;
}

// Takes effect once; after a failed or damaged read the flag stays false, so a later call tries
// again.
QCoro::Task<> ToolRegistry::loadEnabledState() {
  if (_enabledStateLoaded) co_return;
  try {
    auto& prefs = platform::Preferences::instance();
    // No list was ever saved, so every tool is turned on and that state is written.
    if (!prefs.containsKey(kEnabledToolsKey)) {
      for (auto& e : _enabled) e.second = true;
      saveEnabledState();
      _enabledStateLoaded = true;
      co_return;
    }
    const auto stored = prefs.getStringList(kEnabledToolsKey);
    // A value of another type is a damaged list: leave the switches and try again later.
    if (!stored) co_return;
    // With grep alone stored, grep is on and a registered mkdir is off.
    for (auto& e : _enabled) e.second = stored->contains(e.first);
    _enabledStateLoaded = true;
  } catch (const std::exception&) {
  }
  co_return;
}

// Saves by switch alone, so a tool that offered() currently holds back keeps its place in the
// list.
void ToolRegistry::saveEnabledState() {
  QStringList names;
  for (const auto& t : _tools)
    if (isToolEnabled(t->name)) names << t->name;
  try {
    platform::Preferences::instance().setStringList(kEnabledToolsKey, names);
  } catch (const std::exception&) {
  }
}

nlohmann::ordered_json ToolRegistry::toOllamaFormat() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& t : getEnabledTools()) out.push_back(t->toOllamaFormat());
  return out;
}

// The stored list is not touched, so a later loadEnabledState() reads it again.
void ToolRegistry::resetForTesting() {
  _tools.clear();
  _enabled.clear();
  _enabledStateLoaded = false;
}

bool toolsGloballyEnabled() { return platform::Preferences::instance().getBool(kGloballyEnabledKey, false); }

// The global switch, off unless stored as on, is tested first, so no offered() check runs while it
// is off.
bool toolsOfferedToModels() { return toolsGloballyEnabled() && !ToolRegistry::instance().getEnabledTools().isEmpty(); }

}  // namespace corvelle::app
