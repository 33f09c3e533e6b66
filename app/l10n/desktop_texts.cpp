/*
 * Passes each call on to the method of the same name in the current AppLocalizations, so callers
 * need only QString and not the generated catalogue. Nothing is cached here, but a returned string
 * is a plain copy: a menu or label that already shows one keeps the old language until its owner
 * asks again.
 */
#include "l10n/desktop_texts.h"

#include "l10n/localization.h"

namespace corvelle::app::desktop_texts {

QString conversationMenuYourMessage(const QString& start) {
  // The start of the message goes in as given; any shortening is up to the caller.
  return AppLocalizations::current().conversationMenuYourMessage(start);
}
QString conversationMenuReply(const QString& start) { return AppLocalizations::current().conversationMenuReply(start); }
QString conversationMenuDeleteFromHere() { return AppLocalizations::current().conversationMenuDeleteFromHere(); }
// These shortcut functions return labels only; no key is bound here.
QString shellShortcutNewChat() { return AppLocalizations::current().shellShortcutNewChat(); }
QString shellShortcutSelectModel() { return AppLocalizations::current().shellShortcutSelectModel(); }
QString shellShortcutOpenTemplates() { return AppLocalizations::current().shellShortcutOpenTemplates(); }
QString shellShortcutSendMessage() { return AppLocalizations::current().shellShortcutSendMessage(); }
QString shellShortcutSaveChat() { return AppLocalizations::current().shellShortcutSaveChat(); }
QString shellShortcutExportChat() { return AppLocalizations::current().shellShortcutExportChat(); }
QString shellShortcutSearchInChat() { return AppLocalizations::current().shellShortcutSearchInChat(); }
QString shellShortcutRestartChat() { return AppLocalizations::current().shellShortcutRestartChat(); }
QString shellShortcutOpenSettings() { return AppLocalizations::current().shellShortcutOpenSettings(); }
QString shellShortcutShowHelp() { return AppLocalizations::current().shellShortcutShowHelp(); }
QString shellShortcutCloseDialogs() { return AppLocalizations::current().shellShortcutCloseDialogs(); }
QString shellChatSaved() { return AppLocalizations::current().shellChatSaved(); }
QString shellNothingToSave() { return AppLocalizations::current().shellNothingToSave(); }
QString widgetsCouldNotOpenFile(const QString& file, const QString& folder) {
  // Both arguments are strings, so swapping file and folder would still compile.
  return AppLocalizations::current().widgetsCouldNotOpenFile(file, folder);
}
QString settingsBrightnessLabel() { return AppLocalizations::current().settingsBrightnessLabel(); }
QString settingsAskBeforeDeletion() { return AppLocalizations::current().settingsAskBeforeDeletion(); }
// The size arrives as finished text, so the caller chooses its rounding and decimals.
QString chatStorePickerSizeMb(const QString& size) { return AppLocalizations::current().chatStorePickerSizeMb(size); }

}  // namespace corvelle::app::desktop_texts
