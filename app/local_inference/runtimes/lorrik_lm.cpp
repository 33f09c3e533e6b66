/*
 * Wraps the plug-in's tool-use calls and turns its untyped event maps into LorrikStreamEvent
 * values. Both streaming calls go through toolStream(), which opens the channel stream and decodes
 * each map with fromChannelMap(). The class holds no state of its own, so whatever a conversation
 * needs between calls is not kept here.
 */
#include "local_inference/runtimes/lorrik_lm.h"

#include "local_inference/runtimes/channel_stream.h"

#include <nlohmann/json.hpp>

namespace corvelle::app {

namespace {

// The parameters are taken by value because the generator runs only when it is first advanced,
// after the caller's temporaries have gone. References would dangle by then.
QCoro::AsyncGenerator<LorrikStreamEvent> toolStream(QString method, QVariantMap arguments) {
  auto events = channelEventStream(QString::fromLatin1(LorrikLm::kMethods), method, arguments,
                                   QString::fromLatin1(LorrikLm::kStream));
  auto it = co_await events.begin();
  for (; it != events.end(); co_await ++it) {
    // A map that cannot be decoded throws here, which ends the stream and hands the error to
    // whoever is iterating it.
    LorrikStreamEvent event = LorrikStreamEvent::fromChannelMap((*it).toMap());
    co_yield event;
  }
}

}  // namespace

// Only the fields of the decoded kind are filled in; the others keep their defaults.
LorrikStreamEvent LorrikStreamEvent::fromChannelMap(const QVariantMap& map) {
  const QString type = map.value(QStringLiteral("type")).toString();
  LorrikStreamEvent event;
  if (type == QLatin1String("text")) {
    event.kind = Kind::TextDelta;
    event.text = map.value(QStringLiteral("text")).toString();
  } else if (type == QLatin1String("toolCall")) {
    event.kind = Kind::ToolCallEvent;
    event.name = map.value(QStringLiteral("name")).toString();
    event.callId = map.value(QStringLiteral("callId")).toString();
    // With exceptions turned off, malformed text gives a discarded value instead of a throw. That
    // value is not an object either, so the one check below refuses broken JSON, empty text and
    // valid non-objects such as "[1]" alike.
    const auto parsed =
        nlohmann::ordered_json::parse(map.value(QStringLiteral("argsJson")).toString().toStdString(), nullptr, false);
    if (!parsed.is_object()) throw InferenceError(QStringLiteral("toolCall argsJson is not a JSON object"));
    event.arguments = parsed;
  } else if (type == QLatin1String("done")) {
    event.kind = Kind::StreamDone;
    // A missing or null reason leaves stopReason empty, which keeps it distinct from a reason that
    // is an empty string.
    const QVariant reason = map.value(QStringLiteral("stopReason"));
    if (reason.isValid() && !reason.isNull()) event.stopReason = reason.toString();
  } else {
    throw InferenceError(QStringLiteral("Unknown LorrikStreamEvent type: ") + type);
  }
  return event;
}

QCoro::Task<bool> LorrikLm::hasSpeculativeDecodingSupport(QString modelPath) {
  try {
    auto call = invokeChannelMethod(QString::fromLatin1(kMethods), QStringLiteral("hasSpeculativeDecodingSupport"),
                                    QVariantMap{{QStringLiteral("modelPath"), modelPath}});
    // The await has to stay inside the try: an error that arrives with the reply is thrown here
    // and must reach the catch.
    const QVariant reply = co_await std::move(call);
    co_return reply.isValid() && !reply.isNull() && reply.toBool();
  } catch (const std::exception&) {
    co_return false;
  }
}

// This is a plain function that hands back the generator, so the prompt is copied into the map
// before it returns. continueConversation() repeats the same temperature, topP and topK but sends
// no maxTokens; keep the shared values in step.
QCoro::AsyncGenerator<LorrikStreamEvent> LorrikLm::sendMessageWithToolsStream(QString prompt) {
  return toolStream(QStringLiteral("sendMessageWithToolsStream"), QVariantMap{{QStringLiteral("prompt"), prompt},
                                                                              {QStringLiteral("temperature"), 0.7},
                                                                              {QStringLiteral("topP"), 0.95},
                                                                              {QStringLiteral("topK"), 40},
                                                                              {QStringLiteral("maxTokens"), 2048}});
}

QCoro::AsyncGenerator<LorrikStreamEvent> LorrikLm::continueConversation() {
  return toolStream(
      QStringLiteral("continueConversation"),
      QVariantMap{{QStringLiteral("temperature"), 0.7}, {QStringLiteral("topP"), 0.95}, {QStringLiteral("topK"), 40}});
}

// The reply is ignored, but a failure is not: it reaches the awaiting caller, unlike in
// hasSpeculativeDecodingSupport().
QCoro::Task<> LorrikLm::addToolResult(QString callId, QString resultJson, QString toolName) {
  auto call = invokeChannelMethod(QString::fromLatin1(kMethods), QStringLiteral("addToolResult"),
                                  QVariantMap{{QStringLiteral("toolName"), toolName},
                                              {QStringLiteral("callId"), callId},
                                              {QStringLiteral("resultJson"), resultJson}});
  co_await std::move(call);
}

}  // namespace corvelle::app
