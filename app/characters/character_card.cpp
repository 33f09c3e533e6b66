/*
 * Converts character cards between JSON and the structs in memory, and fills in the macros in
 * their texts. Reading starts at fromAppJson, which checks the app wrapper, hands the inner "data"
 * to fromV2Data and then adds the app's own settings; toAppJson, toV2Card and toV2Data nest the
 * same layers again on the way out. Absent or null optional members take a default, while a wrong
 * JSON type mostly throws CharacterCardError through fail(). Keys of "data" that have no field
 * travel in raw, so reading and writing a card keeps them.
 */
#include "characters/character_card.h"

#include "characters/character_relationship.h"

#include <QRegularExpression>
#include <QTimeZone>

namespace corvelle::app {

using ojson = nlohmann::ordered_json;

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

[[noreturn]] void fail(const std::string& what) { throw CharacterCardError(what); }

// A text member: absent or null gives none, another type is an error.
std::optional<QString> optionalText(const ojson& object, const char* key) {
  // Callers check that the value is an object first: on any other type find() reports every key as
  // absent, and the error would go unnoticed.
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) fail(std::string("'") + key + "' is not a text");
  return q(it->get<std::string>());
}

// Absent, null and false all read as false. Nothing is converted: a 1 or the text "true" is an
// error.
bool optionalBool(const ojson& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return false;
  if (!it->is_boolean()) fail(std::string("'") + key + "' is not a bool");
  return it->get<bool>();
}

// A list of texts; elements of other types are dropped.
QStringList textList(const ojson& object, const char* key) {
  QStringList out;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return out;
  if (!it->is_array()) fail(std::string("'") + key + "' is not a list");
  for (const auto& element : *it)
    if (element.is_string()) out << q(element.get<std::string>());
  return out;
}

ojson textArray(const QStringList& list) {
  // Starts from an explicit array because a default ojson is null; an empty list has to come out
  // as [].
  ojson out = ojson::array();
  for (const auto& text : list) out.push_back(text.toStdString());
  return out;
}

// These names must stay the same as the ones CharacterCapabilities::fromJson compares with, or a
// saved setting reads back as None.
const char* autonomyName(CharacterAutonomy value) {
  switch (value) {
    case CharacterAutonomy::Assisted:
      return "assisted";
    case CharacterAutonomy::Proactive:
      return "proactive";
    case CharacterAutonomy::None:
      break;
  }
  return "none";
}

// The keys that fromV2Data reads into fields and toV2Data writes from them; the three must change
// together. A key listed here but not read into a field would be lost on import, and one read but
// not listed would be kept a second time in raw.
constexpr const char* kDataKeys[] = {"name",      "description",   "personality",         "scenario",
                                     "first_mes", "mes_example",   "alternate_greetings", "tags",
                                     "creator",   "creator_notes", "system_prompt"};

bool isKnownDataKey(const std::string& key) {
  for (const char* known : kDataKeys)
    if (key == known) return true;
  return false;
}

// Unlike the other readers this one does not throw: a missing, non-text or unparsable time becomes
// the current time, so a bad date cannot make a stored card unreadable. A trailing "Z" gives a UTC
// time and no zone gives local time, which matches what characterTimeText writes.
QDateTime parseTime(const ojson& app) {
  const auto it = app.find("createdAt");
  if (it == app.end() || !it->is_string()) return QDateTime::currentDateTime();
  const QDateTime parsed = QDateTime::fromString(q(it->get<std::string>()), Qt::ISODateWithMs);
  return parsed.isValid() ? parsed : QDateTime::currentDateTime();
}

}  // namespace

CharacterVoice CharacterVoice::fromJson(const ojson& json) {
  if (!json.is_object()) fail("'voice' is not an object");
  CharacterVoice voice;
  voice.name = optionalText(json, "name");
  voice.locale = optionalText(json, "locale");
  voice.gender = optionalText(json, "gender");
  // An absent or null number leaves the struct's default in place: 1.0 for the pitch, 0.5 for the
  // rate.
  if (const auto it = json.find("pitch"); it != json.end() && !it->is_null()) {
    if (!it->is_number()) fail("'pitch' is not a number");
    voice.pitch = it->get<double>();
  }
  if (const auto it = json.find("rate"); it != json.end() && !it->is_null()) {
    if (!it->is_number()) fail("'rate' is not a number");
    voice.rate = it->get<double>();
  }
  if (const auto it = json.find("voiceIndex"); it != json.end() && !it->is_null()) {
    // Stricter than pitch and rate, which take whole numbers too: here 2 is accepted but 2.0 is
    // refused, as the parser stores it as a floating-point value.
    if (!it->is_number_integer()) fail("'voiceIndex' is not an integer");
    voice.voiceIndex = it->get<qint64>();
  }
  return voice;
}

ojson CharacterVoice::toJson() const {
  ojson out = ojson::object();
  // Unset optionals are left out instead of written as null; fromJson reads both as unset.
  if (name) out["name"] = name->toStdString();
  if (locale) out["locale"] = locale->toStdString();
  out["pitch"] = pitch;
  out["rate"] = rate;
  if (gender) out["gender"] = gender->toStdString();
  if (voiceIndex) out["voiceIndex"] = *voiceIndex;
  return out;
}

CharacterCapabilities CharacterCapabilities::fromJson(const ojson& json) {
  if (!json.is_object()) fail("'capabilities' is not an object");
  CharacterCapabilities caps;
  caps.toolAllowlist = textList(json, "toolAllowlist");
  const auto compact = json.find("compactToolAllowlist");
  // Without a compact list the full one serves for both, so toolAllowlist must be read first. An
  // explicit empty list is kept as empty: ["a", "b"] with no compact member gives two compact
  // tools, with "compactToolAllowlist": [] it gives none.
  caps.compactToolAllowlist =
      compact == json.end() || compact->is_null() ? caps.toolAllowlist : textList(json, "compactToolAllowlist");
  caps.agentic = optionalBool(json, "agentic");
  caps.memoryEnabled = optionalBool(json, "memoryEnabled");
  caps.mascot = optionalBool(json, "mascot");
  // An unknown name or another type leaves the autonomy at None, the most restrained value,
  // instead of refusing the card.
  if (const auto it = json.find("autonomy"); it != json.end() && it->is_string()) {
    const auto name = it->get<std::string>();
    if (name == "assisted") caps.autonomy = CharacterAutonomy::Assisted;
    if (name == "proactive") caps.autonomy = CharacterAutonomy::Proactive;
  }
  caps.mascotIdle = optionalText(json, "mascotIdle");
  caps.mascotActive = optionalText(json, "mascotActive");
  return caps;
}

ojson CharacterCapabilities::toJson() const {
  ojson out = ojson::object();
  out["agentic"] = agentic;
  out["autonomy"] = autonomyName(autonomy);
  out["memoryEnabled"] = memoryEnabled;
  out["toolAllowlist"] = textArray(toolAllowlist);
  out["compactToolAllowlist"] = textArray(compactToolAllowlist);
  out["mascot"] = mascot;
  if (mascotIdle) out["mascotIdle"] = mascotIdle->toStdString();
  if (mascotActive) out["mascotActive"] = mascotActive->toStdString();
  return out;
}

CharacterCard CharacterCard::fromV2Data(const ojson& data, const QString& id, const std::optional<QString>& avatarPath,
                                        const ModelParams& modelParams) {
  if (!data.is_object()) fail("'data' is not an object");
  CharacterCard card;
  card.id = id;
  // Absent or null texts become empty, the name included; the import checks the name itself before
  // it calls this.
  card.name = optionalText(data, "name").value_or(QString());
  card.description = optionalText(data, "description").value_or(QString());
  card.personality = optionalText(data, "personality").value_or(QString());
  card.scenario = optionalText(data, "scenario").value_or(QString());
  card.firstMes = optionalText(data, "first_mes").value_or(QString());
  card.mesExample = optionalText(data, "mes_example").value_or(QString());
  card.alternateGreetings = textList(data, "alternate_greetings");
  card.tags = textList(data, "tags");
  card.creator = optionalText(data, "creator").value_or(QString());
  card.creatorNotes = optionalText(data, "creator_notes").value_or(QString());
  card.systemPrompt = optionalText(data, "system_prompt").value_or(QString());
  // The card was just made and shares its extras with no other, so edit() hands out the data
  // without copying it.
  for (const auto& [key, value] : data.items())
    if (!isKnownDataKey(key)) card.raw.edit()[key] = value;
  card.avatarPath = avatarPath;
  card.modelParams = modelParams;
  return card;
}

CharacterCard CharacterCard::fromAppJson(const ojson& json) {
  if (!json.is_object()) fail("the card is not an object");
  const auto app = json.find("app");
  const auto cardIt = json.find("card");
  if (app == json.end() || !app->is_object()) fail("'app' is missing");
  if (cardIt == json.end() || !cardIt->is_object()) fail("'card' is missing");
  const auto data = cardIt->find("data");
  if (data == cardIt->end() || !data->is_object()) fail("'data' is missing");
  // The id is the one member of "app" that has to be there; the rest may be absent.
  const auto id = app->find("id");
  if (id == app->end() || !id->is_string()) fail("'id' is missing");

  ModelParams params;
  if (const auto it = app->find("modelParams"); it != app->end() && !it->is_null()) {
    if (!it->is_object()) fail("'modelParams' is not an object");
    // The parameters keep the order of the file, and whole numbers are widened to double.
    for (const auto& [key, value] : it->items()) {
      if (!value.is_number()) fail("a model parameter is not a number");
      params.emplace_back(q(key), value.get<double>());
    }
  }
  CharacterCard card = fromV2Data(*data, q(id->get<std::string>()), optionalText(*app, "avatarPath"), params);
  // An absent voice stays unset, which is different from a voice with default values; the same
  // holds for the capabilities below.
  if (const auto it = app->find("voice"); it != app->end() && !it->is_null())
    card.voice = CharacterVoice::fromJson(*it);
  card.accent = optionalText(*app, "accent");
  card.isBuiltIn = optionalBool(*app, "isBuiltIn");
  if (const auto it = app->find("capabilities"); it != app->end() && !it->is_null())
    card.capabilities = CharacterCapabilities::fromJson(*it);
  card.createdAt = parseTime(*app);
  return card;
}

ojson CharacterCard::toV2Data() const {
  ojson data = ojson::object();
  // The extras go in first so that a field wins over an extra of the same name, and so that the
  // order matches on each save.
  for (const auto& [key, value] : raw.items()) data[key] = value;
  data["name"] = name.toStdString();
  data["description"] = description.toStdString();
  data["personality"] = personality.toStdString();
  data["scenario"] = scenario.toStdString();
  data["first_mes"] = firstMes.toStdString();
  data["mes_example"] = mesExample.toStdString();
  data["alternate_greetings"] = textArray(alternateGreetings);
  data["tags"] = textArray(tags);
  data["creator"] = creator.toStdString();
  data["creator_notes"] = creatorNotes.toStdString();
  data["system_prompt"] = systemPrompt.toStdString();
  return data;
}

ojson CharacterCard::toV2Card() const {
  ojson card = ojson::object();
  // Written for each card, also for one imported as "chara_card_v3", since the spec it came with
  // is not kept. CharacterImport::cardFromJson accepts this value, so an export can be imported
  // again.
  card["spec"] = "chara_card_v2";
  card["spec_version"] = "2.0";
  card["data"] = toV2Data();
  return card;
}

ojson CharacterCard::toAppJson() const {
  ojson app = ojson::object();
  app["id"] = id.toStdString();
  // Written as null when unset, where voice and accent are left out; optionalText reads both forms
  // as unset.
  app["avatarPath"] = avatarPath ? ojson(avatarPath->toStdString()) : ojson(nullptr);
  if (voice) app["voice"] = voice->toJson();
  if (accent) app["accent"] = accent->toStdString();
  app["isBuiltIn"] = isBuiltIn;
  // An explicit object, so a card without parameters stores {} and not null.
  ojson params = ojson::object();
  for (const auto& [key, value] : modelParams) params[key.toStdString()] = value;
  app["modelParams"] = params;
  if (capabilities) app["capabilities"] = capabilities->toJson();
  app["createdAt"] = characterTimeText(createdAt).toStdString();
  ojson out = ojson::object();
  out["app"] = app;
  out["card"] = toV2Card();
  return out;
}

// No value means the card does not set the parameter, which callers can tell from a stored 0.
std::optional<double> CharacterCard::param(const QString& key) const {
  for (const auto& [name, value] : modelParams)
    if (name == key) return value;
  return std::nullopt;
}

QString characterTimeText(const QDateTime& time) {
  const QString base = time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
  return time.timeSpec() == Qt::UTC ? base + QLatin1Char('Z') : base;
}

QString substituteMacros(const QString& text, const QString& charName, const QString& userName, const QDateTime& now,
                         qsizetype maxChars) {
  static const QRegularExpression macro(QStringLiteral("\\{\\{(char|user|time|date)\\}\\}"),
                                        QRegularExpression::CaseInsensitiveOption);
  const QString timeText = now.toString(QStringLiteral("HH:mm"));
  const QString dateText = now.toString(QStringLiteral("yyyy-MM-dd"));
  // Cutting the names before the loop bounds what a single macro can add.
  const QString character = cutAtCodePoint(charName, kCharacterNameMax);
  const QString user = cutAtCodePoint(userName, kCharacterNameMax);
  // A negative bound counts as 0 and gives an empty text; reserve() and the size comparisons below
  // rely on this.
  maxChars = std::max<qsizetype>(0, maxChars);
  QString out;
  out.reserve(std::min(text.size(), maxChars));
  qsizetype from = 0;
  auto it = macro.globalMatch(text);
  // Each turn adds the plain text before a macro and then its value. The bound is tested between
  // turns, so the result may overshoot by one such pair, which the last line cuts off.
  while (it.hasNext() && out.size() < maxChars) {
    const auto match = it.next();
    out += QStringView(text).mid(from, match.capturedStart() - from);
    const QString which = match.captured(1).toLower();
    if (which == QLatin1String("char"))
      out += character;
    else if (which == QLatin1String("user"))
      out += user;
    else if (which == QLatin1String("time"))
      out += timeText;
    else
      out += dateText;
    from = match.capturedEnd();
  }
  // Takes one unit more than fits, so that a cut is noticed. With a bound of 10 and 4 units
  // written it takes up to 7; a result of 11 then goes through cutAtCodePoint. Taking exactly 6
  // could end the text on half a surrogate pair unnoticed.
  if (out.size() < maxChars) out += QStringView(text).mid(from, maxChars - out.size() + 1);
  return out.size() > maxChars ? cutAtCodePoint(out, maxChars) : out;
}

}  // namespace corvelle::app
