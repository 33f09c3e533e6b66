#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace corvelle::app {

// The shell's small line icons, drawn in a given colour so that they follow the theme
// without image files.
enum class ShellIcon {
  Menu,
  MenuOpen,
  ChevronDown,
  CloudOff,
  Speed,
  Tag,
  Clock,
  Bulb,
  Sparkle,
  Check,
  Minimize,
  Maximize,
  Restore,
  Close,
  ArrowBack,
  Settings,
  Book,
  Search,
  Folder,
  Person,
  Microphone,
  Page,
};

QPixmap shellPixmap(ShellIcon icon, const QColor& color, int size, qreal devicePixelRatio = 1.0);
QIcon shellIcon(ShellIcon icon, const QColor& color, int size = 18);
// The app's logo: a sparkle on a rounded square in the primary colour.
QPixmap appLogo(int size, const QColor& primary, const QColor& onPrimary, int radius);

}  // namespace corvelle::app
