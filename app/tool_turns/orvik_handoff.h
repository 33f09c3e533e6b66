#pragma once

// How the chat takes the ending of a persona tool turn: a reply, the stop text, an error after
// tools had run, or nothing (the plain turn answers). A turn that fails before any tool ran
// is as if it never was; one that fails after a tool ran must say so, as that tool (a mail
// sent, a file written) is not undone and the plain reply would not know of it.

#include "tool_turns/orvik_chat_turn.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace corvelle::app {

struct OrvikHandoffEnding {
  enum class Kind { NotTaken, Reply, Stopped, Failed };
  Kind kind = Kind::NotTaken;
  // The reply, or the line the chat shows for a stop or a failure.
  QString text;
  QString notice;
  // The distinct tools that ran, in first-run order.
  QStringList ran;
};

class OrvikHandoff {
 public:
  using Turn = std::function<QCoro::Task<std::optional<ChatTurnResult>>(ChatTurnCallbacks callbacks)>;

  // Runs `turn` with `callbacks`, noting each tool that ran; every error is caught here.
  static QCoro::Task<OrvikHandoffEnding> run(Turn turn, ChatTurnCallbacks callbacks);
  // "Stopped." or "Stopped. a, b had already run."
  static QString stopText(const QStringList& ran);
  // The error line of a turn that failed after `ran` had run.
  static QString failureText(const QString& error, const QStringList& ran);
  // A tool error without its "Invalid argument(s): " or "Bad state: " head.
  static QString cleanError(const QString& error);
};

}  // namespace corvelle::app
