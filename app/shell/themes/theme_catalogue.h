#pragma once

#include <QColor>
#include <QList>
#include <QString>

#include <optional>

namespace corvelle::app {

// The colour roles a catalogue theme sets, as 0xAARRGGBB. The roles not stored follow
// from these: background = surface, onBackground = onSurface, secondaryContainer =
// primaryContainer, onSecondaryContainer = onSecondary.
struct ColorScheme {
  QRgb primary, onPrimary, primaryContainer, onPrimaryContainer;
  QRgb secondary, onSecondary, tertiary, onTertiary;
  QRgb error, onError, errorContainer, onErrorContainer;
  QRgb surface, onSurface, surfaceVariant, surfaceContainerLow, surfaceContainerHigh, surfaceContainerHighest;
  QRgb onSurfaceVariant, outline, outlineVariant;

  QRgb background() const { return surface; }
  QRgb onBackground() const { return onSurface; }
  QRgb secondaryContainer() const { return primaryContainer; }
  QRgb onSecondaryContainer() const { return onSecondary; }
};

struct PremiumTheme {
  QString id;
  // Name and line of the theme in the app's language.
  QString name() const;
  QString description() const;
  QString icon;  // a name of the app's icon set
  ColorScheme lightScheme;
  ColorScheme darkScheme;
  bool editorialFonts = false;
  std::optional<QRgb> userBubbleLight;
  std::optional<QRgb> userBubbleDark;
};

// The catalogue of colour themes and the stored choice (`premium_theme_id`). Nothing is
// cached: every accessor reads the preference again. UI thread only.
class PremiumThemes {
 public:
  static constexpr const char* kPreferenceKey = "premium_theme_id";
  static constexpr const char* kDefaultId = "warm_ivory";
  static constexpr const char* kFallbackId = "default";

  static const QList<PremiumTheme>& all();
  // Exact, case-sensitive match; the "default" entry for any other id.
  static const PremiumTheme& getThemeById(const QString& id);
  // The stored id; "warm_ivory" when absent or the store is not open.
  static QString getCurrentThemeId();
  static const PremiumTheme& current();
  // Stores the id (not checked against the catalogue); false when the store is not open
  // or the write failed.
  static bool setTheme(const QString& id);

  static std::optional<QString> uiSansFamily();
  static std::optional<QString> chatSerifFamily();
  static std::optional<QString> chatMonoFamily();
  static QRgb userBubbleColor(bool isDark, bool desktopLayout);
};

}  // namespace corvelle::app
