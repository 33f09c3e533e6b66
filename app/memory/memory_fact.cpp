/*
 * Builds remembered facts and converts them to and from the JSON objects the store keeps. create()
 * gives a fact its starting values, copyWith() makes a changed copy, and toJson() and fromJson()
 * are each other's counterpart, sharing the timestamp functions for their dates. Reading is
 * strict: a member of the wrong type fails the whole fact instead of being dropped, so the caller
 * can keep the stored text as it was.
 */
#include "memory/memory_fact.h"

#include "knowledge/knowledge_records.h"

#include <algorithm>

namespace corvelle::app {

using json = nlohmann::ordered_json;

namespace {

std::string s(const QString& text) { return text.toStdString(); }
QString q(const json& value) { return QString::fromStdString(value.get<std::string>()); }

json optionalText(const std::optional<QString>& text) { return text ? json(s(*text)) : json(nullptr); }

// A null member counts as absent, which lets the readers accept the nulls toJson() writes for
// unset values. The pointer leads into `in` and must not outlive it.
const json* member(const json& in, const char* key) {
  const auto it = in.find(key);
  return it == in.end() || it->is_null() ? nullptr : &*it;
}

// Absent or null: none; present but not text: a read failure.
bool readOptionalText(const json& in, const char* key, std::optional<QString>& out) {
  const json* value = member(in, key);
  if (!value) return true;
  if (!value->is_string()) return false;
  out = q(*value);
  return true;
}

// An absent time succeeds and leaves `out` unset, while text that does not parse fails. A caller
// that needs the time must therefore test both the result and `out`, as fromJson() does for
// validFrom.
bool readTime(const json& in, const char* key, std::optional<QDateTime>& out) {
  std::optional<QString> text;
  if (!readOptionalText(in, key, text)) return false;
  if (!text) return true;
  out = parseMemoryTimestamp(*text);
  return out.has_value();
}

}  // namespace

QString memoryTimestamp(const QDateTime& time) {
  // Qt gives milliseconds, so three zeros pad the fraction to six digits: 12:30:05.123 in UTC ends
  // as "12:30:05.123000Z". Other time specs take the knowledge format.
  if (time.timeSpec() == Qt::UTC)
    return time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QStringLiteral("000Z");
  return knowledgeTimestamp(time);
}

std::optional<QDateTime> parseMemoryTimestamp(const QString& text) { return parseKnowledgeTimestamp(text); }

MemoryFact MemoryFact::create(const QString& content, const QString& id, const std::optional<QString>& sourceChatUuid,
                              const std::optional<QString>& sourcePersonaId, const QStringList& tags, double importance,
                              const QDateTime& now, const std::optional<QString>& replacesId) {
  MemoryFact fact;
  fact.id = id;
  fact.content = content;
  fact.tags = tags;
  fact.sourcePersonaId = sourcePersonaId;
  fact.sourceChatUuid = sourceChatUuid;
  fact.validFrom = now;
  fact.replacesId = replacesId;
  // NaN is caught first because clamp would pass it through and it has no JSON number form. 1.7
  // becomes 1.0, which also makes the fact pinned, and -0.2 becomes 0.0.
  fact.importance = std::isnan(importance) ? 0.0 : std::clamp(importance, 0.0, 1.0);
  fact.lastUsedAt = now;
  fact.useCount = 0;
  return fact;
}

// An unset change means "keep", so a field cannot be emptied this way; wiping has to reset the
// copy's members directly. An empty supersededBy is still a set value and is copied, which is how
// a deletion is marked.
MemoryFact MemoryFact::copyWith(const Changes& changes) const {
  MemoryFact copy = *this;
  if (changes.embedding) copy.embedding = changes.embedding;
  if (changes.invalidAt) copy.invalidAt = changes.invalidAt;
  if (changes.lastUsedAt) copy.lastUsedAt = *changes.lastUsedAt;
  if (changes.supersededBy) copy.supersededBy = changes.supersededBy;
  if (changes.useCount) copy.useCount = *changes.useCount;
  return copy;
}

json MemoryFact::toJson() const {
  // The object is ordered, so the order of these assignments is the order of the keys in the
  // stored text.
  json out = json::object();
  out["id"] = s(id);
  out["content"] = s(content);
  json tagList = json::array();
  for (const auto& tag : tags) tagList.push_back(s(tag));
  out["tags"] = tagList;
  out["sourcePersonaId"] = optionalText(sourcePersonaId);
  out["sourceChatUuid"] = optionalText(sourceChatUuid);
  out["validFrom"] = s(memoryTimestamp(validFrom));
  out["invalidAt"] = invalidAt ? json(s(memoryTimestamp(*invalidAt))) : json(nullptr);
  out["supersededBy"] = optionalText(supersededBy);
  out["replacesId"] = optionalText(replacesId);
  out["importance"] = importance;
  out["lastUsedAt"] = s(memoryTimestamp(lastUsedAt));
  out["useCount"] = useCount;
  if (embedding) {
    json vector = json::array();
    for (double v : *embedding) vector.push_back(v);
    out["embedding"] = vector;
  } else {
    out["embedding"] = nullptr;
  }
  return out;
}

std::optional<MemoryFact> MemoryFact::fromJson(const json& in) {
  if (!in.is_object()) return std::nullopt;
  MemoryFact fact;
  const json* id = member(in, "id");
  const json* content = member(in, "content");
  if (!id || !id->is_string() || !content || !content->is_string()) return std::nullopt;
  fact.id = q(*id);
  fact.content = q(*content);
  if (const json* tags = member(in, "tags")) {
    if (!tags->is_array()) return std::nullopt;
    for (const auto& tag : *tags) {
      if (!tag.is_string()) return std::nullopt;
      fact.tags << q(tag);
    }
  }
  if (!readOptionalText(in, "sourcePersonaId", fact.sourcePersonaId) ||
      !readOptionalText(in, "sourceChatUuid", fact.sourceChatUuid) ||
      !readOptionalText(in, "supersededBy", fact.supersededBy) || !readOptionalText(in, "replacesId", fact.replacesId))
    return std::nullopt;
  std::optional<QDateTime> validFrom, lastUsedAt;
  // Both times are required, unlike invalidAt below, whose absence means that the fact is current.
  if (!readTime(in, "validFrom", validFrom) || !validFrom) return std::nullopt;
  if (!readTime(in, "lastUsedAt", lastUsedAt) || !lastUsedAt) return std::nullopt;
  if (!readTime(in, "invalidAt", fact.invalidAt)) return std::nullopt;
  fact.validFrom = *validFrom;
  fact.lastUsedAt = *lastUsedAt;
  if (const json* importance = member(in, "importance")) {
    if (!importance->is_number()) return std::nullopt;
    fact.importance = importance->get<double>();
  }
  if (const json* useCount = member(in, "useCount")) {
    if (!useCount->is_number()) return std::nullopt;
    // Whole numbers written as floats are accepted and fractions cut: 3.7 becomes 3. The bound
    // stays just under the qint64 limit of about 9.223e18, since casting a larger double is
    // undefined.
    if (useCount->is_number_float()) {
      const double v = useCount->get<double>();
      if (!std::isfinite(v) || std::abs(v) > 9.2e18) return std::nullopt;
      fact.useCount = static_cast<qint64>(std::trunc(v));
    } else if (useCount->is_number_unsigned()) {
      const auto v = useCount->get<std::uint64_t>();
      if (v > std::uint64_t(std::numeric_limits<qint64>::max())) return std::nullopt;
      fact.useCount = static_cast<qint64>(v);
    } else {
      fact.useCount = useCount->get<qint64>();
    }
  }
  if (const json* vector = member(in, "embedding")) {
    if (!vector->is_array()) return std::nullopt;
    QVector<double> values;
    values.reserve(int(vector->size()));
    for (const auto& v : *vector) {
      if (!v.is_number()) return std::nullopt;
      values << v.get<double>();
    }
    fact.embedding = values;
  }
  return fact;
}

}  // namespace corvelle::app
