#pragma once

#include "chat_session/chat_message.h"

#include <QList>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace corvelle::app {

struct ConversationBranch {
  QString id;  // the branch chat's uuid
  QString parentChatId;
  QString branchFromMessageId;
  QString name;
  QString createdAt;  // stored local ISO time

  bool operator==(const ConversationBranch&) const = default;
};

// Which chat was branched from which (`conversation_branches`), the branch chats' records
// ("chat-" + uuid) and their entries in the chat list. Process-wide. A stored registry that
// cannot be read is kept aside rather than overwritten by the next save.
class ConversationBranchManager {
 public:
  static void initialize();

  // `messages`: the records made by branchMessages(). Returns the new branch's uuid, or
  // nullopt when a step failed (the steps done before stay done).
  static std::optional<QString> createBranch(const QString& parentChatId, const QString& branchFromMessageId,
                                             const QString& name, const nlohmann::ordered_json& messages);
  static QList<ConversationBranch> getBranchesForChat(const QString& parentChatId);
  static bool isBranch(const QString& chatUuid);
  static void deleteBranch(const QString& chatUuid);
  static void deleteBranchesForChat(const QString& parentChatId);
  // The chat's own record as a branch and its place among its parent's branches; nullopt when
  // it is no branch.
  static std::optional<QPair<ConversationBranch, int>> branchRecordOf(const QString& chatUuid);
  // Puts back what deleteBranch() and deleteBranchesForChat() took from the registry (the
  // branch chats' entries and records are the caller's). Returns whether the registry was written.
  static bool restoreBranch(const ConversationBranch& branch, int position);
  static bool restoreBranchesForChat(const QString& parentChatId, const QList<ConversationBranch>& branches);
  // Preference key of a branch chat's record.
  static QString recordKey(const QString& branchUuid);

  // The open chat's text messages from the oldest up to and including `messageId`, as branch
  // record elements (id, role, content, createdAt in ms or null); empty when the message is
  // not among them.
  static nlohmann::ordered_json branchMessages(const QList<ChatMessage>& newestFirst, const QString& messageId);
  // The messages of a branch chat's record; an empty array when there is none.
  static nlohmann::ordered_json recordMessages(const QString& branchUuid);

  static void resetForTesting();
};

}  // namespace corvelle::app
