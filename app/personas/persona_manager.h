#pragma once

#include "personas/ai_persona.h"

#include <QList>
#include <QString>

#include <optional>

namespace corvelle::app {

// The persona part of a turn's system prompt, and whether it is the local model's own
// default (its few-shot messages then go with it).
struct PersonaSystemPrompt {
  QString text;
  bool modelDefaultUsed = false;
};

// The assistant personas: the built-ins shipped with the app, the custom ones read from the
// preferences ("custom_personas", never written here) and the active one ("ai_persona").
// Process-wide, UI thread only. Before initialize() the getters fall back to the first
// built-in ("default").
class PersonaManager {
 public:
  static constexpr const char* kActiveKey = "ai_persona";
  static constexpr const char* kCustomKey = "custom_personas";

  // The 26 built-ins in their fixed order (read once from the app's resources).
  static const QList<AIPersona>& builtInPersonas();

  // Reads the custom personas (unreadable entries are skipped one by one) and the active
  // id; an unknown or missing id gives "default", which is not written back.
  static void initialize();

  static QList<AIPersona> allPersonas();
  // The first persona of allPersonas() with this id: a custom one that reuses a built-in id
  // is never found.
  static std::optional<AIPersona> getPersonaById(const QString& id);
  // Makes a known persona active and stores its id; an unknown id changes nothing and gives
  // true. False when the store did not write (the persona is active in memory all the same).
  static bool setPersona(const QString& id);

  static AIPersona currentPersona();
  static QString getSystemPrompt();
  static std::vector<std::pair<QString, double>> getModelParams();
  static std::optional<QStringList> activeMemoryTagsAllowlist();
  static std::optional<QString> activePersonaId();

  // The system prompt of a chat without a character: a chosen persona's prompt with the
  // custom text (preference "system") after "Additional instructions: "; for "default" the
  // custom text, else the model's own default when given, else the persona's prompt.
  static PersonaSystemPrompt systemPromptFor(const std::optional<QString>& modelDefault);

  static void resetForTesting();
};

}  // namespace corvelle::app
