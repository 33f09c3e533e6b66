#pragma once

#include "chat_store/message_feedback_manager.h"

#include <QWidget>

#include <functional>

namespace corvelle::app {

// The emoji to react with; choosing one calls the callback and emits closeRequested.
class ReactionPicker : public QWidget {
  Q_OBJECT
 public:
  explicit ReactionPicker(std::function<void(const QString&)> onReactionSelected, QWidget* parent = nullptr);

 Q_SIGNALS:
  void closeRequested();
};

// The reaction chips under a message: emoji and, above 1, its count. Tapping a chip calls
// the callback with its emoji. Shows nothing when there are no reactions.
class MessageReactionDisplay : public QWidget {
  Q_OBJECT
 public:
  MessageReactionDisplay(const MessageReactions::EmojiCounts& reactions, std::function<void(const QString&)> onTap,
                         QWidget* parent = nullptr);
};

}  // namespace corvelle::app
