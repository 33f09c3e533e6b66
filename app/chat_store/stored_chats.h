#pragma once

#include <QString>

#include <functional>

namespace corvelle::app {

// The operations on stored chats (the entries of ChatListStore): saving the open chat,
// opening a stored chat, pinning, archiving and deleting with everything hung on a chat.
// Entries that are not readable JSON are passed over by every look-up (they stay stored and
// were logged when the store opened). UI thread only.

// Writes the open conversation into the chat's entry and moves it to the head of the list.
// Keys of the stored entry that a save does not set (a branch's `isBranch` and
// `parentChatId`, keys of newer versions) are kept after the saved ones. Each message keeps
// its `id`. An empty open chat is discarded instead. An entry whose `messages` text cannot
// be read is never written over nor discarded (the person is told). Returns whether the
// entry was written; `storeFailed` (when given) says whether the store could not write it
// (a full disk), as against a save left out on purpose.
bool saveChat(const QString& uuid, const std::function<void()>& refresh = {}, bool* storeFailed = nullptr);

// Replaces the open conversation with the stored chat (messages keep their stored ids; a
// branch that was never saved opens with the messages of its branch record). Does not set
// currentChatUuid. A chat whose `messages` text cannot be read opens empty and read-only: the
// text is copied to "chat_<uuid>_messages_unreadable", logged and the person told. Returns
// whether the chat was found.
bool loadChat(const QString& uuid, const std::function<void()>& refresh = {});

// The chat's stored messages cannot be read, so nothing may be sent into it.
bool isChatReadOnly(const QString& uuid);

bool togglePinChat(const QString& uuid, const std::function<void()>& refresh = {});
bool toggleArchiveChat(const QString& uuid, const std::function<void()>& refresh = {});
bool isChatPinned(const QString& entryText);
bool isChatArchived(const QString& entryText);

// Removes the chat's entry and then its reactions, folder, tags, branches, its record as a
// branch, feedback and thinking switch; clears the open conversation when it is that chat.
// Returns whether an entry was removed.
bool deleteChat(const QString& uuid);

// The start-up step of the chat stores: opens the chat list (moving a `chats` preference
// into it), loads tags (with the clean-up of tags of deleted chats), branches and feedback.
void initializeChatStores();

// Key of a chat's thinking switch.
QString thinkingEnabledKey(const QString& uuid);

}  // namespace corvelle::app
