/*
 * Hands out the process's one turn port, built on first use.
 */
#include "shell/sidebar/chat_turn_port.h"

namespace corvelle::app {

ChatTurnPort& chatTurnPort() {
  static ChatTurnPort port;
  return port;
}

}  // namespace corvelle::app
