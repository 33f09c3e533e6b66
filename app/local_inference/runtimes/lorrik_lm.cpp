#include "local_inference/runtimes/lorrik_lm.h"

#include "local_inference/runtimes/channel_stream.h"

namespace corvelle::app {

namespace {

QCoro::AsyncGenerator<LorrikStreamEvent> toolStream(QString method, QVariantMap arguments) {
  auto events = channelEventStream(QString::fromLatin1(LorrikLm::kMethods), method, arguments,
                                   QString::fromLatin1(LorrikLm::kStream));
  auto it = co_await events.begin();
  for (; it != events.end(); co_await ++it) {
    LorrikStreamEvent event = LorrikStreamEvent::fromChannelMap((*it).toMap());
    co_yield event;
  }
}

}  // namespace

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
    const auto parsed =
        nlohmann::ordered_json::parse(map.value(QStringLiteral("argsJson")).toString().toStdString(), nullptr, false);
    if (!parsed.is_object()) throw InferenceError(QStringLiteral("toolCall argsJson is not a JSON object"));
    event.arguments = parsed;
  } else if (type == QLatin1String("done")) {
    event.kind = Kind::StreamDone;
    const QVariant reason = map.value(QStringLiteral("stopReason"));
    if (reason.isValid() && !reason.isNull()) event.stopReason = reason.toString();
  } else {
    throw InferenceError(QStringLiteral("Unknown LorrikStreamEvent type: ") + type);
  }
  return event;
}

QCoro::Task<bool> LorrikLm::initialize(QString modelPath, QString backend, bool enableSpeculativeDecoding,
                                       bool supportsAudio, bool supportsVision) {
  auto call =
      invokeChannelMethod(QString::fromLatin1(kMethods), QStringLiteral("initialize"),
                          QVariantMap{{QStringLiteral("modelPath"), modelPath},
                                      {QStringLiteral("backend"), backend},
                                      {QStringLiteral("supportsVision"), supportsVision},
                                      {QStringLiteral("supportsAudio"), supportsAudio},
                                      {QStringLiteral("enableSpeculativeDecoding"), enableSpeculativeDecoding}});
  const QVariant reply = co_await std::move(call);
  co_return reply.isValid() && !reply.isNull() && reply.toBool();
}

QCoro::Task<bool> LorrikLm::hasSpeculativeDecodingSupport(QString modelPath) {
  try {
    auto call = invokeChannelMethod(QString::fromLatin1(kMethods), QStringLiteral("hasSpeculativeDecodingSupport"),
                                    QVariantMap{{QStringLiteral("modelPath"), modelPath}});
    const QVariant reply = co_await std::move(call);
    co_return reply.isValid() && !reply.isNull() && reply.toBool();
  } catch (const std::exception&) {
    co_return false;
  }
}

QCoro::Task<QString> LorrikLm::sendMessage(QString prompt, qint64 maxTokens, qint64 topK, double temperature,
                                           double topP) {
  auto call = invokeChannelMethod(QString::fromLatin1(kMethods), QStringLiteral("sendMessage"),
                                  streamArguments(prompt, maxTokens, topK, temperature, topP, {}, {}));
  const QVariant reply = co_await std::move(call);
  co_return reply.isNull() ? QString() : reply.toString();
}

QVariantMap LorrikLm::streamArguments(const QString& prompt, qint64 maxTokens, qint64 topK, double temperature,
                                      double topP, const QList<QByteArray>& images, const QByteArray& audio) {
  QVariantMap args{{QStringLiteral("prompt"), prompt},
                   {QStringLiteral("temperature"), temperature},
                   {QStringLiteral("topP"), topP},
                   {QStringLiteral("topK"), topK},
                   {QStringLiteral("maxTokens"), maxTokens}};
  if (!images.isEmpty()) {
    QVariantList list;
    for (const auto& image : images) list.append(image);
    args.insert(QStringLiteral("images"), list);
  }
  if (!audio.isEmpty()) args.insert(QStringLiteral("audio"), audio);
  return args;
}

QCoro::AsyncGenerator<QString> LorrikLm::sendMessageStream(QString prompt, qint64 maxTokens, qint64 topK,
                                                           double temperature, double topP, QList<QByteArray> images,
                                                           QByteArray audio) {
  auto events = channelEventStream(QString::fromLatin1(kMethods), QStringLiteral("startStream"),
                                   streamArguments(prompt, maxTokens, topK, temperature, topP, images, audio),
                                   QString::fromLatin1(kStream));
  auto it = co_await events.begin();
  for (; it != events.end(); co_await ++it) {
    const QVariant& value = *it;
    if (value.typeId() != QMetaType::QString) {
      throw InferenceError(QStringLiteral("LiteRT-LM stream sent a non-text event"));
    }
    QString text = value.toString();
    co_yield text;
  }
}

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

QCoro::Task<> LorrikLm::addToolResult(QString callId, QString resultJson, QString toolName) {
  auto call = invokeChannelMethod(QString::fromLatin1(kMethods), QStringLiteral("addToolResult"),
                                  QVariantMap{{QStringLiteral("toolName"), toolName},
                                              {QStringLiteral("callId"), callId},
                                              {QStringLiteral("resultJson"), resultJson}});
  co_await std::move(call);
}

QCoro::Task<> LorrikLm::close() {
  auto call = invokeChannelMethod(QString::fromLatin1(kMethods), QStringLiteral("close"), QVariant());
  co_await std::move(call);
}

}  // namespace corvelle::app
