/*
 * Calls the test reset of the chat list and of the folder, tag, branch and feedback managers, then
 * empties the reactions, so one test's in-memory state does not reach the next.
 */
#include "chat_store/chat_store_testing.h"

#include "chat_store/chat_folder_manager.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/chat_tags_manager.h"
#include "chat_store/conversation_branch_manager.h"
#include "chat_store/message_feedback_manager.h"

namespace corvelle::app {

void resetChatStoresForTesting() {
  ChatListStore::resetForTesting();
  ChatFolderManager::resetForTesting();
  ChatTagsManager::resetForTesting();
  ConversationBranchManager::resetForTesting();
  MessageFeedbackManager::resetForTesting();
  reactions::chatReactions().clear();
}

}  // namespace corvelle::app
