#pragma once

#include "chat_turns/chat_turn.h"
#include "chat_turns/turn_dispatch.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace corvelle::app {

// Admits one turn at a time: a send while a turn runs is dropped, not queued. A flag, not a
// lock: the check and the set happen without a wait between them. UI thread only.
class SendGate {
 public:
  bool tryEnter() {
    if (_held) return false;
    _held = true;
    return true;
  }
  void exit() { _held = false; }
  bool held() const { return _held; }

 private:
  bool _held = false;
};

// The optional parts of a send.
struct SendOptions {
  // Appended to this turn's system prompt (attachments, passages, voice mode's instructions).
  std::optional<QString> addToSystem;
  // (text so far, done): every back end reports its pieces and its final text here.
  StreamCallback onStream;
  // Runs once the turn is admitted (the gate entered), before anything else of the turn: a
  // regenerate takes back the old exchange here, so a refused send changes nothing.
  std::function<void()> onAdmitted;
};

namespace sender {

// The single entry of a chat turn: crisis check, page context of the first URL, mode
// resolution, the stored record of a new chat, the persona offer, then exactly one back end
// (TurnDispatch). Holds the wake lock for the turn and the send gate until it returns, on
// every path. Returns the reply text, or an empty text when nothing was generated or the
// turn was not admitted. Errors of the local, cloud and OpenAI-compatible back ends reach
// the caller.
QCoro::Task<QString> send(QString text, TurnView view = {}, SendOptions options = {});

SendGate& sendGate();

// Why a turn cannot go to this back end now (no model loaded, no server, no server model, no
// cloud provider), as a snack bar whose button opens the place where a back end is set up;
// none when it can go.
std::optional<TurnSnackBar> refusalFor(TurnBackend backend);
// The same for the mode the person chose, for a chat that opened read-only and while the
// last turn still holds the gate, without waiting; none for the automatic mode, which is
// only known once the turn resolves it.
std::optional<TurnSnackBar> refusalNow();
// What the refusal's button does (start-up hands it the model picker).
void setBackendSetupOpener(std::function<void()> opener);

// Gives the open chat an id and stores its record (title, uuid, no messages, createdAt) at the
// end of the chat list, with the chat's thinking switch. For back ends reached without the
// dispatcher.
void createChatRecord();
// Stores an empty record for the chat `uuid`; false when the store could not write it.
bool storeChatRecord(const QString& uuid);
// Whether the last record the store was given could not be written.
bool chatRecordFailed();

// Images waiting to go with the next user message (base64 texts); every history walk
// rebuilds it.
QStringList& images();

// Fetches a page's plain text for the page context of a message, or none. Absent until a
// page reader is wired (start-up); the turn then goes on without page context.
using PageFetcher = std::function<QCoro::Task<std::optional<QString>>(QString url)>;
void setPageFetcher(PageFetcher fetcher);
// The first http(s) URL of the text, or none.
std::optional<QString> extractUrl(const QString& text);

// The system prompt of a turn that has no character or persona service to ask: the custom
// system text when set (not "You are a helpful assistant"), else `fallback`; the no-markdown
// line and the caller's addition appended. Shared by every back end.
QString buildSystemPrompt(const std::optional<QString>& addToSystem, const QString& fallback);

// The system prompt of a turn: the base from TurnHooks::systemPromptBase when wired (character,
// persona, memory), else the custom system text, else `modelDefault` (the local model's own
// prompt), else "You are a helpful assistant"; the no-markdown line and the caller's addition
// appended once. modelDefaultUsed tells the local turn to add the model's few-shot messages.
QCoro::Task<SystemPromptBase> turnSystemPrompt(std::optional<QString> addToSystem, QString text,
                                               std::optional<QString> modelDefault = std::nullopt);

// The sampling values of the open chat: the active persona's, none when it has none.
std::optional<TurnSampling> personaRequestOptions();

}  // namespace sender

}  // namespace corvelle::app
