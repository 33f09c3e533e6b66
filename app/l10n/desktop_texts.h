#pragma once

#include <QString>

// The texts of the desktop's menus, shortcuts and settings rows, read from the catalogue
// each time (the language can change while the app runs).
namespace corvelle::app::desktop_texts {

QString conversationMenuYourMessage(const QString& start);
QString conversationMenuReply(const QString& start);
QString conversationMenuDeleteFromHere();
QString shellShortcutNewChat();
QString shellShortcutSelectModel();
QString shellShortcutOpenTemplates();
QString shellShortcutSendMessage();
QString shellShortcutSaveChat();
QString shellShortcutExportChat();
QString shellShortcutSearchInChat();
QString shellShortcutRestartChat();
QString shellShortcutOpenSettings();
QString shellShortcutShowHelp();
QString shellShortcutCloseDialogs();
QString shellChatSaved();
QString shellNothingToSave();
QString widgetsCouldNotOpenFile(const QString& file, const QString& folder);
QString settingsBrightnessLabel();
QString settingsAskBeforeDeletion();
QString chatStorePickerSizeMb(const QString& size);

}  // namespace corvelle::app::desktop_texts
