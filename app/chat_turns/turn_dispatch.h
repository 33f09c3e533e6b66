#pragma once

#include "chat_turns/chat_turn.h"
#include "local_inference/inference_config.h"

#include <QCoroTask>

#include <functional>
#include <optional>

namespace corvelle::app {

// The back ends a turn can go to once its mode is resolved.
enum class TurnBackend {
  Local,             // the model loaded in LocalInference
  OnlineServer,      // an Ollama server (the active profile, or none)
  Cloud,             // the active cloud provider
  OpenAICompatible,  // an OpenAI-compatible server profile
};

// The seam through which every back end plugs into the one send path. Each back end is a
// coroutine from the admitted turn to its reply text (empty when nothing was generated).
// The built-in local, online-server and cloud turns are registered on first use; start-up
// (or a test) replaces or adds the others. UI thread only.
class TurnDispatch {
 public:
  using Handler = std::function<QCoro::Task<QString>(TurnRequest request)>;
  // Offered every turn before dispatch; returns the reply when it took the turn, none to let
  // the plain turn run.
  using PersonaAttempt = std::function<QCoro::Task<std::optional<QString>>(TurnRequest request, InferenceMode mode)>;
  // Whether the active server profile is OpenAI-compatible (the online mode then goes there).
  using ProfileKind = std::function<QCoro::Task<bool>()>;

  static TurnDispatch& instance();

  void setHandler(TurnBackend backend, Handler handler);
  const Handler& handler(TurnBackend backend) const;
  void setPersonaAttempt(PersonaAttempt attempt) { _persona = std::move(attempt); }
  const PersonaAttempt& personaAttempt() const { return _persona; }
  void setActiveProfileIsOpenAICompatible(ProfileKind test) { _profileKind = std::move(test); }

  // The back end for a resolved mode (online asks the profile test).
  QCoro::Task<TurnBackend> backendFor(InferenceMode mode) const;

  // Back to the built-in handlers and no persona; tests only.
  void resetForTesting();

 private:
  TurnDispatch();
  Handler _handlers[4];
  PersonaAttempt _persona;
  ProfileKind _profileKind;
};

}  // namespace corvelle::app
