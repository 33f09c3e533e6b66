/*
 * Drives a plug-in over its method and event channels: load, one-shot message, streamed message
 * and close. Each call packs its arguments in a map keyed by name and awaits the reply, and errors
 * raised by the channel helpers reach the caller uncaught. Streaming and one-shot requests send
 * the same argument map, so their sampling values cannot drift apart.
 */
#include "local_inference/runtimes/brisca_lm.h"

#include "local_inference/runtimes/channel_stream.h"

namespace corvelle::app {

namespace {

QVariantMap messageArguments(const QString& prompt, qint64 maxTokens, qint64 topK, double temperature, double topP) {
  return {{QStringLiteral("prompt"), prompt},
          {QStringLiteral("temperature"), temperature},
          {QStringLiteral("topP"), topP},
          {QStringLiteral("topK"), topK},
          {QStringLiteral("maxTokens"), maxTokens}};
}

}  // namespace

QCoro::Task<bool> BriscaLm::initialize(QString modelDir) {
  auto call = invokeChannelMethod(QString::fromLatin1(kMethods), QStringLiteral("initialize"),
                                  QVariantMap{{QStringLiteral("modelDir"), modelDir}});
  const QVariant reply = co_await std::move(call);
  // A missing or null reply counts as a failed load; only a value that converts to true is
  // success.
  co_return reply.isValid() && !reply.isNull() && reply.toBool();
}

QCoro::Task<QString> BriscaLm::sendMessage(QString prompt, qint64 maxTokens, qint64 topK, double temperature,
                                           double topP) {
  auto call = invokeChannelMethod(QString::fromLatin1(kMethods), QStringLiteral("sendMessage"),
                                  messageArguments(prompt, maxTokens, topK, temperature, topP));
  const QVariant reply = co_await std::move(call);
  // A null reply becomes an empty string, so a caller cannot tell it from an empty answer.
  co_return reply.isNull() ? QString() : reply.toString();
}

QCoro::AsyncGenerator<QString> BriscaLm::sendMessageStream(QString prompt, qint64 maxTokens, qint64 topK,
                                                           double temperature, double topP) {
  auto events =
      channelEventStream(QString::fromLatin1(kMethods), QStringLiteral("startStream"),
                         messageArguments(prompt, maxTokens, topK, temperature, topP), QString::fromLatin1(kStream));
  auto it = co_await events.begin();
  for (; it != events.end(); co_await ++it) {
    const QVariant& value = *it;
    // The check runs before the conversion because toString() would quietly turn a number into
    // text, for example 5 into "5".
    if (value.typeId() != QMetaType::QString) throw InferenceError(QStringLiteral("MLX stream sent a non-text event"));
    QString text = value.toString();
    co_yield text;
  }
}

QCoro::Task<> BriscaLm::close() {
  auto call = invokeChannelMethod(QString::fromLatin1(kMethods), QStringLiteral("close"), QVariant());
  // The reply's value is dropped, but awaiting it still lets a failed close throw here.
  co_await std::move(call);
}

}  // namespace corvelle::app
