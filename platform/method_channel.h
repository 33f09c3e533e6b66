#pragma once

#include "binary_messenger.h"
#include "standard_codec.h"

#include <QCoroTask>

#include <functional>
#include <memory>

namespace corvelle::platform {

// One answer to one call; copies share the answer, and only the first counts.
// Dropping all copies unanswered answers "not implemented".
class MethodResult {
 public:
  explicit MethodResult(BinaryReply reply) : _reply(std::move(reply)) {}
  void success(const QVariant& value = {}) const;
  void error(const QString& code, const QString& message = {}, const QVariant& details = {}) const;
  void notImplemented() const;
  void respond(const MethodResponse& response) const;

 private:
  BinaryReply _reply;
};

// A named channel of method calls, encoded with the standard codec. The host side sets
// a handler; the app side invokes methods and awaits the response.
class MethodChannel {
 public:
  using Handler = std::function<void(const MethodCall& call, MethodResult result)>;

  explicit MethodChannel(QString name, BinaryMessenger* messenger = nullptr);

  const QString& name() const { return _name; }
  void setMethodCallHandler(Handler handler);

  // Never throws: a missing handler gives notImplemented, a handler failure gives an error.
  QCoro::Task<MethodResponse> invokeMethod(QString method, QVariant arguments = {});

  // Callback form for code that is not a coroutine.
  void invokeMethod(QString method, QVariant arguments, std::function<void(MethodResponse)> onResponse);

 private:
  QString _name;
  BinaryMessenger* _messenger;
};

}  // namespace corvelle::platform
