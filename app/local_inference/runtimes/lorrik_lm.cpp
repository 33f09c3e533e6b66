#include "local_inference/runtimes/lorrik_lm.h"
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
#include "local_inference/runtimes/channel_stream.h"

#include <nlohmann/json.hpp>
namespace corvelle::app {
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
namespace {
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
QCoro::AsyncGenerator<LorrikStreamEvent> toolStream(QString method, QVariantMap arguments) {
#include <nlohmann/json.hpp>
  auto events = channelEventStream(QString::fromLatin1(LorrikLm::kMethods), method, arguments,
#include <nlohmann/json.hpp>
                                   QString::fromLatin1(LorrikLm::kStream));
#include <nlohmann/json.hpp>
  auto it = co_await events.begin();
#include <nlohmann/json.hpp>
  for (; it != events.end(); co_await ++it) {
#include <nlohmann/json.hpp>
    LorrikStreamEvent event = LorrikStreamEvent::fromChannelMap((*it).toMap());
#include <nlohmann/json.hpp>
    co_yield event;
#include <nlohmann/json.hpp>
  }
#include <nlohmann/json.hpp>
}
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
}  // namespace
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
LorrikStreamEvent LorrikStreamEvent::fromChannelMap(const QVariantMap& map) {
#include <nlohmann/json.hpp>
  const QString type = map.value(QStringLiteral("type")).toString();
#include <nlohmann/json.hpp>
  LorrikStreamEvent event;
#include <nlohmann/json.hpp>
  if (type == QLatin1String("text")) {
#include <nlohmann/json.hpp>
    event.kind = Kind::TextDelta;
#include <nlohmann/json.hpp>
    event.text = map.value(QStringLiteral("text")).toString();
#include <nlohmann/json.hpp>
  } else if (type == QLatin1String("toolCall")) {
#include <nlohmann/json.hpp>
    event.kind = Kind::ToolCallEvent;
#include <nlohmann/json.hpp>
    event.name = map.value(QStringLiteral("name")).toString();
#include <nlohmann/json.hpp>
    event.callId = map.value(QStringLiteral("callId")).toString();
#include <nlohmann/json.hpp>
    const auto parsed =
#include <nlohmann/json.hpp>
        nlohmann::ordered_json::parse(map.value(QStringLiteral("argsJson")).toString().toStdString(), nullptr, false);
#include <nlohmann/json.hpp>
    if (!parsed.is_object()) throw InferenceError(QStringLiteral("toolCall argsJson is not a JSON object"));
#include <nlohmann/json.hpp>
    event.arguments = parsed;
#include <nlohmann/json.hpp>
  } else if (type == QLatin1String("done")) {
#include <nlohmann/json.hpp>
    event.kind = Kind::StreamDone;
#include <nlohmann/json.hpp>
    const QVariant reason = map.value(QStringLiteral("stopReason"));
#include <nlohmann/json.hpp>
    if (reason.isValid() && !reason.isNull()) event.stopReason = reason.toString();
#include <nlohmann/json.hpp>
  } else {
#include <nlohmann/json.hpp>
    throw InferenceError(QStringLiteral("Unknown LorrikStreamEvent type: ") + type);
#include <nlohmann/json.hpp>
  }
#include <nlohmann/json.hpp>
  return event;
#include <nlohmann/json.hpp>
}
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
QCoro::Task<bool> LorrikLm::initialize(QString modelPath, QString backend, bool enableSpeculativeDecoding,
#include <nlohmann/json.hpp>
                                       bool supportsAudio, bool supportsVision) {
#include <nlohmann/json.hpp>
  auto call =
#include <nlohmann/json.hpp>
      invokeChannelMethod(QString::fromLatin1(kMethods), QStringLiteral("initialize"),
#include <nlohmann/json.hpp>
                          QVariantMap{{QStringLiteral("modelPath"), modelPath},
#include <nlohmann/json.hpp>
                                      {QStringLiteral("backend"), backend},
#include <nlohmann/json.hpp>
                                      {QStringLiteral("supportsVision"), supportsVision},
#include <nlohmann/json.hpp>
                                      {QStringLiteral("supportsAudio"), supportsAudio},
#include <nlohmann/json.hpp>
                                      {QStringLiteral("enableSpeculativeDecoding"), enableSpeculativeDecoding}});
#include <nlohmann/json.hpp>
  const QVariant reply = co_await std::move(call);
#include <nlohmann/json.hpp>
  co_return reply.isValid() && !reply.isNull() && reply.toBool();
#include <nlohmann/json.hpp>
}
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
QCoro::Task<bool> LorrikLm::hasSpeculativeDecodingSupport(QString modelPath) {
#include <nlohmann/json.hpp>
  try {
#include <nlohmann/json.hpp>
    auto call = invokeChannelMethod(QString::fromLatin1(kMethods), QStringLiteral("hasSpeculativeDecodingSupport"),
#include <nlohmann/json.hpp>
                                    QVariantMap{{QStringLiteral("modelPath"), modelPath}});
#include <nlohmann/json.hpp>
    const QVariant reply = co_await std::move(call);
#include <nlohmann/json.hpp>
    co_return reply.isValid() && !reply.isNull() && reply.toBool();
#include <nlohmann/json.hpp>
  } catch (const std::exception&) {
#include <nlohmann/json.hpp>
    co_return false;
#include <nlohmann/json.hpp>
  }
#include <nlohmann/json.hpp>
}
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
QCoro::Task<QString> LorrikLm::sendMessage(QString prompt, qint64 maxTokens, qint64 topK, double temperature,
#include <nlohmann/json.hpp>
                                           double topP) {
#include <nlohmann/json.hpp>
  auto call = invokeChannelMethod(QString::fromLatin1(kMethods), QStringLiteral("sendMessage"),
#include <nlohmann/json.hpp>
                                  streamArguments(prompt, maxTokens, topK, temperature, topP, {}, {}));
#include <nlohmann/json.hpp>
  const QVariant reply = co_await std::move(call);
#include <nlohmann/json.hpp>
  co_return reply.isNull() ? QString() : reply.toString();
#include <nlohmann/json.hpp>
}
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
QVariantMap LorrikLm::streamArguments(const QString& prompt, qint64 maxTokens, qint64 topK, double temperature,
#include <nlohmann/json.hpp>
                                      double topP, const QList<QByteArray>& images, const QByteArray& audio) {
#include <nlohmann/json.hpp>
  QVariantMap args{{QStringLiteral("prompt"), prompt},
#include <nlohmann/json.hpp>
                   {QStringLiteral("temperature"), temperature},
#include <nlohmann/json.hpp>
                   {QStringLiteral("topP"), topP},
#include <nlohmann/json.hpp>
                   {QStringLiteral("topK"), topK},
#include <nlohmann/json.hpp>
                   {QStringLiteral("maxTokens"), maxTokens}};
#include <nlohmann/json.hpp>
  if (!images.isEmpty()) {
#include <nlohmann/json.hpp>
    QVariantList list;
#include <nlohmann/json.hpp>
    for (const auto& image : images) list.append(image);
#include <nlohmann/json.hpp>
    args.insert(QStringLiteral("images"), list);
#include <nlohmann/json.hpp>
  }
#include <nlohmann/json.hpp>
  if (!audio.isEmpty()) args.insert(QStringLiteral("audio"), audio);
#include <nlohmann/json.hpp>
  return args;
#include <nlohmann/json.hpp>
}
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
QCoro::AsyncGenerator<QString> LorrikLm::sendMessageStream(QString prompt, qint64 maxTokens, qint64 topK,
#include <nlohmann/json.hpp>
                                                           double temperature, double topP, QList<QByteArray> images,
#include <nlohmann/json.hpp>
                                                           QByteArray audio) {
#include <nlohmann/json.hpp>
  auto events = channelEventStream(QString::fromLatin1(kMethods), QStringLiteral("startStream"),
#include <nlohmann/json.hpp>
                                   streamArguments(prompt, maxTokens, topK, temperature, topP, images, audio),
#include <nlohmann/json.hpp>
                                   QString::fromLatin1(kStream));
#include <nlohmann/json.hpp>
  auto it = co_await events.begin();
#include <nlohmann/json.hpp>
  for (; it != events.end(); co_await ++it) {
#include <nlohmann/json.hpp>
    const QVariant& value = *it;
#include <nlohmann/json.hpp>
    if (value.typeId() != QMetaType::QString) {
#include <nlohmann/json.hpp>
      throw InferenceError(QStringLiteral("LiteRT-LM stream sent a non-text event"));
#include <nlohmann/json.hpp>
    }
#include <nlohmann/json.hpp>
    QString text = value.toString();
#include <nlohmann/json.hpp>
    co_yield text;
#include <nlohmann/json.hpp>
  }
#include <nlohmann/json.hpp>
}
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
QCoro::AsyncGenerator<LorrikStreamEvent> LorrikLm::sendMessageWithToolsStream(QString prompt) {
#include <nlohmann/json.hpp>
  return toolStream(QStringLiteral("sendMessageWithToolsStream"), QVariantMap{{QStringLiteral("prompt"), prompt},
#include <nlohmann/json.hpp>
                                                                              {QStringLiteral("temperature"), 0.7},
#include <nlohmann/json.hpp>
                                                                              {QStringLiteral("topP"), 0.95},
#include <nlohmann/json.hpp>
                                                                              {QStringLiteral("topK"), 40},
#include <nlohmann/json.hpp>
                                                                              {QStringLiteral("maxTokens"), 2048}});
#include <nlohmann/json.hpp>
}
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
QCoro::AsyncGenerator<LorrikStreamEvent> LorrikLm::continueConversation() {
#include <nlohmann/json.hpp>
  return toolStream(
#include <nlohmann/json.hpp>
      QStringLiteral("continueConversation"),
#include <nlohmann/json.hpp>
      QVariantMap{{QStringLiteral("temperature"), 0.7}, {QStringLiteral("topP"), 0.95}, {QStringLiteral("topK"), 40}});
#include <nlohmann/json.hpp>
}
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
QCoro::Task<> LorrikLm::addToolResult(QString callId, QString resultJson, QString toolName) {
#include <nlohmann/json.hpp>
  auto call = invokeChannelMethod(QString::fromLatin1(kMethods), QStringLiteral("addToolResult"),
#include <nlohmann/json.hpp>
                                  QVariantMap{{QStringLiteral("toolName"), toolName},
#include <nlohmann/json.hpp>
                                              {QStringLiteral("callId"), callId},
#include <nlohmann/json.hpp>
                                              {QStringLiteral("resultJson"), resultJson}});
#include <nlohmann/json.hpp>
  co_await std::move(call);
#include <nlohmann/json.hpp>
}
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
QCoro::Task<> LorrikLm::close() {
#include <nlohmann/json.hpp>
  auto call = invokeChannelMethod(QString::fromLatin1(kMethods), QStringLiteral("close"), QVariant());
#include <nlohmann/json.hpp>
  co_await std::move(call);
#include <nlohmann/json.hpp>
}
#include <nlohmann/json.hpp>

#include <nlohmann/json.hpp>
}  // namespace corvelle::app
#include <nlohmann/json.hpp>
