/*
 * Works out how many tokens a chat may use and how many it is estimated to hold. getContextLimit
 * picks a source by the stored inference mode: a cloud model's listed window, or a size read from
 * the current model's name, which a stored size overrides for local models. getContextStats then
 * sets that limit, less a fixed reserve, against the estimated messages plus the caller's
 * overhead.
 */
#include "chat_turns/context_manager.h"

#include "chat_session/session_state.h"
#include "cloud_providers/cloud_provider_manager.h"
#include "platform/preferences.h"

#include <QRegularExpression>

#include <algorithm>

namespace corvelle::app {

namespace {
constexpr qint64 kTiny = 2048;
constexpr qint64 kSmall = 4096;
constexpr qint64 kMedium = 8192;
constexpr qint64 kLarge = 16384;
constexpr qint64 kDefault = 4096;

// Null while the preferences are not open, so callers fall back to defaults instead of touching
// the instance.
platform::Preferences* prefs() {
  return platform::Preferences::isOpen() ? &platform::Preferences::instance() : nullptr;
}
}  // namespace

// Adding 3 before the integer division rounds up: 5 characters give 8 / 4 = 2, and an empty text
// gives 0.
qint64 ContextManager::estimateTokens(const QString& text) { return (qint64(text.size()) + 3) / 4; }

qint64 ContextManager::estimateMessagesTokens(const QList<QVariantMap>& messages) {
  qint64 total = 0;
  for (const auto& message : messages) total += estimateTokens(message.value(QStringLiteral("content")).toString());
  return total;
}

std::optional<qint64> ContextManager::sizeHintForModel(const QString& modelName) {
  // The count is read whole ("32b" is 32, never "2b"); a decimal count such as "1.5b" counts too.
  static const QRegularExpression count(QStringLiteral("(?<![0-9.])([0-9]+(?:\\.[0-9]+)?)b(?![a-z0-9])"));
  // Lowercased so that "7B" matches too. The first count wins: in "model-3.2-1b" neither "3.2" nor
  // its "2" qualifies, so the result is 1.
  const auto match = count.match(modelName.toLower());
  if (!match.hasMatch()) return std::nullopt;
  const double billions = match.captured(1).toDouble();
  if (billions <= 0) return std::nullopt;
  // Upper bounds are exclusive: 7 gives 4096, 9 gives 8192 and 30 gives 16384.
  if (billions < 4) return kTiny;
  if (billions < 9) return kSmall;
  if (billions < 30) return kMedium;
  return kLarge;
}

qint64 ContextManager::localContextLimit() {
  if (auto* p = prefs()) {
    // Zero or a negative stored size counts as unset.
    const qint64 stored = p->getInt(QStringLiteral("inference_context_size"), 0);
    if (stored > 0) return stored;
  }
  return sizeHintForModel(session().currentModelName.value_or(QString())).value_or(kDefault);
}

qint64 ContextManager::onlineServerContextLimit() {
  return sizeHintForModel(session().currentModelName.value_or(QString())).value_or(131072);
}

qint64 ContextManager::cloudContextLimit() {
  auto& manager = CloudProviderManager::instance();
  CloudProvider* provider = manager.activeProvider();
  const auto providerId = manager.activeProviderId();
  if (!provider || !providerId) return kDefault;
  std::optional<QString> modelId;
  if (auto* p = prefs()) {
    // The provider's own model key goes first; the shared key is only a fallback.
    modelId = p->getString(QStringLiteral("cloud_") + *providerId + QStringLiteral("_model"));
    if (!modelId) modelId = p->getString(QStringLiteral("cloud_model"));
  }
  if (!modelId) return kDefault;
  for (const auto& model : provider->getKnownModels()) {
    // A listed model without a window is passed over and ends at the general figure below.
    if (model.id == *modelId && model.contextWindow) return *model.contextWindow;
  }
  return 128000;
}

qint64 ContextManager::getContextLimit() {
  const qint64 mode = prefs() ? prefs()->getInt(QStringLiteral("inference_mode"), 0) : 0;
  if (mode == 3) return cloudContextLimit();
  if (mode == 0) return onlineServerContextLimit();
  return localContextLimit();
}

QVariantMap ContextManager::getContextStats(const QList<QVariantMap>& messages, qint64 systemTokenOverhead) {
  const qint64 limit = getContextLimit();
  const qint64 used = estimateMessagesTokens(messages) + systemTokenOverhead;
  const qint64 available = limit - kReserved;
  // A limit at or below the reserve leaves nothing to divide by, so it reports 100. Otherwise a
  // limit of 4096 leaves 3072, and 1536 used is 50.
  const double percentage = available <= 0 ? 100.0 : std::clamp(double(used) / double(available) * 100.0, 0.0, 100.0);
  QVariantMap stats;
  stats.insert(QStringLiteral("limit"), limit);
  stats.insert(QStringLiteral("used"), used);
  stats.insert(QStringLiteral("available"), available);
  stats.insert(QStringLiteral("reserved"), kReserved);
  stats.insert(QStringLiteral("percentage"), percentage);
  stats.insert(QStringLiteral("messageCount"), qint64(messages.size()));
  // Compared unclamped, because the percentage stops at 100 however far the chat runs over.
  stats.insert(QStringLiteral("isOverLimit"), used > available);
  stats.insert(QStringLiteral("systemTokenOverhead"), systemTokenOverhead);
  return stats;
}

}  // namespace corvelle::app
