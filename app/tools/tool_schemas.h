#pragma once

#include "tools/tool_registry.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace corvelle::app {

// The fixed JSON schemas of the tools the router model may plan. Two tables: tools whose every
// argument the router fills itself, and write tools whose one long argument (the composed
// argument) the chat model writes instead. A tool in neither table is never planned.
class SnorrelToolSchemas {
 public:
  // {"name", "description", "parameters"} for each known name, in the given order; unknown
  // names are skipped, a repeated name gives a repeated map.
  static std::vector<ToolArgs> forTools(const QStringList& names);
  // The known names, in the given order.
  static QStringList eligibleNames(const QStringList& names);
  // True only for a fully planned tool with no arguments.
  static bool takesNoArguments(const QString& name);
  // "content", "body" or "text" for a write tool; none otherwise.
  static std::optional<QString> composedArgFor(const QString& name);
  // The schema's required arguments, without those the app fills itself.
  static QStringList enforceableRequiredArgs(const QString& name);
  static std::optional<QString> descriptionFor(const QString& name);
};

}  // namespace corvelle::app
