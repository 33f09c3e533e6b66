#pragma once

#include "tools/tool_registry.h"

#include <QString>

#include <optional>

namespace corvelle::app::tool_args {

// The JSON type name used in type errors ("string", "number", …).
QString typeName(const ToolArgs& value);

// A text argument: none when absent or null; a value of another type is a type error.
std::optional<QString> optionalString(const ToolArgs& args, const char* key);
// An integer argument: none when absent or null; a real is cut toward zero; any other type is
// a type error.
std::optional<qint64> optionalInt(const ToolArgs& args, const char* key);
// How a JSON value read from a service is written in a report: integers as integers, reals in
// their shortest form with at least one decimal, texts as they are, absent or null as "null".
QString valueText(const ToolArgs& value);
QString valueText(const ToolArgs& object, const char* key);
// `text` cut to `cap` UTF-16 units with "…" after it, only when strictly longer than the cap;
// a cut that would split a surrogate pair keeps one unit less.
QString capped(const QString& text, qsizetype cap);

}  // namespace corvelle::app::tool_args
