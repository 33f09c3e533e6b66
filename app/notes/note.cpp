/*
 * Converts notes to JSON and back, and looks up the results stored in them. Reading rests on
 * member(), which treats null like a missing field; the typed readers above it give a fallback or
 * throw NoteFormatError through wrongKind(). Note::fromJson calls the readers of segments and
 * answers, so a field of the wrong kind inside one of them fails the whole note. toJson writes
 * absent optional fields as null, which reads back as absent. Action results share one ordered map
 * keyed by kind and language: formatActionKey builds those keys, readActionKey splits them, and
 * the lookups at the end rely on both.
 */
#include "notes/note.h"

#include "chat_store/chat_time.h"

#include <QRegularExpression>
#include <QTimeZone>

#include <charconv>
#include <cmath>
#include <limits>

namespace corvelle::app {

namespace {

using json = nlohmann::ordered_json;

QString q(const std::string& text) { return QString::fromStdString(text); }
std::string s(const QString& text) { return text.toStdString(); }

// Never returns, so callers can use the value after the check without an else branch. A title
// holding 42 gives "type 'number' is not a subtype of type 'String?' in field 'title'".
[[noreturn]] void wrongKind(const char* field, const json& value, const char* expected) {
  throw NoteFormatError(
      QStringLiteral("type '%1' is not a subtype of type '%2' in field '%3'")
          .arg(QString::fromUtf8(value.type_name()), QString::fromUtf8(expected), QString::fromUtf8(field)));
}

// The pointer refers into `object` and is valid only as long as that object lives unchanged. Null
// stands for both a missing key and a stored null, so callers cannot tell the two apart.
const json* member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Missing or null gives the fallback; a value of another kind fails the read.
QString textOr(const json& object, const char* key, const QString& fallback) {
  const json* v = member(object, key);
  if (!v) return fallback;
  if (!v->is_string()) wrongKind(key, *v, "String?");
  return q(v->get<std::string>());
}

std::optional<QString> optionalText(const json& object, const char* key) {
  const json* v = member(object, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) wrongKind(key, *v, "String?");
  return q(v->get<std::string>());
}

// Null when missing or blank; otherwise the text as stored, blanks included.
std::optional<QString> nonBlankText(const json& object, const char* key) {
  auto text = optionalText(object, key);
  if (text && text->trimmed().isEmpty()) return std::nullopt;
  return text;
}

// Any JSON number, truncated towards zero; missing gives 0.
qint64 wholeNumber(const json& object, const char* key) {
  const json* v = member(object, key);
  if (!v) return 0;
  // is_number_integer() is also true for unsigned values, so they are excluded here and get their
  // own range check below. The parser stores non-negative integers as unsigned; this branch
  // therefore mostly sees negative ones.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<qint64>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<quint64>();
    // Anything above 9223372036854775807 would turn negative in the cast.
    if (u > quint64(std::numeric_limits<qint64>::max())) wrongKind(key, *v, "int");
    return qint64(u);
  }
  if (v->is_number_float()) {
    // 2.9 becomes 2 and -2.9 becomes -2. The range test below is written as a negation so that
    // NaN, which fails every comparison, is rejected too; casting such a value to an integer would
    // be undefined.
    const double d = std::trunc(v->get<double>());
    // Beyond the range of a 64-bit integer there is no whole number to keep.
    if (!(d >= -9.2e18 && d <= 9.2e18)) wrongKind(key, *v, "int");
    return qint64(d);
  }
  wrongKind(key, *v, "num?");
}

// Text that is not a readable date falls back to the epoch just like a missing field; only a value
// that is not text fails the read.
NoteTime timeOr(const json& object, const char* key) {
  const json* v = member(object, key);
  if (!v) return NoteTime::epoch();
  if (!v->is_string()) wrongKind(key, *v, "String?");
  return NoteTime::parse(q(v->get<std::string>())).value_or(NoteTime::epoch());
}

const json* listOf(const json& object, const char* key) {
  const json* v = member(object, key);
  if (v && !v->is_array()) wrongKind(key, *v, "List<dynamic>?");
  return v;
}

const json* objectOf(const json& object, const char* key) {
  const json* v = member(object, key);
  if (v && !v->is_object()) wrongKind(key, *v, "Map<String, dynamic>?");
  return v;
}

// Elements that are not objects are skipped, but an object with a field of the wrong kind still
// throws from NoteSegment::fromJson.
QList<NoteSegment> segmentsOf(const json& list) {
  QList<NoteSegment> out;
  for (const json& element : list)
    if (element.is_object()) out << NoteSegment::fromJson(element);
  return out;
}

// Starts from an explicit array because a default json value is null: a note without segments must
// store [] and not null.
json segmentsJson(const QList<NoteSegment>& segments) {
  json out = json::array();
  for (const NoteSegment& segment : segments) out.push_back(segment.toJson());
  return out;
}

// A double as text the way the app's stored texts show one: integral values keep ".0".
QString doubleText(double d) {
  if (std::isnan(d)) return QStringLiteral("NaN");
  if (std::isinf(d)) return d > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
  if (d == std::trunc(d) && std::fabs(d) < 1e21) return QString::number(qint64(d)) + QStringLiteral(".0");
  char buffer[64];
  // to_chars without a precision writes the shortest digits that read back as the same double,
  // whatever the locale: 0.1 stays "0.1". It adds no terminating zero, hence the length taken from
  // result.ptr.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
  return QString::fromLatin1(buffer, int(result.ptr - buffer));
}

// A stored action value of any kind turned into text: null reads as "null".
QString anyText(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return q(value.get<std::string>());
    case json::value_t::null:
      return QStringLiteral("null");
    case json::value_t::boolean:
      return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    case json::value_t::number_float:
      return doubleText(value.get<double>());
    default:
      // Integers, arrays and objects arrive here and become compact JSON: 42 gives "42", a nested
      // object its text on one line. Invalid UTF-8 is replaced instead of making dump() throw.
      return q(value.dump(-1, ' ', false, json::error_handler_t::replace));
  }
}

bool isBlank(const QString& text) { return text.trimmed().isEmpty(); }

}  // namespace

// The "Z" is what makes parse() return UTC again. Text without it is read as local clock time, so
// a time that is not UTC is converted to local before its digits are written.
QString NoteTime::text() const {
  QString out = isoDigits(isUtc() ? time : time.toLocalTime(), micros);
  if (isUtc()) out += QLatin1Char('Z');
  return out;
}

// Groups 1 to 3 are the date, 4 to 7 the hour, minute, second and fraction, 8 the zone. Groups
// that did not match are empty and toInt() makes them 0, so a bare date means local midnight and
// "10" as the time means 10:00.
std::optional<NoteTime> NoteTime::parse(const QString& text) {
  static const QRegularExpression re(QStringLiteral(
      R"(^([+-]?\d{4,6})-?(\d\d)-?(\d\d)(?:[T ](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?\s?([zZ]|[+-]\d\d(?::?\d\d)?)?)?$)"));
  const auto m = re.match(text);
  if (!m.hasMatch()) return std::nullopt;
  const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
  if (!date.isValid()) return std::nullopt;
  const int hour = m.captured(4).toInt();
  const int minute = m.captured(5).toInt();
  const int second = m.captured(6).toInt();
  // Brings the fraction to exactly six digits: "5" becomes "500000", so 500 ms and 0 micros;
  // "123456789" becomes "123456", so 123 ms and 456 micros. Digits past the sixth are cut, not
  // rounded.
  const QString fraction = m.captured(7).left(6).leftJustified(6, QLatin1Char('0'));
  const int msec = fraction.left(3).toInt();
  const int micros = fraction.mid(3).toInt();
  if (hour > 24 || minute > 59 || second > 59) return std::nullopt;
  // Hour 24 is accepted only as 24:00 exactly, the end of the day. It is stored as 00:00 of the
  // next day because QTime has no hour 24.
  if (hour == 24 && (minute || second || msec || micros)) return std::nullopt;
  const QDate day = hour == 24 ? date.addDays(1) : date;
  const QTime clock(hour % 24, minute, second, msec);
  const QString zone = m.captured(8);
  if (zone.isEmpty()) return NoteTime{QDateTime(day, clock), micros};
  int offsetSeconds = 0;
  if (zone.compare(QStringLiteral("z"), Qt::CaseInsensitive) != 0) {
    QString digits = zone.mid(1);
    digits.remove(QLatin1Char(':'));
    // "+05:30" gives 5 * 3600 + 30 * 60 = 19800 seconds; for "+05" the minutes are empty and count
    // as 0. With that offset, 10:00+05:30 is returned as 04:30 UTC.
    offsetSeconds = digits.left(2).toInt() * 3600 + digits.mid(2, 2).toInt() * 60;
    if (zone.startsWith(QLatin1Char('-'))) offsetSeconds = -offsetSeconds;
  }
  return NoteTime{QDateTime(day, clock, QTimeZone(offsetSeconds)).toUTC(), micros};
}

json NoteSegment::toJson() const {
  json out = json::object();
  out["startMs"] = startMs;
  out["text"] = s(text);
  return out;
}

NoteSegment NoteSegment::fromJson(const json& in) {
  NoteSegment segment;
  segment.startMs = wholeNumber(in, "startMs");
  segment.text = textOr(in, "text", QString());
  return segment;
}

json NoteQa::toJson() const {
  json out = json::object();
  out["question"] = s(question);
  out["answer"] = s(answer);
  out["createdAt"] = s(createdAt.text());
  return out;
}

NoteQa NoteQa::fromJson(const json& in) {
  NoteQa qa;
  qa.question = textOr(in, "question", QString());
  qa.answer = textOr(in, "answer", QString());
  qa.createdAt = timeOr(in, "createdAt");
  return qa;
}

QString titleSourceName(TitleSource source) {
  switch (source) {
    case TitleSource::Ai:
      return QStringLiteral("ai");
    case TitleSource::User:
      return QStringLiteral("user");
    case TitleSource::Auto:
      break;
  }
  // Auto leaves the switch and lands here, as would a value outside the enum. titleSourceNamed()
  // reads "auto" back through its own default.
  return QStringLiteral("auto");
}

TitleSource titleSourceNamed(const QString& name) {
  if (name == QLatin1String("ai")) return TitleSource::Ai;
  if (name == QLatin1String("user")) return TitleSource::User;
  return TitleSource::Auto;
}

// The language is trimmed first, so " es " yields "summary@es" and a blank one the plain
// "summary". Results saved without a language thus share the plain key.
QString formatActionKey(const QString& kind, const std::optional<QString>& language) {
  const QString code = language ? language->trimmed() : QString();
  if (code.isEmpty()) return kind;
  return kind + QLatin1Char('@') + code;
}

ActionKey readActionKey(const QString& key) {
  const qsizetype at = key.indexOf(QLatin1Char('@'));
  // A key that begins with "@" has no kind in front of it and is kept whole as the kind. Otherwise
  // only the first "@" splits: "a@b@c" gives kind "a" and language "b@c", and "summary@" gives
  // "summary" with no language.
  if (at <= 0) return {key, std::nullopt};
  const QString language = key.mid(at + 1).trimmed();
  return {key.left(at), language.isEmpty() ? std::nullopt : std::optional<QString>(language)};
}

// ordered_json keeps insertion order, so the order of these statements is the order of the fields
// in the stored text, and actions and translations keep the order of their maps.
json Note::toJson() const {
  json out = json::object();
  out["id"] = s(id);
  out["title"] = s(title);
  out["createdAt"] = s(createdAt.text());
  out["durationMs"] = durationMs;
  out["audioPath"] = audioPath ? json(s(*audioPath)) : json(nullptr);
  out["segments"] = segmentsJson(segments);
  out["engineId"] = s(engineId);
  json actionsJson = json::object();
  for (const auto& [key, value] : actions) actionsJson[s(key)] = s(value);
  out["actions"] = std::move(actionsJson);
  out["category"] = category ? json(s(*category)) : json(nullptr);
  out["titleSource"] = s(titleSourceName(titleSource));
  json qaJson = json::array();
  for (const NoteQa& entry : qa) qaJson.push_back(entry.toJson());
  out["qa"] = std::move(qaJson);
  json translationsJson = json::object();
  for (const auto& [code, list] : translations) translationsJson[s(code)] = segmentsJson(list);
  out["translations"] = std::move(translationsJson);
  out["outputLanguage"] = outputLanguage ? json(s(*outputLanguage)) : json(nullptr);
  return out;
}

Note Note::fromJson(const json& in) {
  if (!in.is_object()) throw NoteFormatError(QStringLiteral("A note must be a JSON object"));
  Note note;
  const auto idIt = in.find("id");
  // The id has no fallback and is looked up without member(), so a missing id and a null one both
  // throw, each reported as type 'null'.
  if (idIt == in.end() || !idIt->is_string()) wrongKind("id", idIt == in.end() ? json(nullptr) : *idIt, "String");
  note.id = q(idIt->get<std::string>());
  note.title = textOr(in, "title", QStringLiteral("Untitled"));
  note.createdAt = timeOr(in, "createdAt");
  note.durationMs = wholeNumber(in, "durationMs");
  note.audioPath = optionalText(in, "audioPath");
  if (const json* list = listOf(in, "segments")) note.segments = segmentsOf(*list);
  note.engineId = textOr(in, "engineId", QStringLiteral("unknown"));
  if (const json* map = objectOf(in, "actions"))
    for (const auto& [key, value] : map->items()) note.actions.set(q(key), anyText(value));
  note.category = nonBlankText(in, "category");
  // Unlike the other text fields, a title source of the wrong kind does not fail the note; it
  // stays Auto.
  if (const auto it = in.find("titleSource"); it != in.end() && it->is_string())
    note.titleSource = titleSourceNamed(q(it->get<std::string>()));
  if (const json* list = listOf(in, "qa"))
    for (const json& element : *list)
      if (element.is_object()) note.qa << NoteQa::fromJson(element);
  // An entry whose value is not a list is dropped, while the remaining translations are still
  // read.
  if (const json* map = objectOf(in, "translations"))
    for (const auto& [code, value] : map->items())
      if (value.is_array()) note.translations.set(q(code), segmentsOf(value));
  note.outputLanguage = nonBlankText(in, "outputLanguage");
  return note;
}

Note Note::copyWith(const NoteChanges& c) const {
  Note out = *this;
  if (c.title) out.title = *c.title;
  if (c.titleSource) out.titleSource = *c.titleSource;
  if (c.segments) out.segments = *c.segments;
  if (c.engineId) out.engineId = *c.engineId;
  if (c.actions) out.actions = *c.actions;
  if (c.category) out.category = c.category;
  // Clearing comes after replacing, so clearCategory wins when a change carries both.
  if (c.clearCategory) out.category.reset();
  if (c.qa) out.qa = *c.qa;
  if (c.translations) out.translations = *c.translations;
  if (c.outputLanguage) out.outputLanguage = c.outputLanguage;
  if (c.clearAudioPath) out.audioPath.reset();
  return out;
}

QString Note::transcript() const {
  QStringList texts;
  texts.reserve(segments.size());
  for (const NoteSegment& segment : segments) texts << segment.text;
  return texts.join(QLatin1Char(' ')).trimmed();
}

std::optional<QString> Note::actionFor(const QString& kind, const std::optional<QString>& language) const {
  // The pointer from find() refers into the map, so the text is copied out on return. A blank
  // result under the language key does not hide a filled one under the plain key. Without a
  // language both lookups use the same key.
  if (const QString* v = actions.find(formatActionKey(kind, language)); v && !isBlank(*v)) return *v;
  if (const QString* v = actions.find(kind); v && !isBlank(*v)) return *v;
  return std::nullopt;
}

// actionFor() already falls back to the plain key, so the loop matters when the output language
// has neither. With output language "de" and only "summary@es" stored, the Spanish text is
// returned.
std::optional<QString> Note::bestActionFor(const QString& kind) const {
  if (outputLanguage)
    if (auto found = actionFor(kind, outputLanguage)) return found;
  for (const auto& [key, value] : actions)
    if (readActionKey(key).kind == kind && !isBlank(value)) return value;
  return std::nullopt;
}

NoteActions Note::actionsInLanguage(const std::optional<QString>& language) const {
  NoteActions out;
  for (const auto& [key, value] : actions) {
    const ActionKey read = readActionKey(key);
    // The comparison is exact, and two absent languages are equal, so passing none selects the
    // plain keys. If two keys reduce to the same kind, such as "summary" and "summary@", the later
    // value replaces the earlier one in place.
    if (read.language == language) out.set(read.kind, value);
  }
  return out;
}

QList<std::optional<QString>> Note::actionLanguages() const {
  QList<std::optional<QString>> out;
  for (const auto& [key, value] : actions) {
    const auto language = readActionKey(key).language;
    if (!out.contains(language)) out << language;
  }
  return out;
}

}  // namespace corvelle::app
