#pragma once

#include <QColor>
#include <QPixmap>

namespace corvelle::app {

// The theme's colours as the chat column uses them; the shell fills this from the current
// theme and sets it again when the theme changes.
struct ChatColumnTheme {
  bool dark = false;
  QColor surface = QColor(0xFE, 0xF7, 0xFF);
  QColor onSurface = QColor(0x1D, 0x1B, 0x20);
  QColor onSurfaceVariant = QColor(0x49, 0x45, 0x4F);
  QColor primary = QColor(0x67, 0x50, 0xA4);
  QColor onPrimary = QColor(0xFF, 0xFF, 0xFF);
  QColor primaryContainer = QColor(0xEA, 0xDD, 0xFF);
  QColor onPrimaryContainer = QColor(0x21, 0x00, 0x5D);
  QColor surfaceContainerHigh = QColor(0xEC, 0xE6, 0xF0);
  QColor surfaceContainerHighest = QColor(0xE6, 0xE0, 0xE9);
  QColor outline = QColor(0x79, 0x74, 0x7E);
  QColor error = QColor(0xB3, 0x26, 0x1E);
  QColor userBubble = QColor(0xEA, 0xDD, 0xFF);
  QColor composerSurface = QColor(0xF3, 0xED, 0xF7);
  QPixmap logo;  // the app logo, 56 px
};

}  // namespace corvelle::app
