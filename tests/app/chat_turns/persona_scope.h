#pragma once

#include "chat_turns/turn_completion.h"
#include "personas/persona_manager.h"
#include "startup/persona_wiring.h"

#include <gtest/gtest.h>

namespace corvelle::test {

// One active persona for a test, with the turn's persona prompt wired as start-up wires it;
// both are put back at the end.
struct PersonaScope {
  explicit PersonaScope(const QString& id) {
    app::PersonaManager::resetForTesting();
    app::PersonaManager::initialize();
    EXPECT_TRUE(app::PersonaManager::setPersona(id));
    app::wirePersonaPrompt();
  }
  ~PersonaScope() {
    app::TurnHooks::instance().systemPromptBase = nullptr;
    app::PersonaManager::resetForTesting();
  }
};

}  // namespace corvelle::test
