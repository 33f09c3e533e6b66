#include "startup/persona_wiring.h"

#include "chat_turns/turn_completion.h"
#include "personas/persona_manager.h"

namespace corvelle::app {

void wirePersonaPrompt() {
  TurnHooks::instance().systemPromptBase = [](QString,
                                              std::optional<QString> modelDefault) -> QCoro::Task<SystemPromptBase> {
    const auto prompt = PersonaManager::systemPromptFor(modelDefault);
    co_return SystemPromptBase{prompt.text, prompt.modelDefaultUsed};
  };
}

}  // namespace corvelle::app
