#include "schedules/scheduled_prompt.h"

namespace corvelle::app {

SendNowOutcome sendNowOutcome(bool modelSelected, bool replyIdle) {
  if (!modelSelected) return SendNowOutcome::NeedsModel;
  if (!replyIdle) return SendNowOutcome::ReplyRunning;
  return SendNowOutcome::Send;
}

}  // namespace corvelle::app
