#pragma once

#include "shell/themes/theme_catalogue.h"

#include <QList>
#include <QObject>
#include <QPalette>
#include <QString>

#include <array>
#include <optional>

namespace corvelle::app {

// The brightness the person asked for: `brightness` "system" (or absent, or no store)
// follows the system, "dark" forces dark, anything else light.
enum class ThemeMode { System, Light, Dark };
ThemeMode themeMode();

// `fontScale`, 1.0 when the store is not open or the key is absent or not a positive number.
double getFontScale();

// The named text styles the app's views use, by the `textStyle` property of a widget.
enum class TextRole { BodyLarge, TitleMedium, BodyMedium, BodySmall, HeadlineSmall, TitleLarge, TitleSmall };
inline constexpr int kTextRoleCount = 7;
const char* textRoleName(TextRole role);

struct TextStyle {
  double size = 14;  // logical px
  double height = 1.4;
  int weight = 400;
  double letterSpacing = 0;
};

// The seven styles at a font scale, with the desktop sizes when `desktop` is set.
std::array<TextStyle, kTextRoleCount> textStyles(double scale, bool desktop);

// Whether the desktop adjustments apply: the desktop feature with the shell switched on.
bool desktopThemeActive();

// What the app shows now: the scheme for the brightness in effect, the text styles and
// the interface font family.
struct ResolvedTheme {
  QString themeId;
  ColorScheme scheme{};
  bool dark = false;
  bool desktop = false;
  double fontScale = 1.0;
  std::array<TextStyle, kTextRoleCount> text{};
  std::optional<QString> fontFamily;
  bool operator==(const ResolvedTheme& other) const;
};

// Reads the preferences and the catalogue afresh. There is no platform source of dynamic
// colours on this desktop, so `useDeviceTheme` falls back to the catalogue's schemes.
ResolvedTheme resolveTheme(bool systemDark);

// WCAG contrast ratio of two opaque colours, 1 to 21.
double contrastRatio(const QColor& a, const QColor& b);
// The backgrounds secondary text sits on: the window, the fields' fill, cards and raised
// surfaces (buttons, menus) and the alternate rows.
QList<QColor> secondaryTextBackgrounds(const ResolvedTheme& theme);
// The one colour of secondary text (hints, descriptions, catalogue rows, timestamps): the
// scheme's muted text, moved towards the text colour until it reads at 4.5:1 on each of
// those backgrounds. Also the palette's placeholder colour.
QColor secondaryTextColor(const ResolvedTheme& theme);

QPalette paletteFor(const ResolvedTheme& theme);
QString styleSheetFor(const ResolvedTheme& theme);
QString cssColor(QRgb rgba);
QColor withAlpha(QRgb rgb, int alpha);

// Applies the resolved theme to the whole application (palette, style sheet, font);
// does nothing when it equals the one applied last. UI thread only.
class AppTheme {
 public:
  static void apply();
  static const ResolvedTheme& current();
  static bool isDark() { return current().dark; }
  // The system's brightness, from the palette the platform gave before the app set its own.
  static bool systemPrefersDark();
  static void resetForTesting();
};

// Tells the views that draw their own colours that the applied theme changed. Views
// restyle from this signal, never from a palette change event: a style sheet set there
// changes the palette again.
class ThemeNotifier : public QObject {
  Q_OBJECT
 public:
  static ThemeNotifier& instance();

 Q_SIGNALS:
  void changed();
};

// Haptic feedback: this desktop has no haptic device, so these do nothing.
void lightHaptic();
void mediumHaptic();
void heavyHaptic();

}  // namespace corvelle::app
