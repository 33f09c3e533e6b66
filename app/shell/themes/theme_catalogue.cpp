#include "shell/themes/theme_catalogue.h"

#include "chat_session/session_state.h"
#include "l10n/localization.h"
#include "platform/preferences.h"

namespace corvelle::app {

namespace {

platform::Preferences* openPrefs() {
  if (auto* prefs = session().sharedPrefs) return prefs;
  return platform::Preferences::isOpen() ? &platform::Preferences::instance() : nullptr;
}

}  // namespace

QString PremiumTheme::name() const {
  const auto& l = AppLocalizations::current();
  if (id == QLatin1String("warm_ivory")) return l.themeWarmIvory();
  if (id == QLatin1String("default")) return l.themeCorvellePurple();
  if (id == QLatin1String("ocean_blue")) return l.themeOceanBlue();
  if (id == QLatin1String("forest_green")) return l.themeForestGreen();
  if (id == QLatin1String("sunset_orange")) return l.themeSunsetOrange();
  if (id == QLatin1String("rose_pink")) return l.themeRosePink();
  if (id == QLatin1String("midnight_blue")) return l.themeMidnightBlue();
  if (id == QLatin1String("emerald_dream")) return l.themeEmeraldDream();
  if (id == QLatin1String("lavender_haze")) return l.themeLavenderHaze();
  if (id == QLatin1String("cyber_neon")) return l.themeCyberNeon();
  if (id == QLatin1String("autumn_amber")) return l.themeAutumnAmber();
  if (id == QLatin1String("arctic_ice")) return l.themeArcticIce();
  if (id == QLatin1String("ruby_crimson")) return l.themeRubyCrimson();
  return id;
}

QString PremiumTheme::description() const {
  const auto& l = AppLocalizations::current();
  if (id == QLatin1String("warm_ivory")) return l.themeWarmIvoryText();
  if (id == QLatin1String("default")) return l.themeCorvellePurpleText();
  if (id == QLatin1String("ocean_blue")) return l.themeOceanBlueText();
  if (id == QLatin1String("forest_green")) return l.themeForestGreenText();
  if (id == QLatin1String("sunset_orange")) return l.themeSunsetOrangeText();
  if (id == QLatin1String("rose_pink")) return l.themeRosePinkText();
  if (id == QLatin1String("midnight_blue")) return l.themeMidnightBlueText();
  if (id == QLatin1String("emerald_dream")) return l.themeEmeraldDreamText();
  if (id == QLatin1String("lavender_haze")) return l.themeLavenderHazeText();
  if (id == QLatin1String("cyber_neon")) return l.themeCyberNeonText();
  if (id == QLatin1String("autumn_amber")) return l.themeAutumnAmberText();
  if (id == QLatin1String("arctic_ice")) return l.themeArcticIceText();
  if (id == QLatin1String("ruby_crimson")) return l.themeRubyCrimsonText();
  return QString();
}

const QList<PremiumTheme>& PremiumThemes::all() {
  // Roles in the order of ColorScheme's fields.
  static const QList<PremiumTheme> themes = {
      {QStringLiteral("warm_ivory"), QStringLiteral("book"),
       ColorScheme{0xFFC15F3C, 0xFFFFFFFF, 0xFFF5DFD2, 0xFF5A2A18, 0xFFF0EEE6, 0xFF1F1E1D, 0xFFD4A27F,
                   0xFF3A2A1D, 0xFFDC2626, 0xFFFFFFFF, 0xFFFEE2E2, 0xFF7F1D1D, 0xFFFAF9F5, 0xFF1F1E1D,
                   0xFFF0EEE6, 0xFFFAF9F5, 0xFFF5F4EF, 0xFFFFFFFF, 0xFF6E6A63, 0xFFDAD5CC, 0xFFE8E4DB},
       ColorScheme{0xFFD97757, 0xFF1F1E1D, 0xFF4A2B1F, 0xFFF5D5C8, 0xFF30302E, 0xFFEDECE7, 0xFFD4A27F,
                   0xFF1F1E1D, 0xFFF87171, 0xFF1E1E1E, 0xFF7F1D1D, 0xFFFECDD3, 0xFF262624, 0xFFEDECE7,
                   0xFF30302E, 0xFF1F1E1D, 0xFF343432, 0xFF30302E, 0xFFA8A69F, 0xFF4A4945, 0xFF3A3937},
       true, 0xFFF0EEE6, 0xFF1B1A18},
      {QStringLiteral("default"), QStringLiteral("sparkle"),
       ColorScheme{0xFF7C3AED, 0xFFFFFFFF, 0xFFF3E8FF, 0xFF2E1065, 0xFFF0F0F5, 0xFF0F0F0F, 0xFF06B6D4,
                   0xFFFFFFFF, 0xFFDC2626, 0xFFFFFFFF, 0xFFFEE2E2, 0xFF7F1D1D, 0xFFFAFAFA, 0xFF0F0F0F,
                   0xFFF0F0F5, 0xFFFAFAFA, 0xFFF5F5F5, 0xFFFFFFFF, 0xFF616161, 0xFFD1D5DB, 0xFFE5E7EB},
       ColorScheme{0xFF9B6FFF, 0xFF1E1E1E, 0xFF4C1D95, 0xFFE9D5FF, 0xFF2C2C2E, 0xFFF5F5F5, 0xFF22D3EE,
                   0xFF1E1E1E, 0xFFF87171, 0xFF1E1E1E, 0xFF7F1D1D, 0xFFFECDD3, 0xFF0D0D0D, 0xFFF5F5F5,
                   0xFF2C2C2E, 0xFF141414, 0xFF252527, 0xFF1C1C1E, 0xFFAAAAAA, 0xFF3A3A3C, 0xFF2C2C2E},
       false, std::nullopt, std::nullopt},
      {QStringLiteral("ocean_blue"), QStringLiteral("water"),
       ColorScheme{0xFF0284C7, 0xFFFFFFFF, 0xFFE0F2FE, 0xFF0C4A6E, 0xFFE0F2FE, 0xFF0F172A, 0xFF06B6D4,
                   0xFFFFFFFF, 0xFFDC2626, 0xFFFFFFFF, 0xFFFEE2E2, 0xFF7F1D1D, 0xFFF8FAFC, 0xFF0F172A,
                   0xFFE2E8F0, 0xFFF8FAFC, 0xFFF1F5F9, 0xFFFFFFFF, 0xFF475569, 0xFFCBD5E1, 0xFFE2E8F0},
       ColorScheme{0xFF38BDF8, 0xFF0C4A6E, 0xFF075985, 0xFFE0F2FE, 0xFF1E293B, 0xFFF1F5F9, 0xFF22D3EE,
                   0xFF164E63, 0xFFF87171, 0xFF7F1D1D, 0xFF7F1D1D, 0xFFFECDD3, 0xFF020617, 0xFFF1F5F9,
                   0xFF1E293B, 0xFF0F172A, 0xFF1E293B, 0xFF0F172A, 0xFF94A3B8, 0xFF334155, 0xFF1E293B},
       false, std::nullopt, std::nullopt},
      {QStringLiteral("forest_green"), QStringLiteral("leaf"),
       ColorScheme{0xFF059669, 0xFFFFFFFF, 0xFFD1FAE5, 0xFF064E3B, 0xFFD1FAE5, 0xFF0F172A, 0xFF10B981,
                   0xFFFFFFFF, 0xFFDC2626, 0xFFFFFFFF, 0xFFFEE2E2, 0xFF7F1D1D, 0xFFF9FAFB, 0xFF111827,
                   0xFFF3F4F6, 0xFFF9FAFB, 0xFFF9FAFB, 0xFFFFFFFF, 0xFF4B5563, 0xFFD1D5DB, 0xFFE5E7EB},
       ColorScheme{0xFF34D399, 0xFF064E3B, 0xFF047857, 0xFFD1FAE5, 0xFF1F2937, 0xFFF3F4F6, 0xFF6EE7B7,
                   0xFF064E3B, 0xFFF87171, 0xFF7F1D1D, 0xFF7F1D1D, 0xFFFECDD3, 0xFF030712, 0xFFF3F4F6,
                   0xFF1F2937, 0xFF111827, 0xFF1F2937, 0xFF111827, 0xFF9CA3AF, 0xFF374151, 0xFF1F2937},
       false, std::nullopt, std::nullopt},
      {QStringLiteral("sunset_orange"), QStringLiteral("sun"),
       ColorScheme{0xFFEA580C, 0xFFFFFFFF, 0xFFFFEDD5, 0xFF7C2D12, 0xFFFFEDD5, 0xFF1C1917, 0xFFF97316,
                   0xFFFFFFFF, 0xFFDC2626, 0xFFFFFFFF, 0xFFFEE2E2, 0xFF7F1D1D, 0xFFFAFAF9, 0xFF1C1917,
                   0xFFF5F5F4, 0xFFFAFAF9, 0xFFFAFAF9, 0xFFFFFFFF, 0xFF57534E, 0xFFD6D3D1, 0xFFE7E5E4},
       ColorScheme{0xFFFB923C, 0xFF7C2D12, 0xFFC2410C, 0xFFFFEDD5, 0xFF292524, 0xFFF5F5F4, 0xFFFDBA74,
                   0xFF7C2D12, 0xFFF87171, 0xFF7F1D1D, 0xFF7F1D1D, 0xFFFECDD3, 0xFF0C0A09, 0xFFF5F5F4,
                   0xFF292524, 0xFF1C1917, 0xFF292524, 0xFF1C1917, 0xFFA8A29E, 0xFF44403C, 0xFF292524},
       false, std::nullopt, std::nullopt},
      {QStringLiteral("rose_pink"), QStringLiteral("flower"),
       ColorScheme{0xFFE11D48, 0xFFFFFFFF, 0xFFFFE4E6, 0xFF881337, 0xFFFFE4E6, 0xFF1F1022, 0xFFF43F5E,
                   0xFFFFFFFF, 0xFFDC2626, 0xFFFFFFFF, 0xFFFEE2E2, 0xFF7F1D1D, 0xFFFFF1F2, 0xFF1F1022,
                   0xFFFCE7F3, 0xFFFFF1F2, 0xFFFFF1F2, 0xFFFFFFFF, 0xFF701643, 0xFFFCE7F3, 0xFFFCE7F3},
       ColorScheme{0xFFFB7185, 0xFF881337, 0xFFBE123C, 0xFFFFE4E6, 0xFF3F1727, 0xFFFFF1F2, 0xFFFDA4AF,
                   0xFF881337, 0xFFF87171, 0xFF7F1D1D, 0xFF7F1D1D, 0xFFFECDD3, 0xFF1F1022, 0xFFFFF1F2,
                   0xFF3F1727, 0xFF500724, 0xFF3F1727, 0xFF500724, 0xFFFDA4AF, 0xFF701643, 0xFF3F1727},
       false, std::nullopt, std::nullopt},
      {QStringLiteral("midnight_blue"), QStringLiteral("moon"),
       ColorScheme{0xFF1E40AF, 0xFFFFFFFF, 0xFFDBEAFE, 0xFF1E3A8A, 0xFFDBEAFE, 0xFF0F172A, 0xFF3B82F6,
                   0xFFFFFFFF, 0xFFDC2626, 0xFFFFFFFF, 0xFFFEE2E2, 0xFF7F1D1D, 0xFFF8FAFC, 0xFF0F172A,
                   0xFFE0E7FF, 0xFFF8FAFC, 0xFFF8FAFC, 0xFFFFFFFF, 0xFF3730A3, 0xFFC7D2FE, 0xFFDBEAFE},
       ColorScheme{0xFF60A5FA, 0xFF1E3A8A, 0xFF1E40AF, 0xFFDBEAFE, 0xFF1E293B, 0xFFF1F5F9, 0xFF93C5FD,
                   0xFF1E3A8A, 0xFFF87171, 0xFF7F1D1D, 0xFF7F1D1D, 0xFFFECDD3, 0xFF020617, 0xFFF1F5F9,
                   0xFF1E293B, 0xFF0F172A, 0xFF1E293B, 0xFF0F172A, 0xFF94A3B8, 0xFF334155, 0xFF1E293B},
       false, std::nullopt, std::nullopt},
      {QStringLiteral("emerald_dream"), QStringLiteral("diamond"),
       ColorScheme{0xFF047857, 0xFFFFFFFF, 0xFFD1FAE5, 0xFF022C22, 0xFFECFDF5, 0xFF1A202C, 0xFFF59E0B,
                   0xFFFFFFFF, 0xFFDC2626, 0xFFFFFFFF, 0xFFFEE2E2, 0xFF7F1D1D, 0xFFFFFBF5, 0xFF1A202C,
                   0xFFF0FDF4, 0xFFFFFBF5, 0xFFFFFBF5, 0xFFFFFFFF, 0xFF065F46, 0xFFA7F3D0, 0xFFD1FAE5},
       ColorScheme{0xFF34D399, 0xFF022C22, 0xFF065F46, 0xFFD1FAE5, 0xFF1F2937, 0xFFF9FAFB, 0xFFFBBF24,
                   0xFF78350F, 0xFFF87171, 0xFF7F1D1D, 0xFF7F1D1D, 0xFFFECDD3, 0xFF0A0F0D, 0xFFF9FAFB,
                   0xFF1C2B23, 0xFF14221C, 0xFF1C2B23, 0xFF14221C, 0xFF6EE7B7, 0xFF10B981, 0xFF1C2B23},
       false, std::nullopt, std::nullopt},
      {QStringLiteral("lavender_haze"), QStringLiteral("cloud"),
       ColorScheme{0xFF8B5CF6, 0xFFFFFFFF, 0xFFF5F3FF, 0xFF5B21B6, 0xFFF5F3FF, 0xFF1E1B4B, 0xFFEC4899,
                   0xFFFFFFFF, 0xFFDC2626, 0xFFFFFFFF, 0xFFFEE2E2, 0xFF7F1D1D, 0xFFFDFCFF, 0xFF1E1B4B,
                   0xFFFAF5FF, 0xFFFDFCFF, 0xFFFDFCFF, 0xFFFFFFFF, 0xFF6D28D9, 0xFFDDD6FE, 0xFFEDE9FE},
       ColorScheme{0xFFA78BFA, 0xFF5B21B6, 0xFF7C3AED, 0xFFF5F3FF, 0xFF312E81, 0xFFF5F3FF, 0xFFF472B6,
                   0xFF831843, 0xFFF87171, 0xFF7F1D1D, 0xFF7F1D1D, 0xFFFECDD3, 0xFF1C1425, 0xFFF5F3FF,
                   0xFF2E1F47, 0xFF312E81, 0xFF2E1F47, 0xFF312E81, 0xFFC4B5FD, 0xFF6D28D9, 0xFF2E1F47},
       false, std::nullopt, std::nullopt},
      {QStringLiteral("cyber_neon"), QStringLiteral("bolt"),
       ColorScheme{0xFF06B6D4, 0xFFFFFFFF, 0xFFCFFAFE, 0xFF164E63, 0xFFECFEFF, 0xFF0F172A, 0xFFA855F7,
                   0xFFFFFFFF, 0xFFDC2626, 0xFFFFFFFF, 0xFFFEE2E2, 0xFF7F1D1D, 0xFFF8FAFC, 0xFF0F172A,
                   0xFFE0F2FE, 0xFFF8FAFC, 0xFFF8FAFC, 0xFFFFFFFF, 0xFF0E7490, 0xFF67E8F9, 0xFFA5F3FC},
       ColorScheme{0xFF22D3EE, 0xFF164E63, 0xFF0891B2, 0xFFCFFAFE, 0xFF0F172A, 0xFFF1F5F9, 0xFFC084FC,
                   0xFF6B21A8, 0xFFF87171, 0xFF7F1D1D, 0xFF7F1D1D, 0xFFFECDD3, 0xFF020617, 0xFFF1F5F9,
                   0xFF0C4A6E, 0xFF082F49, 0xFF0C4A6E, 0xFF082F49, 0xFF67E8F9, 0xFF06B6D4, 0xFF0C4A6E},
       false, std::nullopt, std::nullopt},
      {QStringLiteral("autumn_amber"), QStringLiteral("leaf"),
       ColorScheme{0xFFD97706, 0xFFFFFFFF, 0xFFFEF3C7, 0xFF78350F, 0xFFFEF3C7, 0xFF1C1917, 0xFFDC2626,
                   0xFFFFFFFF, 0xFFDC2626, 0xFFFFFFFF, 0xFFFEE2E2, 0xFF7F1D1D, 0xFFFFFBEB, 0xFF1C1917,
                   0xFFFEF3C7, 0xFFFFFBEB, 0xFFFFFBEB, 0xFFFFFFFF, 0xFF92400E, 0xFFFDE68A, 0xFFFEF3C7},
       ColorScheme{0xFFFBBF24, 0xFF78350F, 0xFFB45309, 0xFFFEF3C7, 0xFF292524, 0xFFFAFAF9, 0xFFF87171,
                   0xFF7F1D1D, 0xFFF87171, 0xFF7F1D1D, 0xFF7F1D1D, 0xFFFECDD3, 0xFF1C1917, 0xFFFAFAF9,
                   0xFF44403C, 0xFF292524, 0xFF44403C, 0xFF292524, 0xFFFDE68A, 0xFFD97706, 0xFF44403C},
       false, std::nullopt, std::nullopt},
      {QStringLiteral("arctic_ice"), QStringLiteral("snowflake"),
       ColorScheme{0xFF0369A1, 0xFFFFFFFF, 0xFFE0F2FE, 0xFF075985, 0xFFE0F2FE, 0xFF0C4A6E, 0xFF14B8A6,
                   0xFFFFFFFF, 0xFFDC2626, 0xFFFFFFFF, 0xFFFEE2E2, 0xFF7F1D1D, 0xFFF0F9FF, 0xFF0C4A6E,
                   0xFFE0F2FE, 0xFFF0F9FF, 0xFFF0F9FF, 0xFFFFFFFF, 0xFF0369A1, 0xFFBAE6FD, 0xFFE0F2FE},
       ColorScheme{0xFF38BDF8, 0xFF075985, 0xFF0284C7, 0xFFE0F2FE, 0xFF0C4A6E, 0xFFF0F9FF, 0xFF2DD4BF,
                   0xFF134E4A, 0xFFF87171, 0xFF7F1D1D, 0xFF7F1D1D, 0xFFFECDD3, 0xFF082F49, 0xFFF0F9FF,
                   0xFF0C4A6E, 0xFF0369A1, 0xFF0C4A6E, 0xFF0369A1, 0xFF7DD3FC, 0xFF0284C7, 0xFF0C4A6E},
       false, std::nullopt, std::nullopt},
      {QStringLiteral("ruby_crimson"), QStringLiteral("diamond"),
       ColorScheme{0xFFBE123C, 0xFFFFFFFF, 0xFFFFE4E6, 0xFF881337, 0xFFFFE4E6, 0xFF1F1022, 0xFFDB2777,
                   0xFFFFFFFF, 0xFFDC2626, 0xFFFFFFFF, 0xFFFEE2E2, 0xFF7F1D1D, 0xFFFFF1F2, 0xFF1F1022,
                   0xFFFFE4E6, 0xFFFFF1F2, 0xFFFFF1F2, 0xFFFFFFFF, 0xFF9F1239, 0xFFFECDD3, 0xFFFFE4E6},
       ColorScheme{0xFFFB7185, 0xFF881337, 0xFF9F1239, 0xFFFFE4E6, 0xFF4C0519, 0xFFFFF1F2, 0xFFF9A8D4,
                   0xFF831843, 0xFFF87171, 0xFF7F1D1D, 0xFF7F1D1D, 0xFFFECDD3, 0xFF2D0712, 0xFFFFF1F2,
                   0xFF4C0519, 0xFF881337, 0xFF4C0519, 0xFF881337, 0xFFFDA4AF, 0xFFBE123C, 0xFF4C0519},
       false, std::nullopt, std::nullopt},
  };
  return themes;
}

const PremiumTheme& PremiumThemes::getThemeById(const QString& id) {
  const auto& themes = all();
  for (const auto& theme : themes)
    if (theme.id == id) return theme;
  for (const auto& theme : themes)
    if (theme.id == QLatin1String(kFallbackId)) return theme;
  return themes.front();
}

QString PremiumThemes::getCurrentThemeId() {
  auto* prefs = openPrefs();
  if (!prefs) return QString::fromLatin1(kDefaultId);
  return prefs->getString(QString::fromLatin1(kPreferenceKey), QString::fromLatin1(kDefaultId));
}

const PremiumTheme& PremiumThemes::current() { return getThemeById(getCurrentThemeId()); }

bool PremiumThemes::setTheme(const QString& id) {
  auto* prefs = openPrefs();
  if (!prefs) return false;
  return prefs->setString(QString::fromLatin1(kPreferenceKey), id);
}

std::optional<QString> PremiumThemes::uiSansFamily() {
  if (!current().editorialFonts) return std::nullopt;
  return QStringLiteral("HankenGrotesk");
}

std::optional<QString> PremiumThemes::chatSerifFamily() {
  if (!current().editorialFonts) return std::nullopt;
  return QStringLiteral("SourceSerif4");
}

std::optional<QString> PremiumThemes::chatMonoFamily() {
  if (!current().editorialFonts) return std::nullopt;
  return QStringLiteral("JetBrainsMono");
}

QRgb PremiumThemes::userBubbleColor(bool isDark, bool desktopLayout) {
  const auto& theme = current();
  const auto own = isDark ? theme.userBubbleDark : theme.userBubbleLight;
  if (own) return *own;
  if (desktopLayout) return isDark ? 0xFF322148 : 0xFFEDE0FF;
  return isDark ? 0xFF2C1F3F : 0xFFF3E8FF;
}

}  // namespace corvelle::app
