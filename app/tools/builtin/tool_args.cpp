/*
 * Reads tool arguments out of JSON and turns JSON values into report text. The optional readers
 * share one lookup that treats absent and null alike, then either convert the value or throw a
 * type error naming the key; they leave the arguments unchanged and keep no state.
 */
#include "tools/builtin/tool_args.h"

#include <cmath>
#include <limits>

namespace corvelle::app::tool_args {

QString typeName(const ToolArgs& value) {
  if (value.is_null()) return QStringLiteral("null");
  if (value.is_boolean()) return QStringLiteral("bool");
  // Must come before is_number, which is true for integers too.
  if (value.is_number_integer()) return QStringLiteral("int");
  if (value.is_number()) return QStringLiteral("double");
  if (value.is_string()) return QStringLiteral("String");
  if (value.is_array()) return QStringLiteral("List");
  return QStringLiteral("Map");
}

namespace {
// The pointer leads into args and is valid only while args lives unchanged.
const ToolArgs* find(const ToolArgs& args, const char* key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}
}  // namespace

std::optional<QString> optionalString(const ToolArgs& args, const char* key) {
  const ToolArgs* v = find(args, key);
  if (!v) return std::nullopt;
  if (!v->is_string())
    throw ToolError::type(QStringLiteral("type '%1' is not a subtype of type 'String?' for \"%2\"")
                              .arg(typeName(*v), QString::fromLatin1(key)));
  return QString::fromStdString(v->get<std::string>());
}

std::optional<qint64> optionalInt(const ToolArgs& args, const char* key) {
  const ToolArgs* v = find(args, key);
  if (!v) return std::nullopt;
  // Held at the edges of the range: a model's 1e300 or 2^64-1 must not wrap to a negative.
  constexpr qint64 kMax = std::numeric_limits<qint64>::max();
  // Tested first because is_number_integer is also true for unsigned values, and reading 2^64-1 as
  // qint64 would give -1.
  if (v->is_number_unsigned()) return v->get<quint64>() > quint64(kMax) ? kMax : qint64(v->get<quint64>());
  if (v->is_number_integer()) return v->get<qint64>();
  if (v->is_number()) {
    const double d = v->get<double>();
    if (std::isnan(d)) return 0;
    // 9.2e18 lies just inside the qint64 range, so what reaches the cast below fits; casting a
    // real beyond the range is undefined.
    if (d >= 9.2e18) return kMax;
    if (d <= -9.2e18) return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(d);
  }
  throw ToolError::type(QStringLiteral("type '%1' is not a subtype of type 'num?' for \"%2\"")
                            .arg(typeName(*v), QString::fromLatin1(key)));
}

QString valueText(const ToolArgs& value) {
  if (value.is_null()) return QStringLiteral("null");
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  // nlohmann writes integers bare and reals in their shortest round-trip form with ".0".
  return QString::fromStdString(value.dump());
}

QString valueText(const ToolArgs& object, const char* key) {
  if (!object.is_object()) return QStringLiteral("null");
  const auto it = object.find(key);
  return it == object.end() ? QStringLiteral("null") : valueText(*it);
}

QString capped(const QString& text, qsizetype cap) {
  if (text.size() <= cap) return text;
  qsizetype cut = cap;
  // With cap 5 and a surrogate pair at indexes 4 and 5, the unit at index 4 is the high half, so 4
  // units are kept.
  if (cut > 0 && text.at(cut - 1).isHighSurrogate()) --cut;
  return text.left(cut) + QChar(0x2026);
}

}  // namespace corvelle::app::tool_args
