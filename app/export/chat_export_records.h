#pragma once

#include <QString>
#include <QStringList>

#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace corvelle::app {

// Reading the stored chat entries (the JSON text of one chat each) for the exports.
namespace chat_export {

// The entry as a JSON object; none when the text is not one.
std::optional<nlohmann::json> decodeEntry(const QString& entryText);

// The entries to export: all of them, or those whose uuid equals `specificChatUuid` (an entry
// that does not decode never matches). Order kept.
QStringList selectEntries(const QStringList& entries, const std::optional<QString>& specificChatUuid);

// The messages of an entry: a JSON text of a list or a list; a missing key or null is an
// empty list. Throws std::runtime_error for anything else.
nlohmann::json messagesOf(const nlohmann::json& entry);

// A text field: `fallback` when missing or null; throws std::runtime_error when it holds
// another kind.
QString textField(const nlohmann::json& object, const char* key, const QString& fallback = {});

// "M/d/yyyy, h:mm:ss AM" for an ISO-8601 date-time, as parsed (a zone designator gives UTC);
// none when the text is empty or does not parse.
std::optional<QString> formatCreated(const QString& isoTimestamp);

}  // namespace chat_export

}  // namespace corvelle::app
