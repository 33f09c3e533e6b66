#pragma once

#include <QString>

namespace corvelle::app {

// A scheduled prompt as the due dialog shows it.
struct ScheduledPrompt {
  QString id;
  QString title;
  QString prompt;
  QString formattedTime;
  QString formattedDate;
};

// What "Send Now" does: send the prompt, or keep it pending and say why.
enum class SendNowOutcome { Send, NeedsModel, ReplyRunning };
SendNowOutcome sendNowOutcome(bool modelSelected, bool replyIdle);

}  // namespace corvelle::app
