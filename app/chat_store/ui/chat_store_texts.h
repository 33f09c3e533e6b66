/*
 * Gives the chat store's screens their wording through small functions that each forward to one
 * entry of the current localization catalogue. Nothing is stored here, so there is no state to set
 * up or to refresh. Functions with a parameter hand it to the catalogue, which returns the
 * finished sentence. All are inline, so several source files can include the header without
 * duplicate definitions.
 */
#pragma once

#include "l10n/localization.h"

#include <QString>

namespace corvelle::app::chat_store_texts {

// The visible texts of the chat store's screens in one place, read from the catalogue on each
// call (the language can change while the app runs).
inline QString historyTitle() { return AppLocalizations::current().chatStoreHistoryTitle(); }
// A widget keeps the string it was given, so an open screen follows a language change only when it
// calls these functions again and sets the result anew.
inline QString historyFilterHint() { return AppLocalizations::current().chatStoreHistoryFilterHint(); }
inline QString pinTooltip() { return AppLocalizations::current().chatStorePinTooltip(); }
inline QString searchTitle() { return AppLocalizations::current().chatStoreSearchTitle(); }
inline QString searchHint() { return AppLocalizations::current().chatStoreSearchHint(); }
inline QString searchEmpty() { return AppLocalizations::current().chatStoreSearchEmpty(); }
// The query is handed over instead of being appended here, so each language can put it where its
// sentence needs it.
inline QString searchNoResults(const QString& query) {
  return AppLocalizations::current().chatStoreSearchNoResults(query);
}

// The catalogue names of these three entries, and of cancel() below, lack the chatStore prefix, so
// look for them there without it.
inline QString deleteDialogTitle() { return AppLocalizations::current().deleteDialogTitle(); }
inline QString deleteDialogDescription() { return AppLocalizations::current().deleteDialogDescription(); }
inline QString deleteDialogDelete() { return AppLocalizations::current().deleteDialogDelete(); }
// The catalogue's word: Qt's own standard Cancel reads as a cut-off word in some languages (Arabic).
inline QString cancel() { return AppLocalizations::current().columnCancel(); }
inline QString reactTitle() { return AppLocalizations::current().chatStoreReactTitle(); }

inline QString manageTags() { return AppLocalizations::current().chatStoreManageTags(); }
inline QString tagsIntro() { return AppLocalizations::current().chatStoreTagsIntro(); }
inline QString currentTags() { return AppLocalizations::current().chatStoreCurrentTags(); }
inline QString addCustomTag() { return AppLocalizations::current().chatStoreAddCustomTag(); }
inline QString tagHint() { return AppLocalizations::current().chatStoreTagHint(); }
inline QString add() { return AppLocalizations::current().chatStoreAdd(); }
inline QString quickAdd() { return AppLocalizations::current().chatStoreQuickAdd(); }
inline QString recentTags() { return AppLocalizations::current().chatStoreRecentTags(); }
inline QString importantHint() { return AppLocalizations::current().chatStoreImportantHint(); }

inline QString foldersTitle() { return AppLocalizations::current().chatStoreFoldersTitle(); }
inline QString newFolder() { return AppLocalizations::current().chatStoreNewFolder(); }
inline QString noFolders() { return AppLocalizations::current().chatStoreNoFolders(); }
inline QString foldersIntro() { return AppLocalizations::current().chatStoreFoldersIntro(); }
inline QString createFirstFolder() { return AppLocalizations::current().chatStoreCreateFirstFolder(); }
// The count goes in as a number, so the wording for 1 chat and for 5 chats is up to the catalogue
// entry and not to the caller.
inline QString folderChats(int count) { return AppLocalizations::current().chatStoreFolderChats(count); }
inline QString edit() { return AppLocalizations::current().chatStoreEdit(); }
inline QString createFolder() { return AppLocalizations::current().chatStoreCreateFolder(); }
inline QString editFolder() { return AppLocalizations::current().chatStoreEditFolder(); }
inline QString folderName() { return AppLocalizations::current().chatStoreFolderName(); }
inline QString folderNameHint() { return AppLocalizations::current().chatStoreFolderNameHint(); }
inline QString chooseIcon() { return AppLocalizations::current().chatStoreChooseIcon(); }
inline QString chooseColor() { return AppLocalizations::current().chatStoreChooseColor(); }
inline QString create() { return AppLocalizations::current().chatStoreCreate(); }
inline QString save() { return AppLocalizations::current().chatStoreSave(); }
inline QString enterFolderName() { return AppLocalizations::current().chatStoreEnterFolderName(); }
inline QString folderCreated(const QString& name) { return AppLocalizations::current().chatStoreFolderCreated(name); }
inline QString folderUpdated() { return AppLocalizations::current().chatStoreFolderUpdated(); }
inline QString deleteFolderTitle() { return AppLocalizations::current().chatStoreDeleteFolderTitle(); }
// The name is passed on as given; this function neither trims it nor supplies a fallback for an
// empty one.
inline QString deleteFolderText(const QString& name) {
  return AppLocalizations::current().chatStoreDeleteFolderText(name);
}
inline QString folderDeleted(const QString& name) { return AppLocalizations::current().chatStoreFolderDeleted(name); }

inline QString tooltipSave() { return AppLocalizations::current().tooltipSave(); }
inline QString tooltipLetAIThink() { return AppLocalizations::current().tooltipLetAIThink(); }
inline QString dialogEnterNewTitle() { return AppLocalizations::current().dialogEnterNewTitle(); }
// Reuses the catalogue's settingsHostInvalid entry with the fixed word "timeout" as its argument.
// That word is a literal, so it is the same in every language, and a change to the settings entry
// changes this message too.
inline QString titleRequestFailed() {
  return AppLocalizations::current().settingsHostInvalid(QStringLiteral("timeout"));
}

}  // namespace corvelle::app::chat_store_texts
