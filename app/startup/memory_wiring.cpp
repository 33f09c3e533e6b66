#include "startup/memory_wiring.h"

#include "chat_store/message_feedback_manager.h"
#include "chat_turns/post_turn_memory.h"
#include "chat_turns/turn_completion.h"
#include "knowledge/rag_embedding_manager.h"
#include "memory/memory_consolidator.h"
#include "memory/memory_manager.h"
#include "memory/personalization.h"
#include "platform/detach.h"
#include "platform/preferences.h"

#include <QDebug>

namespace corvelle::app {

namespace {

QCoro::Task<> consolidate() {
  try {
    MemoryConsolidator::maybeRun(platform::Preferences::instance());
  } catch (const std::exception& e) {
    qWarning().noquote() << "memory consolidation:" << e.what();
  }
  co_return;
}

QCoro::Task<> backfill() {
  if (!platform::Preferences::instance().getBool(QString::fromLatin1(MemoryManager::kEnabledKey), false) ||
      !RagEmbeddingManager::isAvailable())
    co_return;
  RagEmbeddingManager::beginSession();
  try {
    auto filling = MemoryManager::instance().backfillMissingEmbeddings();
    co_await std::move(filling);
  } catch (const std::exception& e) {
    qWarning().noquote() << "memory vectors:" << e.what();
  }
  RagEmbeddingManager::endSession();
}

}  // namespace

void wireMemory() {
  MemoryManager::instance().setEmbedder([](QString text) -> QCoro::Task<std::optional<QVector<double>>> {
    auto embedding = RagEmbeddingManager::embed(text, EmbeddingTaskType::Document);
    co_return co_await std::move(embedding);
  });
  platform::detach(consolidate(), "memory consolidation");
  platform::detach(backfill(), "memory vectors");
  TurnHooks::instance().postTurnMemoryWork = [](QString reply, QString chatId, QString turnText) {
    platform::detach(post_turn_memory::postTurnMemoryWork(
                         reply, chatId.isEmpty() ? std::nullopt : std::optional<QString>(chatId), turnText),
                     "post-turn memory");
  };
  MessageFeedbackManager::setFeedbackObserver(
      [](FeedbackType type) { PersonalizationManager::recordFeedback(feedbackTypeName(type)); });
  PersonalizationManager::initialize();
}

}  // namespace corvelle::app
