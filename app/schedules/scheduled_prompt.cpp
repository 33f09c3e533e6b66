/*
 * Turns a scheduled prompt into a JSON object and back, and formats its time for display. toJson()
 * and fromJson() must agree on the key names and on null for absent optional values, since one
 * reads what the other writes. Reading goes through small helpers that give an empty optional for
 * an unreadable value; fromJson() then gives up on the whole record, so its caller gets a filled
 * prompt or none. Times are converted to local time in both directions.
 */
#include "schedules/scheduled_prompt.h"

#include <array>

namespace corvelle::app {

namespace {

using json = nlohmann::ordered_json;

// Searched by fromJson() to turn a stored name back into a pattern; an enum value missing from
// this table would read as daily.
constexpr std::array<RecurrencePattern, 4> kPatterns = {RecurrencePattern::Daily, RecurrencePattern::Weekly,
                                                        RecurrencePattern::Biweekly, RecurrencePattern::Monthly};

// A local QDateTime prints no offset, so the stored text means wall-clock time in whatever zone it
// is read back in.
std::string isoText(const QDateTime& time) { return time.toLocalTime().toString(Qt::ISODateWithMs).toStdString(); }

// A stored time as local time; an offset or "Z" in the text is honoured.
std::optional<QDateTime> readTime(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const QString text = QString::fromStdString(value.get<std::string>());
  QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
  if (!time.isValid()) time = QDateTime::fromString(text, Qt::ISODate);
  if (!time.isValid()) return std::nullopt;
  return time.toLocalTime();
}

// A missing key, null and a non-string all give an empty result, while an empty string counts as
// present.
std::optional<QString> readText(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

// Absent or null reads `fallback`; another type is unreadable.
std::optional<bool> readFlag(const json& object, const char* key, bool fallback) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  // Unreadable is an empty optional and a stored false is a filled one, so callers must test the
  // optional before they look at the value.
  if (!it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

QString recurrencePatternName(RecurrencePattern pattern) {
  switch (pattern) {
    case RecurrencePattern::Daily:
      return QStringLiteral("daily");
    case RecurrencePattern::Weekly:
      return QStringLiteral("weekly");
    case RecurrencePattern::Biweekly:
      return QStringLiteral("biweekly");
    case RecurrencePattern::Monthly:
      return QStringLiteral("monthly");
  }
  // Reached only by a value outside the enum; the fallback matches what fromJson() picks for an
  // unknown name.
  return QStringLiteral("daily");
}

// ordered_json keeps insertion order, so moving one of these assignments changes the order of the
// stored keys.
json ScheduledPrompt::toJson() const {
  json out = json::object();
  out["id"] = id.toStdString();
  out["prompt"] = prompt.toStdString();
  out["title"] = title.toStdString();
  out["scheduledTime"] = isoText(scheduledTime);
  out["recurring"] = recurring;
  out["recurrencePattern"] = recurrencePattern ? json(recurrencePatternName(*recurrencePattern).toStdString()) : json();
  out["chatId"] = chatId ? json(chatId->toStdString()) : json();
  out["createdAt"] = isoText(createdAt);
  out["isCompleted"] = isCompleted;
  out["completedAt"] = completedAt ? json(isoText(*completedAt)) : json();
  out["hasBeenNotified"] = hasBeenNotified;
  return out;
}

std::optional<ScheduledPrompt> ScheduledPrompt::fromJson(const json& object) {
  if (!object.is_object()) return std::nullopt;
  ScheduledPrompt p;
  const auto id = readText(object, "id");
  const auto prompt = readText(object, "prompt");
  const auto title = readText(object, "title");
  const auto scheduled = object.contains("scheduledTime") ? readTime(object.at("scheduledTime")) : std::nullopt;
  const auto created = object.contains("createdAt") ? readTime(object.at("createdAt")) : std::nullopt;
  const auto recurring = readFlag(object, "recurring", false);
  const auto completed = readFlag(object, "isCompleted", false);
  const auto notified = readFlag(object, "hasBeenNotified", false);
  // Tests the optionals, not the flags inside them: a stored false passes, and nothing below is
  // dereferenced while empty.
  if (!id || !prompt || !title || !scheduled || !created || !recurring || !completed || !notified) return std::nullopt;
  p.id = *id;
  p.prompt = *prompt;
  p.title = *title;
  p.scheduledTime = *scheduled;
  p.createdAt = *created;
  p.recurring = *recurring;
  p.isCompleted = *completed;
  p.hasBeenNotified = *notified;
  // No key or null leaves the pattern empty. Anything else starts as daily and changes only on an
  // exact, case-sensitive match: "weekly" reads as weekly, while "Weekly" or the number 7 reads as
  // daily.
  if (const auto it = object.find("recurrencePattern"); it != object.end() && !it->is_null()) {
    p.recurrencePattern = RecurrencePattern::Daily;
    const QString name = it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
    for (const auto pattern : kPatterns)
      if (recurrencePatternName(pattern) == name) p.recurrencePattern = pattern;
  }
  // The value may be absent, but one of the wrong type rejects the whole record instead of being
  // dropped.
  if (const auto it = object.find("chatId"); it != object.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    p.chatId = QString::fromStdString(it->get<std::string>());
  }
  if (const auto it = object.find("completedAt"); it != object.end() && !it->is_null()) {
    p.completedAt = readTime(*it);
    if (!p.completedAt) return std::nullopt;
  }
  return p;
}

// Needs a valid scheduledTime: an invalid date has month 0, which has no entry in the table.
QString ScheduledPrompt::formattedDate() const {
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const QDate date = scheduledTime.date();
  return QString::fromLatin1(months[date.month() - 1]) + QLatin1Char(' ') + QString::number(date.day());
}

QString ScheduledPrompt::formattedTime() const {
  const QTime time = scheduledTime.time();
  const int hour = time.hour();
  // Hours 0 and 12 both leave remainder 0 and show as 12, so 0:05 becomes "12:05 AM" and 13:05
  // becomes "1:05 PM".
  const int shown = hour % 12 == 0 ? 12 : hour % 12;
  return QString::number(shown) + QLatin1Char(':') + QStringLiteral("%1").arg(time.minute(), 2, 10, QLatin1Char('0')) +
         (hour < 12 ? QStringLiteral(" AM") : QStringLiteral(" PM"));
}

bool canSendScheduledPrompt(bool modelSelected, bool replyIdle) { return modelSelected && replyIdle; }

}  // namespace corvelle::app
