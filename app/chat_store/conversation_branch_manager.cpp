/*
 * Keeps track of chats split off from a message of another chat. A branch lives in three places:
 * its own record with the copied messages, an entry in the chat list, and the registry here, which
 * maps a parent's uuid to its branches. createBranch writes them in that order and stops at the
 * first failure. The registry sits in one process-wide State that initialize fills from the
 * preferences, so that call has to come before the others; later changes are made in memory and
 * written back whole by saveRegistry.
 */
#include "chat_store/conversation_branch_manager.h"

#include "chat_session/session_state.h"
#include "chat_store/chat_entry.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/chat_time.h"
#include "platform/preferences.h"
#include "platform/unreadable_store.h"
#include "telemetry/firebase_analytics_manager.h"

#include <QDebug>

#include <algorithm>

#include <nlohmann/json.hpp>

namespace corvelle::app {

using nlohmann::ordered_json;

namespace {

const QString kRegistryKey = QStringLiteral("conversation_branches");
const QString kComponent = QStringLiteral("ConversationBranchManager");

struct State {
  QList<QPair<QString, QList<ConversationBranch>>> registry;  // parent uuid → branches, in creation order
  bool locked = false;                                        // an unreadable registry could not be kept aside
};

State& state() {
  static State s;
  return s;
}

QString recordKey(const QString& uuid) { return QStringLiteral("chat-") + uuid; }

std::optional<ConversationBranch> branchFromJson(const ordered_json& j) {
  auto id = textMember(j, "id"), parent = textMember(j, "parentChatId"), from = textMember(j, "branchFromMessageId"),
       name = textMember(j, "name"), createdAt = textMember(j, "createdAt");
  // All five fields must be text and createdAt must parse as a time; initialize takes one failure
  // here as an unreadable registry.
  if (!id || !parent || !from || !name || !createdAt || !parseIsoDateTime(*createdAt)) return std::nullopt;
  return ConversationBranch{*id, *parent, *from, *name, *createdAt};
}

ordered_json branchToJson(const ConversationBranch& b) {
  ordered_json j = ordered_json::object();
  j["id"] = toStd(b.id);
  j["parentChatId"] = toStd(b.parentChatId);
  j["branchFromMessageId"] = toStd(b.branchFromMessageId);
  j["name"] = toStd(b.name);
  j["createdAt"] = toStd(b.createdAt);
  return j;
}

bool saveRegistry() {
  // While locked, the stored text is the sole copy of what could not be read, so no save may touch
  // it; changes stay in memory and the caller gets false.
  if (state().locked) return false;
  auto object = ordered_json::object();
  // ordered_json keeps keys in insertion order, so parents come back from initialize in creation
  // order; the plain json type would sort them by uuid.
  for (const auto& [parent, branches] : state().registry) {
    auto array = ordered_json::array();
    for (const auto& b : branches) array.push_back(branchToJson(b));
    object[toStd(parent)] = std::move(array);
  }
  return platform::Preferences::instance().setString(kRegistryKey, encodeCompact(object));
}

}  // namespace

void ConversationBranchManager::initialize() {
  const QString text = platform::storedText(kRegistryKey);
  if (text.isEmpty()) return;
  auto value = decodeJson(text);
  // Filled on the side and taken over only when every entry was good. One bad branch rejects the
  // whole registry, because a partly loaded one would drop the rest at the next save.
  QList<QPair<QString, QList<ConversationBranch>>> loaded;
  bool ok = value && value->is_object();
  if (ok) {
    for (auto it = value->begin(); ok && it != value->end(); ++it) {
      if (!it.value().is_array()) {
        ok = false;
        break;
      }
      QList<ConversationBranch> branches;
      for (const auto& item : it.value()) {
        auto b = branchFromJson(item);
        if (!b) {
          ok = false;
          break;
        }
        branches.append(*b);
      }
      loaded.append({fromStd(it.key()), branches});
    }
  }
  // An empty result from keepUnreadableAside means that no copy was made, which sets the lock.
  // With a copy made, the lock stays off and the next save replaces the stored text.
  if (ok)
    state().registry = loaded;
  else
    state().locked = platform::keepUnreadableAside(kRegistryKey, text, kComponent).isEmpty();
}

std::optional<QString> ConversationBranchManager::createBranch(const QString& parentChatId,
                                                               const QString& branchFromMessageId, const QString& name,
                                                               const ordered_json& messages) {
  const QString uuid = newUuid();
  const QString now = isoLocalNow();
  ordered_json record = ordered_json::object();
  record["uuid"] = toStd(uuid);
  record["title"] = toStd(name);
  record["messages"] = messages.is_array() ? messages : ordered_json::array();
  record["isBranch"] = true;
  record["parentChatId"] = toStd(parentChatId);
  record["branchFromMessageId"] = toStd(branchFromMessageId);
  record["createdAt"] = toStd(now);
  // The record goes first, so that the chat list gains no entry whose messages were not stored.
  if (!platform::Preferences::instance().setString(recordKey(uuid), encodeCompact(record))) return std::nullopt;

  ordered_json stub = ordered_json::object();
  stub["uuid"] = toStd(uuid);
  stub["title"] = toStd(name);
  stub["isBranch"] = true;
  stub["parentChatId"] = toStd(parentChatId);
  // Dated as a chat is, so that the list shows it under today's heading.
  stub["createdAt"] = toStd(now);
  stub["updatedAt"] = toStd(now);
  if (!ChatListStore::instance().insertAtHead(encodeCompact(stub))) return std::nullopt;

  auto& registry = state().registry;
  const ConversationBranch branch{uuid, parentChatId, branchFromMessageId, name, now};
  auto it = std::find_if(registry.begin(), registry.end(), [&](const auto& e) { return e.first == parentChatId; });
  if (it == registry.end())
    registry.append({parentChatId, {branch}});
  else
    it->second.append(branch);
  if (!saveRegistry()) return std::nullopt;
  FirebaseAnalyticsManager::instance().logConversationBranchCreated();
  return uuid;
}

QList<ConversationBranch> ConversationBranchManager::getBranchesForChat(const QString& parentChatId) {
  for (const auto& [parent, branches] : state().registry)
    if (parent == parentChatId) return branches;
  return {};
}

bool ConversationBranchManager::isBranch(const QString& chatUuid) {
  for (const auto& [parent, branches] : state().registry)
    for (const auto& b : branches)
      if (b.id == chatUuid) return true;
  return false;
}

void ConversationBranchManager::deleteBranch(const QString& chatUuid) {
  auto& registry = state().registry;
  // Looks through every parent, as only the branch's own uuid is given. Branches made from this
  // chat sit under its uuid as a parent and are kept; deleteBranchesForChat takes those.
  for (auto& [parent, branches] : registry)
    branches.removeIf([&](const ConversationBranch& b) { return b.id == chatUuid; });
  registry.removeIf([](const auto& e) { return e.second.isEmpty(); });
  saveRegistry();
}

void ConversationBranchManager::deleteBranchesForChat(const QString& parentChatId) {
  auto& store = ChatListStore::instance();
  // Goes over a copy, and the registry keeps its entry until the loop is done, since it is what
  // tells which records and list entries to remove.
  for (const auto& b : getBranchesForChat(parentChatId)) {
    platform::Preferences::instance().remove(recordKey(b.id));
    // Counts down because a removal shifts the entries behind it; counting up would skip the one
    // after it.
    for (int i = store.count() - 1; i >= 0; --i)
      if (store.infoAt(i).uuid == b.id) store.removeAt(i);
  }
  state().registry.removeIf([&](const auto& e) { return e.first == parentChatId; });
  saveRegistry();
}

ordered_json ConversationBranchManager::branchMessages(const QList<ChatMessage>& newestFirst,
                                                       const QString& messageId) {
  auto out = ordered_json::array();
  bool found = false;
  for (int i = int(newestFirst.size()) - 1; i >= 0; --i) {
    const ChatMessage& m = newestFirst.at(i);
    // Messages of other kinds are not copied, but one may still mark the branching point. With
    // text A, a non-text B and text C, choosing B gives a result that holds A alone.
    if (m.kind != ChatMessage::Kind::Text) {
      if (m.id == messageId) {
        found = true;
        break;
      }
      continue;
    }
    ordered_json e = ordered_json::object();
    e["id"] = toStd(m.id);
    e["role"] = m.authorId == user().id ? "user" : "assistant";
    e["content"] = toStd(m.text);
    e["createdAt"] = m.createdAt.isValid() ? ordered_json(m.createdAt.toMSecsSinceEpoch()) : ordered_json(nullptr);
    out.push_back(std::move(e));
    if (m.id == messageId) {
      found = true;
      break;
    }
  }
  // Without a match the loop has copied every text message of the chat, and that copy must not
  // pass for a branch.
  return found ? out : ordered_json::array();
}

ordered_json ConversationBranchManager::recordMessages(const QString& branchUuid) {
  const auto text = platform::Preferences::instance().getString(recordKey(branchUuid));
  if (!text) return ordered_json::array();
  auto record = decodeJsonObject(*text);
  if (!record) return ordered_json::array();
  auto it = record->find("messages");
  return it != record->end() && it->is_array() ? *it : ordered_json::array();
}

void ConversationBranchManager::resetForTesting() { state() = State{}; }

}  // namespace corvelle::app
