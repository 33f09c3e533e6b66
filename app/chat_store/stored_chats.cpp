/*
 * Saves, opens, flags, deletes and restores whole chats, moving them between the open session and
 * the chat list store. In memory the open chat's messages run newest first, while a stored entry
 * keeps them oldest first as JSON text with the system message in front, so saving and loading
 * each reverse the order. A uuid may have several entries: saving and loading use the last,
 * toggling a flag uses the first. Entries whose messages cannot be read are never overwritten by a
 * save. Deleting gathers everything tied to the chat into a DeletedChat, which restoring plays
 * back.
 */
#include "chat_store/stored_chats.h"

#include "characters/character_manager.h"
#include "characters/character_relationship.h"
#include "chat_session/session_state.h"
#include "chat_store/chat_entry.h"
#include "chat_store/chat_folder_manager.h"
#include "chat_store/chat_list_store.h"
#include "chat_store/chat_tags_manager.h"
#include "chat_store/chat_time.h"
#include "chat_store/conversation_branch_manager.h"
#include "chat_store/message_feedback_manager.h"
#include "memory/memory_extractor.h"
#include "platform/preferences.h"
#include "platform/store_problems.h"
#include "platform/unreadable_store.h"

#include <QDebug>
#include <QFile>

#include <nlohmann/json.hpp>

#include <vector>

namespace corvelle::app {

using nlohmann::ordered_json;

namespace {

// Stored image elements hold bare base64; the prefix is cut off when saving and put back when
// loading, so both sides must use this same text.
const QLatin1String kPngDataPrefix("data:image/png;base64,");
// The keys saveChat() writes itself. It copies all others over from the stored entry afterwards,
// so a key newly written there must be listed here too, or the old value would replace the new
// one.
constexpr const char* kSavedKeys[] = {"title",  "uuid",     "model",     "messages",
                                      "pinned", "archived", "createdAt", "updatedAt"};

bool isSavedKey(const std::string& key) {
  for (const char* k : kSavedKeys)
    if (key == k) return true;
  return false;
}

void callRefresh(const std::function<void()>& refresh) {
  // An empty std::function throws when called, hence the test. What the callback throws is
  // dropped, because by then the change has been made and must still be reported as done.
  if (!refresh) return;
  try {
    refresh();
  } catch (...) {
  }
}

// One message of the open chat as a stored element; nullopt when it cannot be stored.
std::optional<ordered_json> storedElement(const ChatMessage& m, bool* readFailed) {
  // There are two ways to get no element: an image file that cannot be opened sets `readFailed`,
  // which makes saveChat() give up, while a message of another kind leaves it alone and is merely
  // left out.
  ordered_json e = ordered_json::object();
  e["role"] = m.authorId == user().id ? "user" : "assistant";
  if (m.kind == ChatMessage::Kind::Text) {
    e["content"] = toStd(m.text);
    if (!m.metadata.isEmpty()) e["metadata"] = variantToJson(m.metadata);
  } else if (m.kind == ChatMessage::Kind::Image) {
    QByteArray base64;
    // A known size is kept. Only a size of zero or less is replaced by the real byte count, taken
    // from the decoded data and not from the base64 text, which is about a third longer.
    qint64 size = m.imageSize;
    if (m.imageUri.startsWith(kPngDataPrefix)) {
      base64 = m.imageUri.mid(kPngDataPrefix.size()).toLatin1();
      if (size <= 0) size = QByteArray::fromBase64(base64).size();
    } else {
      QFile file(m.imageUri);
      if (!file.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << "ChatStore: cannot read the image" << m.imageUri << "-" << file.errorString();
        *readFailed = true;
        return std::nullopt;
      }
      const QByteArray bytes = file.readAll();
      base64 = bytes.toBase64();
      if (size <= 0) size = bytes.size();
    }
    e["type"] = "image";
    e["name"] = toStd(m.text);
    // Stored as text, not as a number; both loading functions parse it back with toLongLong().
    e["size"] = std::to_string(size);
    e["content"] = base64.toStdString();
  } else {
    return std::nullopt;
  }
  if (!m.id.isEmpty()) e["id"] = toStd(m.id);
  return e;
}

std::optional<ordered_json> entryAt(int index) { return decodeJsonObject(ChatListStore::instance().entryAt(index)); }

// Flips one flag in the first entry of the chat and leaves its other members alone. Returns false
// without a refresh when the chat is missing, its entry does not decode or the write fails.
bool toggleFlag(const QString& uuid, const char* key, const std::function<void()>& refresh) {
  auto& store = ChatListStore::instance();
  const int index = store.firstIndexOf(uuid);
  if (index < 0) return false;
  auto entry = entryAt(index);
  if (!entry) return false;
  (*entry)[key] = !flagMember(*entry, key);
  if (!store.replaceAt(index, encodeCompact(*entry))) {
    qWarning().noquote() << "ChatStore: could not store the chat -" << store.lastError();
    return false;
  }
  callRefresh(refresh);
  return true;
}

// Builds a message from a decoded element and copes with missing members: any role but "user"
// counts as the assistant's, and a missing or empty id gets a fresh uuid, which reaches the store
// only with the next save.
ChatMessage messageFromElement(const ordered_json& e) {
  ChatMessage m;
  const bool fromUser = textMember(e, "role") == QStringLiteral("user");
  m.authorId = fromUser ? user().id : assistant().id;
  const auto id = textMember(e, "id");
  m.id = id && !id->isEmpty() ? *id : newUuid();
  if (textMember(e, "type") == QStringLiteral("image")) {
    m.kind = ChatMessage::Kind::Image;
    m.text = textMember(e, "name").value_or(QString());
    m.imageSize = textMember(e, "size").value_or(QString()).toLongLong();
    m.imageUri = kPngDataPrefix + textMember(e, "content").value_or(QString());
  } else {
    m.kind = ChatMessage::Kind::Text;
    m.text = textMember(e, "content").value_or(QString());
    auto meta = e.find("metadata");
    if (meta != e.end() && meta->is_object()) m.metadata = jsonToVariant(*meta).toMap();
    auto created = e.find("createdAt");
    if (created != e.end() && created->is_number_integer())
      m.createdAt = QDateTime::fromMSecsSinceEpoch(created->get<qint64>());
  }
  return m;
}

// Counterpart of messageFromElement() for fields delivered by the scanner. The two must give the
// same message for the same element, since the entry's form alone decides which one is used;
// change them together.
ChatMessage messageFromFields(const StoredMessageFields& e) {
  ChatMessage m;
  m.authorId = e.role == "user" ? user().id : assistant().id;
  m.id = e.id && !e.id->empty() ? fromStd(*e.id) : newUuid();
  auto text = [](const std::optional<std::string>& value) { return value ? fromStd(*value) : QString(); };
  if (e.type == "image") {
    m.kind = ChatMessage::Kind::Image;
    m.text = text(e.name);
    m.imageSize = text(e.size).toLongLong();
    m.imageUri = kPngDataPrefix + text(e.content);
  } else {
    m.kind = ChatMessage::Kind::Text;
    m.text = text(e.content);
    if (!e.metadata.empty()) {
      // Most metadata is one flat object of figures and names: read without building a document.
      if (auto flat = scanFlatObject(e.metadata)) {
        m.metadata = std::move(*flat);
      } else {
        // With exceptions turned off, bad JSON yields a discarded value that fails the object
        // test, so the message loads without metadata instead of the whole chat failing.
        const auto meta = ordered_json::parse(e.metadata, nullptr, false);
        if (meta.is_object()) m.metadata = jsonToVariant(meta).toMap();
      }
    }
    if (!e.createdAt.empty()) {
      const auto created = ordered_json::parse(e.createdAt, nullptr, false);
      if (created.is_number_integer()) m.createdAt = QDateTime::fromMSecsSinceEpoch(created.get<qint64>());
    }
  }
  return m;
}

// The open chat's messages, newest first, read by the scanner; nullopt when the entry needs
// the full decoder (a branch without messages, a list that is not plain text, …).
// `skipped`: an element that is not a message was passed over.
std::optional<QList<ChatMessage>> scannedMessages(const StoredChatFields& fields, bool* skipped) {
  QList<ChatMessage> loaded;
  // A chat without messages is simply empty, but a branch may keep them in its branch record,
  // which only the full path in loadChat() looks up.
  if (!fields.hasMessages) {
    if (fields.isBranch) return std::nullopt;
    return loaded;
  }
  std::vector<ChatMessage> inOrder;
  const bool plain = scanStoredMessages(fields.messages, [&inOrder, skipped](const StoredMessageFields& e) {
    // Only elements that are not objects set the flag. System messages are left out on purpose and
    // must not raise a report of lost content.
    if (!e.isObject) *skipped = true;
    if (!e.isObject || e.role == "system") return;
    inOrder.push_back(messageFromFields(e));
  });
  if (!plain) return std::nullopt;
  loaded.reserve(qsizetype(inOrder.size()));
  // The scanner delivers oldest first, so the collected messages are moved out from the back.
  for (auto it = inOrder.rbegin(); it != inOrder.rend(); ++it) loaded.append(std::move(*it));
  return loaded;
}

}  // namespace

// The bare instance() call creates the list store before the managers that go with it are
// initialized.
void initializeChatStores() {
  ChatListStore::instance();
  ChatTagsManager::initialize();
  ConversationBranchManager::initialize();
  MessageFeedbackManager::initialize();
}

QString thinkingEnabledKey(const QString& uuid) {
  return QStringLiteral("chat_") + uuid + QStringLiteral("_thinking_enabled");
}

// Rebuilds the entry from the open messages and moves it to the head of the list. A false result
// covers every case in which nothing was saved, including a discarded empty chat; `storeFailed` is
// set only when the final write fails, so a caller can tell that case apart.
bool saveChat(const QString& uuid, const std::function<void()>& refresh, bool* storeFailed) {
  auto& store = ChatListStore::instance();
  const int index = store.lastIndexOf(uuid);
  if (index < 0) return false;
  // A chat whose messages could not be read is neither written over nor discarded as empty.
  if (const auto current = entryAt(index); current && messagesUnreadable(*current)) {
    qWarning().noquote() << "ChatStore: the stored messages of" << uuid << "cannot be read; the chat is not saved";
    platform::reportStoreProblem(platform::StoreProblem::Unreadable, textMember(*current, "title").value_or(uuid));
    return false;
  }

  auto& s = session();
  const QList<ChatMessage>& open = messages();
  // Saving the open chat with no messages left removes it. The session lets go of the uuid only
  // once the removal has succeeded, so a failed one leaves the chat open.
  if (open.isEmpty() && s.currentChatUuid == uuid) {
    const int first = store.firstIndexOf(*s.currentChatUuid);
    if (first >= 0 && !store.removeAt(first)) {
      qWarning().noquote() << "ChatStore: could not discard the empty chat -" << store.lastError();
      return false;
    }
    s.currentChatUuid.reset();
    return false;
  }

  // Filled newest first with the system message added last, then reversed: a reply A and a
  // question U become [A, U, S] and are stored as [S, U, A].
  auto working = ordered_json::array();
  for (const ChatMessage& m : open) {
    bool readFailed = false;
    auto element = storedElement(m, &readFailed);
    if (readFailed) return false;  // the stored entry keeps its previous content
    if (element) working.push_back(std::move(*element));
  }

  // The position was looked up before the messages were converted, so it is checked again; a wrong
  // one would overwrite another chat.
  if (index >= store.count() || store.infoAt(index).uuid != uuid) return false;
  auto stored = entryAt(index);
  if (!stored) return false;
  const ordered_json storedList = storedMessages(*stored);

  auto& prefs = platform::Preferences::instance();
  // The preferences supply the system prompt only for a chat with no stored messages. Later saves
  // carry the stored prompt over, so changing the preference does not alter existing chats, and a
  // stored list that begins with another role gets none added.
  if (storedList.empty()) {
    QString system = prefs.getString(QStringLiteral("system"), QStringLiteral("You are a helpful assistant"));
    if (prefs.getBool(QStringLiteral("noMarkdown"), false))
      system += QStringLiteral(" You must not use markdown or any other formatting language in any way!");
    working.push_back({{"role", "system"}, {"content", toStd(system)}});
  } else if (storedList[0].is_object() && textMember(storedList[0], "role") == QStringLiteral("system")) {
    auto content = storedList[0].find("content");
    working.push_back({{"role", "system"}, {"content", content != storedList[0].end() ? *content : ordered_json("")}});
  }
  std::reverse(working.begin(), working.end());

  ordered_json entry = ordered_json::object();
  auto title = stored->find("title");
  entry["title"] = title != stored->end() ? *title : ordered_json(nullptr);
  entry["uuid"] = toStd(uuid);
  // Comes from the session and not from the stored entry, so a chat saved after a model change
  // records the new model.
  entry["model"] = s.currentModelName ? ordered_json(toStd(*s.currentModelName)) : ordered_json(nullptr);
  // The list is stored as a JSON string inside the entry. The replace handler substitutes invalid
  // UTF-8, where the default would throw and lose the save.
  entry["messages"] = working.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  entry["pinned"] = flagMember(*stored, "pinned");
  entry["archived"] = flagMember(*stored, "archived");
  if (auto created = stored->find("createdAt"); created != stored->end()) entry["createdAt"] = *created;
  entry["updatedAt"] = toStd(isoLocalNow());
  // Carries over members this function does not know, such as "isBranch", which loadChat() needs.
  for (auto it = stored->begin(); it != stored->end(); ++it)
    if (!isSavedKey(it.key())) entry[it.key()] = it.value();

  // The entry changes its place here, so positions looked up earlier no longer hold.
  if (!store.moveToHead(index, encodeCompact(entry), entry, working)) {
    qWarning().noquote() << "ChatStore: could not store the chat -" << store.lastError();
    if (storeFailed) *storeFailed = true;
    return false;
  }
  // Whatever of the open chat could not be stored before is stored now.
  if (s.currentChatUuid == uuid) s.unsavedMessages.clear();
  callRefresh(refresh);
  return true;
}

// Reads the whole chat before touching the session, so a missing or undecodable entry returns
// false and leaves the open chat as it was. It does not set the current chat uuid; that is left to
// the caller, as restoreDeletedChat() shows.
bool loadChat(const QString& uuid, const std::function<void()>& refresh) {
  auto& store = ChatListStore::instance();
  const int index = store.lastIndexOf(uuid);
  if (index < 0) return false;
  const QByteArray bytes = store.entryBytesAt(index);
  // Most entries are read by the scanner, which builds no documents; the rest are decoded.
  std::optional<QList<ChatMessage>> loaded;
  std::optional<QString> model;
  // Elements of the list that are not messages do not open and would be gone with the next
  // save: the list's text is kept aside first.
  bool skipped = false;
  std::string messagesText;
  if (const auto fields = scanStoredChat(bytes)) {
    // No value here means the scanner could not handle the list and the full decoder below takes
    // over, which also sets the model again.
    loaded = scannedMessages(*fields, &skipped);
    if (fields->model) model = fromStd(*fields->model);
    if (loaded && skipped) messagesText = fields->messages;
  }
  if (!loaded) {
    auto entry = decodeJsonObject(bytes);
    if (!entry) return false;
    if (messagesUnreadable(*entry)) {
      // Opens empty and read-only; the text is copied aside and the entry stays as it is.
      const ordered_json& held = (*entry)["messages"];
      platform::keepUnreadableAside(QStringLiteral("chat_") + uuid + QStringLiteral("_messages"),
                                    fromStd(held.is_string() ? held.get<std::string>() : held.dump()),
                                    QStringLiteral("ChatStore"));
      platform::reportStoreProblem(platform::StoreProblem::ReadOnly, textMember(*entry, "title").value_or(uuid));
    }
    ordered_json stored = storedMessages(*entry);
    // A branch that was never saved holds its messages in its branch record.
    if (stored.empty() && !entry->contains("messages") && flagMember(*entry, "isBranch"))
      stored = ConversationBranchManager::recordMessages(uuid);
    loaded.emplace();
    // The abandoned scan may already have set this, so the count starts over with the decoded
    // list.
    skipped = false;
    for (const auto& e : stored) {
      if (!e.is_object()) skipped = true;
      if (!e.is_object() || textMember(e, "role") == QStringLiteral("system")) continue;
      // Stored order is oldest first, so prepending leaves the newest at the front.
      loaded->prepend(messageFromElement(e));
    }
    model = textMember(*entry, "model");
    if (skipped) {
      const auto text = entry->find("messages");
      // The original text is kept when there is one; a list stored directly or taken from a branch
      // record is written out as JSON instead.
      messagesText = text != entry->end() && text->is_string() ? text->get<std::string>() : stored.dump();
    }
  }
  if (skipped) {
    platform::keepUnreadableAside(QStringLiteral("chat_") + uuid + QStringLiteral("_messages"), fromStd(messagesText),
                                  QStringLiteral("ChatStore"));
    platform::reportStoreProblem(platform::StoreProblem::Unreadable, uuid);
  }

  auto& s = session();
  // The old chat is cleared and the view refreshed before the new messages are set, so the first
  // refresh sees an empty chat and only the second sees the new one. Nothing of the old chat's
  // model or attachment context carries over.
  messages() = {};
  s.currentModelName.reset();
  s.imageStudioOpen = false;
  s.radioOpen = false;
  s.attachmentContext.reset();
  callRefresh(refresh);

  messages() = std::move(*loaded);
  s.currentModelName = model;
  reactions::loadReactions(uuid);
  callRefresh(refresh);
  return true;
}

// Examines the last entry with the same test as saveChat(), so a chat reported as read-only is one
// that a save would refuse.
bool isChatReadOnly(const QString& uuid) {
  auto& store = ChatListStore::instance();
  const int index = store.lastIndexOf(uuid);
  if (index < 0) return false;
  const auto entry = entryAt(index);
  return entry && messagesUnreadable(*entry);
}

bool togglePinChat(const QString& uuid, const std::function<void()>& refresh) {
  return toggleFlag(uuid, "pinned", refresh);
}

bool toggleArchiveChat(const QString& uuid, const std::function<void()>& refresh) {
  return toggleFlag(uuid, "archived", refresh);
}

// Works on an entry's text and not on the store; text that does not decode counts as not pinned.
bool isChatPinned(const QString& entryText) {
  auto entry = decodeJsonObject(entryText);
  return entry && flagMember(*entry, "pinned");
}

bool isChatArchived(const QString& entryText) {
  auto entry = decodeJsonObject(entryText);
  return entry && flagMember(*entry, "archived");
}

// Everything needed to undo one deletion, held in memory alone. It is filled before anything is
// removed and handed out as const, so a later restore sees the state from before the deletion.
struct DeletedChat {
  QString uuid;
  QString title;
  QList<ChatListStore::RemovedEntry> entries;  // the chat's and its branches', in list order
  std::optional<QString> folderId;
  QStringList tags;
  QList<ConversationBranch> branches;                      // made from this chat
  std::optional<QPair<ConversationBranch, int>> asBranch;  // its own link to its parent
  QList<MessageFeedback> feedback;
  std::vector<std::pair<QString, ordered_json>> values;  // stored values keyed by the chat
  bool wasOpen = false;
};

namespace {

// Stored values that belong to one chat alone.
QStringList chatValueKeys(const QString& uuid) {
  // These are captured for undo. A new value stored per chat needs its key here to come back on
  // restore, and its own removal in deleteChatKeepingUndo().
  return {reactions::storageKey(uuid), thinkingEnabledKey(uuid), CharacterManager::bindingKey(uuid),
          CharacterRelationshipStore::prefsKey(uuid)};
}

}  // namespace

// Works in three steps: collect the undo data, remove the list entries, then clear the data around
// them. The result is null when the chat was not stored or could not be removed.
std::shared_ptr<const DeletedChat> deleteChatKeepingUndo(const QString& uuid) {
  auto& store = ChatListStore::instance();
  auto& prefs = platform::Preferences::instance();
  std::shared_ptr<DeletedChat> deleted;
  const bool stored = store.firstIndexOf(uuid) >= 0;
  if (stored) {
    // Collected under its own name and assigned to `deleted` only after the removal succeeds, so a
    // failure returns null and not a record of something that never happened.
    auto kept = std::make_shared<DeletedChat>();
    kept->uuid = uuid;
    kept->title = store.infoAt(store.firstIndexOf(uuid)).title.value_or(QString());
    kept->folderId = ChatFolderManager::getFolderForChat(uuid);
    kept->tags = ChatTagsManager::getTagsForChat(uuid);
    kept->branches = ConversationBranchManager::getBranchesForChat(uuid);
    kept->asBranch = ConversationBranchManager::branchRecordOf(uuid);
    kept->feedback = MessageFeedbackManager::feedbackForChat(uuid);
    QStringList keys = chatValueKeys(uuid);
    QStringList uuids{uuid};
    // Chats branched from this one are deleted with it, so their uuids join the removal and their
    // branch records join the saved values.
    for (const auto& b : kept->branches) {
      keys.append(ConversationBranchManager::recordKey(b.id));
      uuids.append(b.id);
    }
    for (const auto& key : keys)
      if (auto value = prefs.getJson(key)) kept->values.emplace_back(key, std::move(*value));
    // The chat and its branches leave the list together or not at all.
    if (!store.removeEntries(uuids, &kept->entries)) {
      qWarning().noquote() << "ChatStore: could not delete the chat -" << store.lastError();
    } else {
      deleted = kept;
      // Cleared only now that the entries are gone; done earlier, a failed removal would leave a
      // listed chat without its tags, folder and feedback.
      reactions::clearReactions(uuid);
      ChatFolderManager::removeChatFromFolder(uuid);
      ChatTagsManager::deleteTagsForChat(uuid);
      ConversationBranchManager::deleteBranchesForChat(uuid);
      // The call before removes the branches made from this chat; this one removes the chat's own
      // link to its parent, if it is itself a branch.
      ConversationBranchManager::deleteBranch(uuid);
      MessageFeedbackManager::clearFeedbackForChat(uuid);
      MemoryExtractor::clearChatCache(uuid);
      prefs.remove(thinkingEnabledKey(uuid));
      CharacterManager::forgetChat(uuid);
    }
  }
  auto& s = session();
  // A stored chat that could not be removed stays open as it is.
  if (s.currentChatUuid == uuid && (deleted || !stored)) {
    if (deleted) deleted->wasOpen = true;
    messages() = {};
    s.currentChatUuid.reset();
  }
  return deleted;
}

// Drops the undo data at once, so a chat deleted this way cannot be restored.
bool deleteChat(const QString& uuid) { return deleteChatKeepingUndo(uuid) != nullptr; }

// Puts the list entries back first, because the rest has no meaning without them. Once they are
// back the result is true, even if the stored values could not be written, which is only logged.
bool restoreDeletedChat(const DeletedChat& deleted) {
  auto& store = ChatListStore::instance();
  // Refuses before changing anything if one of the uuids is in the store again, so restoring the
  // same deletion twice does not create duplicates.
  for (const auto& e : deleted.entries) {
    const auto id = ChatEntryInfo::of(e.text).uuid;
    if (id && store.firstIndexOf(*id) >= 0) return false;
  }
  if (!store.restoreEntries(deleted.entries)) return false;
  auto& prefs = platform::Preferences::instance();
  // Has to come before loadChat() below, which loads the chat's reactions from the values put back
  // here.
  if (!deleted.values.empty() && !prefs.setMany(deleted.values))
    qWarning().noquote() << "ChatStore: could not put back the values of the restored chat";
  // The folder may have been deleted in the meantime; the chat then returns without one.
  if (deleted.folderId && ChatFolderManager::getFolderById(*deleted.folderId))
    ChatFolderManager::assignChatToFolder(deleted.uuid, *deleted.folderId);
  ChatTagsManager::restoreTagsForChat(deleted.uuid, deleted.tags);
  ConversationBranchManager::restoreBranchesForChat(deleted.uuid, deleted.branches);
  if (deleted.asBranch) ConversationBranchManager::restoreBranch(deleted.asBranch->first, deleted.asBranch->second);
  MessageFeedbackManager::restoreFeedback(deleted.feedback);
  auto& s = session();
  // Reopens the chat only if it was open when deleted and nothing else is open now, so a restore
  // never replaces what the user has moved on to. The uuid is set only after loading has
  // succeeded.
  if (deleted.wasOpen && !s.currentChatUuid && messages().isEmpty() && loadChat(deleted.uuid))
    s.currentChatUuid = deleted.uuid;
  return true;
}

// DeletedChat is defined in this file, so callers elsewhere need this function to read the title.
QString deletedChatTitle(const DeletedChat& deleted) { return deleted.title; }

}  // namespace corvelle::app
