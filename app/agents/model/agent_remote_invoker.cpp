/*
 * Sends one conversation to a remote model and hands back the whole reply as a single string. The
 * reference's kind picks the path: an online server, reached by a streamed chat or by one
 * completion request depending on its backend, or a cloud provider with its key. Both paths pass
 * the messages through ensureUserTurn before they are put on the wire. Problems found here, such
 * as a vanished profile or a missing key, are thrown as AgentInvokerError, and the class holds no
 * state between calls.
 */
#include "agents/model/agent_remote_invoker.h"

#include "chat_turns/online_server_client.h"
#include "cloud_providers/cloud_provider_manager.h"
#include "servers/ollama_profiles.h"
#include "servers/openai_compatible_client.h"

#include <nlohmann/json.hpp>

namespace corvelle::app {

// Only the last role changes, and only in a copy: system, system becomes system, user. One message
// of another role anywhere leaves the list as it is, even when its last message is not the user's.
AgentMessages AgentRemoteInvoker::ensureUserTurn(const AgentMessages& messages) {
  // The last() call below needs at least one message.
  if (messages.isEmpty()) return messages;
  for (const auto& message : messages)
    if (agentRoleOf(message) != QLatin1String("system")) return messages;
  AgentMessages copy = messages;
  copy.last().role = QStringLiteral("user");
  return copy;
}

OnlineChatTarget AgentRemoteInvoker::chatTarget(const QString& host, const std::optional<HeaderMap>& headers) {
  OnlineChatTarget target;
  try {
    target = online_server_client::sessionTarget();
  } catch (const std::exception&) {
    // Unreadable stored headers: none, and the default time-out.
    target = OnlineChatTarget{};
  }
  // Given headers replace the session's as a whole rather than being merged, so an empty map also
  // clears them.
  if (headers) target.headers = *headers;
  // The host is stored without trailing slashes, however many it had.
  target.baseUrl = host;
  while (target.baseUrl.endsWith(QLatin1Char('/'))) target.baseUrl.chop(1);
  return target;
}

QCoro::Task<QString> AgentRemoteInvoker::invoke(AgentModelRef ref, AgentMessages messages, qint64 outputTokens,
                                                std::shared_ptr<ToolCancelToken> cancel) {
  if (ref.kind == AgentModelKind::online) {
    auto calling = invokeOnline(ref, std::move(messages), outputTokens, std::move(cancel));
    co_return co_await std::move(calling);
  }
  // The cancel token is not handed on here, so it has no effect on a cloud call.
  if (ref.kind == AgentModelKind::cloud) {
    auto calling = invokeCloud(ref, std::move(messages), outputTokens);
    co_return co_await std::move(calling);
  }
  // Since this is a coroutine, the exception reaches the caller when the task is awaited.
  throw AgentInvokerError(QStringLiteral("AgentRemoteInvoker cannot run the local model \"") + ref.model +
                          QStringLiteral("\"."));
}

QCoro::Task<QString> AgentRemoteInvoker::invokeOnline(AgentModelRef ref, AgentMessages messages, qint64 outputTokens,
                                                      std::shared_ptr<ToolCancelToken> cancel) {
  // The match is copied so that it stays valid after the loop and across the awaits below.
  std::optional<OllamaProfile> profile;
  for (const auto& candidate : OllamaProfileManager::getProfiles()) {
    // A reference without an id is compared as an empty string.
    if (candidate.id == ref.id.value_or(QString())) {
      profile = candidate;
      break;
    }
  }
  if (!profile)
    throw AgentInvokerError(QStringLiteral(
        "The online server for this task no longer exists. Pick another model in Settings → Online servers."));
  const HeaderMap headers = profileHeaders(*profile);
  const auto wire = agentMessagesToJson(ensureUserTurn(messages));

  if (profile->backendType != OnlineBackendType::openaiCompatible) {
    const nlohmann::ordered_json options = {{"temperature", 0.0}, {"num_predict", outputTokens}};
    OnlineChatTarget target = chatTarget(profile->host, headers);
    target.cancel = std::move(cancel);
    const QByteArray body = online_server_client::chatBody(ref.model, wire, true, options, std::nullopt);
    QString reply;
    auto stream = online_server_client::chatStream(target, body);
    auto it = co_await stream.begin();
    while (it != stream.end()) {
      reply += (*it).content;
      // The final chunk's text is added before this test, so content sent together with the done
      // mark is kept. A stream that ends without the mark returns what has arrived.
      if ((*it).done) break;
      co_await ++it;
    }
    co_return reply;
  }

  // The profile's own limit wins over the caller's: with 1024 in the profile and 4096 asked for,
  // 1024 is sent. Without one, outputTokens must fit an int.
  const int maxTokens = profile->maxTokens ? *profile->maxTokens : int(outputTokens);
  auto completing = OpenAICompatibleClient::chatCompletion(profile->host, headers, ref.model, wire, maxTokens, 0.0);
  const nlohmann::ordered_json reply = co_await std::move(completing);
  const auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty())
    throw AgentInvokerError(profile->name + QStringLiteral(" returned no choices for \"") + ref.model +
                            QStringLiteral("\"."));
  // Only the first choice is read. If it carries no text content the result is an empty string,
  // not an error, so callers must cope with an empty reply.
  const auto& first = choices->front();
  if (first.is_object() && first.contains("message") && first["message"].is_object()) {
    const auto& content = first["message"];
    if (content.contains("content") && content["content"].is_string())
      co_return QString::fromStdString(content["content"].get<std::string>());
  }
  co_return QString();
}

QCoro::Task<QString> AgentRemoteInvoker::invokeCloud(AgentModelRef ref, AgentMessages messages, qint64 outputTokens) {
  auto& manager = CloudProviderManager::instance();
  // Runs on each call, ahead of the provider lookup.
  manager.initialize();
  const QString id = ref.id.value_or(QString());
  CloudProvider* provider = manager.getProvider(id);
  if (!provider)
    throw AgentInvokerError(QStringLiteral("Cloud provider \"") + id +
                            QStringLiteral("\" is not available. Pick another model for this task."));
  // A missing key and an empty one are treated alike, and both pass when the provider declares its
  // key optional.
  const QString key = manager.getApiKey(id).value_or(QString());
  if (key.isEmpty() && !provider->isKeyOptional())
    throw AgentInvokerError(QStringLiteral("No API key configured for ") + provider->providerName() +
                            QStringLiteral(". Add it in Settings → Cloud AI, then run the task again."));
  QList<CloudMessage> wire;
  for (const auto& message : ensureUserTurn(messages)) {
    CloudMessage m;
    m.role = agentRoleOf(message);
    m.content = message.content;
    wire.append(m);
  }
  CloudCompletionOptions options;
  options.model = ref.model;
  options.temperature = 0.0;
  options.maxTokens = outputTokens;
  auto completing = provider->complete(key, std::move(wire), std::move(options));
  const CloudStreamChunk chunk = co_await std::move(completing);
  co_return chunk.content;
}

}  // namespace corvelle::app
