#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace corvelle::app {

enum class VoiceConversationMode { normal, interview, learning, storytelling, translation };
enum class VoiceCommandAction {
  speedUp,
  slowDown,
  setInterviewMode,
  setLearningMode,
  setStoryMode,
  setNormalMode,
  stop,
  repeat,
  translate
};

QString voiceModeName(VoiceConversationMode mode);
QString voiceModeLabel(VoiceConversationMode mode);
QString voiceModeEmoji(VoiceConversationMode mode);
QString toString(VoiceConversationMode mode);
QString toString(VoiceCommandAction action);
inline constexpr VoiceConversationMode kVoiceModes[] = {
    VoiceConversationMode::normal, VoiceConversationMode::interview, VoiceConversationMode::learning,
    VoiceConversationMode::storytelling, VoiceConversationMode::translation};

struct VoiceCommand {
  QStringList triggers;
  VoiceCommandAction action;
};

struct VoiceCommandResult {
  bool handled = false;
  std::optional<QString> response;
  bool shouldContinueListening = false;
  bool shouldStop = false;
  // The response is a stored reply as it was streamed, to be cleaned before it is spoken.
  bool repeatsReply = false;
  bool operator==(const VoiceCommandResult&) const = default;
};

struct VoiceExchange {
  QString aiResponse;
};

// Spoken commands, the conversation mode and the replies "repeat" speaks again. One per
// process; the mode is stored, the history lives in memory only. UI thread.
class VoiceEnhancementManager {
 public:
  static constexpr int kHistoryLimit = 10;

  static void initialize();
  static void setConversationMode(VoiceConversationMode mode);
  static VoiceConversationMode conversationMode() { return state()._conversationMode; }
  static std::optional<QString> getModeSystemPrompt();
  // A command only when a phrase is the whole utterance or its start, up to a word boundary:
  // a sentence that merely holds "stop" or "faster" is a question for the model.
  static std::optional<VoiceCommandResult> processVoiceCommand(const QString& utterance);
  static void addExchange(const QString& userText, const QString& aiResponse);
  static const QList<VoiceExchange>& history() { return state()._conversationHistory; }

  static void resetForTesting();

  static void _registerDefaultVoiceCommands();
  static void _loadSettings();

 private:
  struct State {
    QList<std::pair<QString, VoiceCommand>> _voiceCommands;
    VoiceConversationMode _conversationMode = VoiceConversationMode::normal;
    QList<VoiceExchange> _conversationHistory;
    bool initialised = false;
  };
  static State& state();
  static VoiceCommandResult _executeCommand(const VoiceCommand& command, const QString& text);
  static std::optional<QString> _extractTargetLanguage(const QString& text);
  static void _saveSettings();
};

}  // namespace corvelle::app
