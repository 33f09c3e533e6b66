#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVariantMap>

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// `messages` is text that does not decode to a list, or a value that is neither text nor a
// list: such an entry is never written over.
bool messagesUnreadable(const nlohmann::ordered_json& entry);

// The start-up date rule: an entry whose `createdAt` is missing, null, empty or not a date
// gets `fallback` (a stored time text); true when it changed. Other types are left alone.
bool fillMissingCreatedAt(nlohmann::ordered_json& entry, const QString& fallback);
// The fallback for a migration run at `now`: one day before it.
QString createdAtFallback(const QDateTime& now);

// A string member, or nullopt when it is missing or not text.
std::optional<QString> textMember(const nlohmann::ordered_json& object, const char* key);
// A boolean member; false when missing or not a boolean.
bool flagMember(const nlohmann::ordered_json& object, const char* key);

inline std::string toStd(const QString& text) { return text.toStdString(); }
QString fromStd(const std::string& text);

// What opening a chat reads of its stored entry, taken by a strict scanner that builds no
// document. The scanner accepts only plain valid JSON (no exponents, no deep nesting, no
// byte-order mark) and answers nullopt for anything else; the caller then decodes the entry
// in full, and that answer stands. Duplicate members: the last one counts, as when decoded.
struct StoredChatFields {
  bool hasMessages = false;
  std::string messages;  // the text of `messages` (a string member), unescaped
  std::optional<std::string> model;
  bool isBranch = false;
};
std::optional<StoredChatFields> scanStoredChat(const QByteArray& utf8);

// One element of a stored message list. Text members are nullopt when missing or not text;
// `metadata` and `createdAt` hold their members' JSON as written (empty when missing).
struct StoredMessageFields {
  bool isObject = false;
  std::optional<std::string> role, content, type, name, size, id;
  std::string_view metadata, createdAt;
};
// Calls `visit` for each element of the JSON array `text`, in order; false (after some
// calls, maybe) when `text` is not a plain valid JSON array as above.
bool scanStoredMessages(std::string_view text, const std::function<void(const StoredMessageFields&)>& visit);
// The JSON object `text` whose members are all texts, numbers, true, false or null, as
// jsonToVariant gives it; nullopt for anything else (the full decoder decides then).
std::optional<QVariantMap> scanFlatObject(std::string_view text);

}  // namespace corvelle::app

class QVariant;

namespace corvelle::app {

// Message metadata travels as QVariant maps in the open chat; integers stay integers.
QVariant jsonToVariant(const nlohmann::ordered_json& value);
nlohmann::ordered_json variantToJson(const QVariant& value);

}  // namespace corvelle::app
