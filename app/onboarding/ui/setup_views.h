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

}  // namespace corvelle::app::setup_views
