#pragma once

#include "l10n/localization.h"

#include <QString>

namespace corvelle::app::chat_store_texts {

// The visible texts of the chat store's screens in one place: those with a catalogue key come
// from the catalogue; the others are fixed English texts of their views.
inline QString historyTitle() { return QStringLiteral("All chats"); }
inline QString historyFilterHint() { return QStringLiteral("Search chats..."); }
inline QString pinTooltip() { return QStringLiteral("Pin / unpin"); }
inline QString searchTitle() { return QStringLiteral("Search All Chats"); }
inline QString searchHint() { return QStringLiteral("Search messages…"); }
inline QString searchEmpty() { return QStringLiteral("Search across all your chats"); }
inline QString searchNoResults(const QString& query) {
  return QStringLiteral("No results for \"") + query + QLatin1Char('"');
}

inline QString deleteDialogTitle() { return AppLocalizations::current().deleteDialogTitle(); }
inline QString deleteDialogDescription() { return AppLocalizations::current().deleteDialogDescription(); }
inline QString deleteDialogDelete() { return AppLocalizations::current().deleteDialogDelete(); }
inline QString reactTitle() { return QStringLiteral("React to message"); }

inline QString manageTags() { return QStringLiteral("Manage Tags"); }
inline QString tagsIntro() { return QStringLiteral("Tags help you organize and find chats quickly"); }
inline QString currentTags() { return QStringLiteral("Current Tags"); }
inline QString addCustomTag() { return QStringLiteral("Add Custom Tag"); }
inline QString tagHint() { return QStringLiteral("Enter tag name..."); }
inline QString add() { return QStringLiteral("Add"); }
inline QString quickAdd() { return QStringLiteral("Quick Add"); }
inline QString recentTags() { return QStringLiteral("Recent Tags"); }
inline QString importantHint() { return QStringLiteral("Use \"important\" tag to bookmark chats for quick access"); }

inline QString foldersTitle() { return QStringLiteral("Chat Folders"); }
inline QString newFolder() { return QStringLiteral("New Folder"); }
inline QString noFolders() { return QStringLiteral("No Folders Yet"); }
inline QString foldersIntro() { return QStringLiteral("Organize your chats by creating folders"); }
inline QString createFirstFolder() { return QStringLiteral("Create Your First Folder"); }
inline QString folderChats(int count) { return QString::number(count) + QStringLiteral(" chats"); }
inline QString edit() { return QStringLiteral("Edit"); }
inline QString createFolder() { return QStringLiteral("Create Folder"); }
inline QString editFolder() { return QStringLiteral("Edit Folder"); }
inline QString folderName() { return QStringLiteral("Folder Name"); }
inline QString folderNameHint() { return QStringLiteral("e.g., Work, Personal, Projects"); }
inline QString chooseIcon() { return QStringLiteral("Choose Icon"); }
inline QString chooseColor() { return QStringLiteral("Choose Color"); }
inline QString create() { return QStringLiteral("Create"); }
inline QString save() { return QStringLiteral("Save"); }
inline QString enterFolderName() { return QStringLiteral("Please enter a folder name"); }
inline QString folderCreated(const QString& name) {
  return QStringLiteral("Folder \"") + name + QStringLiteral("\" created");
}
inline QString folderUpdated() { return QStringLiteral("Folder updated"); }
inline QString deleteFolderTitle() { return QStringLiteral("Delete Folder?"); }
inline QString deleteFolderText(const QString& name) {
  return QStringLiteral("Are you sure you want to delete \"") + name +
         QStringLiteral("\"? Chats in this folder will be moved to \"All Chats\".");
}
inline QString folderDeleted(const QString& name) {
  return QStringLiteral("Folder \"") + name + QStringLiteral("\" deleted");
}

inline QString tooltipSave() { return AppLocalizations::current().tooltipSave(); }
inline QString tooltipLetAIThink() { return AppLocalizations::current().tooltipLetAIThink(); }
inline QString dialogEnterNewTitle() { return AppLocalizations::current().dialogEnterNewTitle(); }
inline QString titleRequestFailed() {
  return AppLocalizations::current().settingsHostInvalid(QStringLiteral("timeout"));
}

}  // namespace corvelle::app::chat_store_texts
