/*
 * Holds two kinds of response to messages. Feedback is process-wide: one rating per message id
 * across all chats, kept in State with running totals; initialize loads it, and a change ends in
 * saveFeedback, which rewrites the whole set. Reactions are emoji counts for one chat at a time:
 * loadReactions fills the single shared store, it is changed in place, and saveReactions writes it
 * back under a chat's uuid. Both refuse to save when the stored text could not be read and no copy
 * of it could be kept.
 */
#include "chat_store/message_feedback_manager.h"

#include "chat_session/session_state.h"
#include "chat_store/chat_entry.h"
#include "chat_store/chat_time.h"
#include "platform/preferences.h"
#include "platform/store_problems.h"
#include "platform/unreadable_store.h"
#include "telemetry/firebase_analytics_manager.h"

#include <QDebug>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace corvelle::app {

using nlohmann::ordered_json;

namespace {

const QString kFeedbackKey = QStringLiteral("message_feedback");
const QString kHelpfulKey = QStringLiteral("total_helpful");
const QString kNotHelpfulKey = QStringLiteral("total_not_helpful");
const QString kComponent = QStringLiteral("MessageFeedbackManager");

// The position is the enum value: feedbackTypeName indexes with it and feedbackTypeFromName casts
// it back. The order must therefore follow FeedbackType. The names are also stored, so renaming
// one makes older records read as helpful.
constexpr std::array<const char*, 7> kTypeNames = {"helpful",   "notHelpful", "tooLong",  "tooShort",
                                                   "incorrect", "perfect",    "offensive"};

struct State {
  QList<QPair<QString, MessageFeedback>> feedback;  // message id → record, in insertion order
  // The totals are stored under their own keys and adjusted as records change; loading does not
  // recount them from the records.
  qint64 totalHelpful = 0;
  qint64 totalNotHelpful = 0;
  bool locked = false;
  std::function<void(FeedbackType)> observer;
};

State& state() {
  static State s;
  return s;
}

ordered_json toJson(const MessageFeedback& f) {
  ordered_json j = ordered_json::object();
  j["messageId"] = toStd(f.messageId);
  j["chatId"] = toStd(f.chatId);
  j["type"] = kTypeNames[size_t(f.type)];
  j["comment"] = f.comment ? ordered_json(toStd(*f.comment)) : ordered_json(nullptr);
  j["timestamp"] = toStd(f.timestamp);
  return j;
}

std::optional<MessageFeedback> fromJson(const ordered_json& j) {
  auto messageId = textMember(j, "messageId"), chatId = textMember(j, "chatId"), timestamp = textMember(j, "timestamp");
  // A record needs both ids and a valid time; a single one that lacks them makes initialize reject
  // the whole text.
  if (!messageId || !chatId || !timestamp || !parseIsoDateTime(*timestamp)) return std::nullopt;
  MessageFeedback f;
  f.messageId = *messageId;
  f.chatId = *chatId;
  // A missing or unknown type does not reject the record but falls back to helpful; the comment
  // may be absent too.
  f.type = feedbackTypeFromName(textMember(j, "type").value_or(QString()));
  f.comment = textMember(j, "comment");
  f.timestamp = *timestamp;
  return f;
}

void saveFeedback() {
  auto& s = state();
  auto& prefs = platform::Preferences::instance();
  // The totals are held back too, so that they do not move on while the stored records stand
  // still.
  if (s.locked) return;
  auto object = ordered_json::object();
  for (const auto& [id, f] : s.feedback) object[toStd(id)] = toJson(f);
  prefs.setString(kFeedbackKey, encodeCompact(object));
  prefs.setInt(kHelpfulKey, s.totalHelpful);
  prefs.setInt(kNotHelpfulKey, s.totalNotHelpful);
}

}  // namespace

QString feedbackTypeName(FeedbackType type) { return QString::fromLatin1(kTypeNames[size_t(type)]); }

FeedbackType feedbackTypeFromName(const QString& name) {
  for (size_t i = 0; i < kTypeNames.size(); ++i)
    if (name == QLatin1String(kTypeNames[i])) return FeedbackType(i);
  return FeedbackType::helpful;
}

void MessageFeedbackManager::initialize() {
  auto& s = state();
  auto& prefs = platform::Preferences::instance();
  const QString text = platform::storedText(kFeedbackKey);
  if (!text.isEmpty()) {
    auto value = decodeJson(text);
    QList<QPair<QString, MessageFeedback>> loaded;
    bool ok = value && value->is_object();
    if (ok) {
      for (auto it = value->begin(); it != value->end(); ++it) {
        auto f = fromJson(it.value());
        if (!f) {
          ok = false;
          break;
        }
        // Filed under the stored key, which is what getFeedback and recordFeedback search by; the
        // messageId inside the record is not compared with it.
        loaded.append({fromStd(it.key()), *f});
      }
    }
    if (ok) {
      s.feedback = loaded;
    } else {
      s.locked = platform::keepUnreadableAside(kFeedbackKey, text, kComponent).isEmpty();
    }
  }
  s.totalHelpful = prefs.getInt(kHelpfulKey, 0);
  s.totalNotHelpful = prefs.getInt(kNotHelpfulKey, 0);
}

void MessageFeedbackManager::recordFeedback(const QString& chatId, const QString& messageId, FeedbackType type) {
  auto& s = state();
  // A new rating takes over the old one's place in the list but not its comment, which starts out
  // empty again.
  MessageFeedback record{messageId, chatId, type, std::nullopt, isoLocalNow()};
  auto it = std::find_if(s.feedback.begin(), s.feedback.end(), [&](const auto& e) { return e.first == messageId; });
  if (it != s.feedback.end()) {
    const FeedbackType old = it->second.type;
    if (old == FeedbackType::helpful && type != FeedbackType::helpful)
      --s.totalHelpful;
    else if (old == FeedbackType::notHelpful && type != FeedbackType::notHelpful)
      --s.totalNotHelpful;
    it->second = record;
  } else {
    s.feedback.append({messageId, record});
  }
  if (type == FeedbackType::helpful)
    ++s.totalHelpful;
  else if (type == FeedbackType::notHelpful)
    ++s.totalNotHelpful;
  saveFeedback();
  FirebaseAnalyticsManager::instance().logMessageFeedback(feedbackTypeName(type));
  if (s.observer) {
    // Runs last, with the rating already in place, so an observer that throws costs no feedback
    // and its exception does not reach the caller.
    try {
      s.observer(type);
    } catch (...) {
      qWarning().noquote() << "MessageFeedbackManager: the personalisation update failed";
    }
  }
}

std::optional<MessageFeedback> MessageFeedbackManager::getFeedback(const QString& messageId) {
  for (const auto& [id, f] : state().feedback)
    if (id == messageId) return f;
  return std::nullopt;
}

void MessageFeedbackManager::clearFeedbackForChat(const QString& chatId) {
  auto& s = state();
  s.feedback.removeIf([&](const QPair<QString, MessageFeedback>& e) {
    if (e.second.chatId != chatId) return false;
    // The predicate changes the totals as it picks records, so it must run exactly once for each.
    // Types other than these two have no total.
    if (e.second.type == FeedbackType::helpful) --s.totalHelpful;
    if (e.second.type == FeedbackType::notHelpful) --s.totalNotHelpful;
    return true;
  });
  saveFeedback();
}

QList<MessageFeedback> MessageFeedbackManager::feedbackForChat(const QString& chatId) {
  QList<MessageFeedback> out;
  for (const auto& [id, f] : state().feedback)
    if (f.chatId == chatId) out.append(f);
  return out;
}

void MessageFeedbackManager::restoreFeedback(const QList<MessageFeedback>& records) {
  if (records.isEmpty()) return;
  auto& s = state();
  for (const auto& f : records) {
    const bool known =
        std::any_of(s.feedback.begin(), s.feedback.end(), [&](const auto& e) { return e.first == f.messageId; });
    // A rating given since the deletion wins over the restored one. The check also covers records
    // appended in this loop, so a repeated id is added and counted once.
    if (known) continue;
    s.feedback.append({f.messageId, f});
    if (f.type == FeedbackType::helpful) ++s.totalHelpful;
    if (f.type == FeedbackType::notHelpful) ++s.totalNotHelpful;
  }
  saveFeedback();
}

qint64 MessageFeedbackManager::totalHelpful() { return state().totalHelpful; }
qint64 MessageFeedbackManager::totalNotHelpful() { return state().totalNotHelpful; }

void MessageFeedbackManager::setFeedbackObserver(std::function<void(FeedbackType)> observer) {
  state().observer = std::move(observer);
}

void MessageFeedbackManager::resetForTesting() { state() = State{}; }

// ---- reactions

MessageReactions::EmojiCounts MessageReactions::getReactions(const QString& messageId) const {
  for (const auto& [id, counts] : _reactions)
    if (id == messageId) return counts;
  return {};
}

void MessageReactions::addReaction(const QString& messageId, const QString& emoji) {
  auto it = std::find_if(_reactions.begin(), _reactions.end(), [&](const auto& e) { return e.first == messageId; });
  if (it == _reactions.end()) {
    _reactions.append({messageId, {{emoji, 1}}});
    return;
  }
  for (auto& [e, count] : it->second) {
    if (e == emoji) {
      ++count;
      return;
    }
  }
  it->second.append({emoji, 1});
}

void MessageReactions::removeReaction(const QString& messageId, const QString& emoji) {
  auto it = std::find_if(_reactions.begin(), _reactions.end(), [&](const auto& e) { return e.first == messageId; });
  if (it == _reactions.end()) return;
  auto& counts = it->second;
  for (int i = 0; i < counts.size(); ++i) {
    if (counts[i].first != emoji) continue;
    // The last reaction takes the emoji out instead of leaving a 0: a count of 2 becomes 1, a
    // count of 1 removes the entry.
    if (counts[i].second > 1)
      --counts[i].second;
    else
      counts.removeAt(i);
    break;
  }
  // A message without emoji loses its entry, so toJsonText writes no empty object for it. This
  // comes last because counts refers into the erased entry.
  if (counts.isEmpty()) _reactions.erase(it);
}

void MessageReactions::fromJsonText(const QString& text, bool* ok) {
  // Cleared before reading, so a failed read leaves the store empty and not with the reactions it
  // held before.
  _reactions.clear();
  auto value = decodeJson(text);
  if (!value || !value->is_object()) {
    if (ok) *ok = false;
    return;
  }
  for (auto it = value->begin(); it != value->end(); ++it) {
    // Single bad parts are passed over and ok still becomes true. A message whose value is the
    // number 5 is dropped; one with a count of 2 and another count given as text keeps just the 2.
    if (!it.value().is_object()) continue;
    EmojiCounts counts;
    for (auto e = it.value().begin(); e != it.value().end(); ++e)
      if (e.value().is_number_integer()) counts.append({fromStd(e.key()), e.value().get<qint64>()});
    _reactions.append({fromStd(it.key()), counts});
  }
  if (ok) *ok = true;
}

QString MessageReactions::toJsonText() const {
  auto object = ordered_json::object();
  for (const auto& [id, counts] : _reactions) {
    auto inner = ordered_json::object();
    for (const auto& [emoji, count] : counts) inner[toStd(emoji)] = count;
    object[toStd(id)] = std::move(inner);
  }
  return encodeCompact(object);
}

const QStringList& MessageReactions::pickerEmoji() {
  static const QStringList list = {QStringLiteral("👍"),    QStringLiteral("❤️"), QStringLiteral("😂"),
                                   QStringLiteral("🤔"), QStringLiteral("🔥"),      QStringLiteral("🎉"),
                                   QStringLiteral("🚀"),    QStringLiteral("👎")};
  return list;
}

namespace reactions {

namespace {
QString reactionsKey(const QString& uuid) { return QStringLiteral("chat_reactions_") + uuid; }
}  // namespace

// One store for the process, meant for one chat at a time; changes made through this reference
// reach the preferences only through saveReactions.
MessageReactions& chatReactions() {
  static MessageReactions r;
  return r;
}

namespace {
// The chat whose unreadable reactions could not be copied aside: they are not saved over.
std::optional<QString>& lockedChat() {
  static std::optional<QString> uuid;
  return uuid;
}
}  // namespace

void loadReactions(const QString& chatUuid) {
  auto& store = chatReactions();
  store.clear();
  // The lock concerns the last load only, so each load of an unreadable text tries again to make
  // the copy.
  lockedChat().reset();
  const QString key = reactionsKey(chatUuid);
  const QString text = platform::storedText(key);
  if (text.isEmpty()) return;
  bool ok = false;
  store.fromJsonText(text, &ok);
  if (!ok) {
    store.clear();
    if (platform::keepUnreadableAside(key, text, QStringLiteral("Reactions")).isEmpty()) lockedChat() = chatUuid;
  }
}

bool saveReactions(const QString& chatUuid) {
  if (lockedChat() == chatUuid) {
    qWarning().noquote() << "Reactions: the stored reactions of" << chatUuid << "could not be kept aside; not saved";
    platform::reportStoreProblem(platform::StoreProblem::Unreadable, reactionsKey(chatUuid));
    return false;
  }
  // Writes whatever the shared store holds, so chatUuid must be the chat last passed to
  // loadReactions; another uuid would be given this chat's reactions.
  return platform::Preferences::instance().setString(reactionsKey(chatUuid), chatReactions().toJsonText());
}

QString storageKey(const QString& chatUuid) { return reactionsKey(chatUuid); }

void clearReactions(const QString& chatUuid) {
  platform::Preferences::instance().remove(reactionsKey(chatUuid));
  // The shared store is emptied only for the open chat; clearing some other chat must not wipe the
  // open one's reactions.
  if (session().currentChatUuid == chatUuid) chatReactions().clear();
}

}  // namespace reactions

}  // namespace corvelle::app
