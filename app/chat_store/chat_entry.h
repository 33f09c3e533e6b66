#pragma once

#include <QByteArray>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace corvelle::app {

// Decoding and encoding of stored chat entries. Entries are compact JSON (no spaces, keys in
// the order written, non-ASCII text as it is).
std::optional<nlohmann::ordered_json> decodeJsonObject(const QString& text);
std::optional<nlohmann::ordered_json> decodeJsonObject(const QByteArray& utf8);
std::optional<nlohmann::ordered_json> decodeJson(const QString& text);
QString encodeCompact(const nlohmann::ordered_json& value);

// The stored messages of an entry: `messages` as JSON text is decoded, an array is used as
// it is, anything else (a missing key included) is no messages.
nlohmann::ordered_json storedMessages(const nlohmann::ordered_json& entry);

// A string member, or nullopt when it is missing or not text.
std::optional<QString> textMember(const nlohmann::ordered_json& object, const char* key);
// A boolean member; false when missing or not a boolean.
bool flagMember(const nlohmann::ordered_json& object, const char* key);

inline std::string toStd(const QString& text) { return text.toStdString(); }
QString fromStd(const std::string& text);

}  // namespace corvelle::app

class QVariant;

namespace corvelle::app {

// Message metadata travels as QVariant maps in the open chat; integers stay integers.
QVariant jsonToVariant(const nlohmann::ordered_json& value);
nlohmann::ordered_json variantToJson(const QVariant& value);

}  // namespace corvelle::app
