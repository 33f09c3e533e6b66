#pragma once

#include <QRgb>
#include <QString>

class QLabel;
class QWidget;

namespace corvelle::app::setup_views {

// The app's logo on a white rounded tile, `size` pixels square.
QLabel* logoTile(int size, QWidget* parent);
// A glyph centred on a circle of `color` at 15 % opacity.
QLabel* iconCircle(const QString& glyph, QRgb color, int size, QWidget* parent);
// A small chip of white bold text on `color`.
QLabel* badgeChip(const QString& text, QRgb color, QWidget* parent);
// A word-wrapped plain-text label with one of the theme's text styles (empty for body).
QLabel* textLabel(const QString& text, const char* textStyle, QWidget* parent, bool muted = false);
QString css(QRgb color, int alpha = 255);

// A button's words with an arrow at their start pointing back, or at their end pointing on,
// in the reading direction; a check mark instead of the forward arrow when `done`. In the
// text itself, so that it sits where the words start on either side.
QString withBackArrow(const QString& text);
QString withForwardArrow(const QString& text, bool done = false);
// The text as it reads in the app's direction, also where it begins with a Latin word.
QString inReadingOrder(const QString& text);

// Enter or Return presses the button of `screen` that has the keyboard, as Space does; the
// default button takes them first where there is one.
void pressButtonsOnEnter(QWidget* screen);

}  // namespace corvelle::app::setup_views
