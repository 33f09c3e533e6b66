#pragma once

#include "chat_session/chat_message.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace corvelle::platform {
class Preferences;
}

namespace corvelle::app {

class AttachmentContextManager;

// The state of the open chat and the current model, shared by the chat screen, the turn
// pipeline and the chat store. Process-wide, fresh at each launch, UI thread only: code
// that awaits reads these again afterwards, since another handler may have changed them.
struct ChatSessionState {
  platform::Preferences* sharedPrefs = nullptr;
  bool firebaseReady = false;

  std::optional<QString> currentModelName;
  std::optional<QString> currentModelDisplayName;
  bool currentModelMultimodal = false;
  std::optional<QString> ollamaHost;
  QString hostHeadersJson = QStringLiteral("{}");
  std::optional<QString> currentChatUuid;
  bool chatThinkingEnabled = true;
  bool replyIdle = true;
  bool replyInterrupted = false;
  std::optional<qint64> lastPromptTokens;
  std::optional<qint64> lastCompletionTokens;
  std::optional<double> lastTokensPerSecond;
  std::optional<qint64> lastTimeToFirstTokenMs;
  std::optional<double> lastMsPerToken;
  std::optional<QString> continuableMessageId;
  std::optional<QString> continueMessageId;
  bool modelLoading = false;
  bool fetchingUrlContext = false;
  std::shared_ptr<AttachmentContextManager> attachmentContext;
  qint64 extraContextTokens = 0;
  bool ragModeEnabled = false;
  std::optional<QString> ragKnowledgeBaseId;
  std::optional<QString> templateDraft;
  bool kbAttachNudgeShown = false;
  bool slashSuggestionsVisible = false;
  QString slashCommandText;
  bool chatAtBottom = true;
  bool newReplyBelow = false;
  // The person's messages of the open chat that could not be stored: message id -> why.
  // Their bubbles say "Not saved" and offer Retry; any later save of the chat clears them.
  QHash<QString, QString> unsavedMessages;
  bool speechAvailable = false;
  bool ttsSpeaking = false;
  std::optional<QString> speakingMessageId;

  // View values of the main chat screen.
  bool sidebarCollapsed = false;
  bool sidebarMenuVisible = false;
  bool mainChatCovered = false;
  bool emptyChatLogoVisible = false;
  bool modelSelectorShown = true;
  bool imageStudioOpen = false;
  bool radioOpen = false;
  QString sidebarSearchQuery;
  std::optional<QString> sidebarFolderFilter;
  std::optional<QString> sidebarTagFilter;
  QString sidebarHoveredChatUuid;
  std::optional<QString> selectedSuggestionCategory;
  std::optional<QString> findHighlightMessageId;
  std::optional<QString> findHighlightQuery;

  // Callbacks set by the screens that own them; empty when those screens are not shown.
  std::function<void(std::function<void()>)> mainScreenRefresh;
  std::function<void()> mainChatSetState;
  std::function<void()> appRootRefresh;
  // Rebuilds the whole app from its root: reads `app_locale` again and, when the language
  // changed, re-texts every open view. Stored by the root at each build; empty before.
  std::function<void()> appRootRebuild;

  // Window values: placed once, shown once, never reset.
  bool windowReady = false;
  bool windowShown = false;
};

ChatSessionState& session();

// The open chat's messages, newest first.
QList<ChatMessage>& messages();
// The two authors, with random ids made once per process.
const ChatUser& user();
const ChatUser& assistant();

// The thinking switch for a new chat or one without a stored switch.
constexpr bool defaultThinkingEnabled() { return true; }

// Starts a new chat: no id, default thinking switch, no messages, no extra context.
void startNewChat();

// Image for a character avatar path: "assets/…" names a built-in image, anything else a
// file. Answers, missing ones included, are cached for the run; an empty path is null
// and not cached.
std::optional<QImage> resolveCharacterAvatarProvider(const QString& path);

// Tests only: back to the start values.
void resetSessionForTesting();

}  // namespace corvelle::app
