#pragma once

#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace corvelle::app {

// The teaser's line for today's cloud summary ("$0.12·  3 msgs"), or none when the day
// has no cloud messages.
std::optional<QString> usageTeaserText(const nlohmann::ordered_json& summary);

}  // namespace corvelle::app
