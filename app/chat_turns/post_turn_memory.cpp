/*
 * Does the memory work that follows a reply and builds the memory block that goes into a prompt.
 * postTurnMemoryWork first awaits the extraction, which asks the model in use for facts and turns
 * the proposals into chips, and then the relationship note of a character chat. The note's
 * summarizer calls back into summarizeWithActiveModel and stripReasoningForNote. Local generations
 * take a turn of the shared generation queue, and a flag lets only one note be rewritten at a
 * time. The message helpers read the open chat and expect its messages newest first.
 */
#include "chat_turns/post_turn_memory.h"

#include "characters/character_manager.h"
#include "characters/character_relationship.h"
#include "characters/user_persona.h"
#include "chat_session/session_state.h"
#include "chat_turns/online_server_client.h"
#include "chat_turns/thinking_parser.h"
#include "chat_turns/turn_completion.h"
#include "cloud_providers/cloud_provider.h"
#include "cloud_providers/cloud_provider_manager.h"
#include "local_inference/generation_queue.h"
#include "local_inference/inference_manager.h"
#include "local_inference/local_inference.h"
#include "memory/memory_chip_controller.h"
#include "memory/memory_manager.h"
#include "memory/memory_retrieval.h"
#include "personas/persona_manager.h"
#include "platform/preferences.h"
#include "servers/ollama_profiles.h"
#include "servers/openai_compatible_client.h"

#include <QDebug>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace corvelle::app::post_turn_memory {

using json = nlohmann::ordered_json;

namespace {

// Held by maybeUpdateRelationship for the whole rewrite, including its awaits. It is a plain bool,
// so calls have to come from one thread.
bool relationshipRunning = false;

// With no chat open the optional is empty and compares unequal to every id, even an empty one.
bool isOpenChat(const QString& chatId) { return session().currentChatUuid == chatId; }

platform::Preferences* memoryTurnPrefs() {
  return platform::Preferences::isOpen() ? &platform::Preferences::instance() : nullptr;
}

// Throws when no model is loaded, without waiting in the queue first.
QCoro::Task<QString> runLocal(ExtractorPrompt prompt) {
  auto& facade = LocalInference::instance();
  if (!facade.isModelLoaded()) throw MemoryError(QStringLiteral("No local model loaded for memory extraction."));
  // The loaded model is shared with the chat and the local API: one generation at a time.
  auto acquiring = facade.generationQueue()->acquire(nullptr);
  // The queue turn stays in scope until the completion has been awaited; dropping it earlier would
  // let another generation start on the same model.
  auto turn = co_await std::move(acquiring);
  CompleteOptions options;
  options.temperature = MemoryExtractor::kTemperature;
  auto completing = facade.complete(MemoryExtractor::localPrompt(prompt), MemoryExtractor::kMaxTokens, options);
  co_return co_await std::move(completing);
}

// Provider, key and model are checked in that order before a request is built, so each missing
// setting gives its own message.
QCoro::Task<QString> runCloud(ExtractorPrompt prompt) {
  auto& manager = CloudProviderManager::instance();
  CloudProvider* provider = manager.activeProvider();
  const auto id = manager.activeProviderId();
  if (!provider || !id) throw MemoryError(QStringLiteral("No active cloud provider for memory extraction."));
  const auto key = manager.getApiKey(*id);
  if (!key || key->isEmpty()) throw MemoryError(QStringLiteral("No API key for ") + *id + u'.');
  const auto model = manager.getSelectedModel(*id);
  if (!model || model->isEmpty()) throw MemoryError(QStringLiteral("No selected model for ") + *id + u'.');
  CloudMessage system;
  system.role = QStringLiteral("system");
  system.content = MemoryExtractor::systemText();
  CloudMessage user;
  user.role = QStringLiteral("user");
  user.content = MemoryExtractor::buildUserMessage(prompt);
  CloudCompletionOptions options;
  options.model = *model;
  options.temperature = MemoryExtractor::kTemperature;
  options.maxTokens = MemoryExtractor::kMaxTokens;
  auto completing = provider->complete(*key, {system, user}, options);
  const CloudStreamChunk chunk = co_await std::move(completing);
  co_return chunk.content;
}

// Uses the active server profile but takes the model name from the preferences, not from the
// session. The fact parser needs the whole reply, so both protocols are streamed and their pieces
// joined.
QCoro::Task<QString> runOnline(ExtractorPrompt prompt) {
  const auto profile = OllamaProfileManager::getActiveProfile();
  if (!profile) throw MemoryError(QStringLiteral("No active online profile for memory extraction."));
  auto* p = memoryTurnPrefs();
  const QString model = p ? p->getString(QStringLiteral("model"), QString()) : QString();
  if (model.isEmpty()) throw MemoryError(QStringLiteral("No selected model for memory extraction."));
  const json messages = json::array({
      {{"role", "system"}, {"content", MemoryExtractor::systemText().toStdString()}},
      {{"role", "user"}, {"content", MemoryExtractor::buildUserMessage(prompt).toStdString()}},
  });
  const HeaderMap headers = OllamaProfileManager::getActiveHeaders();
  QString reply;
  // The two kinds of server take the token limit differently: as an argument here, and as the
  // num_predict option in the other branch.
  if (profile->backendType == OnlineBackendType::openaiCompatible) {
    auto stream = OpenAICompatibleClient::streamChat(profile->host, headers, model, messages,
                                                     MemoryExtractor::kMaxTokens, MemoryExtractor::kTemperature);
    auto it = co_await stream.begin();
    while (it != stream.end()) {
      if (!(*it).isEmpty()) reply += *it;
      co_await ++it;
    }
  } else {
    OnlineChatTarget target;
    target.baseUrl = profile->host;
    target.headers = headers;
    const json options = {{"temperature", MemoryExtractor::kTemperature}, {"num_predict", MemoryExtractor::kMaxTokens}};
    auto stream =
        online_server_client::chatStream(target, online_server_client::chatBody(model, messages, true, options, {}));
    auto it = co_await stream.begin();
    while (it != stream.end()) {
      if (!(*it).content.isEmpty()) reply += (*it).content;
      co_await ++it;
    }
  }
  co_return reply;
}

}  // namespace

// Cloud and Offline have their own runners, and any other resolved mode goes to the online server.
// Errors from the runners are not caught here, so a caller has to handle them.
QCoro::Task<QList<ExtractedCandidate>> liveFactSource(ExtractorPrompt prompt) {
  auto resolving = InferenceManager::instance().getActiveMode();
  const InferenceMode mode = co_await std::move(resolving);
  QString reply;
  if (mode == InferenceMode::Cloud) {
    auto asking = runCloud(prompt);
    reply = co_await std::move(asking);
  } else if (mode == InferenceMode::Offline) {
    auto asking = runLocal(prompt);
    reply = co_await std::move(asking);
  } else {
    auto asking = runOnline(prompt);
    reply = co_await std::move(asking);
  }
  co_return MemoryExtractor::parseFacts(reply);
}

// The text parameters are copies because the coroutine outlives the call that starts it;
// references could dangle after the first await.
QCoro::Task<> fireMemoryExtraction(QString reply, std::optional<QString> chatId, QString userText, FactSource source) {
  try {
    auto* p = memoryTurnPrefs();
    // Extraction is opt-in: closed preferences or an unset switch end the work before any model is
    // asked.
    if (!p || !p->getBool(QString::fromLatin1(MemoryManager::kEnabledKey), false)) co_return;
    const QString chat = chatId && !chatId->isEmpty() ? *chatId : QStringLiteral("default");
    auto extracting = MemoryExtractor::extract(chat, std::move(source), reply, userText);
    const ExtractionResult result = co_await std::move(extracting);
    if (result.skipped) co_return;
    // Confirmations are facts that already have an id, so only their usage is raised. New
    // candidates are not stored here but wait as chips.
    if (!result.confirmations.isEmpty()) {
      QStringList ids;
      for (const MemoryFact& fact : result.confirmations) ids << fact.id;
      MemoryManager::instance().bumpUsage(ids);
    }
    for (const ExtractedCandidate& candidate : result.candidates)
      MemoryChipController::instance().add(PendingChip{chat, candidate});
  } catch (const std::exception& e) {
    qDebug().noquote() << "memory extraction:" << e.what();
  }
}

// Only a local runtime can forbid the work. Cloud and online modes pass, as does Auto while no
// model is loaded, and a missing active runtime is no obstacle either.
bool backgroundWorkAllowed() {
  auto& facade = LocalInference::instance();
  const InferenceMode configured = InferenceManager::instance().config().mode;
  const bool local =
      configured == InferenceMode::Offline || (configured == InferenceMode::Auto && facade.isModelLoaded());
  if (!local) return true;
  const auto runtime = facade.activeRuntime();
  return !runtime || runtime->capabilities().backgroundWork;
}

QCoro::Task<> postTurnMemoryWork(QString reply, std::optional<QString> chatId, QString userText, FactSource source) {
  if (!backgroundWorkAllowed()) co_return;
  // Awaited before the note starts, so the two jobs of one turn run one after the other.
  // Extraction that is switched off returns normally, and the note still gets its chance.
  auto extracting = fireMemoryExtraction(reply, chatId, userText, std::move(source));
  co_await std::move(extracting);
  if (chatId && !chatId->isEmpty() && canSummarizeWithActiveModel()) {
    auto updating = maybeUpdateRelationship(*chatId);
    co_await std::move(updating);
  }
}

// Offline answers true even with no model loaded; summarizeWithActiveModel makes its own check and
// throws in that case. Auto depends on the model being loaded.
bool canSummarizeWithActiveModel() {
  const InferenceMode mode = InferenceManager::instance().config().mode;
  return mode == InferenceMode::Offline || (mode == InferenceMode::Auto && LocalInference::instance().isModelLoaded());
}

// Each failed precondition throws, and no empty text is returned in its place. The mode is tested
// first, so Cloud fails even while a local model happens to be loaded.
QCoro::Task<QString> summarizeWithActiveModel(QString prompt) {
  constexpr qint64 kMaxTokens = 200;
  constexpr double kTemperature = 0.3;
  auto& local = LocalInference::instance();
  const InferenceMode mode = InferenceManager::instance().config().mode;
  if (mode != InferenceMode::Offline && mode != InferenceMode::Auto)
    throw std::logic_error("summarization unsupported for mode " + inferenceModeName(mode).toStdString());
  if (!local.isModelLoaded()) throw std::runtime_error("no local model loaded to summarise");
  // One turn of the generation queue, so the note never interleaves with a reply.
  auto acquiring = local.generationQueue()->acquire(nullptr);
  const auto turn = co_await std::move(acquiring);
  // Checked a second time because the wait for the queue can be long and the model may have been
  // unloaded meanwhile.
  if (!local.isModelLoaded()) throw std::runtime_error("the local model was unloaded");
  CompleteStreamOptions options;
  options.maxTokens = kMaxTokens;
  options.temperature = kTemperature;
  QString text;
  auto records = local.completeStream(std::move(prompt), kMaxTokens, kTemperature, options);
  auto it = co_await records.begin();
  while (it != records.end()) {
    text += (*it).content;
    co_await ++it;
  }
  co_return text;
}

// End markers are looked for first, because a finished reasoning block also begins with a start
// marker and would otherwise be rejected. A start marker with no end means the reasoning never
// finished, for instance at the token limit, so there is no note to keep. Text without markers
// comes back untrimmed.
std::optional<QString> stripReasoningForNote(const QString& text) {
  for (const auto& end : ThinkingParser::thinkingEndMarkers())
    if (text.contains(end)) return ThinkingParser::removeThinking(text).trimmed();
  for (const auto& start : ThinkingParser::thinkingStartMarkers())
    if (text.startsWith(start)) return std::nullopt;
  return text;
}

qint64 assistantTurnCount() {
  const QString me = user().id;
  qint64 count = 0;
  for (const ChatMessage& message : messages())
    if (message.authorId != me) ++count;
  return count;
}

// mid accepts a shorter list and returns what there is. Of 15 lines, indexes 0 to 11 are kept, and
// after the reversal index 11 comes first and the newest line last.
QStringList recentTurnsForSummary(const QStringList& linesNewestFirst) {
  constexpr qsizetype kKept = 12;
  QStringList kept = linesNewestFirst.mid(0, kKept);
  std::reverse(kept.begin(), kept.end());
  return kept;
}

bool relationshipUpdateRunning() { return relationshipRunning; }

namespace {

// Returns early unless the chat has a bound character and enough new replies. Errors pass through
// to maybeUpdateRelationship, which also guards against a second run.
QCoro::Task<> updateRelationship(QString chatId) {
  if (!platform::Preferences::isOpen() || chatId.isEmpty()) co_return;
  const auto card = CharacterManager::boundCharacter(chatId);
  if (!card) co_return;
  const qint64 count = assistantTurnCount();
  const auto stored = CharacterRelationshipStore::load(chatId);
  const qint64 done = stored ? stored->turnsSummarized : 0;
  // With 10 turns summarized, a count of 17 leaves 7 and returns, while 18 leaves 8 and goes on.
  // Without a stored note the start is 0, so the first note comes at 8. If deleted messages push
  // the count below the stored value, the difference is negative and the old note stays.
  if (count - done <= 7) co_return;
  const QString me = user().id;
  QStringList lines;
  for (const ChatMessage& message : messages()) {
    // Only text messages become lines, although the count above includes the other kinds.
    if (message.kind != ChatMessage::Kind::Text) continue;
    lines << (message.authorId == me ? QStringLiteral("User") : card->name) + QStringLiteral(": ") + message.text;
  }
  // The lines and the count come from the open chat, so they may only be used when that chat is
  // the one asked for.
  if (!isOpenChat(chatId)) co_return;
  auto generating = CharacterRelationshipSummarizer::generate(count, card->name, recentTurnsForSummary(lines),
                                                              UserPersonaStore::activeName(), summarizeWithActiveModel,
                                                              stripReasoningForNote);
  const auto summary = co_await std::move(generating);
  // The person may have opened another chat while the model wrote.
  if (summary && isOpenChat(chatId)) CharacterRelationshipStore::save(chatId, *summary);
}

}  // namespace

QCoro::Task<> maybeUpdateRelationship(QString chatId) {
  if (relationshipRunning) co_return;
  // No await lies between the test and this assignment, so two calls on one thread cannot both get
  // through. A refused call is not queued; the threshold is still met after the next reply, which
  // tries again.
  relationshipRunning = true;
  try {
    auto updating = updateRelationship(std::move(chatId));
    co_await std::move(updating);
  } catch (const std::exception& e) {
    qDebug().noquote() << "relationship note:" << e.what();
  }
  // Reached after success and after a caught exception alike; if it stayed set, every later update
  // would be refused.
  relationshipRunning = false;
}

// The first match is the newest because the messages run newest first. Empty and non-text messages
// are passed over.
std::optional<QString> lastAssistantTurnText() {
  const QString me = user().id;
  for (const ChatMessage& message : messages())
    if (message.kind == ChatMessage::Kind::Text && !message.text.isEmpty() && message.authorId != me)
      return message.text;
  return std::nullopt;
}

// Recall is given both the last reply and the new text, so a short follow-up can still be matched
// through what it answers.
QCoro::Task<std::optional<QString>> memoryBlock(QString turnText) {
  auto* p = memoryTurnPrefs();
  const QString chatId = session().currentChatUuid.value_or(QString());
  const auto& scopeHook = TurnHooks::instance().memoryScope;
  // The hook decides the scope only when it is set and the preferences are open; otherwise the
  // active persona's id is used. Without an open chat the hook receives an empty id.
  const std::optional<QString> scope = p && scopeHook ? scopeHook(chatId) : PersonaManager::activePersonaId();
  // Follows the global tools switch, and is false while the preferences are closed.
  const bool summaryOnly = p && p->getBool(QStringLiteral("tools_globally_enabled"), false);
  auto recalling = MemoryRetrieval::contextFor(scope, PersonaManager::activeMemoryTagsAllowlist(),
                                               lastAssistantTurnText(), turnText, false, summaryOnly);
  co_return co_await std::move(recalling);
}

}  // namespace corvelle::app::post_turn_memory
