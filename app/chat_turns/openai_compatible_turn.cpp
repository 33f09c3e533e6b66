/*
 * Answers one online turn from a server that speaks the OpenAI chat-completions format and writes
 * the reply into the open chat. install hooks the sender into the dispatcher. A send opens the
 * turn and stores the person's message; with tools on and no reply being continued, it first tries
 * a tool pass. If that pass is not run, yields nothing or throws, the reply is streamed. Both
 * paths then share the closing steps: estimated figures, the cut-off test, the final write and
 * completeTurn. The session state is shared with the app, and replyIdle turning true during
 * streaming is the signal to stop.
 */
#include "chat_turns/openai_compatible_turn.h"

#include "chat_session/session_state.h"
#include "chat_store/stored_chats.h"
#include "chat_turns/cloud_chat_turn.h"
#include "chat_turns/reply_writer.h"
#include "chat_turns/sender.h"
#include "chat_turns/thinking_parser.h"
#include "chat_turns/tool_arguments.h"
#include "chat_turns/turn_completion.h"
#include "chat_turns/turn_dispatch.h"
#include "cloud_providers/cloud_tool_host.h"
#include "cloud_providers/cloud_tools_bridge.h"
#include "cloud_providers/cloud_turn.h"
#include "l10n/gen/app_localizations.h"
#include "local_inference/inference_manager.h"
#include "platform/preferences.h"
#include "servers/openai_compatible_client.h"
#include "telemetry/firebase_analytics_manager.h"

#include <QCoroAsyncGenerator>
#include <QUuid>

#include <nlohmann/json.hpp>

#include <cmath>

namespace corvelle::app::openai_compatible_turn {

using json = nlohmann::ordered_json;

namespace {

// Null while the preferences are not open, so callers test the pointer before they read a setting.
platform::Preferences* prefs() {
  return platform::Preferences::isOpen() ? &platform::Preferences::instance() : nullptr;
}

// Each level is checked before it is indexed, because operator[] on a const json must not be given
// an absent key. A reply of another shape gives a null value, which contentOf and the tool loop
// accept as a message without content or calls.
json firstMessage(const json& reply) {
  if (!reply.is_object() || !reply.contains("choices") || !reply["choices"].is_array() || reply["choices"].empty())
    return json();
  const json& choice = reply["choices"][0];
  if (!choice.is_object() || !choice.contains("message") || !choice["message"].is_object()) return json();
  return choice["message"];
}

// A message that only calls tools may carry a null content; that, like a missing or structured
// one, reads as an empty string.
QString contentOf(const json& message) {
  if (message.is_object() && message.contains("content") && message["content"].is_string())
    return QString::fromStdString(message["content"].get<std::string>());
  return QString();
}

}  // namespace

// Guesses the cut-off from the text alone. With maxTokens 1000 the threshold is 900: an unfinished
// reply of 3597 characters gives 899.25, rounded up to 900, and counts as cut off, while 3596
// characters give 899 and do not.
bool isCutOff(const QString& reply, int maxTokens) {
  const ParsedMessage parsed = ThinkingParser::parse(reply);
  // The ending is judged on the answer without its reasoning. A reply that is all reasoning leaves
  // an empty answer, which never counts as complete, so its length decides.
  QString answer = parsed.hasThinking() ? parsed.content : reply;
  while (!answer.isEmpty() && answer.back().isSpace()) answer.chop(1);
  const bool complete = answer.endsWith(QLatin1Char('.')) || answer.endsWith(QLatin1Char('!')) ||
                        answer.endsWith(QLatin1Char('?')) || answer.endsWith(QLatin1String("```"));
  if (complete) return false;
  // The length is taken from the whole reply, reasoning included, because generated reasoning uses
  // up the token limit too.
  const double estimate = reply.size() / 4.0;
  return std::ceil(estimate) >= std::llround(0.9 * maxTokens);
}

// The parameters are taken by value, so they stay alive across the awaits and the caller's message
// list is unchanged if it has to stream afterwards. Nothing is written to the chat here; the text
// goes back to the caller.
QCoro::Task<std::optional<QString>> runCompatToolLoop(TurnView view, HeaderMap headers, QString baseUrl, int maxTokens,
                                                      json messages, QString model, double temperature) {
  const json tools = cloud_tools_bridge::toOpenAIFormat(cloud_tools_bridge::enabledTools());
  auto asking =
      OpenAICompatibleClient::chatCompletion(baseUrl, headers, model, messages, maxTokens, temperature, tools);
  const json first = co_await std::move(asking);
  const json message = firstMessage(first);
  json calls = json::array();
  if (message.is_object() && message.contains("tool_calls") && message["tool_calls"].is_array())
    calls = message["tool_calls"];
  // Any text in this first answer is dropped: the caller asks again with streaming, so the reply
  // can appear piece by piece.
  if (calls.empty()) co_return std::nullopt;

  QList<CompatToolResult> results;
  CloudToolHost* host = CloudToolHost::instance();
  for (const auto& call : calls) {
    if (!call.is_object() || !call.contains("function") || !call["function"].is_object()) continue;
    const json& function = call["function"];
    const QString name = function.contains("name") && function["name"].is_string()
                             ? QString::fromStdString(function["name"].get<std::string>())
                             : QString();
    // The arguments arrive as JSON text inside a string. Passing false to parse yields a discarded
    // value instead of an exception, so empty, broken or non-object arguments run the tool with an
    // empty object.
    json arguments = json::object();
    if (function.contains("arguments") && function["arguments"].is_string()) {
      const std::string text = function["arguments"].get<std::string>();
      if (!text.empty()) {
        json parsed = json::parse(text, nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object()) arguments = parsed;
      }
    }
    QString content;
    // A missing host, like an unsuccessful outcome below, becomes result text, so the model learns
    // of the failure and the pass goes on.
    if (!host) {
      content = QStringLiteral("Tool execution failed: Unknown error");
    } else {
      // Without a confirmTool callback in the view the answer is no. The closure is itself a
      // coroutine and reads its captured view from the closure object, so confirm must stay in
      // scope until executeTool has been awaited.
      CloudToolConfirmation confirm = [view](QString toolName, json args) -> QCoro::Task<bool> {
        if (!view.confirmTool) co_return false;
        auto confirming = view.confirmTool(toolName, (args.is_object() ? toolArgumentsFlatMap(args) : QVariantMap()));
        co_return co_await std::move(confirming);
      };
      auto running = host->executeTool(name, arguments, confirm);
      const CloudToolOutcome outcome = co_await std::move(running);
      content = outcome.success ? outcome.result
                                : QStringLiteral("Tool execution failed: ") +
                                      (outcome.result.isEmpty() ? QStringLiteral("Unknown error") : outcome.result);
    }
    // The id ties the result to the call it answers; the model may call the same tool twice in one
    // message.
    const QString id = call.contains("id") && call["id"].is_string()
                           ? QString::fromStdString(call["id"].get<std::string>())
                           : QString();
    results << CompatToolResult{id, name, content};
  }
  // Tool results have to follow the assistant message that made the calls, so that message is
  // rebuilt here. Its content is a string even where the server sent null.
  json assistant = json::object();
  assistant["role"] = "assistant";
  assistant["content"] = contentOf(message).toStdString();
  assistant["tool_calls"] = calls;
  const json followup = OpenAICompatibleClient::buildToolFollowupMessages(assistant, messages, results);
  // Leaving out the tools here limits the loop to one round.
  auto answering = OpenAICompatibleClient::chatCompletion(baseUrl, headers, model, followup, maxTokens, temperature);
  const json second = co_await std::move(answering);
  co_return contentOf(firstMessage(second));
}

QCoro::Task<QString> sendOpenAICompat(TurnRequest request) {
  auto& state = session();
  std::optional<OllamaProfile> profile;
  // A profile that cannot be read is handled as no profile.
  try {
    profile = OllamaProfileManager::getActiveProfile();
  } catch (const std::exception&) {
  }
  // Nothing has been stored yet, so this exit only has to show the reason, close the stream and
  // mark the reply idle. A missing model is reported ahead of a missing profile.
  if (!profile || !state.currentModelName) {
    request.view.snack(TurnSnackBar{!state.currentModelName
                                        ? AppLocalizations::current().noModelSelected()
                                        : AppLocalizations::current().serversNoProfileConfigured()});
    request.stream(QString(), true);
    request.view.refresh();
    state.replyIdle = true;
    co_return QString();
  }
  const HeaderMap headers = profileHeaders(*profile);
  // This server gets images only; audio attachments stay out of the request.
  auto opening = cloud_chat_turn::openTurn(request);
  const cloud_chat_turn::Opening opened = co_await std::move(opening);
  const QStringList images = sender::images();

  // Taken once at the start, since the error path below clears continueMessageId.
  const bool continuing = state.continueMessageId.has_value();
  const QString trimmed = request.trimmedText();
  json requestMessages = json::array();
  for (const auto& m : opened.requestMessages) requestMessages.push_back(m);
  // The last request message is taken to be the person's new one; its content is replaced by the
  // trimmed text together with the images. A continuation adds no message, so its history goes out
  // as it is.
  if (!continuing && !requestMessages.empty())
    requestMessages.back()["content"] = OpenAICompatibleClient::buildUserContent(trimmed, images);
  if (!continuing && !addUserMessage(trimmed)) co_return endUnsavedTurn(request);
  request.view.refresh();
  // Must be false before streaming starts: the loop reads true as a stop and would end after the
  // first piece.
  state.replyIdle = false;
  const QString model = *state.currentModelName;
  if (!continuing)
    FirebaseAnalyticsManager::instance().logMessageSent(!images.isEmpty(), int(trimmed.size()), model,
                                                        QStringLiteral("openai_compat"));

  const QString prior = continuing ? textOfMessage(*state.continueMessageId) : QString();
  // A continuation writes on under the existing message's id and starts from its text; a new reply
  // gets a fresh id.
  ReplyWriter writer(continuing ? *state.continueMessageId : QUuid::createUuid().toString(QUuid::WithoutBraces),
                     continuing, prior);
  const auto& config = InferenceManager::instance().config();
  const int maxTokens = resolveCompatMaxTokens(int(config.maxTokens), profile->maxTokens);
  // The client sends one sampling value: the turn's own temperature over the settings'.
  const double temperature =
      request.sampling && request.sampling->temperature ? *request.sampling->temperature : config.temperature;
  ReplyClock clock;

  QString reply = prior;
  std::optional<QString> fromTools;
  const bool toolsOn = prefs() && prefs()->getBool(QStringLiteral("tools_globally_enabled"), false) &&
                       CloudToolHost::instance() && !CloudToolHost::instance()->enabledTools().isEmpty();
  if (toolsOn && !continuing) {
    try {
      auto pass =
          runCompatToolLoop(request.view, headers, profile->host, maxTokens, requestMessages, model, temperature);
      fromTools = co_await std::move(pass);
    } catch (const std::exception& e) {
      // A failed pass does not end the turn. The fallback request uses the same messages, without
      // tools or results.
      qInfo().noquote() << "OpenAI-compatible tool pass failed, streaming instead:" << e.what();
      fromTools.reset();
    }
  }
  if (fromTools) {
    // The tool answer arrives whole, so the clock sees it as a single piece.
    clock.piece();
    reply = *fromTools;
    writer.writeFinal(reply, {});
    request.view.refresh();
  } else {
    try {
      auto stream =
          OpenAICompatibleClient::streamChat(profile->host, headers, model, requestMessages, maxTokens, temperature);
      auto it = co_await stream.begin();
      while (it != stream.end()) {
        clock.piece();
        writer.addPiece(QString(), *it);
        writer.writeStreamed();
        // Tested after the piece has been written, so a stopped reply keeps the text that had
        // already arrived. This exit skips the figures and completeTurn.
        if (state.replyIdle) {
          writer.endStopped();
          request.view.refresh();
          co_return QString();
        }
        if (!state.chatAtBottom) state.newReplyBelow = true;
        request.stream(writer.text(), false);
        request.view.refresh();
        co_await ++it;
      }
      reply = writer.text();
    } catch (const std::exception& e) {
      // Text received before the failure is kept and sent as the final state of the stream.
      reply = writer.text();
      state.continueMessageId.reset();
      request.view.snack(TurnSnackBar{AppLocalizations::current().chatTurnsError(QString::fromUtf8(e.what())), 6000,
                                      TurnSnackBar::Tone::Error});
      request.stream(reply, true);
      state.replyIdle = true;
      request.view.refresh();
      co_return QString();
    }
  }

  // These servers report no token counts here: the figures are estimated from the text.
  const qint64 elapsed = clock.elapsedMs();
  const double estimate = reply.size() / 4.0;
  ReplyFigures figures;
  // Both values are divisors. For example, 400 characters make 100 tokens, and over 2000 ms that
  // gives 50 tokens per second and 20 ms per token.
  if (elapsed > 0 && estimate > 0) {
    figures.tokensPerSecond = estimate / (double(elapsed) / 1000.0);
    figures.msPerToken = double(elapsed) / estimate;
    state.lastTokensPerSecond = figures.tokensPerSecond;
    state.lastMsPerToken = figures.msPerToken;
  }
  figures.ttftMs = clock.firstPieceMs();
  if (figures.ttftMs) state.lastTimeToFirstTokenMs = figures.ttftMs;
  const qint64 tokens = qint64(std::ceil(estimate));
  if (tokens > 0) figures.tokenCount = tokens;
  figures.totalTimeMs = elapsed;
  // The stream hands over plain text pieces without a finish reason, so the stop reason is derived
  // from the same guess that is passed to completeTurn.
  const bool cutOff = isCutOff(reply, maxTokens);
  const QString stop = cutOff ? QStringLiteral("length") : QStringLiteral("stop");
  writer.writeFinal(reply, replyMetadata(reply, figures, friendlyStopReason(stop)));
  request.stream(reply, true);
  auto completing = completeTurn(request, reply, TurnCompletion{QStringLiteral("online"), writer.replyId(), cutOff});
  co_await std::move(completing);
  co_return reply;
}

void install() {
  auto& dispatch = TurnDispatch::instance();
  dispatch.setHandler(TurnBackend::OpenAICompatible, [](TurnRequest request) -> QCoro::Task<QString> {
    auto sending = sendOpenAICompat(std::move(request));
    co_return co_await std::move(sending);
  });
  // A profile that is missing or cannot be read answers false instead of passing the exception to
  // the dispatcher.
  dispatch.setActiveProfileIsOpenAICompatible([]() -> QCoro::Task<bool> {
    try {
      const auto profile = OllamaProfileManager::getActiveProfile();
      co_return profile && profile->backendType == OnlineBackendType::openaiCompatible;
    } catch (const std::exception&) {
      co_return false;
    }
  });
}

}  // namespace corvelle::app::openai_compatible_turn
