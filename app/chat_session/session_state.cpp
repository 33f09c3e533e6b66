#include "chat_session/session_state.h"

#include <QFileInfo>
#include <QHash>
#include <QUuid>

namespace corvelle::app {

namespace {
struct Store {
  ChatSessionState state;
  QList<ChatMessage> messages;
  std::optional<ChatUser> user;
  std::optional<ChatUser> assistant;
  QHash<QString, std::optional<QImage>> avatars;
};

Store& store() {
  static Store s;
  return s;
}

ChatUser makeUser() { return ChatUser{QUuid::createUuid().toString(QUuid::WithoutBraces)}; }
}  // namespace

ChatSessionState& session() { return store().state; }
QList<ChatMessage>& messages() { return store().messages; }

const ChatUser& user() {
  auto& u = store().user;
  if (!u) u = makeUser();
  return *u;
}

const ChatUser& assistant() {
  auto& a = store().assistant;
  if (!a) a = makeUser();
  return *a;
}

void startNewChat() {
  auto& s = session();
  s.currentChatUuid.reset();
  s.chatThinkingEnabled = defaultThinkingEnabled();
  store().messages = {};
  s.extraContextTokens = 0;
}

std::optional<QImage> resolveCharacterAvatarProvider(const QString& path) {
  if (path.isEmpty()) return std::nullopt;
  auto& cache = store().avatars;
  auto it = cache.constFind(path);
  if (it != cache.cend()) return *it;
  std::optional<QImage> answer;
  const QString file = path.startsWith(QLatin1String("assets/")) ? QStringLiteral(":/") + path : path;
  if (QFileInfo::exists(file)) {
    QImage image(file);
    if (!image.isNull()) answer = image;
  }
  cache.insert(path, answer);
  return answer;
}

void resetSessionForTesting() { store() = Store{}; }

}  // namespace corvelle::app
