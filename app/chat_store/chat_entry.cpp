#include "chat_store/chat_entry.h"

#include <nlohmann/json.hpp>

namespace corvelle::app {

using nlohmann::ordered_json;

std::optional<ordered_json> decodeJson(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  auto value = ordered_json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<ordered_json> decodeJsonObject(const QString& text) { return decodeJsonObject(text.toUtf8()); }

std::optional<ordered_json> decodeJsonObject(const QByteArray& utf8) {
  auto value = ordered_json::parse(utf8.constData(), utf8.constData() + utf8.size(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

QString encodeCompact(const ordered_json& value) {
  // Invalid UTF-8 cannot come from QString; replace rather than throw all the same.
  return fromStd(value.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

ordered_json storedMessages(const ordered_json& entry) {
  auto it = entry.find("messages");
  if (it == entry.end()) return ordered_json::array();
  if (it->is_array()) return *it;
  if (it->is_string()) {
    const std::string& text = it->get_ref<const std::string&>();
    auto value = ordered_json::parse(text, nullptr, false);
    if (!value.is_discarded() && value.is_array()) return value;
  }
  return ordered_json::array();
}

std::optional<QString> textMember(const ordered_json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return fromStd(it->get_ref<const std::string&>());
}

bool flagMember(const ordered_json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

QString fromStd(const std::string& text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

}  // namespace corvelle::app

#include <QVariant>

#include <QVariantList>
#include <QVariantMap>
#include <limits>

namespace corvelle::app {

QVariant jsonToVariant(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::boolean:
      return value.get<bool>();
    case ordered_json::value_t::number_integer:
      return QVariant::fromValue(value.get<qlonglong>());
    case ordered_json::value_t::number_unsigned: {
      // The parser reads every non-negative integer as unsigned; keep the common type.
      const auto u = value.get<qulonglong>();
      if (u <= qulonglong(std::numeric_limits<qlonglong>::max())) return QVariant::fromValue(qlonglong(u));
      return QVariant::fromValue(u);
    }
    case ordered_json::value_t::number_float:
      return value.get<double>();
    case ordered_json::value_t::string:
      return fromStd(value.get_ref<const std::string&>());
    case ordered_json::value_t::array: {
      QVariantList list;
      for (const auto& item : value) list.append(jsonToVariant(item));
      return list;
    }
    case ordered_json::value_t::object: {
      QVariantMap map;
      for (auto it = value.begin(); it != value.end(); ++it) map.insert(fromStd(it.key()), jsonToVariant(it.value()));
      return map;
    }
    default:
      return QVariant::fromValue(nullptr);
  }
}

ordered_json variantToJson(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
      return nullptr;
    case QMetaType::Bool:
      return value.toBool();
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
      return value.toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
      return value.toULongLong();
    case QMetaType::Double:
    case QMetaType::Float:
      return value.toDouble();
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
      auto array = ordered_json::array();
      for (const QVariant& item : value.toList()) array.push_back(variantToJson(item));
      return array;
    }
    case QMetaType::QVariantMap: {
      auto object = ordered_json::object();
      const QVariantMap map = value.toMap();
      for (auto it = map.cbegin(); it != map.cend(); ++it) object[toStd(it.key())] = variantToJson(it.value());
      return object;
    }
    case QMetaType::QVariantHash: {
      auto object = ordered_json::object();
      const QVariantHash hash = value.toHash();
      for (auto it = hash.cbegin(); it != hash.cend(); ++it) object[toStd(it.key())] = variantToJson(it.value());
      return object;
    }
    default:
      return toStd(value.toString());
  }
}

}  // namespace corvelle::app
