#pragma once

#include "chat_turns/chat_turn.h"

#include <functional>

class QWidget;

namespace corvelle::app {

// The TurnView of a chat screen: snack bars through the screen's snack-bar host, the tool
// confirmation dialog over it, and "mounted" for as long as the widget exists.
TurnView makeTurnView(QWidget* screen, std::function<void()> setState = {});

}  // namespace corvelle::app
