/*
 * Talks to a user-configured VeroVizo server through its chat completions endpoint and keeps the
 * list of agents that can be picked there. The server address and the agent ids live in the
 * preferences, while the model list is an in-memory copy rebuilt whenever the ids are set or
 * loaded. Streaming, tool calls and the key check read the address anew for each request, build
 * their headers with one helper and post to the same path. Chat failures are thrown as
 * CloudProviderException; the key check reports its failures as a result instead.
 */
#include "cloud_providers/verovizo_provider.h"

#include "cloud_providers/cloud_http.h"
#include "cloud_providers/openai_wire.h"
#include "platform/preferences.h"

namespace corvelle::app {

namespace {
using platform::Preferences;

// Content-Type must stay the first entry, because completeWithTools removes it by position. The
// same token goes out under three header names; with an empty token none of them is sent, which is
// how a server without a token is reached.
CloudHeaders tokenHeaders(const QString& token) {
  CloudHeaders headers{{"Content-Type", "application/json"}};
  if (!token.isEmpty()) {
    headers.append({"Authorization", openai_wire::bearer(token)});
    headers.append({"x-api-key", token.toUtf8()});
    headers.append({"x-gateway-token", token.toUtf8()});
  }
  return headers;
}

// Bounds foreign text before it goes into an error message; text of exactly the given length is
// kept whole.
QString cut(const QString& text, int length) { return text.size() > length ? text.left(length) : text; }
}  // namespace

// Rewords the errors for which a user can check something on their own server; the other types
// keep the base class text.
QString VeroVizoProvider::getErrorMessage(CloudProviderErrorType type) const {
  switch (type) {
    case CloudProviderErrorType::invalidApiKey:
      return QStringLiteral("Invalid Gateway Token. Check your token in the VeroVizo dashboard.");
    case CloudProviderErrorType::networkError:
      return QStringLiteral("Cannot reach your VeroVizo server. Check the URL and ensure the server is running.");
    case CloudProviderErrorType::serverError:
      return QStringLiteral("Your VeroVizo server is experiencing issues. Check the server logs.");
    case CloudProviderErrorType::modelNotFound:
      return QStringLiteral("The selected agent is not available. Check the agent ID in your VeroVizo config.");
    default:
      return CloudProvider::getErrorMessage(type);
  }
}

std::optional<QString> VeroVizoProvider::getBaseUrl() const {
  return Preferences::instance().getString(QString::fromLatin1(kBaseUrlKey));
}

QString VeroVizoProvider::normalizedBaseUrl(const QString& text) {
  QString url = text.trimmed();
  if (url.endsWith(QLatin1Char('/'))) url.chop(1);
  return url;
}

void VeroVizoProvider::setBaseUrl(const QString& text) {
  Preferences::instance().setString(QString::fromLatin1(kBaseUrlKey), normalizedBaseUrl(text));
}

bool VeroVizoProvider::isValidBaseUrl(const QString& text) {
  if (text.isEmpty()) return false;
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid()) return false;
  const QString scheme = url.scheme().toLower();
  return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

// A missing list and a stored empty list both read as the single agent "main", so callers can
// count on at least one id.
QStringList VeroVizoProvider::getAgentIds() const {
  const auto stored = Preferences::instance().getStringList(QString::fromLatin1(kAgentIdsKey));
  if (stored && !stored->isEmpty()) return *stored;
  return {QStringLiteral("main")};
}

// Storing and rebuilding go together so that getKnownModels reflects the new ids at once, without
// a loadAgents call.
void VeroVizoProvider::setAgentIds(const QStringList& ids) {
  Preferences::instance().setStringList(QString::fromLatin1(kAgentIdsKey), ids);
  buildModelsFromAgentIds(ids);
}

// Starts from the fallback list as well: adding "ops" when nothing is stored saves "main" and
// "ops". An id already present returns early, with no write and no rebuild.
void VeroVizoProvider::addAgentId(const QString& id) {
  QStringList ids = getAgentIds();
  if (ids.contains(id)) return;
  ids.append(id);
  setAgentIds(ids);
}

void VeroVizoProvider::removeAgentId(const QString& id) {
  QStringList ids = getAgentIds();
  ids.removeOne(id);
  // Keeps the stored list from becoming empty: removing "main" from a list that holds only "main"
  // stores "main" again.
  if (ids.isEmpty()) ids.append(QStringLiteral("main"));
  setAgentIds(ids);
}

QList<CloudModel> VeroVizoProvider::loadAgents() {
  buildModelsFromAgentIds(getAgentIds());
  // The dereference relies on buildModelsFromAgentIds having just assigned the optional, even for
  // an empty list.
  return *_agentModels;
}

// Uses each id as its display name too, and marks every agent as able to use images and tools
// without asking the server. The finished list replaces the old one in one assignment, so ids that
// were dropped leave no model behind.
void VeroVizoProvider::buildModelsFromAgentIds(const QStringList& ids) {
  QList<CloudModel> models;
  for (const auto& id : ids) {
    CloudModel model;
    model.id = id;
    model.name = id;
    model.description = QStringLiteral("VeroVizo agent");
    model.supportsVision = true;
    model.supportsToolCalling = true;
    models.append(model);
  }
  _agentModels = models;
}

// Leaves options.model out on purpose of the fixed model name: the caller has to send the agent id
// as a header, or the choice is lost.
CloudJson VeroVizoProvider::streamBody(const QList<CloudMessage>& messages, const CloudCompletionOptions& options) {
  CloudJson body = CloudJson::object();
  body["model"] = "verovizo";
  body["messages"] = openai_wire::formatMessages(messages);
  body["max_tokens"] = options.maxTokens;
  body["stream"] = true;
  openai_wire::addSamplingFields(body, options);
  return body;
}

// An async generator, so the checks below run and throw when the consumer starts iterating, not at
// the call. The arguments are taken by value because the body outlives the call expression.
QCoro::AsyncGenerator<CloudStreamChunk> VeroVizoProvider::completeStream(QString apiKey, QList<CloudMessage> messages,
                                                                         CloudCompletionOptions options) {
  using T = CloudProviderErrorType;
  const QString base = getBaseUrl().value_or(QString());
  if (base.isEmpty())
    throw CloudProviderException(T::networkError,
                                 QStringLiteral("VeroVizo server URL is not configured. Please set it in settings."));
  const QByteArray body = openai_wire::jsonBytes(streamBody(messages, options));
  if (!isValidBaseUrl(base))
    throw CloudProviderException(T::networkError,
                                 QStringLiteral("Invalid VeroVizo server URL. Must use http:// or https:// scheme."));
  CloudHeaders headers = tokenHeaders(apiKey);
  headers.append({"x-verovizo-agent-id", options.model.toUtf8()});
  const QUrl url(base + QStringLiteral("/v1/chat/completions"));
  CloudHttpExchange exchange;
  // Registered before the send, so that the cancel option also covers the wait for the response
  // head.
  exchange.abortOn(options.cancel);
  // Carries the transport error out of the handler, so that the one throw below can combine its
  // kind and text with the address.
  std::optional<CloudTransportError> connectFailure;
  try {
    co_await exchange.send("POST", url, headers, body, cloudWireLimits().gatewayHead);
  } catch (const CloudTransportError& e) {
    connectFailure = e;
  }
  if (connectFailure)
    throw CloudProviderException(T::networkError, QStringLiteral("Cannot connect to VeroVizo server at ") + base +
                                                      QStringLiteral(". Error: ") + connectFailure->kind +
                                                      QStringLiteral(": ") + cut(connectFailure->text, 100));
  const int status = exchange.status();
  if (status != 200) {
    QByteArray errorBody;
    // A body that cannot be read is tolerated: the status alone is enough to report the failure,
    // and a transport error here would hide it.
    try {
      errorBody = co_await exchange.readAll(cloudWireLimits().streamIdle);
    } catch (const CloudTransportError&) {
    }
    const QString bodyText = QString::fromUtf8(errorBody);
    QString message = QStringLiteral("Server returned status %1").arg(status);
    const CloudJson json = openai_wire::parseBody(errorBody.toStdString(), true);
    // Prefers the server's own error.message. JSON without that field leaves the plain status
    // text, and only a body that is not JSON is quoted: a 502 with "Bad Gateway" gives "Server
    // returned status 502: Bad Gateway".
    if (!json.is_discarded()) {
      if (json.is_object() && json.contains("error") && json["error"].is_object() &&
          json["error"].contains("message") && json["error"]["message"].is_string())
        message = QString::fromStdString(json["error"]["message"].get<std::string>());
    } else if (!bodyText.isEmpty()) {
      message += QStringLiteral(": ") + cut(bodyText, 150);
    }
    // For these statuses, fixed advice replaces whatever message was taken from the body, since
    // the remedy lies in the gateway's settings. The full body text still travels in the exception
    // thrown below.
    if (status == 401 || status == 403)
      message = QStringLiteral(
                    "Gateway Token rejected (%1). Check your token in the VeroVizo dashboard under Gateway "
                    "Access.")
                    .arg(status);
    else if (status == 404 || status == 405)
      message = QStringLiteral(
                    "Chat completions endpoint not found (%1). Enable it in your VeroVizo gateway config: "
                    "gateway.http.endpoints.chatCompletions.enabled = true")
                    .arg(status);
    throw CloudProviderException::fromStatusCode(status, message, bodyText, openai_wire::retryAfterOf(exchange));
  }
  // From here on chunks may already have reached the consumer, so a failure ends a partly
  // delivered answer. Errors already typed as CloudProviderException pass through unchanged;
  // transport errors and other standard exceptions become networkError.
  try {
    auto chunks = openai_wire::streamChunks(exchange, std::nullopt);
    auto it = co_await chunks.begin();
    for (; it != chunks.end(); co_await ++it) {
      // The chunk is moved out before the iterator advances, so the loop must not read *it again
      // in the same round.
      CloudStreamChunk chunk = std::move(*it);
      co_yield chunk;
    }
  } catch (const CloudProviderException&) {
    throw;
  } catch (const CloudTransportError& e) {
    throw CloudProviderException(T::networkError,
                                 QStringLiteral("Connection lost during streaming from VeroVizo: ") + e.kind);
  } catch (const std::exception&) {
    throw CloudProviderException(T::networkError,
                                 QStringLiteral("Connection lost during streaming from VeroVizo: Exception"));
  }
}

// Not a coroutine itself: it hands back the shared helper's task, and a missing address throws at
// the call rather than when the task is awaited.
QCoro::Task<CloudToolTurn> VeroVizoProvider::completeWithTools(QString apiKey, QList<CloudMessage> messages,
                                                               CloudCompletionOptions options) {
  const QString base = getBaseUrl().value_or(QString());
  if (base.isEmpty())
    throw CloudProviderException(CloudProviderErrorType::unknown,
                                 QStringLiteral("VeroVizo server URL is not configured."));
  CloudHeaders headers = tokenHeaders(apiKey);
  // Drops the Content-Type entry, leaving only the token headers for the shared helper.
  headers.removeFirst();
  // The agent id has to be copied into the header before the next line overwrites options.model
  // with the fixed name.
  headers.append({"x-verovizo-agent-id", options.model.toUtf8()});
  options.model = QStringLiteral("verovizo");
  return openai_wire::completeWithTools(QUrl(base + QStringLiteral("/v1/chat/completions")), std::move(headers),
                                        std::move(messages), std::move(options));
}

// With no stored address an empty string is passed on, which comes back as the "no_base_url"
// result.
QCoro::Task<ApiKeyValidationResult> VeroVizoProvider::validateApiKey(QString apiKey) {
  auto checking = validateApiKeyAt(getBaseUrl().value_or(QString()), std::move(apiKey));
  co_return co_await std::move(checking);
}

QCoro::Task<ApiKeyValidationResult> VeroVizoProvider::validateApiKeyAt(QString baseUrl, QString apiKey) {
  // The address may come straight from an input field, so it gets the same clean-up as a stored
  // one before it is judged.
  const QString base = normalizedBaseUrl(baseUrl);
  if (base.isEmpty())
    co_return ApiKeyValidationResult::invalid(QStringLiteral("Server URL is not configured"),
                                              QStringLiteral("no_base_url"));
  if (!isValidBaseUrl(base))
    co_return ApiKeyValidationResult::invalid(
        QStringLiteral("Invalid server URL. Must use http:// or https:// scheme."), QStringLiteral("invalid_base_url"));
  // A one-token request without streaming goes through the real chat endpoint, so a single call
  // tests the address, the token and whether the endpoint is enabled. No agent header is sent, so
  // the result says nothing about a particular agent.
  CloudJson body = CloudJson::object();
  body["model"] = "verovizo";
  body["messages"] = CloudJson::array({CloudJson{{"role", "user"}, {"content", "hi"}}});
  body["max_tokens"] = 1;
  body["stream"] = false;
  const QUrl url(base + QStringLiteral("/v1/chat/completions"));
  QString failureKind;
  try {
    CloudHttpExchange exchange;
    const auto limit = cloudWireLimits().keyCheck;
    const CloudHeaders sendHeaders = tokenHeaders(apiKey);
    const QByteArray sendBody = openai_wire::jsonBytes(body);
    co_await exchange.send("POST", url, sendHeaders, sendBody, limit);
    const QByteArray response = co_await exchange.readAll(limit);
    const int status = exchange.status();
    // Only 200 counts as success. The second argument of each result is a fixed code beside the
    // readable text, and it differs for a refused token, a disabled endpoint and other statuses.
    if (status == 200) co_return ApiKeyValidationResult::valid(QStringLiteral("Connected to VeroVizo server!"));
    if (status == 401 || status == 403)
      co_return ApiKeyValidationResult::invalid(
          QStringLiteral("Invalid Gateway Token. Check your token in the VeroVizo dashboard."),
          QStringLiteral("auth_required"));
    if (status == 404 || status == 405)
      co_return ApiKeyValidationResult::invalid(
          QStringLiteral("Chat completions endpoint not found. Enable it in your VeroVizo gateway config:\n"
                         "gateway.http.endpoints.chatCompletions.enabled = true"),
          QStringLiteral("endpoint_disabled"));
    QString message = QStringLiteral("Server returned status %1").arg(status);
    const CloudJson json = openai_wire::parseBody(response.toStdString(), true);
    if (json.is_object() && json.contains("error") && json["error"].is_object() && json["error"].contains("message") &&
        json["error"]["message"].is_string())
      message = QString::fromStdString(json["error"]["message"].get<std::string>());
    // Keeps the status visible when the server's message replaced the default text: a 503 with the
    // message "overloaded" gives "overloaded (HTTP 503)".
    if (!response.isEmpty()) message += QStringLiteral(" (HTTP %1)").arg(status);
    co_return ApiKeyValidationResult::invalid(message, QStringLiteral("server_error"));
  } catch (const CloudTransportError& e) {
    failureKind = e.kind;
  } catch (const std::exception&) {
    failureKind = QStringLiteral("Exception");
  }
  // Reached only through the handlers above, since each path through the try block returns.
  co_return ApiKeyValidationResult::invalid(QStringLiteral("Cannot reach your VeroVizo server: ") + failureKind +
                                                QStringLiteral(". Check the URL and ensure the server is running."),
                                            QStringLiteral("network_error"));
}

}  // namespace corvelle::app
