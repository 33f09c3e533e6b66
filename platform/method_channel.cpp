/*
 * Makes method calls over a messenger that carries only bytes. The calling side encodes the method
 * and arguments, sends them, and decodes the reply into a response. The receiving side decodes the
 * call, runs the handler, and answers through a result object wrapping the reply. An absent reply
 * stands for "not implemented" on both sides, while codec failures and handler exceptions travel
 * as error envelopes.
 */
#include "method_channel.h"

#include "callback_awaiter.h"

#include <QDebug>

#include <exception>

namespace corvelle::platform {

void MethodResult::success(const QVariant& value) const {
  auto envelope = StandardCodec::encodeSuccessEnvelope(value);
  // The caller still gets an answer when the result cannot be encoded: an error in place of the
  // value.
  if (!envelope) {
    _reply(StandardCodec::encodeErrorEnvelope(QStringLiteral("CHANNEL_CODEC"),
                                              QStringLiteral("result holds a value that cannot be encoded"), {}));
    return;
  }
  _reply(*envelope);
}

void MethodResult::error(const QString& code, const QString& message, const QVariant& details) const {
  _reply(StandardCodec::encodeErrorEnvelope(code, message, details));
}

void MethodResult::notImplemented() const { _reply(std::nullopt); }

// Forwards a ready-made response, so a success value that cannot be encoded turns into an error
// here too.
void MethodResult::respond(const MethodResponse& response) const {
  switch (response.kind) {
    case MethodResponse::Kind::Success:
      success(response.result);
      break;
    case MethodResponse::Kind::Error:
      error(response.errorCode, response.errorMessage, response.errorDetails);
      break;
    case MethodResponse::Kind::NotImplemented:
      notImplemented();
      break;
  }
}

MethodChannel::MethodChannel(QString name, BinaryMessenger* messenger)
    : _name(std::move(name)), _messenger(messenger ? messenger : &BinaryMessenger::instance()) {}

void MethodChannel::setMethodCallHandler(Handler handler) {
  // Wrapping an empty handler would register a callback that throws on every call; passing an
  // empty one on clears the registration.
  if (!handler) {
    _messenger->setMessageHandler(_name, {});
    return;
  }
  const QString name = _name;
  _messenger->setMessageHandler(
      _name, [handler = std::move(handler), name](const QByteArray& message, BinaryReply reply) {
        MethodResult result(reply);
        QString why;
        auto call = StandardCodec::decodeMethodCall(message, &why);
        // A malformed message is answered here, so handlers only see calls that decoded.
        if (!call) {
          result.error(QStringLiteral("CHANNEL_CODEC"), QStringLiteral("malformed method call: %1").arg(why));
          return;
        }
        try {
          handler(*call, result);
        } catch (const std::exception& e) {
          qWarning().noquote() << "MethodChannel:" << name << call->method << "handler failed:" << e.what();
          // Has no effect if the handler answered before it threw, since the first answer counts.
          result.error(QStringLiteral("HANDLER_FAILED"), QString::fromUtf8(e.what()));
        }
      });
}

void MethodChannel::invokeMethod(QString method, QVariant arguments, std::function<void(MethodResponse)> onResponse) {
  auto message = StandardCodec::encodeMethodCall(MethodCall{method, arguments});
  if (!message) {
    // Nothing is sent, and the callback runs before this method returns; callers must be ready for
    // that.
    onResponse(MethodResponse::error(QStringLiteral("CHANNEL_CODEC"),
                                     QStringLiteral("arguments hold a value that cannot be encoded")));
    return;
  }
  _messenger->send(_name, *message, [onResponse = std::move(onResponse)](std::optional<QByteArray> reply) {
    onResponse(reply ? StandardCodec::decodeEnvelope(*reply) : MethodResponse::notImplemented());
  });
}

QCoro::Task<MethodResponse> MethodChannel::invokeMethod(QString method, QVariant arguments) {
  // g++ 12 destroys a closure that is a temporary inside co_await twice: keep it named.
  auto awaiter = awaitCallback<MethodResponse>(
      [this, method, arguments](std::function<void(MethodResponse)> done) { invokeMethod(method, arguments, done); });
  // The coroutine form rests on the callback form above, so both give the same responses.
  co_return co_await awaiter;
}

}  // namespace corvelle::platform
