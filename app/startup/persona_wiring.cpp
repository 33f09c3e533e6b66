#include "startup/persona_wiring.h"

#include "chat_turns/turn_completion.h"
#include "personas/persona_manager.h"
#include "startup/character_wiring.h"

namespace corvelle::app {

void wirePersonaPrompt() {
  TurnHooks::instance().systemPromptBase = [](QString,
                                              std::optional<QString> modelDefault) -> QCoro::Task<SystemPromptBase> {
    // A chat bound to a character speaks with the character's prompt instead of the persona's.
    if (auto character = characterSystemPrompt()) co_return SystemPromptBase{*character, false};
    const auto prompt = PersonaManager::systemPromptFor(modelDefault);
    co_return SystemPromptBase{prompt.text, prompt.modelDefaultUsed};
  };
}

}  // namespace corvelle::app
