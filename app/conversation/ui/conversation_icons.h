#pragma once

#include <QColor>
#include <QIcon>

namespace corvelle::app {

// The column's line icons, drawn in a colour so they follow the theme.
enum class ConversationIcon {
  Plus,
  AddPhoto,
  Headphones,
  ArrowUp,
  ArrowDown,
  Stop,
  Mic,
  Tune,
  Think,
  Close,
  Attach,
  Note,
  Edit,
  Send,
  Insights,
  ChevronRight,
  Document,
  Globe,
  Play,
  Image,
  AudioFile,
  Paste,
  Back,
};

QPixmap conversationPixmap(ConversationIcon icon, const QColor& color, int size, qreal dpr = 1.0);
QIcon conversationIcon(ConversationIcon icon, const QColor& color, int size = 18);

}  // namespace corvelle::app
