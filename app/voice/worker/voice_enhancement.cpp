/*
 * Recognises spoken commands and keeps the conversation mode and the latest replies. initialize
 * fills the command table and loads the saved mode; until the table is filled, processVoiceCommand
 * matches nothing. A match goes to _executeCommand, which changes the speech rate or the mode, or
 * fetches the last reply, and returns what to say and whether to go on listening. The static
 * methods share one State object without a lock, so they must stay on one thread.
 */
#include "voice/worker/voice_enhancement.h"

#include "platform/preferences.h"

#include <algorithm>

namespace corvelle::app {

namespace {

platform::Preferences* store() { return &platform::Preferences::instance(); }

const QString kModeKey = QStringLiteral("voice_conversation_mode");
// applyPreferredVoice reads the same key, so a rate changed by voice reaches the synthesiser when
// that function next runs.
const QString kRateKey = QStringLiteral("ttsSpeechRate");

bool startsWithPhrase(const QString& text, const QString& phrase) {
  if (!text.startsWith(phrase)) return false;
  if (text.size() == phrase.size()) return true;
  // The text is longer than the phrase at this point, so the index is in range.
  const QChar next = text.at(phrase.size());
  // The phrase must end where a word ends: "stop" matches "stop, please" but not "stopwatch". An
  // underscore or apostrophe counts as a continuation of the word.
  return !next.isLetterOrNumber() && next != QLatin1Char('_') && next != QLatin1Char('\'');
}

}  // namespace

// These names are the stored form of the mode. _loadSettings compares against them, so a renamed
// one makes older saved values unknown and they load as normal.
QString voiceModeName(VoiceConversationMode mode) {
  switch (mode) {
    case VoiceConversationMode::normal:
      return QStringLiteral("normal");
    case VoiceConversationMode::interview:
      return QStringLiteral("interview");
    case VoiceConversationMode::learning:
      return QStringLiteral("learning");
    case VoiceConversationMode::storytelling:
      return QStringLiteral("storytelling");
    case VoiceConversationMode::translation:
      return QStringLiteral("translation");
  }
  // Reached only by a value outside the enum. With no default case, compilers can warn when a new
  // mode is not handled above.
  return QStringLiteral("normal");
}

QString voiceModeLabel(VoiceConversationMode mode) {
  switch (mode) {
    case VoiceConversationMode::normal:
      return QStringLiteral("Normal");
    case VoiceConversationMode::interview:
      return QStringLiteral("Interview Practice");
    case VoiceConversationMode::learning:
      return QStringLiteral("Learning Mode");
    case VoiceConversationMode::storytelling:
      return QStringLiteral("Storytelling");
    case VoiceConversationMode::translation:
      return QStringLiteral("Translation");
  }
  return {};
}

// Each of these characters lies outside the 16-bit range, so the returned string holds two QChar
// units, not one.
QString voiceModeEmoji(VoiceConversationMode mode) {
  switch (mode) {
    case VoiceConversationMode::normal:
      return QString::fromUtf8("\U0001F4AC");
    case VoiceConversationMode::interview:
      return QString::fromUtf8("\U0001F454");
    case VoiceConversationMode::learning:
      return QString::fromUtf8("\U0001F4DA");
    case VoiceConversationMode::storytelling:
      return QString::fromUtf8("\U0001F4D6");
    case VoiceConversationMode::translation:
      return QString::fromUtf8("\U0001F30D");
  }
  return {};
}

QString toString(VoiceConversationMode mode) { return QStringLiteral("VoiceConversationMode.") + voiceModeName(mode); }

QString toString(VoiceCommandAction action) {
  // Indexed by the enum's value, so the order must follow VoiceCommandAction exactly, from speedUp
  // at 0 to translate at 8. An action added there without a name here would read past the end.
  static const char* names[] = {"speedUp",       "slowDown", "setInterviewMode", "setLearningMode", "setStoryMode",
                                "setNormalMode", "stop",     "repeat",           "translate"};
  return QStringLiteral("VoiceCommandAction.") + QLatin1String(names[static_cast<int>(action)]);
}

VoiceEnhancementManager::State& VoiceEnhancementManager::state() {
  // Built on first use, so it is ready even if another file's static initialiser calls in early.
  static State s;
  return s;
}

// Also clears the initialised flag, so the next initialize registers the commands and reads the
// saved mode again. The preferences are not touched.
void VoiceEnhancementManager::resetForTesting() { state() = State{}; }

void VoiceEnhancementManager::initialize() {
  // Later calls do nothing, so they cannot replace the current mode with the stored one.
  if (state().initialised) return;
  _registerDefaultVoiceCommands();
  _loadSettings();
  state().initialised = true;
}

void VoiceEnhancementManager::_registerDefaultVoiceCommands() {
  using A = VoiceCommandAction;
  // Phrases must be written in lower case, because the utterance is lower-cased before the
  // comparison and the phrases are not. Row order matters too, as the first match wins; a new
  // phrase that begins like one in an earlier row could be shadowed by it.
  const std::pair<const char*, VoiceCommand> table[] = {
      {"speed up", {{"speed up", "faster", "go faster", "talk faster"}, A::speedUp}},
      {"slow down", {{"slow down", "slower", "go slower", "talk slower"}, A::slowDown}},
      {"interview mode", {{"interview mode", "practice interview", "help me practice"}, A::setInterviewMode}},
      {"learning mode", {{"learning mode", "teach me", "tutor mode"}, A::setLearningMode}},
      {"storytelling mode", {{"storytelling mode", "tell me a story", "story mode"}, A::setStoryMode}},
      {"normal mode", {{"normal mode", "regular mode", "default mode"}, A::setNormalMode}},
      {"stop", {{"stop", "stop talking", "be quiet", "shut up"}, A::stop}},
      {"repeat", {{"repeat", "say that again", "repeat that", "what did you say"}, A::repeat}},
      {"translate", {{"translate to", "speak in", "switch to"}, A::translate}},
  };
  auto& commands = state()._voiceCommands;
  for (const auto& [key, command] : table) {
    const QString k = QString::fromLatin1(key);
    // An existing key is replaced in place, so registering twice neither duplicates a row nor
    // changes the order.
    const auto it = std::find_if(commands.begin(), commands.end(), [&](const auto& entry) { return entry.first == k; });
    if (it != commands.end())
      it->second = command;
    else
      commands.append({k, command});
  }
}

void VoiceEnhancementManager::_loadSettings() {
  auto* prefs = store();
  if (!prefs) return;
  const auto stored = prefs->getString(kModeKey);
  // With nothing stored, the mode in memory stays as it is.
  if (!stored) return;
  // Set first, so a stored name that matches no mode ends as normal.
  state()._conversationMode = VoiceConversationMode::normal;
  for (const VoiceConversationMode mode : kVoiceModes)
    if (voiceModeName(mode) == *stored) state()._conversationMode = mode;
}

void VoiceEnhancementManager::_saveSettings() {
  if (auto* prefs = store()) prefs->setString(kModeKey, voiceModeName(state()._conversationMode));
}

// Mode commands pass through here as well, so a spoken change is saved just like a direct one.
void VoiceEnhancementManager::setConversationMode(VoiceConversationMode mode) {
  state()._conversationMode = mode;
  _saveSettings();
}

std::optional<QString> VoiceEnhancementManager::getModeSystemPrompt() {
  // Joins the lines with a newline between them and none at the end.
  auto text = [](std::initializer_list<const char*> lines) {
    QStringList out;
    for (const char* line : lines) out << QString::fromUtf8(line);
    return out.join(QLatin1Char('\n'));
  };
  switch (state()._conversationMode) {
    case VoiceConversationMode::normal:
      // None, as opposed to an empty text, tells the caller that this mode adds no prompt.
      return std::nullopt;
    case VoiceConversationMode::interview:
      return text({"You are conducting a practice interview.",
                   "- Ask follow-up questions based on the user's responses",
                   "- Provide constructive feedback when asked", "- Simulate realistic interview scenarios",
                   "- Be encouraging but also help identify areas for improvement",
                   "- Keep responses concise and conversational for voice interaction"});
    case VoiceConversationMode::learning:
      return text({"You are a patient and encouraging tutor.", "- Break down complex topics into simple explanations",
                   "- Use examples and analogies", "- Ask questions to check understanding",
                   "- Adjust your pace based on the learner's responses",
                   "- Celebrate progress and provide gentle corrections",
                   "- Keep responses concise for voice interaction"});
    case VoiceConversationMode::storytelling:
      return text({"You are a dramatic storyteller.", "- Use vivid descriptions and engaging narration",
                   "- Create suspense and emotional moments", "- Use different tones for different characters",
                   "- Pause for effect at dramatic moments", "- Engage the listener with interactive story elements",
                   "- Keep the story flowing naturally for voice"});
    case VoiceConversationMode::translation:
      return text({"You are a real-time translator and language helper.",
                   "- Translate user messages to the target language", "- Provide pronunciation tips when asked",
                   "- Explain cultural context when relevant", "- Help with grammar and vocabulary",
                   "- Keep translations natural and conversational"});
  }
  return std::nullopt;
}

std::optional<VoiceCommandResult> VoiceEnhancementManager::processVoiceCommand(const QString& utterance) {
  const QString text = utterance.toLower().trimmed();
  // Rows and their phrases are tried in order. "  Slow down, please" becomes "slow down, please",
  // matches "slow down" because a comma follows, and runs slowDown. None means the utterance is
  // not a command.
  for (const auto& [key, command] : state()._voiceCommands)
    for (const QString& phrase : command.triggers)
      if (startsWithPhrase(text, phrase)) return _executeCommand(command, text);
  return std::nullopt;
}

VoiceCommandResult VoiceEnhancementManager::_executeCommand(const VoiceCommand& command, const QString& text) {
  using A = VoiceCommandAction;
  auto changeRate = [](double delta) {
    auto* prefs = store();
    // Each step moves the rate by 0.1 from the saved value, or from 0.5 when none is saved, and
    // stays within 0.3 to 1.0: 0.5 becomes 0.6, and 0.95 becomes 1.0. At a limit the spoken reply
    // is the same although the rate no longer moves.
    const double rate = std::clamp((prefs ? prefs->getDouble(kRateKey, 0.5) : 0.5) + delta, 0.3, 1.0);
    if (prefs) prefs->setDouble(kRateKey, rate);
  };
  // Switches the mode before building the reply. The three modes that answer with a question pass
  // false for keepListening; the return to normal passes true.
  auto mode = [](VoiceConversationMode m, const char* response, bool keepListening) {
    setConversationMode(m);
    return VoiceCommandResult{true, QString::fromUtf8(response), keepListening, false};
  };
  switch (command.action) {
    case A::speedUp:
      changeRate(0.1);
      return {true, QStringLiteral("Speaking faster now"), true, false};
    case A::slowDown:
      changeRate(-0.1);
      return {true, QStringLiteral("Speaking slower now"), true, false};
    case A::setInterviewMode:
      return mode(VoiceConversationMode::interview,
                  "Interview practice mode activated. I'll help you prepare for your interview. What position are "
                  "you interviewing for?",
                  false);
    case A::setLearningMode:
      return mode(VoiceConversationMode::learning,
                  "Learning mode activated. I'm here to help you learn. What topic would you like to explore?", false);
    case A::setStoryMode:
      return mode(VoiceConversationMode::storytelling,
                  "Storytelling mode activated. Would you like me to tell you a story, or shall we create one "
                  "together?",
                  false);
    case A::setNormalMode:
      return mode(VoiceConversationMode::normal, "Back to normal conversation mode.", true);
    case A::stop:
      // The only command that sets shouldStop; it has no response, so there is nothing to speak.
      return {true, std::nullopt, false, true};
    case A::repeat: {
      const auto& history = state()._conversationHistory;
      // This is a fixed sentence, so repeatsReply stays false; only a reply taken from the history
      // sets it.
      if (history.isEmpty()) return {true, QStringLiteral("I haven't said anything yet."), false, false};
      return {true, history.last().aiResponse, false, false, true};
    }
    case A::translate: {
      const auto language = _extractTargetLanguage(text);
      // "Switch to something else" matches the phrase "switch to" but names no listed language.
      // The result then says handled = false, which differs from the none given when no phrase
      // matches, and the mode stays unchanged.
      if (!language) return {false, std::nullopt, true, false};
      setConversationMode(VoiceConversationMode::translation);
      return {true,
              QStringLiteral("I'll now translate to ") + *language +
                  QStringLiteral(". What would you like me to translate?"),
              false, false};
    }
  }
  return {};
}

// Looks for a listed name anywhere in the text, ignoring case; list order decides if several
// occur. The capitalised form is returned because the reply speaks it: "translate to spanish"
// gives "Spanish".
std::optional<QString> VoiceEnhancementManager::_extractTargetLanguage(const QString& text) {
  static const char* names[] = {"Spanish",  "French", "German", "Italian", "Portuguese", "Chinese",
                                "Japanese", "Korean", "Hindi",  "Arabic",  "Russian"};
  const QString lower = text.toLower();
  for (const char* name : names) {
    const QString n = QString::fromLatin1(name);
    if (lower.contains(n.toLower())) return n;
  }
  return std::nullopt;
}

void VoiceEnhancementManager::addExchange(const QString&, const QString& aiResponse) {
  auto& history = state()._conversationHistory;
  // Only the reply is kept, as "repeat" needs nothing else. The oldest entries go first: an
  // eleventh reply pushes out the first and leaves ten, with the newest last, where
  // _executeCommand reads it.
  history.append({aiResponse});
  while (history.size() > kHistoryLimit) history.removeFirst();
}

}  // namespace corvelle::app
