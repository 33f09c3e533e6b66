/*
 * Turns a usage summary into a one-line cost and message count, treating a missing or non-numeric
 * field as zero.
 */
#include "conversation/usage_teaser.h"

#include <nlohmann/json.hpp>

namespace corvelle::app {

std::optional<QString> usageTeaserText(const nlohmann::ordered_json& summary) {
  if (!summary.is_object()) return std::nullopt;
  double cost = 0;
  qint64 count = 0;
  if (auto it = summary.find("total_cost"); it != summary.end() && it->is_number()) cost = it->get<double>();
  if (auto it = summary.find("message_count"); it != summary.end() && it->is_number())
    count = it->is_number_float() ? static_cast<qint64>(it->get<double>()) : it->get<qint64>();
  // Only the count decides: a cost without messages gives no line, and a fractional count such as
  // 0.9 has already been truncated to 0.
  if (count == 0) return std::nullopt;
  return QStringLiteral("$") + QString::number(cost, 'f', 2) + QStringLiteral("·  ") + QString::number(count) +
         QStringLiteral(" msgs");
}

}  // namespace corvelle::app
