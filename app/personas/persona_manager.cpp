/*
 * Keeps the process-wide set of personas and the active one, and derives the system prompt from
 * them. The built-ins are parsed once from a resource, while initialize() fills a shared State
 * from the preferences. Lookups by id search the built-ins before the custom ones, and a change of
 * persona reaches memory before the store. The user's own system text is not cached but read anew
 * for each prompt.
 */
#include "personas/persona_manager.h"

#include "platform/preferences.h"

#include <QFile>
#include <QtDebug>

#include <stdexcept>

namespace corvelle::app {

namespace {

using ojson = nlohmann::ordered_json;

// `active` is a copy rather than a reference into `custom`, so clearing that list can't leave it
// dangling.
struct State {
  QList<AIPersona> custom;
  std::optional<AIPersona> active;
};

State& state() {
  static State s;
  return s;
}

// Null while the preferences are not open; callers must test it before use.
platform::Preferences* prefs() {
  return platform::Preferences::isOpen() ? &platform::Preferences::instance() : nullptr;
}

// Stricter than the reading of custom personas: a single bad entry throws and no list results.
QList<AIPersona> loadBuiltIns() {
  QFile file(QStringLiteral(":/corvelle/personas.json"));
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("The built-in personas are missing");
  const auto doc = ojson::parse(file.readAll().toStdString());
  QList<AIPersona> out;
  for (const auto& entry : doc) out << AIPersona::fromJson(entry);
  return out;
}

// The stock sentence counts as no custom text. The match is exact, so the same words with a full
// stop count as custom.
QString customSystemText() {
  if (!prefs()) return {};
  const QString custom = prefs()->getString(QStringLiteral("system"), QString());
  if (custom == QLatin1String("You are a helpful assistant")) return {};
  return custom;
}

}  // namespace

// If loading throws, the static stays uninitialised and the next call tries again.
const QList<AIPersona>& PersonaManager::builtInPersonas() {
  static const QList<AIPersona> builtIns = loadBuiltIns();
  return builtIns;
}

void PersonaManager::initialize() {
  auto& s = state();
  s.custom.clear();
  s.active.reset();
  if (auto* p = prefs()) {
    if (const auto stored = p->getJson(QString::fromLatin1(kCustomKey)); stored && stored->is_array()) {
      for (const auto& entry : *stored) {
        // Each custom persona is stored as a JSON text inside the array, hence the second parse
        // below.
        if (!entry.is_string()) continue;
        try {
          s.custom << AIPersona::fromJson(ojson::parse(entry.get<std::string>()));
        } catch (const std::exception& error) {
          qInfo().noquote() << "Skipping an unreadable custom persona:" << error.what();
        }
      }
    }
    // Must follow the loop above, since the stored id may belong to a custom persona.
    if (const auto id = p->getString(QString::fromLatin1(kActiveKey))) s.active = getPersonaById(*id);
  }
  if (!s.active) s.active = builtInPersonas().first();
}

QList<AIPersona> PersonaManager::allPersonas() { return builtInPersonas() + state().custom; }

std::optional<AIPersona> PersonaManager::getPersonaById(const QString& id) {
  for (const auto& persona : builtInPersonas())
    if (persona.id == id) return persona;
  for (const auto& persona : state().custom)
    if (persona.id == id) return persona;
  return std::nullopt;
}

bool PersonaManager::setPersona(const QString& id) {
  auto persona = getPersonaById(id);
  if (!persona) return true;
  state().active = std::move(persona);
  auto* p = prefs();
  return p && p->setString(QString::fromLatin1(kActiveKey), id);
}

AIPersona PersonaManager::currentPersona() { return state().active.value_or(builtInPersonas().first()); }

QString PersonaManager::getSystemPrompt() { return currentPersona().systemPrompt; }

// Unlike currentPersona(), this getter and the two after it have no built-in to fall back on:
// without an active persona they give an empty list or nullopt.
std::vector<std::pair<QString, double>> PersonaManager::getModelParams() {
  if (!state().active) return {};
  return state().active->modelParams;
}

std::optional<QStringList> PersonaManager::activeMemoryTagsAllowlist() {
  if (!state().active) return std::nullopt;
  return state().active->memoryTagsAllowlist;
}

std::optional<QString> PersonaManager::activePersonaId() {
  if (!state().active) return std::nullopt;
  return state().active->id;
}

PersonaSystemPrompt PersonaManager::systemPromptFor(const std::optional<QString>& modelDefault) {
  const AIPersona persona = currentPersona();
  const QString custom = customSystemText();
  if (persona.id != QLatin1String("default")) {
    if (custom.isEmpty()) return {persona.systemPrompt};
    // "Be brief." with the custom text "Use French." gives "Be brief.", a blank line, then
    // "Additional instructions: Use French." The model's default plays no part for such a persona.
    return {persona.systemPrompt + QStringLiteral("\n\nAdditional instructions: ") + custom};
  }
  if (!custom.isEmpty()) return {custom};
  if (modelDefault) return {*modelDefault, true};
  return {persona.systemPrompt};
}

// The parsed built-ins stay cached; only the custom list and the active persona are dropped.
void PersonaManager::resetForTesting() { state() = State{}; }

}  // namespace corvelle::app
