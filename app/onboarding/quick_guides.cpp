/*
 * Builds the help guides afresh on each call, with their texts in the language current at that
 * moment. The list is fixed except for the keyboard guide, whose lines come from a replaceable
 * callback. That callback has to be set before quickGuides() is called for its rows to appear; a
 * list already returned does not change.
 */
#include "onboarding/quick_guides.h"

#include "l10n/gen/app_localizations.h"

namespace corvelle::app {

namespace {

ShortcutRows& shortcutRows() {
  // A function-local static is constructed on first use, so the setter and the reader work in
  // either order. It starts as an empty function.
  static ShortcutRows rows;
  return rows;
}

QString shortcutsText() {
  const auto& l = AppLocalizations::current();
  // The empty second entry becomes a blank line between the heading and the rows: a heading and
  // two rows join as heading, blank, row, row.
  QStringList lines{l.onboardingToursGuideShortcutsText(), QString()};
  // The test matters because calling an empty std::function throws std::bad_function_call.
  if (const auto& rows = shortcutRows())
    for (const auto& [keys, action] : rows()) lines << l.onboardingToursShortcutLine(keys, action);
  return lines.join(QLatin1Char('\n'));
}

}  // namespace

// Replaces the former source entirely; an empty function removes the rows again.
void setQuickGuideShortcutRows(ShortcutRows rows) { shortcutRows() = std::move(rows); }

QList<QuickGuide> quickGuides() {
  const auto& l = AppLocalizations::current();
  auto same = [](QString id, QString label, QString icon, QString text) {
    // The label fills both the label and the title field, so it is copied, while the other
    // arguments are used once and can be moved.
    return QuickGuide{std::move(id), label, std::move(icon), label, std::move(text)};
  };
  // Entries written out in braces have a title that differs from their label; the rest go through
  // same(). Fields are positional and all QString, so the compiler will not notice two that are
  // swapped.
  return {
      {QStringLiteral("slash_commands"), l.onboardingToursGuideSlashCommandsLabel(), QStringLiteral("terminal_prompt"),
       l.onboardingToursGuideSlashCommandsTitle(), l.onboardingToursGuideSlashCommandsText()},
      same(QStringLiteral("keyboard_shortcuts"), l.onboardingToursGuideShortcutsLabel(),
           QStringLiteral("desktop_windows_outlined"), shortcutsText()),
      same(QStringLiteral("inference_modes"), l.onboardingToursGuideInferenceModesLabel(),
           QStringLiteral("hub_outlined"), l.onboardingToursGuideInferenceModesText()),
      {QStringLiteral("ridazuzoda"), l.onboardingToursGuideRidazUzodaLabel(), QStringLiteral("chip_outlined"),
       l.onboardingToursGuideRidazUzodaTitle(), l.onboardingToursGuideRidazUzodaText()},
      same(QStringLiteral("device_hardware"), l.onboardingToursGuideDeviceHardwareLabel(),
           QStringLiteral("circuit_board_outlined"), l.onboardingToursGuideDeviceHardwareText()),
      same(QStringLiteral("tools"), l.onboardingToursGuideToolsLabel(), QStringLiteral("wrench_outlined"),
           l.onboardingToursGuideToolsText()),
      same(QStringLiteral("cloud_providers"), l.onboardingToursGuideCloudProvidersLabel(),
           QStringLiteral("travel_explore_outlined"), l.onboardingToursGuideCloudProvidersText()),
      same(QStringLiteral("online_servers"), l.onboardingToursGuideOnlineServersLabel(),
           QStringLiteral("server_rack_outlined"), l.onboardingToursGuideOnlineServersText()),
      same(QStringLiteral("benchmark"), l.onboardingToursGuideBenchmarkLabel(), QStringLiteral("speedometer"),
           l.onboardingToursGuideBenchmarkText()),
      same(QStringLiteral("personas"), l.onboardingToursGuidePersonasLabel(), QStringLiteral("smiling_face_outlined"),
           l.onboardingToursGuidePersonasText()),
      same(QStringLiteral("mcp"), l.onboardingToursGuideMcpLabel(), QStringLiteral("server_rack_outlined"),
           l.onboardingToursGuideMcpText()),
      same(QStringLiteral("chat_organization"), l.onboardingToursGuideChatOrganizationLabel(),
           QStringLiteral("folder_outlined"), l.onboardingToursGuideChatOrganizationText()),
  };
}

}  // namespace corvelle::app
