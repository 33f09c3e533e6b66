/*
 * Reads stored chat texts as JSON and picks single fields out of them for the exports. Two kinds
 * of failure are kept apart: a text that is not a JSON object gives no value, while a field of the
 * wrong kind throws std::runtime_error, which a caller can catch for one chat and go on with the
 * next.
 */
#include "export/chat_export_records.h"

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace corvelle::app::chat_export {

std::optional<nlohmann::json> decodeEntry(const QString& entryText) {
  auto json = nlohmann::json::parse(entryText.toStdString(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  return json;
}

QStringList selectEntries(const QStringList& entries, const std::optional<QString>& specificChatUuid) {
  // Without a uuid the list comes back unfiltered, unreadable entries included, so a caller still
  // has to check each decodeEntry result.
  if (!specificChatUuid) return entries;
  QStringList out;
  for (const QString& e : entries) {
    const auto json = decodeEntry(e);
    if (!json) continue;
    const auto it = json->find("uuid");
    if (it != json->end() && it->is_string() && QString::fromStdString(it->get<std::string>()) == *specificChatUuid)
      out << e;
  }
  return out;
}

nlohmann::json messagesOf(const nlohmann::json& entry) {
  const auto it = entry.find("messages");
  if (it == entry.end() || it->is_null()) return nlohmann::json::array();
  if (it->is_array()) return *it;
  if (it->is_string()) {
    // A list stored as text is parsed a second time. The text "null" gives an empty list, while
    // broken text or "{}" falls through to the throw.
    auto decoded = nlohmann::json::parse(it->get<std::string>(), nullptr, false);
    if (decoded.is_array()) return decoded;
    if (decoded.is_null() && !decoded.is_discarded()) return nlohmann::json::array();
  }
  throw std::runtime_error("the chat's messages are not a list");
}

QString textField(const nlohmann::json& object, const char* key, const QString& fallback) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (!it->is_string()) throw std::runtime_error(std::string("the field ") + key + " is not text");
  return QString::fromStdString(it->get<std::string>());
}

std::optional<QString> formatCreated(const QString& isoTimestamp) {
  if (isoTimestamp.isEmpty()) return std::nullopt;
  QDateTime time = QDateTime::fromString(isoTimestamp, Qt::ISODateWithMs);
  if (!time.isValid()) time = QDateTime::fromString(isoTimestamp, Qt::ISODate);
  if (!time.isValid()) return std::nullopt;
  // "2024-03-01T15:04:05+02:00" is shown as "3/1/2024, 1:04:05 PM"; a time without a zone keeps
  // its clock reading.
  if (time.timeSpec() == Qt::OffsetFromUTC || time.timeSpec() == Qt::UTC || time.timeSpec() == Qt::TimeZone)
    time = time.toUTC();
  return QLocale(QLocale::English, QLocale::UnitedStates).toString(time, QStringLiteral("M/d/yyyy, h:mm:ss AP"));
}

}  // namespace corvelle::app::chat_export
