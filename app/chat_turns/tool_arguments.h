#pragma once

#include <QVariantMap>

#include <nlohmann/json_fwd.hpp>

namespace corvelle::app {

// A tool call's arguments as the confirmation dialog takes them. `toolArgumentsMap` keeps nested
// values as maps and lists (nothing for a non-object); `toolArgumentsFlatMap` keeps each top-level
// member, nested values as their JSON text.
QVariantMap toolArgumentsMap(const nlohmann::ordered_json& arguments);
QVariantMap toolArgumentsFlatMap(const nlohmann::ordered_json& arguments);

}  // namespace corvelle::app
