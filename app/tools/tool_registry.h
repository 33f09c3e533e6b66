#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace corvelle::app {

// A model's argument map, and a tool's JSON-Schema parameters: JSON objects whose key order
// is kept as written.
using ToolArgs = nlohmann::ordered_json;

enum class ToolCategory { utility, search, datetime, mcp };

// "ToolCategory." and the value's name.
QString toolCategoryText(ToolCategory category);

// What a tool throws when it fails. The kind decides the text form that models and people
// read ("Invalid argument(s): …" for bad input, "Exception: …" for other failures) and how
// the executor words the failure.
class ToolError : public std::runtime_error {
 public:
  enum class Kind {
    argument,  // bad input from the model
    general,   // the tool's own failure
    format,    // text that did not parse (JSON, numbers, expressions)
    timeout,   // the tool's own time limit passed
    type,      // an argument of the wrong JSON type
  };

  ToolError(Kind kind, QString message);
  static ToolError argument(QString message) { return {Kind::argument, std::move(message)}; }
  static ToolError general(QString message) { return {Kind::general, std::move(message)}; }
  static ToolError format(QString message) { return {Kind::format, std::move(message)}; }
  static ToolError timeout(QString message) { return {Kind::timeout, std::move(message)}; }
  static ToolError type(QString message) { return {Kind::type, std::move(message)}; }

  Kind kind() const { return _kind; }
  const QString& message() const { return _message; }
  // "Invalid argument(s): ", "Exception: ", "FormatException: ", "TimeoutException: " or
  // "Type error: " followed by the message.
  QString textForm() const;

 private:
  Kind _kind;
  QString _message;
};

// The text form of any failure a tool may raise (a ToolError's own, else the error's text).
QString toolErrorText(const std::exception& error);

// Does one call's work: the argument map in, the text for the model out; fails by throwing.
using ToolFunction = std::function<QCoro::Task<QString>(ToolArgs arguments)>;

// One tool that a chat model may call.
class Tool {
 public:
  Tool() = default;
  Tool(QString name, QString description, ToolArgs parameters, ToolFunction executor, ToolCategory category,
       bool requiresConfirmation = false, std::optional<QString> icon = std::nullopt, bool requiresNetwork = false);
  virtual ~Tool() = default;

  QString name;
  QString description;
  ToolArgs parameters = ToolArgs::object();
  ToolFunction executor;
  bool requiresConfirmation = false;
  ToolCategory category = ToolCategory::utility;
  std::optional<QString> icon;  // views show "🔧" when absent
  bool requiresNetwork = false;
  // Whether models are shown the tool now; null: always. A tool that cannot work yet (its
  // service has no key) stays registered and switchable but is not offered.
  std::function<bool()> offered;

  // Runs the executor; a subclass (the MCP tool) may do the work itself.
  virtual QCoro::Task<QString> call(ToolArgs arguments) const;

  // {"type": "function", "function": {"name", "description", "parameters"}}.
  ToolArgs toOllamaFormat() const;
  // "Tool(name: …, category: ToolCategory.…, requiresConfirmation: true|false)".
  QString toString() const;
  // The icon, or "🔧".
  QString iconOrDefault() const;
};

using ToolPtr = std::shared_ptr<const Tool>;

// Builds a parameters object {"type": "object", "properties": {…}, "required": […]}.
struct ToolParameter {
  QString name;
  QString type;
  QString description;
  bool required = false;
};
ToolArgs toolParameters(const std::vector<ToolParameter>& parameters);

// The outcome of one call.
struct ToolResult {
  QString toolName;
  ToolArgs arguments = ToolArgs::object();
  QString result;
  bool success = true;
  std::optional<QString> error;
  QDateTime timestamp = QDateTime::currentDateTime();

  static ToolResult failure(QString toolName, ToolArgs arguments, QString error);

  // {"toolName", "arguments", "result", "success", "error", "timestamp"}; the stored form in
  // chat metadata and agent steps.
  nlohmann::ordered_json toJson() const;
  // Throws std::invalid_argument on a missing or mistyped required key.
  static ToolResult fromJson(const nlohmann::ordered_json& json);
};

// Local time as year-month-dayThh:mm:ss.mmm (no zone).
QString toolTimestampText(const QDateTime& time);

// The process-wide set of tools models may call, with the person's on/off switch of each.
// UI thread only. Order is registration order; registering a name again replaces the record
// in its place and keeps its switch.
class ToolRegistry {
 public:
  static ToolRegistry& instance();

  void registerTool(ToolPtr tool);
  // Drops the record and its switch; the stored list is not rewritten.
  void removeTool(const QString& name);
  ToolPtr getTool(const QString& name) const;
  QList<ToolPtr> getAllTools() const;
  // The tools a turn offers to models: switched on and offered now.
  QList<ToolPtr> getEnabledTools() const;
  // Switched on, whether offered or not (what the settings count).
  int enabledToolCount() const;
  bool isToolEnabled(const QString& name) const;
  bool isToolOffered(const QString& name) const;
  // Ignored for a name that is not registered.
  QCoro::Task<> setToolEnabled(QString name, bool enabled);
  // Restores the switches from "enabled_tools" once per run (first run: all on).
  QCoro::Task<> loadEnabledState();
  // Told of every switch setToolEnabled changes, so an area whose tools come and go (MCP
  // servers) can remember the person's choice beyond the record's life. One observer.
  using SwitchObserver = std::function<void(const QString& name, bool enabled)>;
  void setSwitchObserver(SwitchObserver observer) { _switchObserver = std::move(observer); }
  // toOllamaFormat of each enabled tool.
  nlohmann::ordered_json toOllamaFormat() const;

  // Tests only: empty, nothing loaded.
  void resetForTesting();

 private:
  void saveEnabledState();

  std::vector<ToolPtr> _tools;
  std::vector<std::pair<QString, bool>> _enabled;
  bool _enabledStateLoaded = false;
  SwitchObserver _switchObserver;
};

// Whether chat turns offer tools to models: the person switched tools on
// ("tools_globally_enabled") and at least one tool is enabled and offered.
bool toolsGloballyEnabled();
bool toolsOfferedToModels();

}  // namespace corvelle::app
