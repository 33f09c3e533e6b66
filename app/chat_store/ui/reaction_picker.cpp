/*
 * Builds two rows of emoji buttons for message reactions: a picker of choices and a strip of chips
 * for what a message already has. Both are filled once, in their constructors, so a changed set of
 * reactions needs a new strip. A click hands the emoji to the caller's callback, and the picker
 * then also asks to be closed.
 */
#include "chat_store/ui/reaction_picker.h"

#include "chat_store/ui/chat_store_texts.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvelle::app {

ReactionPicker::ReactionPicker(std::function<void(const QString&)> onReactionSelected, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("reactionPicker"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 8, 16, 16);
  auto* handle = new QFrame(this);
  handle->setFixedSize(40, 4);
  handle->setStyleSheet(QStringLiteral("background: palette(mid); border-radius: 2px;"));
  layout->addWidget(handle, 0, Qt::AlignHCenter);
  auto* title = new QLabel(chat_store_texts::reactTitle(), this);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  layout->addWidget(title);
  auto* grid = new QHBoxLayout();
  grid->setSpacing(8);
  for (const QString& emoji : MessageReactions::pickerEmoji()) {
    auto* tile = new QToolButton(this);
    tile->setObjectName(QStringLiteral("reaction_") + emoji);
    tile->setText(emoji);
    tile->setFixedSize(56, 56);
    QFont big = tile->font();
    // Scales from the font the style gives, so 9 pt becomes 18 pt.
    big.setPointSizeF(big.pointSizeF() * 2.0);
    tile->setFont(big);
    connect(tile, &QToolButton::clicked, this, [this, emoji, onReactionSelected] {
      // An empty callback is allowed and the close request still goes out. It comes second, so the
      // choice is handled before the host reacts to it.
      if (onReactionSelected) onReactionSelected(emoji);
      Q_EMIT closeRequested();
    });
    grid->addWidget(tile);
  }
  grid->addStretch(1);
  layout->addLayout(grid);
}

MessageReactionDisplay::MessageReactionDisplay(const MessageReactions::EmojiCounts& reactions,
                                               std::function<void(const QString&)> onTap, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("messageReactions"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  for (const auto& [emoji, count] : reactions) {
    auto* chip = new QToolButton(this);
    chip->setObjectName(QStringLiteral("reactionChip_") + emoji);
    // A count of 3 gives the emoji, a space and "3"; a count of 1 gives the emoji alone.
    chip->setText(count > 1 ? emoji + QStringLiteral(" ") + QString::number(count) : emoji);
    chip->setAutoRaise(false);
    connect(chip, &QToolButton::clicked, this, [emoji, onTap] {
      if (onTap) onTap(emoji);
    });
    row->addWidget(chip);
  }
  row->addStretch(1);
  // An explicit hide also keeps an empty strip hidden when its parent is shown later.
  setVisible(!reactions.isEmpty());
}

}  // namespace corvelle::app
